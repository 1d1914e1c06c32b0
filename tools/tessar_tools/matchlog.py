"""The match log beside a replay: ``NAME.replay26`` -> ``NAME.log.jsonl``.

One JSON object a line, each with an ``event`` key. The first line,
``match``, holds what it takes to play the match again: the seed, the map and
the bots (paths and content digests), the time limit and the engine's
version. Then come the lines the bots wrote to standard error while it ran
with their round and unit (``stderr``), the units that raised (``crash``,
with the traceback), turns that timed out (``timeout``), units that died and
why (``death``), every round's turn times (``turn_times``), and last the
``result`` dictionary or the ``failure`` that ended the match. Rounds are
numbered from 1, as the viewer shows them.
"""

from __future__ import annotations

import hashlib
import json
import os
from importlib import metadata
from pathlib import Path
from typing import IO, Any

LOG_SUFFIX = ".log.jsonl"
FORMAT_VERSION = 1


def log_path(replay: Path) -> Path:
    """The log that belongs beside a replay file."""
    name = replay.name.removesuffix(".replay26")
    return replay.with_name(name + LOG_SUFFIX)


def engine_version() -> str:
    try:
        return metadata.version("tessar")
    except metadata.PackageNotFoundError:
        return "unknown"


def file_digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def bot_digest(main_file: Path) -> str:
    """A digest of every Python source of the bot's directory, by relative
    path and content, so that a change anywhere in the bot shows."""
    folder = main_file.resolve().parent
    digest = hashlib.sha256()
    # Nothing is followed: a link or a device named *.py (say to /dev/zero)
    # is no source, and the engine refuses the bot for it anyway.
    sources = (Path(top) / name for top, _, names in os.walk(folder) for name in names
               if name.endswith(".py"))
    for source in sorted(sources):
        if "__pycache__" in source.parts or source.is_symlink() or not source.is_file():
            continue
        digest.update(source.relative_to(folder).as_posix().encode() + b"\0")
        digest.update(hashlib.sha256(source.read_bytes()).digest())
    return digest.hexdigest()


def match_record(*, bots: dict[str, Path], map_path: Path, seed: int, turn_timeout_ms: int,
                 replay: Path) -> dict[str, Any]:
    return {
        "event": "match",
        "format": FORMAT_VERSION,
        "engine_version": engine_version(),
        "seed": seed,
        "turn_timeout_ms": turn_timeout_ms,
        "map": str(map_path.resolve()),
        "map_digest": file_digest(map_path),
        "bots": {team: {"path": str(main.resolve()), "digest": bot_digest(main)} for team, main in bots.items()},
        "replay": str(replay),
    }


class MatchLog:
    """Writes one match's log line by line, each line flushed as written so
    that a match that ends the process early still leaves what came before."""

    def __init__(self, path: Path, append: bool = False) -> None:
        self.path = path
        self._file: IO[str] = path.open("a" if append else "w", encoding="utf-8")

    def write(self, record: dict[str, Any]) -> None:
        self._file.write(json.dumps(record, ensure_ascii=False) + "\n")
        self._file.flush()

    def close(self) -> None:
        self._file.close()

    def __enter__(self) -> MatchLog:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def read_records(path: Path) -> list[dict[str, Any]]:
    with path.open(encoding="utf-8") as lines:
        return [json.loads(line) for line in lines if line.strip()]


def trouble_summary(records: list[dict[str, Any]]) -> str | None:
    """One line on the units that raised and the turns that timed out, e.g.
    "3 units crashed (first: unit 12, team A, round 40, KeyError), 57 turns
    timed out"; None when there were none."""
    crashes = [r for r in records if r.get("event") == "crash"]
    timeouts = sum(1 for r in records if r.get("event") == "timeout")
    parts = []
    if crashes:
        first = crashes[0]
        parts.append(f"{len(crashes)} unit{'s' if len(crashes) != 1 else ''} crashed (first: unit "
                     f"{first['unit']}, team {first['team']}, round {first['round']}, {first['error']})")
    if timeouts:
        parts.append(f"{timeouts} turn{'s' if timeouts != 1 else ''} timed out")
    return ", ".join(parts) or None


class MatchLogError(Exception):
    """A log that is missing or has no match line."""


def read_match_record(replay: Path) -> dict[str, Any]:
    """The match line of the log beside a replay."""
    path = log_path(replay)
    try:
        with path.open(encoding="utf-8") as lines:
            first = json.loads(lines.readline() or "{}")
    except OSError as error:
        raise MatchLogError(f"{path}: {error.strerror or error} (the match log is written by "
                            "'tessar run' beside each replay)") from None
    except json.JSONDecodeError as error:
        raise MatchLogError(f"{path}: not a match log ({error})") from None
    if first.get("event") != "match":
        raise MatchLogError(f"{path}: its first line is not the match's description")
    return first
