"""The match log beside a replay: ``NAME.replay26`` -> ``NAME.log.jsonl``.

One JSON object a line, each with an ``event`` key. The first line,
``match``, holds what it takes to play the match again: the seed, the map and
the bots (paths and content digests), the time limit and the engine's
version. Then come the lines the bots wrote to standard error while it ran
with their round and unit (``stderr``), the units that raised (``crash``,
with the traceback), turns that timed out (``timeout``, with ``where`` the
bot's line was cut short, "FILE:LINE in FUNCTION", and the ``stack`` of such
lines, outermost first), an interrupt of the process (``interrupted``, naming
the unit whose code was running, where and its stack), units that died and
why (``death``), every round's turn times (``turn_times``), and last the
``result`` dictionary or the ``failure`` that ended the match. Rounds are
numbered from 0, as a bot's ``get_current_round()`` counts them; the match
line says so with ``"round_base": 0`` (logs without it count from 1).
"""

from __future__ import annotations

import hashlib
import json
from collections import Counter
from importlib import metadata
from pathlib import Path
from typing import IO, Any

from tessar_tools.safe_files import MIB, read_regular, regular_files

LOG_SUFFIX = ".log.jsonl"
FORMAT_VERSION = 1
# The number of the first round in every record of the log.
ROUND_BASE = 0
# A log is read up to this size, and a line up to this length: the bots can
# write into a log, so nothing in one is allowed unbounded work.
LOG_READ_LIMIT = 64 * MIB
LINE_LIMIT = 1 * MIB


def log_path(replay: Path) -> Path:
    """The log that belongs beside a replay file."""
    name = replay.name.removesuffix(".replay26")
    return replay.with_name(name + LOG_SUFFIX)


def engine_version() -> str:
    try:
        return metadata.version("tessar")
    except metadata.PackageNotFoundError:
        return "unknown"


DIGEST_READ_LIMIT = 64 * MIB


def file_digest(path: Path) -> str:
    """A regular file's digest; a link or a special file is not read (OSError)."""
    return hashlib.sha256(read_regular(path, DIGEST_READ_LIMIT)).hexdigest()


def bot_digest(main_file: Path) -> str:
    """A digest of every Python source of the bot's directory, by relative
    path and content, so that a change anywhere in the bot shows. Only
    regular files count: no link is followed, no device read."""
    folder = main_file.parent.resolve()
    digest = hashlib.sha256()
    files = regular_files(folder, frozenset({"__pycache__"}))[0]
    for source in sorted(relative for relative in files if relative.suffix == ".py"):
        digest.update(source.as_posix().encode() + b"\0")
        digest.update(hashlib.sha256(read_regular(folder / source, DIGEST_READ_LIMIT)).digest())
    return digest.hexdigest()


