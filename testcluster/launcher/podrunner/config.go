// Package podrunner plays the kubelet for the pods of a few chosen namespaces on the fake
// nodes: it runs each container's process through a container-exec tool, materialises the
// pod's volumes in a directory of its own, probes the containers and writes the pod's status
// as a kubelet does. kwok keeps every other pod.
//
// One Runner serves a cluster; each pod it runs has a worker goroutine of its own, and the
// Runner's methods may be called from any goroutine.
package podrunner

import (
	"encoding/json"
	"errors"
	"fmt"
	"os"
	"strings"
)

// Config says which pods the runner plays the kubelet for and how their images run.
type Config struct {
	// Namespaces whose pods the runner runs; every other pod is left to kwok.
	Namespaces []string `json:"namespaces"`
	// ContainerExec is the tool each container's process is started through:
	//   CONTAINER_EXEC --rootfs DIR [--mount HOST:CONTAINER[:ro]]... [--user UID:GID]
	//                  [--read-only-root] [--workdir DIR] -- COMMAND [ARGS...]
	ContainerExec string `json:"containerExec"`
	// Images maps an image reference, exactly as a pod names it, to what to run for it. A
	// reference ending in "*" stands for every reference that starts with what comes before
	// it (see ImageFor).
	Images map[string]Image `json:"images"`
	// ImageFiles are more such tables, each a JSON object of reference to Image, read at
	// load; an entry there replaces one of Images of the same reference.
	ImageFiles []string `json:"imageFiles,omitempty"`
}

// Image is what a container of one image reference runs, as an image's own configuration
// would say it, plus the runner's ways of playing an image it cannot unpack.
type Image struct {
	// Rootfs is the unpacked root file system; "/" runs a binary of this machine (no chroot,
	// only the pod's mounts).
	Rootfs string `json:"rootfs"`
	// Entrypoint and Cmd are the image's ENTRYPOINT and CMD; the container's command and
	// args replace them as the kubelet's runtime does.
	Entrypoint []string `json:"entrypoint,omitempty"`
	Cmd        []string `json:"cmd,omitempty"`
	// Env is the image's environment, under the container's own.
	Env []string `json:"env,omitempty"`
	// WorkingDir and User are the image's defaults (User as "UID:GID").
	WorkingDir string `json:"workingDir,omitempty"`
	User       string `json:"user,omitempty"`
	// Mounts are binds the image brings, "HOST:CONTAINER[:ro]", before the pod's volumes:
	// how an image played by binaries of this machine gets them into the container (its
	// processes may not be able to reach the host path as the container's user).
	Mounts []string `json:"mounts,omitempty"`
	// Executables replaces a path of the container's command (its first word) by another:
	// how an image played by a binary of this machine names that binary.
	Executables map[string]string `json:"executables,omitempty"`
	// ExtraArgs are added after the container's arguments; "{{podIP}}" in them becomes the
	// pod's IP. Pods here share one network namespace, so a process of an image that would
	// listen on every address of its own pod is told its pod's address this way.
	ExtraArgs []string `json:"extraArgs,omitempty"`
}

// ImageFor is the entry of the image reference ref: its own, else that of the longest
// pattern ("prefix*") it starts with.
func (c Config) ImageFor(ref string) (Image, bool) {
	if img, ok := c.Images[ref]; ok {
		return img, true
	}
	best, found := "", false
	var img Image
	for key, entry := range c.Images {
		prefix, ok := strings.CutSuffix(key, "*")
		if !ok || !strings.HasPrefix(ref, prefix) || (found && len(prefix) <= len(best)) {
			continue
		}
		best, img, found = prefix, entry, true
	}
	return img, found
}

// LoadConfig reads a Config written as JSON.
func LoadConfig(path string) (Config, error) {
	data, err := os.ReadFile(path)
	if err != nil {
		return Config{}, fmt.Errorf("reading the pod runner's config: %w", err)
	}
	var c Config
	if err := json.Unmarshal(data, &c); err != nil {
		return Config{}, fmt.Errorf("parsing the pod runner's config %s: %w", path, err)
	}
	for _, f := range c.ImageFiles {
		data, err := os.ReadFile(f)
		if err != nil {
			return Config{}, fmt.Errorf("reading an image table: %w", err)
		}
		var more map[string]Image
		if err := json.Unmarshal(data, &more); err != nil {
			return Config{}, fmt.Errorf("parsing the image table %s: %w", f, err)
		}
		if c.Images == nil {
			c.Images = map[string]Image{}
		}
		for ref, img := range more {
			c.Images[ref] = img
		}
	}
	if err := c.validate(); err != nil {
		return Config{}, fmt.Errorf("pod runner's config %s: %w", path, err)
	}
	return c, nil
}

func (c Config) validate() error {
	if len(c.Namespaces) == 0 {
		return errors.New("no namespaces")
	}
	if c.ContainerExec == "" {
		return errors.New("no containerExec")
	}
	for ref, img := range c.Images {
		if img.Rootfs == "" {
			return fmt.Errorf("image %s: no rootfs", ref)
		}
	}
	return nil
}

// covers reports whether the runner runs the pods of namespace ns.
func (c Config) covers(ns string) bool {
	for _, n := range c.Namespaces {
		if n == ns {
			return true
		}
	}
	return false
}
