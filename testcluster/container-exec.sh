#!/usr/bin/python3 -I
# Runs one command as a container runtime would run a container's process:
#
#   container-exec.sh --rootfs DIR [--mount HOSTPATH:CONTAINERPATH[:ro]]... [--user UID:GID]
#                     [--read-only-root] [--workdir DIR] -- COMMAND [ARGS...]
#
# COMMAND runs in a new mount namespace and a new PID namespace, with DIR as its root (chroot),
# DIR's own /proc, a minimal /dev (null, zero, full, random, urandom, tty, shm) and an empty /tmp.
# Each HOSTPATH is bind-mounted at CONTAINERPATH, read-only with ":ro", in the order given; a mount
# point that DIR lacks is created in DIR (paths are resolved inside DIR: a symbolic link in DIR
# never leads outside it), before the root is made read-only with --read-only-root. With
# --rootfs / the command is a host binary: no chroot, no /dev or /tmp of its own, only the binds
# and the namespace's /proc.
#
# With --user COMMAND runs as UID:GID with no supplementary groups (and no capabilities);
# without it, as the caller. It cannot gain privileges through exec (no_new_privs). Its working
# directory is --workdir (default "/"), created when missing. The environment is passed through
# unchanged, as it was when this program started (read from /proc/self/environ: Python's start-up
# may add LC_CTYPE to its own); this is a Python program, not a shell script, because a shell
# would add PWD, SHLVL or _.
#
# The exit status is COMMAND's, or 128+N when a signal N ended it; 125 when the container could
# not be set up, 126 when COMMAND cannot be executed, 127 when it is not found. SIGTERM, SIGINT,
# SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 sent to this process are passed on to COMMAND.
#
# Nothing outlives it: the namespace's first process (ours, which starts COMMAND and reaps
# orphans) dies with this process, even on SIGKILL, and the kernel then kills whatever is left
# in the PID namespace; every mount belongs to the mount namespace and vanishes with it. Runs as
# root.
import ctypes
import os
import signal
import stat
import sys

CLONE_NEWNS = 0x00020000
CLONE_NEWPID = 0x20000000
MS_RDONLY = 1
MS_NOSUID = 2
MS_NODEV = 4
MS_NOEXEC = 8
MS_REMOUNT = 32
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18
PR_SET_PDEATHSIG = 1
PR_SET_NO_NEW_PRIVS = 38
FORWARDED = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
             signal.SIGUSR2)
SETUP_FAILED = 125

libc = ctypes.CDLL(None, use_errno=True)


class SetupError(Exception):
    pass


def usage(message):
    sys.stderr.write(
        f"container-exec: {message}\n"
        "usage: container-exec.sh --rootfs DIR [--mount HOSTPATH:CONTAINERPATH[:ro]]... "
        "[--user UID:GID] [--read-only-root] [--workdir DIR] -- COMMAND [ARGS...]\n")
    sys.exit(2)


def parse(argv):
    opts = {"rootfs": None, "mounts": [], "user": None, "read_only_root": False, "workdir": "/"}
    i = 0
    while i < len(argv) and argv[i] != "--":
        flag = argv[i]
        if flag == "--read-only-root":
            opts["read_only_root"] = True
            i += 1
            continue
        if flag not in ("--rootfs", "--mount", "--user", "--workdir"):
            usage(f"unknown option {flag}")
        if i + 1 >= len(argv):
            usage(f"{flag} needs a value")
        value = argv[i + 1]
        i += 2
        if flag == "--rootfs":
            opts["rootfs"] = value
        elif flag == "--workdir":
            if not value.startswith("/"):
                usage(f"--workdir {value}: not an absolute path")
            opts["workdir"] = value
        elif flag == "--user":
            parts = value.split(":")
            if len(parts) != 2 or not all(p.isdigit() for p in parts):
                usage(f"--user {value}: want UID:GID, both numeric")
            opts["user"] = (int(parts[0]), int(parts[1]))
        else:
            parts = value.split(":")
            read_only = len(parts) == 3 and parts[2] == "ro"
            if not (len(parts) == 2 or read_only) or not parts[0] or not parts[1].startswith("/"):
                usage(f"--mount {value}: want HOSTPATH:CONTAINERPATH[:ro]")
            opts["mounts"].append((parts[0], parts[1], read_only))
    if i >= len(argv) - 1:
        usage("no COMMAND after --")
    if opts["rootfs"] is None:
        usage("--rootfs is required")
    if not os.path.isdir(opts["rootfs"]):
        usage(f"--rootfs {opts['rootfs']}: not a directory")
    opts["rootfs"] = os.path.realpath(opts["rootfs"])
    opts["command"] = argv[i + 1:]
    return opts


