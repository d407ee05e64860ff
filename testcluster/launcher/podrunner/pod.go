package podrunner

import (
	"context"
	"fmt"
	"os"
	"path/filepath"
	"sync"
	"time"

	corev1 "k8s.io/api/core/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
)

// podWorker is the kubelet of one pod (one UID): it gives the pod an IP, writes its volumes,
// runs a containerRunner per container, writes the pod's status whenever what it knows
// changes, and on deletion stops the containers within the grace period and then finishes
// the deletion. It ends when the pod is gone or the runner stops.
type podWorker struct {
	r   *Runner
	key string // namespace/name
	ns  string
	dir string

	// volMu serialises the writes of the pod's volumes (the worker's own and a token
	// rotation's).
	volMu sync.Mutex

	mu                sync.Mutex
	pod               *corev1.Pod // the latest seen
	gone              bool        // deleted from the API
	podIP, hostIP     string
	startTime         *metav1.Time
	sandboxReady      bool
	containerStatuses []corev1.ContainerStatus
	binder            *corev1.Secret // what the tokens are bound to
	tokens            map[string]issuedToken
	transitions       map[corev1.PodConditionType]metav1.Time
	condStatus        map[corev1.PodConditionType]corev1.ConditionStatus

	poke    chan struct{} // the pod, or something it uses, changed
	dirty   chan struct{} // the status changed
	done    chan struct{}
	stopped chan struct{} // closed when the runner stops
}

func newPodWorker(r *Runner, pod *corev1.Pod) *podWorker {
	w := &podWorker{
		r:           r,
		key:         pod.Namespace + "/" + pod.Name,
		ns:          pod.Namespace,
		dir:         filepath.Join(r.podsDir, fmt.Sprintf("%s_%s_%s", pod.Namespace, pod.Name, pod.UID)),
		pod:         pod,
		tokens:      map[string]issuedToken{},
		transitions: map[corev1.PodConditionType]metav1.Time{},
		condStatus:  map[corev1.PodConditionType]corev1.ConditionStatus{},
		poke:        make(chan struct{}, 1),
		dirty:       make(chan struct{}, 1),
		done:        make(chan struct{}),
		stopped:     r.stopping,
	}
	for _, c := range pod.Spec.Containers {
		w.containerStatuses = append(w.containerStatuses, corev1.ContainerStatus{
			Name:    c.Name,
			Image:   c.Image,
			ImageID: c.Image,
			Started: ptrBool(false),
			State:   corev1.ContainerState{Waiting: &corev1.ContainerStateWaiting{Reason: "ContainerCreating"}},
		})
	}
	return w
}

func signal(ch chan struct{}) {
	select {
	case ch <- struct{}{}:
	default:
	}
}

func (w *podWorker) statusChanged() { signal(w.dirty) }

// update hands the worker the pod as the API now has it; gone says it was deleted there.
func (w *podWorker) update(pod *corev1.Pod, gone bool) {
	w.mu.Lock()
	if pod != nil {
		w.pod = pod
	}
	w.gone = w.gone || gone
	w.mu.Unlock()
	signal(w.poke)
}

func (w *podWorker) latest() *corev1.Pod {
	w.mu.Lock()
	defer w.mu.Unlock()
	p := w.pod.DeepCopy()
	p.Status.PodIP = w.podIP
	if w.podIP != "" {
		p.Status.PodIPs = []corev1.PodIP{{IP: w.podIP}}
	}
	p.Status.HostIP = w.hostIP
	if w.hostIP != "" {
		p.Status.HostIPs = []corev1.HostIP{{IP: w.hostIP}}
	}
	return p
}

func (w *podWorker) terminationGrace(pod *corev1.Pod) time.Duration {
	if pod.DeletionGracePeriodSeconds != nil {
		return time.Duration(*pod.DeletionGracePeriodSeconds) * time.Second
	}
	if pod.Spec.TerminationGracePeriodSeconds != nil {
		return time.Duration(*pod.Spec.TerminationGracePeriodSeconds) * time.Second
	}
	return 30 * time.Second
}

