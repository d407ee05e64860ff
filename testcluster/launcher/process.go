package main

import (
	"bytes"
	"context"
	"errors"
	"fmt"
	"os"
	"os/exec"
	"strings"
	"sync"
	"syscall"
	"time"
)

// process is one control-plane binary run by path with its arguments as data, its output
// appended to a log file. It runs in its own process group (so a Ctrl-C at the terminal
// reaches the launcher, which stops everything in order) and is killed by the kernel if the
// launcher dies first. It can be stopped and started again any number of times with the
// same command line; each start waits for the same health check.
type process struct {
	name    string
	path    string
	args    []string
	env     []string
	logPath string

	// what the health check is, the check itself and how long a start may take to pass it.
	what    string
	check   func(context.Context) error
	timeout time.Duration

	mu  sync.Mutex
	cur *incarnation // the latest start; nil before the first
	// held: stopped on purpose (through ctl); its exit is not a failure of the run.
	held bool
}

// incarnation is one run of a process's binary.
type incarnation struct {
	cmd      *exec.Cmd
	done     chan struct{}
	waitErr  error // set before done is closed
	reported bool  // its exit has been reported by the watcher
}

func (in *incarnation) exited() bool {
	select {
	case <-in.done:
		return true
	default:
		return false
	}
}

func (p *process) current() *incarnation {
	p.mu.Lock()
	defer p.mu.Unlock()
	return p.cur
}

// start runs the binary; it fails if the previous run has not exited.
func (p *process) start() error {
	p.mu.Lock()
	defer p.mu.Unlock()
	if p.cur != nil && !p.cur.exited() {
		return fmt.Errorf("%s is running (pid %d)", p.name, p.cur.cmd.Process.Pid)
	}
	f, err := os.OpenFile(p.logPath, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
	if err != nil {
		return fmt.Errorf("opening %s log: %w", p.name, err)
	}
	fmt.Fprintf(f, "+ %s %s\n", p.path, strings.Join(p.args, " "))
	cmd := exec.Command(p.path, p.args...)
	cmd.Env = p.env
	cmd.Stdout = f
	cmd.Stderr = f
	cmd.SysProcAttr = &syscall.SysProcAttr{Setpgid: true, Pdeathsig: syscall.SIGKILL}
	if err := cmd.Start(); err != nil {
		f.Close()
		return fmt.Errorf("starting %s: %w", p.name, err)
	}
	in := &incarnation{cmd: cmd, done: make(chan struct{})}
	go func() {
		in.waitErr = cmd.Wait()
		f.Close()
		close(in.done)
	}()
	p.cur, p.held = in, false
	return nil
}

// startAndWait starts the process and waits for its health check.
func (p *process) startAndWait(ctx context.Context) error {
	if err := p.start(); err != nil {
		return err
	}
	return p.waitUntil(ctx, p.timeout, p.what, p.check)
}

// pid is the pid of the latest run, 0 before the first.
func (p *process) pid() int {
	if in := p.current(); in != nil {
		return in.cmd.Process.Pid
	}
	return 0
}

// running reports whether the latest run has not exited.
func (p *process) running() bool {
	in := p.current()
	return in != nil && !in.exited()
}

// exitedErr returns a non-nil error once the latest run has exited.
func (p *process) exitedErr() error {
	in := p.current()
	if in == nil || !in.exited() {
		return nil
	}
	if in.waitErr != nil {
		return fmt.Errorf("%s exited: %w", p.name, in.waitErr)
	}
	return fmt.Errorf("%s exited", p.name)
}

// unexpectedExit returns the exit of the latest run the first time it is asked after that
// run ended, unless the process was stopped on purpose.
func (p *process) unexpectedExit() error {
	p.mu.Lock()
	defer p.mu.Unlock()
	in := p.cur
	if in == nil || p.held || in.reported || !in.exited() {
		return nil
	}
	in.reported = true
	if in.waitErr != nil {
		return fmt.Errorf("%s (pid %d) exited: %w", p.name, in.cmd.Process.Pid, in.waitErr)
	}
	return fmt.Errorf("%s (pid %d) exited", p.name, in.cmd.Process.Pid)
}

// hold marks the process as stopped on purpose and returns its latest run, if running.
func (p *process) hold() *incarnation {
	p.mu.Lock()
	defer p.mu.Unlock()
	p.held = true
	if p.cur == nil || p.cur.exited() {
		return nil
	}
	return p.cur
}

// stop sends SIGTERM to the process by its pid, and SIGKILL when it has not exited within
// grace; it returns once the process has been reaped. A process not running is left alone.
func (p *process) stop(grace time.Duration) {
	in := p.current()
	if in == nil || in.exited() {
		return
	}
	_ = in.cmd.Process.Signal(syscall.SIGTERM)
	select {
	case <-in.done:
	case <-time.After(grace):
		fmt.Fprintf(os.Stderr, "launcher: %s (pid %d) still running after %s, killing it\n", p.name, in.cmd.Process.Pid, grace)
		_ = in.cmd.Process.Signal(syscall.SIGKILL)
		<-in.done
	}
}

// kill sends SIGKILL to the process by its pid and returns once it has been reaped.
func (p *process) kill() {
	in := p.current()
	if in == nil || in.exited() {
		return
	}
	_ = in.cmd.Process.Signal(syscall.SIGKILL)
	<-in.done
}

// waitUntil polls check every 100 ms until it returns nil, the deadline passes, the context
// ends or the process exits.
func (p *process) waitUntil(ctx context.Context, timeout time.Duration, what string, check func(context.Context) error) error {
	ctx, cancel := context.WithTimeout(ctx, timeout)
	defer cancel()
	tick := time.NewTicker(100 * time.Millisecond)
	defer tick.Stop()
	var last error
	for {
		if err := p.exitedErr(); err != nil {
			return fmt.Errorf("waiting for %s: %w", what, err)
		}
		cctx, ccancel := context.WithTimeout(ctx, 2*time.Second)
		last = check(cctx)
		ccancel()
		if last == nil {
			return nil
		}
		select {
		case <-ctx.Done():
			if errors.Is(ctx.Err(), context.DeadlineExceeded) {
				return fmt.Errorf("%s not there after %s: %w", what, timeout, last)
			}
			return ctx.Err()
		case <-tick.C:
		}
	}
}

// logTail returns the last n lines of the process's log.
func (p *process) logTail(n int) string {
	data, err := os.ReadFile(p.logPath)
	if err != nil {
		return fmt.Sprintf("(no log: %v)", err)
	}
	lines := bytes.Split(bytes.TrimRight(data, "\n"), []byte("\n"))
	if len(lines) > n {
		lines = lines[len(lines)-n:]
	}
	return string(bytes.Join(lines, []byte("\n")))
}

// childEnv is the launcher's environment without proxy settings and without KUBECONFIG: the
// control plane must dial only what its flags name.
func childEnv(extra ...string) []string {
	drop := map[string]bool{
		"HTTP_PROXY": true, "HTTPS_PROXY": true, "FTP_PROXY": true, "ALL_PROXY": true,
		"NO_PROXY": true, "GRPC_PROXY": true, "SOCKS_PROXY": true, "KUBECONFIG": true,
	}
	var env []string
	for _, kv := range os.Environ() {
		k, _, _ := strings.Cut(kv, "=")
		if drop[strings.ToUpper(k)] {
			continue
		}
		env = append(env, kv)
	}
	return append(env, extra...)
}
