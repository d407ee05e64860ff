package podrunner

import (
	"os"
	"path/filepath"
	"testing"
)

func TestLoadConfig(t *testing.T) {
	dir := t.TempDir()
	write := func(name, text string) string {
		p := filepath.Join(dir, name)
		if err := os.WriteFile(p, []byte(text), 0o644); err != nil {
			t.Fatal(err)
		}
		return p
	}
	more := write("more.json", `{"op:1": {"rootfs": "/rootfs", "entrypoint": ["/op"]}, "gk:1": {"rootfs": "/other"}}`)
	cases := []struct {
		name, text string
		ok         bool
		images     map[string]string // reference -> rootfs
	}{
		{"one table", `{"namespaces": ["a"], "containerExec": "/x", "images": {"gk:1": {"rootfs": "/"}}}`, true,
			map[string]string{"gk:1": "/"}},
		{"a file adds and replaces", `{"namespaces": ["a"], "containerExec": "/x", "images": {"gk:1": {"rootfs": "/"}}, "imageFiles": ["` + more + `"]}`, true,
			map[string]string{"gk:1": "/other", "op:1": "/rootfs"}},
		{"no namespaces", `{"containerExec": "/x"}`, false, nil},
		{"no container-exec tool", `{"namespaces": ["a"]}`, false, nil},
		{"an image without a root", `{"namespaces": ["a"], "containerExec": "/x", "images": {"gk:1": {}}}`, false, nil},
		{"an image table that is not there", `{"namespaces": ["a"], "containerExec": "/x", "imageFiles": ["/absent.json"]}`, false, nil},
	}
	for _, c := range cases {
		cfg, err := LoadConfig(write("config.json", c.text))
		if (err == nil) != c.ok {
			t.Errorf("%s: error %v, want ok=%t", c.name, err, c.ok)
			continue
		}
		if !c.ok {
			continue
		}
		if len(cfg.Images) != len(c.images) {
			t.Errorf("%s: images %v, want %v", c.name, cfg.Images, c.images)
		}
		for ref, root := range c.images {
			if cfg.Images[ref].Rootfs != root {
				t.Errorf("%s: %s runs from %q, want %q", c.name, ref, cfg.Images[ref].Rootfs, root)
			}
		}
	}
}

func TestImageFor(t *testing.T) {
	cfg := Config{Images: map[string]Image{
		"gk:1":         {Rootfs: "/exact"},
		"reg/gk:*":     {Rootfs: "/any-tag"},
		"reg/gk:1.2-*": {Rootfs: "/longer"},
		"reg/other:*x": {Rootfs: "/not-a-pattern"},
	}}
	cases := []struct {
		ref, rootfs string
		ok          bool
	}{
		{"gk:1", "/exact", true},
		{"gk:2", "", false},
		{"reg/gk:r7", "/any-tag", true},
		{"reg/gk:1.2-r7", "/longer", true}, // the longest pattern wins
		{"reg/gk:", "/any-tag", true},
		{"reg/gkx", "", false},
		{"reg/other:ax", "", false}, // "*" counts only at the end
	}
	for _, c := range cases {
		img, ok := cfg.ImageFor(c.ref)
		if ok != c.ok || img.Rootfs != c.rootfs {
			t.Errorf("ImageFor(%q) = %q, %t; want %q, %t", c.ref, img.Rootfs, ok, c.rootfs, c.ok)
		}
	}
}

func TestIPAllocator(t *testing.T) {
	a := newIPAllocator()
	want := []string{"198.51.100.126", "198.51.100.125", "198.51.100.124"}
	for _, w := range want {
		got, err := a.allocate("198.51.100.0/25", nil)
		if err != nil || got != w {
			t.Errorf("allocate = %q, %v; want %q", got, err, w)
		}
	}
	if got, _ := a.allocate("198.51.100.128/25", nil); got != "198.51.100.254" {
		t.Errorf("the second node's first address is %q, want 198.51.100.254", got)
	}
	// A released address comes back; one a pod of the node shows is passed over.
	a.release("198.51.100.125")
	if got, _ := a.allocate("198.51.100.0/25", map[string]bool{"198.51.100.125": true}); got != "198.51.100.123" {
		t.Errorf("with .125 shown by a pod, allocate = %q, want 198.51.100.123", got)
	}
	if got, _ := a.allocate("198.51.100.0/25", nil); got != "198.51.100.125" {
		t.Errorf("after its release, allocate = %q, want 198.51.100.125", got)
	}
	// The runner's half of a /25 is 63 addresses, however many pods come and go.
	b := newIPAllocator()
	for i := 0; i < 1000; i++ {
		ip, err := b.allocate("198.51.100.0/25", nil)
		if err != nil {
			t.Fatalf("pod %d: %v", i, err)
		}
		b.release(ip)
	}
	small := newIPAllocator()
	if _, err := small.allocate("192.0.2.0/30", nil); err != nil {
		t.Fatalf("a /30 gives one address from the top: %v", err)
	}
	if _, err := small.allocate("192.0.2.0/30", nil); err == nil {
		t.Errorf("the runner's half of a /30 gave a second address")
	}
}
