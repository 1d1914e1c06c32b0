"""Runs a match process inside bubblewrap with resource limits.

The process sees a read-only system (/usr and the /bin, /lib... links or
directories, the Python installation, the virtual environment holding the
engine), the engine's bot package, its two bots and its map, read-only, and
one writable directory for its replay. It has no network (a loopback device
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


def bwrap_path() -> str:
    found = shutil.which("bwrap")
    if found is None:
        raise SandboxError("bubblewrap (bwrap) is not installed; on Debian: apt-get install bubblewrap")
    return found


def check() -> None:
    """Raises SandboxError unless bubblewrap can make its sandbox here."""
    command = wrap(["true"], [], Path("/"), Limits())
    done = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL)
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


def wrap(command: list[str], mounts: list[Mount], workdir: Path, limits: Limits) -> list[str]:
    """The command line that runs `command` in the sandbox, with `workdir`
    (one of the mounts' targets) as its working directory."""
    arguments = [
        bwrap_path(),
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
    # The soft CPU limit sends SIGXCPU, which names the cause; the hard one,
    # a little later, kills a process that ignores it.
    arguments += [
        "prlimit", f"--as={limits.memory_mb * MIB}",
        f"--cpu={limits.cpu_seconds}:{limits.cpu_seconds + 5}",
        f"--fsize={limits.file_mb * MIB}", "--core=0", "--",
    ]
    return arguments + command