// run is the worker's life.
func (w *podWorker) run(ctx context.Context) {
	defer close(w.done)
	if err := os.MkdirAll(w.dir, 0o755); err != nil {
		w.r.logf("%s: %v", w.key, err)
		return
	}
	pod := w.latest()
	ip, hostIP, err := w.r.addresses(ctx, pod.Spec.NodeName)
	if err != nil {
		w.r.logf("%s: %v", w.key, err)
		return
	}
	// Every way out of here has stopped the pod's containers first.
	defer w.r.ips.release(ip)
	now := metav1.Now()
	w.mu.Lock()
	w.podIP, w.hostIP, w.startTime = ip, hostIP, &now
	w.mu.Unlock()
	w.r.logf("%s: on %s with IP %s", w.key, pod.Spec.NodeName, ip)
	w.writeStatus(ctx)

	// The sandbox: the volumes, retried until they can be written.
	for {
		if w.finished(ctx) {
			w.writeStatus(ctx)
			w.finishDeletion(ctx, nil)
			return
		}
		err := w.syncVolumes(ctx, w.latest())
		if err == nil {
			break
		}
		w.r.logf("%s: volumes not ready: %v", w.key, err)
		for i := range w.containerStatuses {
			w.mu.Lock()
			w.containerStatuses[i].State = corev1.ContainerState{Waiting: &corev1.ContainerStateWaiting{
				Reason: "ContainerCreating", Message: err.Error()}}
			w.mu.Unlock()
		}
		w.writeStatus(ctx)
		select {
		case <-ctx.Done():
			return
		case <-w.poke:
		case <-time.After(time.Second):
		}
	}
	w.mu.Lock()
	w.sandboxReady = true
	w.mu.Unlock()

	var runners []*containerRunner
	for i, c := range pod.Spec.Containers {
		cr := &containerRunner{w: w, spec: c, idx: i, stop: make(chan struct{}), done: make(chan struct{})}
		runners = append(runners, cr)
		go cr.run(ctx)
	}
	resync := time.NewTicker(time.Minute)
	defer resync.Stop()
	for {
		select {
		case <-ctx.Done():
			// The runner is stopping: the containers go without a word to the API server.
			w.stopContainers(runners, w.r.stopGrace)
			return
		case <-w.dirty:
			w.writeStatus(ctx)
		case <-resync.C:
			w.refreshVolumes(ctx)
		case <-w.poke:
			if w.finished(ctx) {
				w.mu.Lock()
				gone := w.gone
				w.mu.Unlock()
				grace := w.terminationGrace(w.latest())
				if gone {
					grace = 0
				}
				w.stopContainers(runners, grace)
				w.finishDeletion(ctx, runners)
				return
			}
			w.refreshVolumes(ctx)
			w.writeStatus(ctx)
		}
	}
}

// refreshVolumes writes the volumes again from their sources (a no-op when nothing changed).
func (w *podWorker) refreshVolumes(ctx context.Context) {
	if err := w.syncVolumes(ctx, w.latest()); err != nil {
		w.r.logf("%s: refreshing volumes: %v", w.key, err)
	}
}

// finished reports whether the pod is being deleted or gone.
func (w *podWorker) finished(ctx context.Context) bool {
	w.mu.Lock()
	defer w.mu.Unlock()
	return ctx.Err() == nil && (w.gone || w.pod.DeletionTimestamp != nil)
}

// stopContainers stops every container (SIGTERM, SIGKILL after grace) and waits for them.
func (w *podWorker) stopContainers(runners []*containerRunner, grace time.Duration) {
	for _, c := range runners {
		c.grace = grace
		close(c.stop)
	}
	for _, c := range runners {
		<-c.done
	}
}

// finishDeletion writes the final status and deletes the pod with grace period 0, at its
// UID, as the kubelet does once its containers have stopped; then the pod's directory goes.
func (w *podWorker) finishDeletion(ctx context.Context, runners []*containerRunner) {
	w.mu.Lock()
	gone := w.gone
	pod := w.pod
	w.mu.Unlock()
	if !gone {
		w.writeStatus(ctx)
		zero := int64(0)
		uid := pod.UID
		err := w.r.client.CoreV1().Pods(pod.Namespace).Delete(ctx, pod.Name, metav1.DeleteOptions{
			GracePeriodSeconds: &zero,
			Preconditions:      &metav1.Preconditions{UID: &uid},
		})
		if err != nil && !apierrors.IsNotFound(err) && !apierrors.IsConflict(err) {
			w.r.logf("%s: finishing the deletion: %v", w.key, err)
		} else {
			w.r.logf("%s: deleted", w.key)
		}
	}
	_ = os.RemoveAll(filepath.Join(w.dir, "volumes"))
}

