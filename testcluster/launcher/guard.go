package main

import (
	"fmt"
	"io"
	"os"
	"os/exec"
	"os/signal"
	"runtime"
	"syscall"
	"time"
)

// The main goroutine stays on the process's main thread, which lives as long as the process:
// the parent-death signals set below and by the children it starts belong to that thread.
func init() { runtime.LockOSThread() }

// dieWithParent asks the kernel to send SIGTERM to the launcher when the process that started
// it ends, whatever way it ends (scripts/real-cluster.sh run killed, or its parent's test
// time-out), so that the launcher stops the control plane as on any signal. Not in serve
// mode, whose starter exits at once.
func dieWithParent() error {
	parent := os.Getppid()
	if _, _, errno := syscall.RawSyscall(syscall.SYS_PRCTL, syscall.PR_SET_PDEATHSIG, uintptr(syscall.SIGTERM), 0); errno != 0 {
		return fmt.Errorf("prctl(PR_SET_PDEATHSIG): %v", errno)
	}
	if os.Getppid() != parent {
		// It ended before the request, and nobody would send the signal.
		return fmt.Errorf("the process that started the launcher (pid %d) has ended", parent)
	}
	return nil
}

// guard is a child of the launcher in the same network namespace that outlives it: it waits
// until its standard input, a pipe whose only writer is the launcher, reaches end of file, which
// happens when the launcher exits however it exits (SIGKILL included), and then stops every
// process still in the namespace. The components die with the launcher by themselves
// (PR_SET_PDEATHSIG); this catches the rest: the command's own children and what was entered
// into the namespace.
type guard struct {
	cmd  *exec.Cmd
	pipe *os.File
}

func startGuard(grace time.Duration) (*guard, error) {
	self, err := os.Executable()
	if err != nil {
		return nil, err
	}
	r, w, err := os.Pipe()
	if err != nil {
		return nil, err
	}
	cmd := exec.Command(self, "guard", grace.String())
	cmd.Stdin = r
	cmd.Stderr = os.Stderr
	// Its own process group: a Ctrl-C at the terminal is for the launcher, not for it.
	cmd.SysProcAttr = &syscall.SysProcAttr{Setpgid: true}
	if err := cmd.Start(); err != nil {
		r.Close()
		w.Close()
		return nil, err
	}
	r.Close()
	return &guard{cmd: cmd, pipe: w}, nil
}

func (g *guard) pid() int { return g.cmd.Process.Pid }

// release ends the guard after the launcher has stopped everything itself.
func (g *guard) release() {
	g.pipe.Close()
	_ = g.cmd.Wait()
}

// guardMain is `launcher guard GRACE`.
func guardMain(args []string) int {
	grace := 15 * time.Second
	if len(args) == 1 {
		if d, err := time.ParseDuration(args[0]); err == nil {
			grace = d
		}
	}
	launcher := os.Getppid()
	signal.Ignore(syscall.SIGINT, syscall.SIGTERM, syscall.SIGHUP, syscall.SIGPIPE)
	_, _ = io.Copy(io.Discard, os.Stdin)
	if os.Getppid() == launcher {
		// Released by a launcher that has stopped everything and now waits for the guard.
		sweepNetns(grace, "launcher guard", launcher)
	} else {
		sweepNetns(grace, "launcher guard")
	}
	return 0
}
