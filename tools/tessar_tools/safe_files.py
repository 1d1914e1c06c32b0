"""Reading and writing files that others may have laid traps in.

Bot folders, maps and shared replay bundles come from players. A symbolic
link among them could make a tool read an organiser's file (and publish
it), a link to a device could make it read forever, and a link in place of
an output file could make it overwrite whatever the link points at. So the
tools read only regular files, opened without following a link, and no more
than a stated size; they list folders without following links; and they
write output through a new file in the target's own folder, renamed over
the target (the rename replaces a link itself, never what it points at).
"""

from __future__ import annotations

import errno
import hashlib
import os
import stat
import tempfile
from pathlib import Path

MIB = 1024 * 1024
# Read once: changing the mask to read it is not safe once threads run.
_UMASK = os.umask(0o022)
os.umask(_UMASK)
_READ_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC


class UnsafeFile(OSError):
    """A file that is a link, a device or another special file, or too large."""


def _kind(mode: int) -> str:
    if stat.S_ISLNK(mode):
        return "a symbolic link"
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISFIFO(mode):
        return "a named pipe"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "a special file"


def read_regular(path: Path, limit: int) -> bytes:
    """The content of the regular file at `path`, which must not be a link
    and must hold at most `limit` bytes."""
    try:
        fd = os.open(path, _READ_FLAGS)
    except OSError as error:
        if error.errno == errno.ELOOP:  # the last component is a link
            raise UnsafeFile(error.errno, "a symbolic link, not followed", str(path)) from None
        raise
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise UnsafeFile(0, f"{_kind(mode)}, not a regular file", str(path))
        os.set_blocking(fd, True)
        chunks, size = [], 0
        while size <= limit:
            chunk = os.read(fd, min(1 << 20, limit + 1 - size))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        if size > limit:
            raise UnsafeFile(0, f"larger than {limit} bytes", str(path))
        return b"".join(chunks)
    finally:
        os.close(fd)


def regular_files(directory: Path, skipped_directories: frozenset[str] = frozenset()
                  ) -> tuple[list[Path], list[tuple[Path, str]]]:
    """Every regular file under `directory`, relative to it, in a fixed
    order, and everything else found there that is not a directory (links,
    devices, pipes, sockets) with what it is. No link is followed."""
    files: list[Path] = []
    others: list[tuple[Path, str]] = []

    def walk(folder: Path, relative: Path) -> None:
        with os.scandir(folder) as found:
            entries = sorted(found, key=lambda entry: entry.name)
        for entry in entries:
            mode = entry.stat(follow_symlinks=False).st_mode
            if stat.S_ISDIR(mode):
                if entry.name not in skipped_directories:
                    walk(Path(entry.path), relative / entry.name)
            elif stat.S_ISREG(mode):
                files.append(relative / entry.name)
            else:
                others.append((relative / entry.name, _kind(mode)))

    walk(directory, Path())
    return files, others


def tree_digest(contents: dict[str, bytes]) -> str:
    """The digest of files given as relative POSIX path -> content, in the
    order given: each path, a zero byte, then the SHA-256 of its content."""
    digest = hashlib.sha256()
    for relative, content in contents.items():
        digest.update(relative.encode() + b"\0")
        digest.update(hashlib.sha256(content).digest())
    return digest.hexdigest()


def replace_file(target: Path, content: bytes, mode: int = 0o644) -> None:
    """Writes `target` whole: a new file made exclusively beside it, then
    renamed over it. A link at `target` is replaced, never written through."""
    fd, staging = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.")
    try:
        with os.fdopen(fd, "wb") as staged:
            staged.write(content)
            os.fchmod(staged.fileno(), mode & ~_UMASK)
        os.replace(staging, target)
    except BaseException:
        try:
            os.unlink(staging)
        except FileNotFoundError:
            pass
        raise
