package podrunner

import (
	"context"
	"fmt"
	"os"
	"path/filepath"
	"time"

	corev1 "k8s.io/api/core/v1"
)

// A pod's volumes live in <pod dir>/volumes/<volume name>. emptyDir is a plain directory
// anyone may write; secret, configMap, downwardAPI and projected volumes are written by an
// atomicWriter and follow their sources: the runner writes them again whenever a Secret or
// ConfigMap of the namespace changes (and so a rotated token), and a payload that did not
// change writes nothing.

const defaultVolumeMode = 0o644

func (w *podWorker) volumeDir(name string) string {
	return filepath.Join(w.dir, "volumes", name)
}

// syncVolumes creates or brings up to date every volume of the pod. It returns the first
// error (a Secret or ConfigMap that is missing and not optional, a token refused); the
// volumes written before it stay written.
func (w *podWorker) syncVolumes(ctx context.Context, pod *corev1.Pod) error {
	w.volMu.Lock()
	defer w.volMu.Unlock()
	return w.writeVolumesLocked(ctx, pod)
}

// writeVolumesLocked is syncVolumes for a caller that holds volMu.
func (w *podWorker) writeVolumesLocked(ctx context.Context, pod *corev1.Pod) error {
	for _, v := range pod.Spec.Volumes {
		dir := w.volumeDir(v.Name)
		if v.EmptyDir != nil {
			if err := os.MkdirAll(dir, 0o777); err != nil {
				return fmt.Errorf("volume %s: %w", v.Name, err)
			}
			if err := os.Chmod(dir, 0o777); err != nil {
				return fmt.Errorf("volume %s: %w", v.Name, err)
			}
			continue
		}
		payload, err := w.volumePayload(ctx, pod, v)
		if err != nil {
			return fmt.Errorf("volume %s: %w", v.Name, err)
		}
		changed, err := atomicWriter{dir: dir}.write(payload)
		if err != nil {
			return fmt.Errorf("volume %s: %w", v.Name, err)
		}
		if changed {
			w.r.logf("%s: volume %s written (%d files)", w.key, v.Name, len(payload))
		}
	}
	return nil
}

// volumePayload is the content of one secret, configMap, downwardAPI or projected volume.
func (w *podWorker) volumePayload(ctx context.Context, pod *corev1.Pod, v corev1.Volume) (map[string]fileProjection, error) {
	payload := map[string]fileProjection{}
	switch {
	case v.Secret != nil:
		mode := modeOf(v.Secret.DefaultMode, defaultVolumeMode)
		err := w.addSecret(payload, v.Secret.SecretName, v.Secret.Items, v.Secret.Optional, mode)
		return payload, err
	case v.ConfigMap != nil:
		mode := modeOf(v.ConfigMap.DefaultMode, defaultVolumeMode)
		err := w.addConfigMap(payload, v.ConfigMap.Name, v.ConfigMap.Items, v.ConfigMap.Optional, mode)
		return payload, err
	case v.DownwardAPI != nil:
		mode := modeOf(v.DownwardAPI.DefaultMode, defaultVolumeMode)
		err := w.addDownwardAPI(payload, pod, v.DownwardAPI.Items, mode)
		return payload, err
	case v.Projected != nil:
		mode := modeOf(v.Projected.DefaultMode, defaultVolumeMode)
		for i, src := range v.Projected.Sources {
			var err error
			switch {
			case src.Secret != nil:
				err = w.addSecret(payload, src.Secret.Name, src.Secret.Items, src.Secret.Optional, mode)
			case src.ConfigMap != nil:
				err = w.addConfigMap(payload, src.ConfigMap.Name, src.ConfigMap.Items, src.ConfigMap.Optional, mode)
			case src.DownwardAPI != nil:
				err = w.addDownwardAPI(payload, pod, src.DownwardAPI.Items, mode)
			case src.ServiceAccountToken != nil:
				err = w.addToken(ctx, payload, pod, fmt.Sprintf("%s/%d", v.Name, i), src.ServiceAccountToken, mode)
			default:
				err = fmt.Errorf("projected source %d: unsupported kind", i)
			}
			if err != nil {
				return nil, err
			}
		}
		return payload, nil
	}
	return nil, fmt.Errorf("unsupported volume type")
}

func modeOf(m *int32, def os.FileMode) os.FileMode {
	if m == nil {
		return def
	}
	return os.FileMode(*m)
}

func (w *podWorker) addSecret(payload map[string]fileProjection, name string, items []corev1.KeyToPath, optional *bool, mode os.FileMode) error {
	s, err := w.r.secret(w.ns, name)
	if err != nil {
		if isOptional(optional) {
			return nil
		}
		return fmt.Errorf("Secret %s: %w", name, err)
	}
	return addKeys(payload, s.Data, items, optional, mode, "Secret "+name)
}

