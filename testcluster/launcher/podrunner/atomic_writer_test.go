package podrunner

import (
	"os"
	"path/filepath"
	"testing"
)

func TestAtomicWriter(t *testing.T) {
	dir := filepath.Join(t.TempDir(), "vol")
	w := atomicWriter{dir: dir}
	steps := []struct {
		name    string
		payload map[string]string
		changed bool
	}{
		{"first write", map[string]string{"token": "t1", "ca.crt": "ca", "sub/file": "s"}, true},
		{"same content", map[string]string{"token": "t1", "ca.crt": "ca", "sub/file": "s"}, false},
		{"one file changes", map[string]string{"token": "t2", "ca.crt": "ca", "sub/file": "s"}, true},
		{"a file goes, one comes", map[string]string{"token": "t2", "namespace": "ns"}, true},
	}
	for _, s := range steps {
		payload := map[string]fileProjection{}
		for k, v := range s.payload {
			payload[k] = fileProjection{data: []byte(v), mode: 0o644, uid: -1}
		}
		changed, err := w.write(payload)
		if err != nil {
			t.Fatalf("%s: %v", s.name, err)
		}
		if changed != s.changed {
			t.Errorf("%s: changed %t, want %t", s.name, changed, s.changed)
		}
		for k, v := range s.payload {
			data, err := os.ReadFile(filepath.Join(dir, k))
			if err != nil || string(data) != v {
				t.Errorf("%s: %s = %q (%v), want %q", s.name, k, data, err, v)
			}
		}
		entries, _ := os.ReadDir(dir)
		visible, hidden := 0, 0
		for _, e := range entries {
			if e.Name()[0] == '.' {
				hidden++
			} else {
				visible++
			}
		}
		top := map[string]bool{}
		for k := range s.payload {
			top[firstComponent(k)] = true
		}
		if visible != len(top) || hidden != 2 {
			t.Errorf("%s: %d visible and %d hidden entries, want %d and 2 (..data and its dir)", s.name, visible, hidden, len(top))
		}
		target, err := os.Readlink(filepath.Join(dir, dataDirName))
		if err != nil || target[:2] != ".." {
			t.Errorf("%s: ..data -> %q (%v)", s.name, target, err)
		}
	}
	if _, err := w.write(map[string]fileProjection{"../escape": {data: nil, mode: 0o644, uid: -1}}); err == nil {
		t.Errorf("a path leaving the volume was written")
	}
}

func firstComponent(p string) string {
	for i := range p {
		if p[i] == '/' {
			return p[:i]
		}
	}
	return p
}
