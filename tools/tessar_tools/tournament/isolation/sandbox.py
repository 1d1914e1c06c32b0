"""Runs a match process inside bubblewrap with resource limits.

The process sees a read-only system (/usr and the /bin, /lib... links or
directories, the Python installation, the virtual environment holding the
engine), the engine's bot package, its two bots and its map, read-only, and
no writable directory but a private /tmp: what it returns comes back on
descriptors the caller opened. It has no network (a loopback device
of its own that is down), its own PID, IPC, UTS and user namespaces (an
unprivileged user inside, without capabilities), a private /tmp of bounded
size, and it is killed when the process that started it dies. prlimit bounds
its address space, CPU time and file size; it cannot bound the number of
processes or total memory across them, which needs control groups.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

INSIDE = Path("/tessar")
SYSTEM_LINKS = ("/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32")
SANDBOX_USER = "65534"  # nobody
MIB = 1024 * 1024
# The environment bubblewrap itself runs with: process 1 inside shows it.
HOST_ENVIRONMENT = {"PATH": "/usr/bin:/bin"}


class SandboxError(Exception):
    """bubblewrap is missing or cannot create its namespaces here."""


@dataclass(frozen=True)
class Limits:
    memory_mb: int = 4096  # address space of the match process
    cpu_seconds: int = 600
    file_mb: int = 512  # the largest file it may write: the replay
    tmp_mb: int = 64


@dataclass(frozen=True)
class Mount:
    source: Path
    target: Path
    writable: bool = False


def prlimit_path() -> str:
    found = shutil.which("prlimit")
    if found is None:
        raise SandboxError("prlimit is not installed; on Debian: apt-get install util-linux")
    return found


def bwrap_path() -> str:
    found = shutil.which("bwrap")
    if found is None:
        raise SandboxError("bubblewrap (bwrap) is not installed; on Debian: apt-get install bubblewrap")
    return found


def check() -> None:
    """Raises SandboxError unless bubblewrap can make its sandbox here."""
    wrapped = wrap(["true"], [], Path("/"), Limits())
    try:
        done = subprocess.run(wrapped.command, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              pass_fds=wrapped.pass_fds, env=HOST_ENVIRONMENT)
    finally:
        for fd in wrapped.pass_fds:
            os.close(fd)
    if done.returncode != 0:
        raise SandboxError(f"bubblewrap cannot create a sandbox here: {done.stderr.strip()}")


def _system_mounts() -> list[str]:
    arguments = ["--ro-bind", "/usr", "/usr"]
    for path in SYSTEM_LINKS:
        if os.path.islink(path):
            arguments += ["--symlink", os.readlink(path), path]
        elif os.path.isdir(path):
            arguments += ["--ro-bind", path, path]
    for prefix in {os.path.realpath(sys.base_prefix), os.path.realpath(sys.prefix), sys.prefix}:
        if not prefix.startswith("/usr/"):
            arguments += ["--ro-bind", prefix, prefix]
    return arguments


@dataclass(frozen=True)
class Wrapped:
    command: list[str]
    # Descriptors bubblewrap reads its arguments and filter from; the
    # caller passes them to the process and closes them once it started.
    pass_fds: tuple[int, ...]


def _descriptor_holding(content: bytes) -> int:
    """A pipe's reading end with `content` waiting in it (well below a pipe's capacity)."""
    reader, writer = os.pipe()
    try:
        os.write(writer, content)
    finally:
        os.close(writer)
    return reader


def wrap(command: list[str], mounts: list[Mount], workdir: Path, limits: Limits,
         seccomp: bytes | None = None) -> Wrapped:
    """The command line that runs `command` in the sandbox, with `workdir`
    as its working directory. bubblewrap's options travel on a descriptor,
    so its command line (process 1 inside) shows only `command`, none of
    this machine's paths; run it with HOST_ENVIRONMENT, for the same reason."""
    arguments = [
        "--unshare-all", "--die-with-parent", "--new-session",
        "--uid", SANDBOX_USER, "--gid", SANDBOX_USER,
        "--hostname", "tessar",
        "--clearenv", "--setenv", "PATH", "/usr/bin:/bin", "--setenv", "HOME", "/tmp",
        "--setenv", "LANG", "C.UTF-8",
        # The private /tmp comes first, so that a Python installation or a
        # checkout that itself lives under /tmp is bound on top of it.
        "--size", str(limits.tmp_mb * MIB), "--tmpfs", "/tmp",
        *_system_mounts(),
        "--proc", "/proc", "--dev", "/dev",
    ]
    for mount in mounts:
        arguments += ["--bind" if mount.writable else "--ro-bind", str(mount.source), str(mount.target)]
    arguments += ["--chdir", str(workdir)]
    pass_fds = []
    try:
        if seccomp is not None:
            pass_fds.append(_descriptor_holding(seccomp))
            arguments += ["--seccomp", str(pass_fds[-1])]
        pass_fds.append(_descriptor_holding(b"".join(a.encode() + b"\0" for a in arguments)))
    except BaseException:
        for fd in pass_fds:
            os.close(fd)
        raise
    # The limits are set outside, so that the filter can refuse a bot
    # changing them. The soft CPU limit sends SIGXCPU, which names the
    # cause; the hard one, a little later, kills a process that ignores it.
    limit = [
        prlimit_path(), f"--as={limits.memory_mb * MIB}",
        f"--cpu={limits.cpu_seconds}:{limits.cpu_seconds + 5}",
        f"--fsize={limits.file_mb * MIB}", "--core=0", "--",
    ]
    return Wrapped([*limit, bwrap_path(), "--args", str(pass_fds[-1]), "--", *command], tuple(pass_fds))
