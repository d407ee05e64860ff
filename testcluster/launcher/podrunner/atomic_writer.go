package podrunner

import (
	"bytes"
	"fmt"
	"os"
	"path/filepath"
	"strings"
	"time"
)

// fileProjection is one file of a volume: its content, mode and owner (uid -1: the runner's).
type fileProjection struct {
	data []byte
	mode os.FileMode
	uid  int
}

// atomicWriter keeps a directory's files as the kubelet keeps a secret, configMap, downward
// API or projected volume: the files live in a hidden directory named by the time it was
// written, "..data" is a symlink to it, and each visible name is a symlink through "..data".
// A write makes a new hidden directory and swaps "..data" with one rename, so a reader sees
// either the old set of files or the new one, never a mix. Not safe for concurrent writes to
// the same directory.
type atomicWriter struct {
	dir string
}

const dataDirName = "..data"

// write makes the directory hold exactly payload (relative paths, no ".." and no leading
// "."), and reports whether anything changed; an unchanged payload writes nothing.
func (w atomicWriter) write(payload map[string]fileProjection) (bool, error) {
	for p := range payload {
		if err := validPath(p); err != nil {
			return false, err
		}
	}
	if err := os.MkdirAll(w.dir, 0o755); err != nil {
		return false, fmt.Errorf("creating volume dir: %w", err)
	}
	old, _ := os.Readlink(filepath.Join(w.dir, dataDirName))
	if old != "" && w.same(filepath.Join(w.dir, old), payload) {
		return false, nil
	}

	tsDir, err := os.MkdirTemp(w.dir, time.Now().UTC().Format("..2006_01_02_15_04_05."))
	if err != nil {
		return false, fmt.Errorf("creating the timestamped dir: %w", err)
	}
	if err := os.Chmod(tsDir, 0o755); err != nil {
		return false, err
	}
	for p, f := range payload {
		full := filepath.Join(tsDir, p)
		if err := os.MkdirAll(filepath.Dir(full), 0o755); err != nil {
			return false, err
		}
		if err := os.WriteFile(full, f.data, f.mode); err != nil {
			return false, fmt.Errorf("writing %s: %w", p, err)
		}
		if err := os.Chmod(full, f.mode); err != nil {
			return false, err
		}
		if f.uid >= 0 {
			if err := os.Chown(full, f.uid, -1); err != nil {
				return false, fmt.Errorf("chown %s: %w", p, err)
			}
		}
	}

	tmpLink := filepath.Join(w.dir, "..data_tmp")
	_ = os.Remove(tmpLink)
	if err := os.Symlink(filepath.Base(tsDir), tmpLink); err != nil {
		return false, fmt.Errorf("linking the new data: %w", err)
	}
	if err := os.Rename(tmpLink, filepath.Join(w.dir, dataDirName)); err != nil {
		return false, fmt.Errorf("swapping the data link: %w", err)
	}

	// The visible names: one symlink per top-level entry of the payload.
	want := map[string]bool{}
	for p := range payload {
		want[strings.SplitN(p, "/", 2)[0]] = true
	}
	for name := range want {
		link := filepath.Join(w.dir, name)
		if target, err := os.Readlink(link); err == nil && target == filepath.Join(dataDirName, name) {
			continue
		}
		_ = os.RemoveAll(link)
		if err := os.Symlink(filepath.Join(dataDirName, name), link); err != nil {
			return false, fmt.Errorf("linking %s: %w", name, err)
		}
	}
	entries, err := os.ReadDir(w.dir)
	if err != nil {
		return false, err
	}
	for _, e := range entries {
		name := e.Name()
		if strings.HasPrefix(name, "..") || want[name] {
			continue
		}
		_ = os.Remove(filepath.Join(w.dir, name))
	}
	if old != "" && old != filepath.Base(tsDir) {
		if err := os.RemoveAll(filepath.Join(w.dir, old)); err != nil {
			return true, fmt.Errorf("removing the old data: %w", err)
		}
	}
	return true, nil
}

// same reports whether the data dir holds exactly payload, modes included.
func (w atomicWriter) same(dataDir string, payload map[string]fileProjection) bool {
	n := 0
	err := filepath.Walk(dataDir, func(path string, info os.FileInfo, err error) error {
		if err != nil {
			return err
		}
		if info.IsDir() {
			return nil
		}
		rel, _ := filepath.Rel(dataDir, path)
		f, ok := payload[rel]
		if !ok || info.Mode().Perm() != f.mode.Perm() {
			return fmt.Errorf("differs")
		}
		data, err := os.ReadFile(path)
		if err != nil || !bytes.Equal(data, f.data) {
			return fmt.Errorf("differs")
		}
		n++
		return nil
	})
	return err == nil && n == len(payload)
}

func validPath(p string) error {
	if p == "" || filepath.IsAbs(p) || strings.HasPrefix(p, "..") || strings.Contains(p, "/../") ||
		strings.HasSuffix(p, "/..") || filepath.Clean(p) != p {
		return fmt.Errorf("invalid volume file path %q", p)
	}
	return nil
}
