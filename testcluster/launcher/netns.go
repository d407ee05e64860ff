package main

import (
	"bufio"
	"errors"
	"fmt"
	"net"
	"os"
	"os/exec"
	"slices"
	"strconv"
	"strings"
	"syscall"
	"time"
)

// The launcher's network namespace: loopback plus two documentation ranges, both on lo and
// so local in their entirety, and no route anywhere else.
func netnsPrefixes() []string { return []string{"192.0.2.0/24", "198.51.100.0/24"} }

// setupNetns brings lo up and assigns the documentation ranges to it. It refuses to run in
// a namespace that has any interface besides lo: that is not a namespace the launcher made.
func setupNetns() error {
	ifs, err := net.Interfaces()
	if err != nil {
		return fmt.Errorf("listing interfaces: %w", err)
	}
	for _, i := range ifs {
		if i.Name != "lo" {
			return fmt.Errorf("interface %s present: run the launcher in a fresh network namespace (unshare --net)", i.Name)
		}
	}
	if self, err := os.Readlink("/proc/self/ns/net"); err == nil {
		if initNs, err := os.Readlink("/proc/1/ns/net"); err == nil && initNs == self {
			return errors.New("the launcher shares pid 1's network namespace: run it under unshare --net")
		}
	}
	cmds := [][]string{{"link", "set", "lo", "up"}}
	for _, p := range netnsPrefixes() {
		cmds = append(cmds, []string{"addr", "add", p, "dev", "lo"})
	}
	for _, args := range cmds {
		if out, err := exec.Command("ip", args...).CombinedOutput(); err != nil {
			return fmt.Errorf("ip %s: %v: %s", strings.Join(args, " "), err, strings.TrimSpace(string(out)))
		}
	}
	return checkNetns()
}

// checkNetns verifies there is no default route and that the kernel has no route to an
// address outside the namespace's ranges: a route lookup (`ip route get`), not a dial, so
// nothing is ever sent there, whatever the namespace turns out to be.
func checkNetns() error {
	f, err := os.Open("/proc/net/route")
	if err != nil {
		return fmt.Errorf("reading routes: %w", err)
	}
	defer f.Close()
	s := bufio.NewScanner(f)
	for s.Scan() {
		fields := strings.Fields(s.Text())
		if len(fields) > 1 && fields[1] == "00000000" {
			return fmt.Errorf("a default route exists: %s", s.Text())
		}
	}
	for _, addr := range []string{"10.1.1.1", "192.168.1.1", "172.16.0.1", "1.1.1.1"} {
		out, err := exec.Command("ip", "route", "get", addr).CombinedOutput()
		if err == nil {
			return fmt.Errorf("a route to %s exists: %s", addr, strings.TrimSpace(string(out)))
		}
		if !strings.Contains(string(out), "Network is unreachable") {
			return fmt.Errorf("ip route get %s: want network is unreachable, got %v: %s", addr, err,
				strings.TrimSpace(string(out)))
		}
	}
	return nil
}

// sweepNetns signals every other process in the launcher's network namespace, by pid: only
// what the launcher started (and their children) can be in it. SIGTERM first, SIGKILL for
// those still there after grace. The pids in keep are left alone. who names the caller in
// what it prints.
func sweepNetns(grace time.Duration, who string, keep ...int) {
	self, err := os.Readlink("/proc/self/ns/net")
	if err != nil {
		return
	}
	list := func() []int {
		entries, err := os.ReadDir("/proc")
		if err != nil {
			return nil
		}
		var pids []int
		for _, e := range entries {
			pid, err := strconv.Atoi(e.Name())
			if err != nil || pid == os.Getpid() || slices.Contains(keep, pid) {
				continue
			}
			if ns, err := os.Readlink("/proc/" + e.Name() + "/ns/net"); err == nil && ns == self {
				pids = append(pids, pid)
			}
		}
		return pids
	}
	pids := list()
	if len(pids) == 0 {
		return
	}
	fmt.Fprintf(os.Stderr, "%s: stopping processes left in the namespace: %v\n", who, pids)
	for _, pid := range pids {
		_ = syscall.Kill(pid, syscall.SIGTERM)
	}
	deadline := time.Now().Add(grace)
	for time.Now().Before(deadline) {
		reapChildren()
		if len(list()) == 0 {
			return
		}
		time.Sleep(100 * time.Millisecond)
	}
	for _, pid := range list() {
		_ = syscall.Kill(pid, syscall.SIGKILL)
	}
	for deadline := time.Now().Add(5 * time.Second); time.Now().Before(deadline); time.Sleep(50 * time.Millisecond) {
		reapChildren()
		if len(list()) == 0 {
			return
		}
	}
}

// reapChildren collects exited children nothing else waits for; it runs only after every
// process the launcher started has been reaped.
func reapChildren() {
	for {
		var ws syscall.WaitStatus
		pid, err := syscall.Wait4(-1, &ws, syscall.WNOHANG, nil)
		if pid <= 0 || err != nil {
			return
		}
	}
}