// writeStatus patches the pod's status to what the worker knows when the API server's copy
// differs from it in what a kubelet decides (phase, addresses, conditions, containers), as the
// kubelet's status manager does: a status someone else changed is written back.
func (w *podWorker) writeStatus(ctx context.Context) {
	w.mu.Lock()
	if w.gone {
		w.mu.Unlock()
		return
	}
	status := w.buildStatus()
	have := w.pod.Status
	uid := w.pod.UID
	name, ns := w.pod.Name, w.pod.Namespace
	w.mu.Unlock()
	if statusMatches(have, status) {
		return
	}
	if err := w.r.patchStatus(ctx, ns, name, uid, status); err != nil && ctx.Err() == nil {
		w.r.logf("%s: writing status: %v", w.key, err)
		// Tried again on the next change, or in a second.
		go func() {
			select {
			case <-time.After(time.Second):
				w.statusChanged()
			case <-w.done:
			}
		}()
	}
}

// statusMatches compares what the runner decides of a pod's status, times aside.
func statusMatches(have, want corev1.PodStatus) bool {
	if have.Phase != want.Phase || have.PodIP != want.PodIP || have.HostIP != want.HostIP ||
		len(have.ContainerStatuses) != len(want.ContainerStatuses) {
		return false
	}
	conds := map[corev1.PodConditionType]corev1.ConditionStatus{}
	for _, c := range have.Conditions {
		conds[c.Type] = c.Status
	}
	for _, c := range want.Conditions {
		if conds[c.Type] != c.Status {
			return false
		}
	}
	for i, h := range have.ContainerStatuses {
		wc := want.ContainerStatuses[i]
		if h.Name != wc.Name || h.Ready != wc.Ready || h.RestartCount != wc.RestartCount ||
			h.ContainerID != wc.ContainerID || stateOf(h.State) != stateOf(wc.State) ||
			stateOf(h.LastTerminationState) != stateOf(wc.LastTerminationState) ||
			(h.Started == nil) != (wc.Started == nil) || (h.Started != nil && *h.Started != *wc.Started) {
			return false
		}
	}
	return true
}

func stateOf(s corev1.ContainerState) string {
	switch {
	case s.Running != nil:
		return "running"
	case s.Terminated != nil:
		return fmt.Sprintf("terminated %d %s", s.Terminated.ExitCode, s.Terminated.ContainerID)
	case s.Waiting != nil:
		return "waiting " + s.Waiting.Reason + " " + s.Waiting.Message
	}
	return ""
}

// buildStatus is the pod's status from what the worker knows; the caller holds mu.
func (w *podWorker) buildStatus() corev1.PodStatus {
	s := corev1.PodStatus{
		HostIP:    w.hostIP,
		PodIP:     w.podIP,
		StartTime: w.startTime,
		QOSClass:  w.pod.Status.QOSClass,
	}
	if w.hostIP != "" {
		s.HostIPs = []corev1.HostIP{{IP: w.hostIP}}
	}
	if w.podIP != "" {
		s.PodIPs = []corev1.PodIP{{IP: w.podIP}}
	}
	s.ContainerStatuses = make([]corev1.ContainerStatus, len(w.containerStatuses))
	allReady, anyRunning, allTerminated, anyFailed := true, false, true, false
	for i, cs := range w.containerStatuses {
		s.ContainerStatuses[i] = *cs.DeepCopy()
		allReady = allReady && cs.Ready
		anyRunning = anyRunning || cs.State.Running != nil || cs.RestartCount > 0
		if cs.State.Terminated == nil {
			allTerminated = false
		} else if cs.State.Terminated.ExitCode != 0 {
			anyFailed = true
		}
	}
	switch {
	case len(w.containerStatuses) > 0 && allTerminated && anyFailed:
		s.Phase = corev1.PodFailed
	case len(w.containerStatuses) > 0 && allTerminated:
		s.Phase = corev1.PodSucceeded
	case anyRunning:
		s.Phase = corev1.PodRunning
	default:
		s.Phase = corev1.PodPending
	}
	ready := allReady && s.Phase == corev1.PodRunning
	cond := func(t corev1.PodConditionType, ok bool, reason string) corev1.PodCondition {
		st := corev1.ConditionFalse
		if ok {
			st = corev1.ConditionTrue
			reason = ""
		}
		if w.condStatus[t] != st {
			w.condStatus[t] = st
			w.transitions[t] = metav1.Now()
		}
		return corev1.PodCondition{Type: t, Status: st, LastTransitionTime: w.transitions[t], Reason: reason}
	}
	s.Conditions = []corev1.PodCondition{
		cond(corev1.PodReadyToStartContainers, w.sandboxReady, ""),
		cond(corev1.PodInitialized, true, ""),
		cond(corev1.PodReady, ready, "ContainersNotReady"),
		cond(corev1.ContainersReady, allReady, "ContainersNotReady"),
	}
	return s
}
