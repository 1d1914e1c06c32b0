"""The system-call filter of a sandboxed match process, built with libseccomp.

A match process plays, reads its files, writes to descriptors it was given
and runs threads. It never needs to trace or read other processes, mount,
use the kernel's keyrings, BPF or performance counters, make namespaces,
open network sockets, start processes, arm timers or change its limits.
The last three are refused so that nothing a bot starts in its own turn can
strike during the other team's: the engine blames a death on the team
whose code is running. A system call of another architecture kills the
process (libseccomp's default for a foreign architecture).

A team process (one team's unit interpreters, apart from the engine) gets
the same filter, tightened: it makes no socket at all (the channel to the
engine and its hang-up socket are inherited) and no memory file, so what it
shares with the engine is only what it was given.

A filter is built once per process and handed to bubblewrap, which loads
it just before it starts the match.
"""

from __future__ import annotations

import ctypes
import errno
import functools
import os
import tempfile

ALLOW = 0x7FFF0000
CMP_NE, CMP_MASKED_EQ = 1, 7
AF_UNIX = 1
CLONE_THREAD = 0x00010000
NAMESPACE_FLAGS = (0x00020000, 0x02000000, 0x04000000, 0x08000000, 0x10000000, 0x20000000, 0x40000000)
# NEWNS, NEWCGROUP, NEWUTS, NEWIPC, NEWUSER, NEWPID, NEWNET

REFUSED = (
    "ptrace", "process_vm_readv", "process_vm_writev", "kcmp", "pidfd_getfd",
    "mount", "umount2", "pivot_root", "chroot", "mount_setattr", "move_mount", "open_tree",
    "fsopen", "fsconfig", "fsmount", "fspick", "name_to_handle_at", "open_by_handle_at",
    "keyctl", "add_key", "request_key", "bpf", "perf_event_open", "userfaultfd",
    "unshare", "setns", "fork", "vfork",
    "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load",
    "setitimer", "alarm", "timer_create", "setrlimit",
)


class SeccompError(Exception):
    """libseccomp is missing or refused the filter."""


class _ArgCompare(ctypes.Structure):
    _fields_ = [("arg", ctypes.c_uint), ("op", ctypes.c_int),
                ("datum_a", ctypes.c_uint64), ("datum_b", ctypes.c_uint64)]


def _errno_action(code: int) -> int:
    return 0x00050000 | (code & 0xFFFF)


def _library() -> ctypes.CDLL:
    try:
        library = ctypes.CDLL("libseccomp.so.2", use_errno=True)
    except OSError:
        raise SeccompError("libseccomp is not installed; on Debian: apt-get install libseccomp2") from None
    library.seccomp_init.restype = ctypes.c_void_p
    library.seccomp_init.argtypes = [ctypes.c_uint32]
    library.seccomp_release.argtypes = [ctypes.c_void_p]
    library.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]
    library.seccomp_rule_add_array.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int, ctypes.c_uint,
                                               ctypes.POINTER(_ArgCompare)]
    library.seccomp_export_bpf.argtypes = [ctypes.c_void_p, ctypes.c_int]
    return library


# Refused to a team process on top of REFUSED.
REFUSED_TO_A_TEAM = ("socketpair", "memfd_create")


@functools.cache
def filter_program(team: bool = False) -> bytes:
    """The filter as a BPF program, in the form bubblewrap's --seccomp reads:
    the match process's, or with `team` a team process's."""
    library = _library()
    context = library.seccomp_init(ALLOW)
    if not context:
        raise SeccompError("seccomp_init failed")
    try:
        def rule(action: int, name: str, *compares: tuple[int, int, int, int]) -> None:
            number = library.seccomp_syscall_resolve_name(name.encode())
            if number < 0:  # not a system call of this architecture
                return
            array = (_ArgCompare * max(1, len(compares)))(*[_ArgCompare(*c) for c in compares])
            status = library.seccomp_rule_add_array(context, action, number, len(compares), array)
            if status < 0:
                raise SeccompError(f"cannot add the rule for {name}: {os.strerror(-status)}")

        refuse = _errno_action(errno.EPERM)
        for name in REFUSED + (REFUSED_TO_A_TEAM if team else ()):
            rule(refuse, name)
        # Threads only; glibc falls back from clone3, whose flags a filter cannot see, to clone.
        rule(_errno_action(errno.ENOSYS), "clone3")
        rule(refuse, "clone", (0, CMP_MASKED_EQ, CLONE_THREAD, 0))
        for flag in NAMESPACE_FLAGS:
            rule(refuse, "clone", (0, CMP_MASKED_EQ, flag, flag))
        if team:
            rule(_errno_action(errno.EAFNOSUPPORT), "socket")
        else:
            rule(_errno_action(errno.EAFNOSUPPORT), "socket", (0, CMP_NE, AF_UNIX, 0))
        rule(refuse, "prlimit64", (2, CMP_NE, 0, 0))  # reading a limit stays allowed
        with tempfile.TemporaryFile() as exported:
            status = library.seccomp_export_bpf(context, exported.fileno())
            if status < 0:
                raise SeccompError(f"cannot export the filter: {os.strerror(-status)}")
            exported.seek(0)
            return exported.read()
    finally:
        library.seccomp_release(context)