def check(result, what):
    if result != 0:
        errno = ctypes.get_errno()
        raise SetupError(f"{what}: {os.strerror(errno)}")


def mount(source, target, fstype, flags, data=None):
    check(libc.mount(source.encode() if source else None, target.encode(),
                     fstype.encode() if fstype else None, ctypes.c_ulong(flags),
                     data.encode() if data else None),
          f"mount {source or fstype} on {target}")


def remount_read_only(target):
    kept = os.statvfs(target).f_flag & (MS_NOSUID | MS_NODEV | MS_NOEXEC)
    mount(None, target, None, MS_REMOUNT | MS_BIND | MS_RDONLY | kept)


def in_root(root, path):
    """The host path of PATH inside ROOT, following symbolic links as the chrooted process
    would (an absolute link starts again at ROOT, ".." stops at ROOT). Components that do not
    exist yet are appended as they are."""
    if root == "/":
        return os.path.normpath(path)
    done = []
    todo = [c for c in path.split("/") if c]
    hops = 0
    while todo:
        part = todo.pop(0)
        if part == ".":
            continue
        if part == "..":
            if done:
                done.pop()
            continue
        candidate = os.path.join(root, *done, part)
        try:
            st = os.lstat(candidate)
        except FileNotFoundError:
            done.append(part)
            continue
        if stat.S_ISLNK(st.st_mode):
            hops += 1
            if hops > 40:
                raise SetupError(f"{path}: too many levels of symbolic links in {root}")
            link = os.readlink(candidate)
            if link.startswith("/"):
                done = []
            todo = [c for c in link.split("/") if c] + todo
            continue
        done.append(part)
    return os.path.join(root, *done)


def mount_point(target, like_file):
    """Creates TARGET, a directory or (for a file bind) an empty file, when it is missing."""
    if os.path.lexists(target):
        return
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if like_file:
        with open(target, "a"):
            pass
    else:
        os.mkdir(target)