func (w *podWorker) addConfigMap(payload map[string]fileProjection, name string, items []corev1.KeyToPath, optional *bool, mode os.FileMode) error {
	cm, err := w.r.configMap(w.ns, name)
	if err != nil {
		if isOptional(optional) {
			return nil
		}
		return fmt.Errorf("ConfigMap %s: %w", name, err)
	}
	data := map[string][]byte{}
	for k, v := range cm.Data {
		data[k] = []byte(v)
	}
	for k, v := range cm.BinaryData {
		data[k] = v
	}
	return addKeys(payload, data, items, optional, mode, "ConfigMap "+name)
}

// addKeys adds every key (no items) or the listed items; a listed key that is missing is an
// error unless the source is optional.
func addKeys(payload map[string]fileProjection, data map[string][]byte, items []corev1.KeyToPath, optional *bool, mode os.FileMode, what string) error {
	if len(items) == 0 {
		for k, v := range data {
			payload[k] = fileProjection{data: v, mode: mode, uid: -1}
		}
		return nil
	}
	for _, it := range items {
		v, ok := data[it.Key]
		if !ok {
			if isOptional(optional) {
				continue
			}
			return fmt.Errorf("%s has no key %q", what, it.Key)
		}
		payload[it.Path] = fileProjection{data: v, mode: modeOf(it.Mode, mode), uid: -1}
	}
	return nil
}

func (w *podWorker) addDownwardAPI(payload map[string]fileProjection, pod *corev1.Pod, items []corev1.DownwardAPIVolumeFile, mode os.FileMode) error {
	for _, it := range items {
		var value string
		var err error
		switch {
		case it.FieldRef != nil:
			value, err = podField(pod, it.FieldRef.FieldPath)
		case it.ResourceFieldRef != nil:
			c := containerNamed(pod, it.ResourceFieldRef.ContainerName)
			if c == nil {
				return fmt.Errorf("downward API %s: no container %q", it.Path, it.ResourceFieldRef.ContainerName)
			}
			value, err = resourceField(c, it.ResourceFieldRef, w.r.nodeAllocatable)
		default:
			err = fmt.Errorf("names no field")
		}
		if err != nil {
			return fmt.Errorf("downward API %s: %w", it.Path, err)
		}
		payload[it.Path] = fileProjection{data: []byte(value), mode: modeOf(it.Mode, mode), uid: -1}
	}
	return nil
}

// addToken adds the service-account token of one projected source: the one already issued
// for it while it is current, else a new one bound to the pod's binding Secret. As the
// kubelet does when every container runs as the same user, the file then belongs to that
// user with mode 0600.
func (w *podWorker) addToken(ctx context.Context, payload map[string]fileProjection, pod *corev1.Pod, key string, src *corev1.ServiceAccountTokenProjection, mode os.FileMode) error {
	exp := int64(3600)
	if src.ExpirationSeconds != nil {
		exp = *src.ExpirationSeconds
	}
	w.mu.Lock()
	tok, ok := w.tokens[key]
	binder := w.binder
	w.mu.Unlock()
	if !ok || tok.refreshDue(time.Now()) {
		if binder == nil {
			b, err := w.r.newTokenBinder(ctx, pod)
			if err != nil {
				return err
			}
			w.mu.Lock()
			w.binder, binder = b, b
			w.mu.Unlock()
		}
		var err error
		if tok, err = w.r.requestToken(ctx, pod, binder, src.Audience, exp); err != nil {
			return err
		}
		w.mu.Lock()
		w.tokens[key] = tok
		w.mu.Unlock()
	}
	f := fileProjection{data: []byte(tok.token), mode: mode, uid: -1}
	if uid, ok := commonRunAsUser(pod); ok {
		f.mode, f.uid = 0o600, int(uid)
	}
	payload[src.Path] = f
	return nil
}

func containerNamed(pod *corev1.Pod, name string) *corev1.Container {
	for i := range pod.Spec.Containers {
		if pod.Spec.Containers[i].Name == name || (name == "" && i == 0) {
			return &pod.Spec.Containers[i]
		}
	}
	return nil
}

// commonRunAsUser is the user every container runs as, when they agree on one.
func commonRunAsUser(pod *corev1.Pod) (int64, bool) {
	var uid int64 = -1
	for i := range pod.Spec.Containers {
		u, ok := runAsUser(pod, &pod.Spec.Containers[i])
		if !ok || (uid >= 0 && u != uid) {
			return 0, false
		}
		uid = u
	}
	return uid, uid >= 0
}

func runAsUser(pod *corev1.Pod, c *corev1.Container) (int64, bool) {
	if c.SecurityContext != nil && c.SecurityContext.RunAsUser != nil {
		return *c.SecurityContext.RunAsUser, true
	}
	if pod.Spec.SecurityContext != nil && pod.Spec.SecurityContext.RunAsUser != nil {
		return *pod.Spec.SecurityContext.RunAsUser, true
	}
	return 0, false
}

func runAsGroup(pod *corev1.Pod, c *corev1.Container) (int64, bool) {
	if c.SecurityContext != nil && c.SecurityContext.RunAsGroup != nil {
		return *c.SecurityContext.RunAsGroup, true
	}
	if pod.Spec.SecurityContext != nil && pod.Spec.SecurityContext.RunAsGroup != nil {
		return *pod.Spec.SecurityContext.RunAsGroup, true
	}
	return 0, false
}
