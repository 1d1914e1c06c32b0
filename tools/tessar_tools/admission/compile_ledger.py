"""The digests of the precompiled files this machine's organiser compiled.

A sandboxed tournament never plays a precompiled file a player hands in: a
file is only known to pass the compile step's checks when the compile step
wrote it here. `tessar-compile` (and a sandboxed tournament compiling source
bots) notes the SHA-256 of every file it writes in a ledger in the user's
state directory ($XDG_STATE_HOME/tessar, else ~/.local/state/tessar), and
`tessar tournament --precompiled --sandbox` plays a file only when its
digest is there.
"""

from __future__ import annotations

import hashlib
import os
import re
from pathlib import Path

from tessar_tools.safe_files import MIB, read_regular

LEDGER_NAME = "compiled.sha256"
LEDGER_LIMIT = 16 * MIB
_DIGEST = re.compile(rb"[0-9a-f]{64}")


def ledger_path() -> Path:
    state = os.environ.get("XDG_STATE_HOME") or str(Path.home() / ".local" / "state")
    return Path(state) / "tessar" / LEDGER_NAME


def digest(content: bytes) -> str:
    return hashlib.sha256(content).hexdigest()


def record(content: bytes) -> None:
    """Notes a precompiled file this machine's compile step wrote."""
    path = ledger_path()
    path.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        os.write(fd, digest(content).encode() + b"\n")
    finally:
        os.close(fd)


def compiled_here(content: bytes) -> bool:
    """Whether this machine's compile step wrote a file with this content."""
    try:
        noted = read_regular(ledger_path(), LEDGER_LIMIT)
    except FileNotFoundError:
        return False
    wanted = digest(content).encode()
    return any(line == wanted for line in noted.split(b"\n") if _DIGEST.fullmatch(line))