def mount_dev(root):
    dev = in_root(root, "/dev")
    mount_point(dev, False)
    mount("tmpfs", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=755,size=65536k")
    for name, major, minor in (("null", 1, 3), ("zero", 1, 5), ("full", 1, 7),
                               ("random", 1, 8), ("urandom", 1, 9), ("tty", 5, 0)):
        path = os.path.join(dev, name)
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(major, minor))
        os.chmod(path, 0o666)
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2"),
                         ("core", "/proc/kcore")):
        os.symlink(target, os.path.join(dev, name))
    shm = os.path.join(dev, "shm")
    os.mkdir(shm)
    mount("shm", shm, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777,size=65536k")


def set_up(opts):
    """Builds the container's file system in this (new) mount namespace."""
    root = opts["rootfs"]
    if root != "/":
        mount(root, root, None, MS_BIND | MS_REC)
    proc = in_root(root, "/proc")
    mount_point(proc, False)
    mount("proc", proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    if root != "/":
        mount_dev(root)
        tmp = in_root(root, "/tmp")
        mount_point(tmp, False)
        mount("tmpfs", tmp, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    for host_path, container_path, read_only in opts["mounts"]:
        if not os.path.exists(host_path):
            raise SetupError(f"--mount {host_path}: no such file or directory")
        target = in_root(root, container_path)
        mount_point(target, not os.path.isdir(host_path))
        mount(host_path, target, None, MS_BIND | MS_REC)
        if read_only:
            remount_read_only(target)
    workdir = in_root(root, opts["workdir"])
    if not os.path.isdir(workdir):
        os.makedirs(workdir)
    if opts["read_only_root"]:
        remount_read_only(root)


def become_command(opts):
    """In the forked child: enters the root, takes the user and execs COMMAND. Never returns."""
    try:
        for sig in FORWARDED:
            signal.signal(sig, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
        if opts["rootfs"] != "/":
            os.chroot(opts["rootfs"])
        os.chdir(opts["workdir"])
        check(libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), "prctl(PR_SET_NO_NEW_PRIVS)")
        if opts["user"] is not None:
            uid, gid = opts["user"]
            os.setgroups([])
            os.setresgid(gid, gid, gid)
            os.setresuid(uid, uid, uid)
    except (OSError, SetupError) as e:
        sys.stderr.write(f"container-exec: {e}\n")
        os._exit(SETUP_FAILED)
    exec_command(opts["command"], opts["environment"])


def exec_command(command, environment):
    """Execs COMMAND, searched for in the environment's PATH as execvp does (in this root, so
    with nothing that would import a module). Never returns."""
    name = command[0]
    if "/" in name:
        candidates = [name]
    else:
        path = environment.get(b"PATH", b"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
        candidates = [os.path.join(d.decode(errors="surrogateescape") or ".", name)
                      for d in path.split(b":")]
    refused = None
    for candidate in candidates:
        try:
            os.execve(candidate, command, environment)
        except (FileNotFoundError, NotADirectoryError):
            continue
        except OSError as e:
            refused = e
    if refused is None:
        sys.stderr.write(f"container-exec: {name}: not found\n")
        os._exit(127)
    sys.stderr.write(f"container-exec: {name}: {refused.strerror}\n")
    os._exit(126)


def initial_environment():
    """The environment this process was started with, before the interpreter changed any of it."""
    with open("/proc/self/environ", "rb") as f:
        entries = [e for e in f.read().split(b"\0") if e]
    return dict(e.split(b"=", 1) if b"=" in e else (e, b"") for e in entries)


def exit_code(status):
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


def forward_to(pid):
    def handler(sig, _frame):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass
    for sig in FORWARDED:
        signal.signal(sig, handler)


def run_init(opts):
    """The PID namespace's first process: sets the container up, starts COMMAND, passes signals
    on to it and reaps every orphan until COMMAND ends; exits with COMMAND's status."""
    try:
        check(libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0), "prctl(PR_SET_PDEATHSIG)")
        set_up(opts)
    except (OSError, SetupError) as e:
        sys.stderr.write(f"container-exec: {e}\n")
        os._exit(SETUP_FAILED)
    command = os.fork()
    if command == 0:
        become_command(opts)
    forward_to(command)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])
    while True:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            os._exit(SETUP_FAILED)
        if pid == command:
            os._exit(exit_code(status))


def main():
    opts = parse(sys.argv[1:])
    opts["environment"] = initial_environment()
    if os.geteuid() != 0:
        sys.stderr.write("container-exec: must run as root\n")
        sys.exit(SETUP_FAILED)
    # Signals wait until the first process exists, which then receives them.
    signal.pthread_sigmask(signal.SIG_BLOCK, FORWARDED)
    try:
        check(libc.unshare(CLONE_NEWNS | CLONE_NEWPID), "unshare")
        # Nothing mounted from here on propagates to the caller's namespace.
        mount(None, "/", None, MS_REC | MS_PRIVATE)
    except SetupError as e:
        sys.stderr.write(f"container-exec: {e}\n")
        sys.exit(SETUP_FAILED)
    init = os.fork()
    if init == 0:
        run_init(opts)
    forward_to(init)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])
    while True:
        pid, status = os.waitpid(init, 0)
        if pid == init:
            sys.exit(exit_code(status))


if __name__ == "__main__":
    main()