def match_record(*, bots: dict[str, Path], map_path: Path, seed: int, turn_timeout_ms: int,
                 replay: Path) -> dict[str, Any]:
    return {
        "event": "match",
        "format": FORMAT_VERSION,
        "engine_version": engine_version(),
        "seed": seed,
        "turn_timeout_ms": turn_timeout_ms,
        "round_base": ROUND_BASE,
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


def parse_line(line: str | bytes) -> dict[str, Any] | None:
    """One log line's record; None for a line that is not one (too long, not
    JSON, nested past the parser's depth, or without an "event")."""
    if len(line) > LINE_LIMIT:
        return None
    try:
        record = json.loads(line)
    except (ValueError, RecursionError):
        return None
    return record if isinstance(record, dict) and isinstance(record.get("event"), str) else None


def read_log(path: Path) -> list[dict[str, Any]]:
    """The records of a match log, read as a regular file up to
    LOG_READ_LIMIT; lines that are not a record are skipped (a log cut short
    by a killed run ends in half a line). No log: no records."""
    try:
        content = read_regular(path, LOG_READ_LIMIT)
    except FileNotFoundError:
        return []
    found = (parse_line(line) for line in content.split(b"\n") if line.strip())
    return [record for record in found if record is not None]


def read_records(path: Path) -> list[dict[str, Any]]:
    return read_log(path)


def trouble_summary(records: list[dict[str, Any]]) -> str | None:
    """One line on the units that raised and the turns that timed out, e.g.
    "3 units crashed (first: unit 12, team A, round 40, KeyError), 57 turns
    timed out (first: unit 9, team B, round 3, at main.py:31 in search; most
    often at plan.py:8 in score, 40 times)"; None when there were none."""
    crashes = [r for r in records if r.get("event") == "crash"]
    timeouts = [r for r in records if r.get("event") == "timeout"]
    parts = []
    if crashes:
        first = crashes[0]
        parts.append(f"{_count(len(crashes), 'unit')} crashed (first: unit {first['unit']}, team "
                     f"{first['team']}, round {first['round']}, {first['error']})")
    if timeouts:
        parts.append(f"{_count(len(timeouts), 'turn')} timed out ({_timeouts_detail(timeouts)})")
    return ", ".join(parts) or None


def _count(number: int, noun: str) -> str:
    return f"{number} {noun}{'s' if number != 1 else ''}"


def _timeouts_detail(timeouts: list[dict[str, Any]]) -> str:
    """Which unit timed out first and where; where most turns were cut, when
    that is somewhere else."""
    first = timeouts[0]
    detail = f"first: unit {first['unit']}, team {first['team']}, round {first['round']}"
    if isinstance(first.get("where"), str):
        detail += f", at {visible(first['where'])}"
    places = Counter(r["where"] for r in timeouts if isinstance(r.get("where"), str))
    if places:
        place, times = places.most_common(1)[0]
        if place != first.get("where") and times > 1:
            detail += f"; most often at {visible(place)}, {times} times"
    return detail


def visible(text: str) -> str:
    """A bot-chosen text (a file or function name) fit for one terminal line:
    control characters are shown as escapes."""
    return "".join(c if c.isprintable() else ascii(c)[1:-1] for c in text)


def timeout_places(replay: Path) -> dict[tuple[int, int], str]:
    """(round, unit) -> where the turn timed out, from the log beside a
    replay, rounds numbered from 0; empty when there is no readable log.
    Only the log's timeout lines are decoded, and a line that is not one is
    passed over."""
    places: dict[tuple[int, int], str] = {}
    try:
        with log_path(replay).open(encoding="utf-8", errors="replace") as lines:
            base = 1  # logs written before the match line said otherwise counted from 1
            for number, line in enumerate(lines):
                if number == 0:
                    base = _round_base(line)
                elif '"timeout"' in line:
                    _add_place(places, line, base)
    except OSError:
        return {}
    return places


def _round_base(line: str) -> int:
    try:
        first = json.loads(line)
    except ValueError:
        return ROUND_BASE
    base = first.get("round_base", 1) if isinstance(first, dict) else ROUND_BASE
    return base if isinstance(base, int) else ROUND_BASE


def _add_place(places: dict[tuple[int, int], str], line: str, base: int) -> None:
    try:
        record = json.loads(line)
    except ValueError:
        return
    if not isinstance(record, dict) or record.get("event") != "timeout":
        return
    round_number, unit, where = record.get("round"), record.get("unit"), record.get("where")
    if isinstance(round_number, int) and isinstance(unit, int) and isinstance(where, str):
        places[(round_number - base, unit)] = where


class MatchLogError(Exception):
    """A log that is missing or has no match line."""


def read_match_record(replay: Path) -> dict[str, Any]:
    """The match line of the log beside a replay."""
    path = log_path(replay)
    try:
        content = read_regular(path, LOG_READ_LIMIT)
    except OSError as error:
        raise MatchLogError(f"{path}: {error.strerror or error} (the match log is written by "
                            "'tessar run' beside each replay)") from None
    first = parse_line(content.split(b"\n", 1)[0])
    if first is None:
        raise MatchLogError(f"{path}: not a match log")
    if first.get("event") != "match":
        raise MatchLogError(f"{path}: its first line is not the match's description")
    return first
