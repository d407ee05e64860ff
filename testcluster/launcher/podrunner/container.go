package podrunner

import (
	"context"
	"errors"
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"syscall"
	"time"

	corev1 "k8s.io/api/core/v1"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
)

// containerRunner keeps one container of a pod running as its restart policy says: it
// starts the process, probes it, restarts it when it exits or fails its liveness probe
// (restartCount, with the kubelet's back-off: the first restart at once, then 10 s doubling
// to 5 min), and stops it (SIGTERM, SIGKILL after the grace period) when told to. Its status
// lives in the pod worker, under the worker's lock.
type containerRunner struct {
	w    *podWorker
	spec corev1.Container
	idx  int
	// stop is closed to stop the container for good; grace is read after it is closed.
	stop  chan struct{}
	grace time.Duration
	done  chan struct{}
}

const (
	backoffInitial = 10 * time.Second
	backoffMax     = 5 * time.Minute
	backoffReset   = 10 * time.Minute
)

func (c *containerRunner) stopped() bool {
	select {
	case <-c.stop:
		return true
	default:
		return false
	}
}

// wait sleeps d, or less if the container is stopped; it reports whether it slept through.
func (c *containerRunner) wait(d time.Duration) bool {
	t := time.NewTimer(d)
	defer t.Stop()
	select {
	case <-c.stop:
		return false
	case <-t.C:
		return true
	}
}

func (c *containerRunner) setStatus(f func(s *corev1.ContainerStatus)) {
	c.w.mu.Lock()
	f(&c.w.containerStatuses[c.idx])
	c.w.mu.Unlock()
	c.w.statusChanged()
}

func (c *containerRunner) waiting(reason, message string) {
	c.setStatus(func(s *corev1.ContainerStatus) {
		s.State = corev1.ContainerState{Waiting: &corev1.ContainerStateWaiting{Reason: reason, Message: message}}
		s.Ready, s.Started = false, ptrBool(false)
	})
}

func (c *containerRunner) run(ctx context.Context) {
	defer close(c.done)
	restarts := 0
	for !c.stopped() {
		pod := c.w.latest()
		img, ok := c.w.r.cfg.ImageFor(c.spec.Image)
		if !ok {
			c.waiting("ErrImagePull", fmt.Sprintf("image %q is not in the pod runner's image table", c.spec.Image))
			if !c.wait(5 * time.Second) {
				return
			}
			continue
		}
		argv, env, err := c.w.commandLine(pod, &c.spec, img)
		if err != nil {
			c.waiting("CreateContainerConfigError", err.Error())
			c.w.r.logf("%s: container %s: %v", c.w.key, c.spec.Name, err)
			if !c.wait(2 * time.Second) {
				return
			}
			continue
		}
		began := time.Now()
		exit, err := c.runOnce(ctx, pod, argv, env)
		if err != nil {
			c.waiting("RunContainerError", err.Error())
			c.w.r.logf("%s: container %s: %v", c.w.key, c.spec.Name, err)
			if !c.wait(2 * time.Second) {
				return
			}
			continue
		}
		if c.stopped() {
			return
		}
		policy := pod.Spec.RestartPolicy
		if policy == corev1.RestartPolicyNever || (policy == corev1.RestartPolicyOnFailure && exit == 0) {
			return
		}
		if time.Since(began) > backoffReset {
			restarts = 0
		}
		delay := time.Duration(0)
		if restarts > 0 {
			delay = min(backoffInitial<<(restarts-1), backoffMax)
		}
		restarts++
		if delay > 0 {
			c.setStatus(func(s *corev1.ContainerStatus) {
				s.State = corev1.ContainerState{Waiting: &corev1.ContainerStateWaiting{
					Reason:  "CrashLoopBackOff",
					Message: fmt.Sprintf("back-off %s restarting failed container=%s pod=%s", delay, c.spec.Name, c.w.key),
				}}
			})
			if !c.wait(delay) {
				return
			}
		}
	}
}

