package main

import (
	"bufio"
	"context"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"net"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"time"
)

// The control interface: a command inside the run (a test) asks the launcher, which owns the
// components, to stop, kill, start or restart one, to compact etcd, or to drop and restore
// the traffic of a port. `launcher ctl --state-dir DIR VERB [ARGS]` sends one request over
// the unix socket DIR/ctl.sock and waits for the launcher's answer: it prints the answer on
// stdout and exits 0 once the action is complete, prints it on stderr and exits 1 when the
// action failed or the launcher could not be reached, and exits 2 on a usage error.

const ctlSocketName = "ctl.sock"

func ctlUsage() string {
	return `verbs:
  status                          one line per component: name, pid or "stopped"
  kill COMPONENT                  SIGKILL, then wait until it has been reaped
  stop COMPONENT [--grace D]      SIGTERM, SIGKILL after D (default: the launcher's --stop-grace)
  start COMPONENT                 start with the same flags, wait for its health check
  restart COMPONENT [--kill | --grace D]
                                  stop (or kill), then start
  compact [--restart-apiserver]   compact etcd at its current revision and print that revision;
                                  then kill and start kube-apiserver, whose watch cache so
                                  starts at the current revision
  drop-traffic [PORT]             silently drop every TCP packet to or from PORT, both ways
                                  (default: kube-apiserver's port); repeat for more ports
  restore-traffic                 remove every drop rule
  rotate-token NAMESPACE/POD      give a pod of the pod runner new service-account tokens (bound
                                  to a new Secret), write them into its volumes, then delete the
                                  Secret the old ones were bound to, so that they stop working
                                  (once the API server's 10 s cache of token reviews lets go)
components: etcd, kube-apiserver, kube-controller-manager, kube-scheduler, kwok
`
}

type ctlRequest struct {
	Args []string `json:"args"`
}

type ctlReply struct {
	OK     bool   `json:"ok"`
	Output string `json:"output"`
}

// socketAddr returns a path for the socket at path that fits in sun_path (108 bytes): the
// path itself when short enough, else the same file reached through an open descriptor of
// its directory under /proc/self/fd. The returned closer releases that descriptor.
func socketAddr(path string) (string, func(), error) {
	if len(path) < 100 {
		return path, func() {}, nil
	}
	d, err := os.Open(filepath.Dir(path))
	if err != nil {
		return "", nil, err
	}
	return fmt.Sprintf("/proc/self/fd/%d/%s", d.Fd(), filepath.Base(path)), func() { d.Close() }, nil
}

// ctlCommand is the value of PW_REAL_CLUSTER_CTL: this launcher's ctl mode for the state dir,
// as a command prefix a shell splits into words.
func ctlCommand(stateDir string) (string, error) {
	self, err := os.Executable()
	if err != nil {
		return "", err
	}
	return shellQuote(self) + " ctl --state-dir " + shellQuote(stateDir), nil
}

func shellQuote(s string) string {
	if s != "" && strings.IndexFunc(s, func(r rune) bool {
		return !(r >= 'a' && r <= 'z' || r >= 'A' && r <= 'Z' || r >= '0' && r <= '9' || strings.ContainsRune("/._-+=:,@", r))
	}) < 0 {
		return s
	}
	return "'" + strings.ReplaceAll(s, "'", `'\''`) + "'"
}

// serveCtl listens on <state dir>/ctl.sock and answers requests until ctx ends. It returns
// once listening; the returned function closes the listener and waits for the accept loop.
func serveCtl(ctx context.Context, c *cluster) (func(), error) {
	path := filepath.Join(c.cfg.stateDir, ctlSocketName)
	_ = os.Remove(path)
	addr, release, err := socketAddr(path)
	if err != nil {
		return nil, err
	}
	l, err := net.Listen("unix", addr)
	release()
	if err != nil {
		return nil, fmt.Errorf("listening on %s: %w", path, err)
	}
	if err := os.Chmod(path, 0o600); err != nil {
		l.Close()
		return nil, err
	}
	done := make(chan struct{})
	go func() {
		defer close(done)
		for {
			conn, err := l.Accept()
			if err != nil {
				return
			}
			go handleCtl(ctx, c, conn)
		}
	}()
	return func() {
		l.Close()
		<-done
		_ = os.Remove(path)
	}, nil
}

