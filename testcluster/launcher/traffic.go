package main

import (
	"errors"
	"fmt"
	"os"
	"os/exec"
	"strings"
)

// Traffic faults are nftables rules in the launcher's own network namespace (which the
// command shares), in a table of their own: dropping a port's packets there partitions
// clients from a server inside the namespace and touches nothing outside it.
const faultTable = "pw_fault"

func nftPath() (string, error) {
	if p, err := exec.LookPath("nft"); err == nil {
		return p, nil
	}
	for _, p := range []string{"/usr/sbin/nft", "/sbin/nft"} {
		if st, err := os.Stat(p); err == nil && !st.IsDir() && st.Mode()&0o111 != 0 {
			return p, nil
		}
	}
	return "", errors.New("nft not found: install Debian's nftables (scripts/install-deps.sh does)")
}

func nft(script string) error {
	path, err := nftPath()
	if err != nil {
		return err
	}
	cmd := exec.Command(path, "-f", "-")
	cmd.Stdin = strings.NewReader(script)
	cmd.Env = childEnv()
	if out, err := cmd.CombinedOutput(); err != nil {
		return fmt.Errorf("nft: %v: %s", err, strings.TrimSpace(string(out)))
	}
	return nil
}

// dropTraffic silently drops every TCP packet to or from port, in both directions, as it
// arrives (prerouting, ahead of connection tracking): connections stay established without
// carrying anything, new ones hang in SYN_SENT, and nothing is answered with a reset.
func dropTraffic(port int) error {
	return nft(fmt.Sprintf(`add table inet %[1]s
add chain inet %[1]s prerouting { type filter hook prerouting priority -300; policy accept; }
add rule inet %[1]s prerouting tcp dport %[2]d drop
add rule inet %[1]s prerouting tcp sport %[2]d drop
`, faultTable, port))
}

// restoreTraffic removes every drop rule (the whole table; nothing if there is none).
func restoreTraffic() error {
	return nft(fmt.Sprintf("add table inet %[1]s\ndelete table inet %[1]s\n", faultTable))
}
