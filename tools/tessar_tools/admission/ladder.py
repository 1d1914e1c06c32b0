"""The ladder's conditions, defined once.

A bot plays on the ladder (``tessar tournament --sandbox``) under these
conditions, and ``tessar run``, ``tessar check`` and the test of a new bot
play it under the same ones, so that what plays on a laptop plays the same
in the ladder:

- the hardened compile check (``compile.ladder_refusals``): every refusal at
  once, each with what to write instead;
- hardened interpreters: the bot is compiled and loaded from its code map in
  the engine's precompiled mode;
- a per-turn time limit of ``DEFAULT_TURN_TIMEOUT_MS`` unless one is given
  (0 plays without a limit).

The output caps are the engine's and the same in every mode.
"""

from __future__ import annotations

import os
import resource
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

from tessar_tools.admission import compile as bot_compiler
from tessar_tools.admission.compile import Refusal, ladder_refusals
from tessar_tools.terminal import printable

# Measured with bench/turn_times.py (every pairing of the example bots on
# every shipped map, hardened, on a busy two-core machine): median turns of
# 0.1 ms or less, the 99.9th percentile at most 9.6 ms, the slowest turn of
# all 24 ms. 200 ms is eight times that slowest turn and twenty times the
# 99.9th percentile, so that an ordinary bot does not time out on a slow or
# busy laptop, while a bot stuck in a loop loses its turn in a fifth of a
# second and a whole match of such turns still ends.
DEFAULT_TURN_TIMEOUT_MS = 200

GUIDE = "see docs/hardened.md for what a hardened bot may use"

MODE_LADDER = "ladder"
MODE_SOURCE = "source"


class LadderRefused(Exception):
    """The hardened compile check refused the bot; ``refusals`` lists why."""

    def __init__(self, refusals: list) -> None:
        super().__init__("\n".join(str(refusal) for refusal in refusals))
        self.refusals = refusals


@dataclass(frozen=True)
class Conditions:
    """How a match is played: hardened (the ladder's way) or from source."""
    hardened: bool
    turn_timeout_ms: int

    @property
    def mode(self) -> str:
        return MODE_LADDER if self.hardened else MODE_SOURCE

    def describe(self) -> str:
        limit = (f"{self.turn_timeout_ms} ms per turn" if self.turn_timeout_ms
                 else "no time limit")
        if self.hardened:
            return f"ladder conditions (hardened, {limit})"
        return f"source mode, not the ladder's conditions ({limit})"


def conditions(source: bool = False, turn_timeout_ms: int | None = None) -> Conditions:
    """The ladder's conditions, or source mode with ``source``; the time
    limit is the ladder's unless one is given."""
    limit = DEFAULT_TURN_TIMEOUT_MS if turn_timeout_ms is None else turn_timeout_ms
    return Conditions(hardened=not source, turn_timeout_ms=limit)


def refusals(bot_dir: Path) -> list:
    """Every refusal of the hardened compile check, in file and line order."""
    return ladder_refusals(bot_dir)


# Bounds on listing a stranger's refusals in a process of its own.
REFUSALS_SECONDS = 120
REFUSALS_MEMORY = 2048 << 20
REFUSALS_OUTPUT = 64 << 10


def refusals_apart(bot_dir: Path) -> list[str]:
    """Every refusal of the compile check, as lines to show, found in a
    process of its own, bounded in time, memory and output: a stranger's
    sources never take the caller down. [] when none were found."""
    try:
        done = subprocess.run([sys.executable, "-P", "-m", "tessar_tools.admission.ladder", str(bot_dir)],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=REFUSALS_SECONDS,
                              preexec_fn=_bounded)
    except subprocess.TimeoutExpired:
        return []
    text = done.stdout[:REFUSALS_OUTPUT].decode("utf-8", errors="replace")
    return [printable(line) for line in text.splitlines()] if done.returncode == 1 else []


def _bounded() -> None:
    resource.setrlimit(resource.RLIMIT_AS, (REFUSALS_MEMORY, REFUSALS_MEMORY))
    resource.setrlimit(resource.RLIMIT_CPU, (REFUSALS_SECONDS, REFUSALS_SECONDS))


def compile_bot(bot_dir: Path, directory: Path) -> Path:
    """The bot compiled as the ladder plays it, in a new file of
    ``directory``; LadderRefused when the check refuses it."""
    content = compiled_content(bot_dir)
    fd, name = tempfile.mkstemp(dir=directory, prefix=f"{bot_dir.resolve().name}-", suffix=".bin")
    with os.fdopen(fd, "wb") as out:
        out.write(content)
    return Path(name)


def compiled_content(bot_dir: Path) -> bytes:
    """The precompiled file's content for the bot, as the ladder compiles it;
    LadderRefused when the check refuses it."""
    found = refusals(bot_dir)
    if found:
        raise LadderRefused(found)
    try:
        return bot_compiler.compile_bot(bot_dir)
    except bot_compiler.CompileError as error:  # a refusal the listing missed
        raise LadderRefused([_refusal_from_text(str(error))]) from None


def is_bot_code(relative: Path) -> bool:
    """Tests beside a bot are not part of it: test_*.py, *_test.py,
    conftest.py and whatever is in a folder named tests."""
    return not (any(bot_compiler.not_bot_code(folder, True) for folder in relative.parts[:-1])
                or bot_compiler.not_bot_code(relative.name, False))


def _refusal_from_text(text: str):
    """A refusal made from the compile step's one-line complaint."""
    text = text.removeprefix("failed validation: ").removeprefix("ValueError: ")
    location, _, rest = text.partition(": ")
    path, _, line = location.rpartition(":")
    if path and line.isdigit():
        construct, _, advice = rest.partition("; ")
        return Refusal(path.removeprefix("<bot>/"), int(line), construct, advice or GUIDE)
    return Refusal("", 0, text, GUIDE)


def main(argv: list[str] | None = None) -> int:
    """Lists the refusals of the bot in the folder given, one a line; exit
    status 1 when there are any."""
    args = sys.argv[1:] if argv is None else argv
    if len(args) != 1:
        print("usage: python -m tessar_tools.admission.ladder BOT_DIR", file=sys.stderr)
        return 2
    found = refusals(Path(args[0]))
    for refusal in found:
        print(refusal)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