// runOnce starts the process, probes it until it exits, is stopped or fails its liveness
// probe, and records how it ended. It returns the exit code.
func (c *containerRunner) runOnce(ctx context.Context, pod *corev1.Pod, argv, env []string) (int, error) {
	logPath := filepath.Join(c.w.dir, c.spec.Name+".log")
	logFile, err := os.OpenFile(logPath, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
	if err != nil {
		return 0, fmt.Errorf("opening the container log: %w", err)
	}
	defer logFile.Close()
	fmt.Fprintf(logFile, "+ %s\n", strings.Join(argv, " "))
	cmd := exec.Command(argv[0], argv[1:]...)
	cmd.Env = env
	cmd.Stdout, cmd.Stderr = logFile, logFile
	cmd.SysProcAttr = &syscall.SysProcAttr{Setpgid: true, Pdeathsig: syscall.SIGKILL}
	if err := cmd.Start(); err != nil {
		return 0, fmt.Errorf("starting %s: %w", argv[0], err)
	}
	started := metav1.Now()
	exited := make(chan struct{})
	var waitErr error
	go func() {
		waitErr = cmd.Wait()
		close(exited)
	}()
	c.w.r.logf("%s: container %s started (pid %d)", c.w.key, c.spec.Name, cmd.Process.Pid)
	c.setStatus(func(s *corev1.ContainerStatus) {
		s.State = corev1.ContainerState{Running: &corev1.ContainerStateRunning{StartedAt: started}}
		s.Started = ptrBool(c.spec.StartupProbe == nil)
		s.Ready = c.spec.ReadinessProbe == nil && c.spec.StartupProbe == nil
		s.ContainerID = fmt.Sprintf("pod-runner://%d", cmd.Process.Pid)
	})

	probeCtx, stopProbes := context.WithCancel(ctx)
	unhealthy := make(chan string, 1)
	go c.probe(probeCtx, pod.Status.PodIP, cmd, unhealthy)

	reason := ""
	select {
	case <-exited:
	case <-c.stop:
		terminate(cmd.Process.Pid, exited, c.grace)
	case why := <-unhealthy:
		reason = why
		c.w.r.logf("%s: container %s %s, killing it", c.w.key, c.spec.Name, why)
		terminate(cmd.Process.Pid, exited, c.w.terminationGrace(pod))
	}
	stopProbes()
	<-exited

	code := 0
	var exitErr *exec.ExitError
	if errors.As(waitErr, &exitErr) {
		if ws, ok := exitErr.Sys().(syscall.WaitStatus); ok && ws.Signaled() {
			code = 128 + int(ws.Signal())
		} else {
			code = exitErr.ExitCode()
		}
	}
	term := &corev1.ContainerStateTerminated{
		ExitCode: int32(code), StartedAt: started, FinishedAt: metav1.Now(), Reason: "Completed",
		ContainerID: fmt.Sprintf("pod-runner://%d", cmd.Process.Pid),
	}
	if code != 0 {
		term.Reason = "Error"
	}
	if reason != "" {
		term.Message = reason
	}
	fmt.Fprintf(logFile, "+ exited with status %d\n", code)
	c.w.r.logf("%s: container %s exited with status %d", c.w.key, c.spec.Name, code)
	stopping := c.stopped()
	policy := pod.Spec.RestartPolicy
	restarting := !stopping && !(policy == corev1.RestartPolicyNever || (policy == corev1.RestartPolicyOnFailure && code == 0))
	c.setStatus(func(s *corev1.ContainerStatus) {
		s.Ready, s.Started = false, ptrBool(false)
		if restarting {
			s.LastTerminationState = corev1.ContainerState{Terminated: term}
			s.RestartCount++
			s.State = corev1.ContainerState{Waiting: &corev1.ContainerStateWaiting{Reason: "ContainerCreating"}}
		} else {
			s.State = corev1.ContainerState{Terminated: term}
		}
	})
	return code, nil
}

// terminate sends SIGTERM to the process (the container-exec tool passes it on to the
// container's command, once), then SIGKILL to it and its group once grace has passed without
// an exit (the tool's PID namespace ends with it).
func terminate(pid int, exited <-chan struct{}, grace time.Duration) {
	_ = syscall.Kill(pid, syscall.SIGTERM)
	t := time.NewTimer(grace)
	defer t.Stop()
	select {
	case <-exited:
	case <-t.C:
		_ = syscall.Kill(-pid, syscall.SIGKILL)
		_ = syscall.Kill(pid, syscall.SIGKILL)
	}
}

// probe runs the container's startup, readiness and liveness probes until ctx ends: the
// container is ready while readiness succeeds (after startup has), and a liveness or
// startup failure past its threshold is reported on unhealthy.
func (c *containerRunner) probe(ctx context.Context, podIP string, cmd *exec.Cmd, unhealthy chan<- string) {
	mk := func(p *corev1.Probe) prober {
		return prober{probe: p, container: &c.spec, podIP: podIP}
	}
	if p := c.spec.StartupProbe; p != nil {
		passed := false
		if !c.loopProbe(ctx, mk(p), func(ok bool) bool { passed = ok; return true }, nil) {
			return
		}
		if !passed {
			select {
			case unhealthy <- "failed its startup probe":
			default:
			}
			return
		}
		c.setStatus(func(s *corev1.ContainerStatus) { s.Started = ptrBool(true) })
	}
	if p := c.spec.LivenessProbe; p != nil {
		go c.loopProbe(ctx, mk(p), nil, unhealthy)
	}
	if p := c.spec.ReadinessProbe; p != nil {
		c.loopProbe(ctx, mk(p), func(ok bool) bool {
			c.setStatus(func(s *corev1.ContainerStatus) {
				if s.State.Running != nil {
					s.Ready = ok
				}
			})
			return false
		}, nil)
	} else if c.spec.StartupProbe != nil {
		c.setStatus(func(s *corev1.ContainerStatus) { s.Ready = true })
	}
}

// loopProbe probes on the probe's schedule until ctx ends. Each time the result crosses its
// threshold (success after `success` in a row, failure after `failure` in a row), result is
// called with it, and the loop ends when result returns true; without result, a failure is
// sent on unhealthy and ends the loop. It returns false when ctx ended.
func (c *containerRunner) loopProbe(ctx context.Context, p prober, result func(ok bool) bool, unhealthy chan<- string) bool {
	t := timingOf(p.probe)
	if t.initialDelay > 0 {
		select {
		case <-ctx.Done():
			return false
		case <-time.After(t.initialDelay):
		}
	}
	oks, fails := 0, 0
	tick := time.NewTicker(t.period)
	defer tick.Stop()
	for {
		err := p.run(ctx)
		if ctx.Err() != nil {
			return false
		}
		if err == nil {
			oks, fails = oks+1, 0
			if oks == t.success && result != nil && result(true) {
				return true
			}
		} else {
			oks, fails = 0, fails+1
			if fails == t.failure {
				if result == nil {
					select {
					case unhealthy <- fmt.Sprintf("failed its probe %d times: %v", fails, err):
					default:
					}
					return true
				}
				if result(false) {
					return true
				}
			}
		}
		select {
		case <-ctx.Done():
			return false
		case <-tick.C:
		}
	}
}

// commandLine is the container-exec command line and the environment of one container.
func (w *podWorker) commandLine(pod *corev1.Pod, c *corev1.Container, img Image) ([]string, []string, error) {
	env, err := containerEnv(pod, c, envSources{
		configMap:       func(name string) (*corev1.ConfigMap, error) { return w.r.configMap(pod.Namespace, name) },
		secret:          func(name string) (*corev1.Secret, error) { return w.r.secret(pod.Namespace, name) },
		services:        w.r.serviceEnv(),
		nodeAllocatable: w.r.nodeAllocatable,
	})
	if err != nil {
		return nil, nil, err
	}
	var command, args []string
	if len(c.Command) > 0 {
		command, args = expandAll(c.Command, env), expandAll(c.Args, env)
	} else {
		command = img.Entrypoint
		if len(c.Args) > 0 {
			args = expandAll(c.Args, env)
		} else {
			args = img.Cmd
		}
	}
	words := append(append([]string{}, command...), args...)
	if len(words) == 0 {
		return nil, nil, fmt.Errorf("no command specified")
	}
	if exe, ok := img.Executables[words[0]]; ok {
		words[0] = exe
	}
	for _, a := range img.ExtraArgs {
		words = append(words, strings.ReplaceAll(a, "{{podIP}}", pod.Status.PodIP))
	}

	argv := []string{w.r.cfg.ContainerExec, "--rootfs", img.Rootfs}
	for _, m := range img.Mounts {
		argv = append(argv, "--mount", m)
	}
	for _, m := range c.VolumeMounts {
		v := volumeNamed(pod, m.Name)
		if v == nil {
			return nil, nil, fmt.Errorf("volume mount %s names no volume", m.Name)
		}
		host := w.volumeDir(m.Name)
		if m.SubPath != "" {
			host = filepath.Join(host, m.SubPath)
		}
		spec := host + ":" + m.MountPath
		// As the kubelet, secret, configMap, downward API and projected volumes are always
		// read-only.
		if m.ReadOnly || v.Secret != nil || v.ConfigMap != nil || v.DownwardAPI != nil || v.Projected != nil {
			spec += ":ro"
		}
		argv = append(argv, "--mount", spec)
	}
	uid, hasUID := runAsUser(pod, c)
	gid, hasGID := runAsGroup(pod, c)
	imgUID, imgGID, hasImgUser := parseUser(img.User)
	switch {
	case hasUID:
		if !hasGID {
			gid = 0
			if hasImgUser {
				gid = imgGID
			}
		}
	case hasImgUser:
		uid = imgUID
		if !hasGID {
			gid = imgGID
		}
	}
	if nonRoot := runAsNonRoot(pod, c); nonRoot && uid == 0 {
		return nil, nil, fmt.Errorf("container has runAsNonRoot and image will run as root (pod: %q, container: %s)", w.key, c.Name)
	}
	if hasUID || hasImgUser || hasGID {
		argv = append(argv, "--user", fmt.Sprintf("%d:%d", uid, gid))
	}
	if c.SecurityContext != nil && c.SecurityContext.ReadOnlyRootFilesystem != nil && *c.SecurityContext.ReadOnlyRootFilesystem {
		argv = append(argv, "--read-only-root")
	}
	if wd := c.WorkingDir; wd != "" {
		argv = append(argv, "--workdir", wd)
	} else if img.WorkingDir != "" {
		argv = append(argv, "--workdir", img.WorkingDir)
	}
	argv = append(argv, "--")
	argv = append(argv, words...)

	// The process's whole environment: the image's, then the container's, and HOSTNAME.
	final := map[string]string{}
	var order []string
	put := func(k, v string) {
		if _, ok := final[k]; !ok {
			order = append(order, k)
		}
		final[k] = v
	}
	put("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
	for _, kv := range img.Env {
		k, v, _ := strings.Cut(kv, "=")
		put(k, v)
	}
	put("HOSTNAME", pod.Name)
	for _, e := range env {
		put(e.Name, e.Value)
	}
	out := make([]string, 0, len(order))
	for _, k := range order {
		out = append(out, k+"="+final[k])
	}
	return argv, out, nil
}

func runAsNonRoot(pod *corev1.Pod, c *corev1.Container) bool {
	if c.SecurityContext != nil && c.SecurityContext.RunAsNonRoot != nil {
		return *c.SecurityContext.RunAsNonRoot
	}
	return pod.Spec.SecurityContext != nil && pod.Spec.SecurityContext.RunAsNonRoot != nil && *pod.Spec.SecurityContext.RunAsNonRoot
}

// parseUser reads an image's "UID[:GID]".
func parseUser(u string) (int64, int64, bool) {
	if u == "" {
		return 0, 0, false
	}
	us, gs, hasG := strings.Cut(u, ":")
	uid, err := strconv.ParseInt(us, 10, 64)
	if err != nil {
		return 0, 0, false
	}
	gid := uid
	if hasG {
		if gid, err = strconv.ParseInt(gs, 10, 64); err != nil {
			return 0, 0, false
		}
	}
	return uid, gid, true
}

func volumeNamed(pod *corev1.Pod, name string) *corev1.Volume {
	for i := range pod.Spec.Volumes {
		if pod.Spec.Volumes[i].Name == name {
			return &pod.Spec.Volumes[i]
		}
	}
	return nil
}

func ptrBool(b bool) *bool { return &b }