func handleCtl(ctx context.Context, c *cluster, conn net.Conn) {
	defer conn.Close()
	var req ctlRequest
	line, err := bufio.NewReader(conn).ReadBytes('\n')
	if err == nil {
		err = json.Unmarshal(line, &req)
	}
	var reply ctlReply
	if err != nil {
		reply.Output = "bad request: " + err.Error()
	} else {
		began := time.Now()
		out, err := c.control(ctx, req.Args)
		if err != nil {
			reply.Output = err.Error()
			fmt.Fprintf(os.Stderr, "launcher: ctl %s: failed after %.2fs: %v\n", strings.Join(req.Args, " "), time.Since(began).Seconds(), err)
		} else {
			reply.OK, reply.Output = true, out
			fmt.Fprintf(os.Stderr, "launcher: ctl %s: done in %.2fs\n", strings.Join(req.Args, " "), time.Since(began).Seconds())
		}
	}
	data, _ := json.Marshal(reply)
	_, _ = conn.Write(append(data, '\n'))
}

// control carries out one request, one at a time, and returns what to print.
func (c *cluster) control(ctx context.Context, args []string) (string, error) {
	c.opMu.Lock()
	defer c.opMu.Unlock()
	if c.closed || ctx.Err() != nil {
		return "", errors.New("the launcher is stopping")
	}
	if len(args) == 0 {
		return "", errors.New("no verb\n" + ctlUsage())
	}
	verb, rest := args[0], args[1:]
	need := func(n int) error {
		if len(rest) != n {
			return fmt.Errorf("%s takes %d argument(s), got %q\n%s", verb, n, rest, ctlUsage())
		}
		return nil
	}
	switch verb {
	case "status":
		if err := need(0); err != nil {
			return "", err
		}
		var b strings.Builder
		for _, p := range c.started {
			if p.running() {
				fmt.Fprintf(&b, "%s %d\n", p.name, p.pid())
			} else {
				fmt.Fprintf(&b, "%s stopped\n", p.name)
			}
		}
		return b.String(), nil
	case "kill", "start":
		if err := need(1); err != nil {
			return "", err
		}
		p, err := c.lookup(rest[0])
		if err != nil {
			return "", err
		}
		if verb == "kill" {
			return c.halt(p, true, 0)
		}
		return c.resume(ctx, p)
	case "stop", "restart":
		if len(rest) == 0 {
			return "", fmt.Errorf("%s needs a component\n%s", verb, ctlUsage())
		}
		p, err := c.lookup(rest[0])
		if err != nil {
			return "", err
		}
		kill, grace := false, c.cfg.stopGrace
		switch opts := rest[1:]; {
		case len(opts) == 0:
		case verb == "restart" && len(opts) == 1 && opts[0] == "--kill":
			kill = true
		case len(opts) == 2 && opts[0] == "--grace":
			if grace, err = time.ParseDuration(opts[1]); err != nil || grace < 0 {
				return "", fmt.Errorf("%s: bad --grace %q", verb, opts[1])
			}
		default:
			return "", fmt.Errorf("%s: unexpected %q\n%s", verb, opts, ctlUsage())
		}
		out, err := c.halt(p, kill, grace)
		if err != nil || verb == "stop" {
			return out, err
		}
		more, err := c.resume(ctx, p)
		return out + more, err
	case "compact":
		restart := len(rest) == 1 && rest[0] == "--restart-apiserver"
		if !restart {
			if err := need(0); err != nil {
				return "", err
			}
		}
		rev, err := c.etcd.compact(ctx)
		if err != nil {
			return "", fmt.Errorf("compacting etcd: %w", err)
		}
		if restart {
			if _, err := c.halt(c.apiserver.proc, true, 0); err != nil {
				return "", err
			}
			if _, err := c.resume(ctx, c.apiserver.proc); err != nil {
				return "", fmt.Errorf("compacted at %d, then: %w", rev, err)
			}
		}
		return fmt.Sprintf("%d\n", rev), nil
	case "drop-traffic":
		port := c.apiserver.port
		if len(rest) == 1 {
			n, err := strconv.Atoi(rest[0])
			if err != nil || n < 1 || n > 65535 {
				return "", fmt.Errorf("drop-traffic: bad port %q", rest[0])
			}
			port = n
		} else if err := need(0); err != nil {
			return "", err
		}
		if err := dropTraffic(port); err != nil {
			return "", err
		}
		return fmt.Sprintf("dropping tcp port %d\n", port), nil
	case "rotate-token":
		if err := need(1); err != nil {
			return "", err
		}
		return c.rotateToken(ctx, rest[0])
	case "restore-traffic":
		if err := need(0); err != nil {
			return "", err
		}
		if err := restoreTraffic(); err != nil {
			return "", err
		}
		return "traffic restored\n", nil
	}
	return "", fmt.Errorf("unknown verb %q\n%s", verb, ctlUsage())
}

func (c *cluster) lookup(name string) (*process, error) {
	if p := c.component(name); p != nil {
		return p, nil
	}
	var names []string
	for _, p := range c.started {
		names = append(names, p.name)
	}
	return nil, fmt.Errorf("no component %q in this cluster (%s)", name, strings.Join(names, ", "))
}

// halt stops (SIGKILL after grace) or kills the component on purpose; one already stopped is
// left so.
func (c *cluster) halt(p *process, kill bool, grace time.Duration) (string, error) {
	in := p.hold()
	if in == nil {
		_ = c.writePids()
		return fmt.Sprintf("%s was not running\n", p.name), nil
	}
	pid := in.cmd.Process.Pid
	began := time.Now()
	if kill {
		p.kill()
	} else {
		p.stop(grace)
	}
	_ = c.writePids()
	what := "stopped"
	if kill {
		what = "killed"
	}
	return fmt.Sprintf("%s %s (pid %d) in %.2fs\n", p.name, what, pid, time.Since(began).Seconds()), nil
}

// resume starts the component with its first command line and waits for its health check.
func (c *cluster) resume(ctx context.Context, p *process) (string, error) {
	if p.running() {
		return fmt.Sprintf("%s already running (pid %d)\n", p.name, p.pid()), nil
	}
	began := time.Now()
	err := p.startAndWait(ctx)
	_ = c.writePids()
	if err != nil {
		return "", componentError(p, fmt.Errorf("starting %s: %w", p.name, err))
	}
	return fmt.Sprintf("%s started (pid %d), healthy in %.2fs\n", p.name, p.pid(), time.Since(began).Seconds()), nil
}

// ctlMain is `launcher ctl`: one request to the launcher of a state dir.
func ctlMain(args []string) int {
	fs := flag.NewFlagSet("ctl", flag.ContinueOnError)
	stateDir := fs.String("state-dir", "", "the state dir of a running launcher (required)")
	timeout := fs.Duration("timeout", 10*time.Minute, "how long to wait for the answer")
	fs.Usage = func() {
		fmt.Fprintf(os.Stderr, "usage: launcher ctl --state-dir DIR [--timeout D] VERB [ARGS...]\n%s", ctlUsage())
	}
	if err := fs.Parse(args); err != nil {
		return 2
	}
	if *stateDir == "" || fs.NArg() == 0 {
		fs.Usage()
		return 2
	}
	addr, release, err := socketAddr(filepath.Join(*stateDir, ctlSocketName))
	if err != nil {
		fmt.Fprintf(os.Stderr, "launcher ctl: %v\n", err)
		return 1
	}
	conn, err := net.DialTimeout("unix", addr, 5*time.Second)
	release()
	if err != nil {
		fmt.Fprintf(os.Stderr, "launcher ctl: no launcher answers in %s: %v\n", *stateDir, err)
		return 1
	}
	defer conn.Close()
	_ = conn.SetDeadline(time.Now().Add(*timeout))
	data, _ := json.Marshal(ctlRequest{Args: fs.Args()})
	if _, err := conn.Write(append(data, '\n')); err != nil {
		fmt.Fprintf(os.Stderr, "launcher ctl: %v\n", err)
		return 1
	}
	line, err := bufio.NewReader(conn).ReadBytes('\n')
	var reply ctlReply
	if err == nil {
		err = json.Unmarshal(line, &reply)
	}
	if err != nil {
		fmt.Fprintf(os.Stderr, "launcher ctl: no answer: %v\n", err)
		return 1
	}
	if !reply.OK {
		fmt.Fprintf(os.Stderr, "launcher ctl %s: %s", strings.Join(fs.Args(), " "), withNewline(reply.Output))
		return 1
	}
	fmt.Print(reply.Output)
	return 0
}

func withNewline(s string) string {
	if strings.HasSuffix(s, "\n") {
		return s
	}
	return s + "\n"
}
