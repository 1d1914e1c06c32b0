"""The tournament's results database: one SQLite file in the output directory.

A scheduled match is a row from the start ("pending"); it becomes "running"
when handed to a worker and "finished" in the one transaction that stores
its outcome. A rerun puts rows left "running" by an interrupted run back to
"pending", so they are played again, and never touches finished ones: the
unique key of each scheduled match keeps anything from being counted twice.
"""

from __future__ import annotations

import json
import sqlite3
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable

from .plan import Bot, Map, PlanError, ScheduledMatch

SCHEMA = """
CREATE TABLE IF NOT EXISTS settings (
    name TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS entrants (
    kind TEXT NOT NULL CHECK (kind IN ('bot', 'map')),
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    digest TEXT NOT NULL,
    PRIMARY KEY (kind, name)
);
CREATE TABLE IF NOT EXISTS matches (
    id INTEGER PRIMARY KEY,
    key TEXT NOT NULL UNIQUE,
    map TEXT NOT NULL,
    bot_a TEXT NOT NULL,
    bot_b TEXT NOT NULL,
    game INTEGER NOT NULL,
    seed INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'running', 'finished')),
    attempts INTEGER NOT NULL DEFAULT 0,
    started_at REAL,
    finished_at REAL,
    duration REAL,
    outcome TEXT CHECK (outcome IN ('played', 'forfeit', 'both_failed', 'fault')),
    winner TEXT CHECK (winner IN ('A', 'B', 'draw')),
    failed TEXT CHECK (failed IN ('A', 'B', 'AB')),
    reason TEXT,
    exit_status INTEGER,
    result TEXT,
    replay TEXT,
    worker TEXT
);
CREATE TABLE IF NOT EXISTS troubles (
    match_id INTEGER PRIMARY KEY REFERENCES matches (id),
    a_timeouts INTEGER NOT NULL,
    a_crashes INTEGER NOT NULL,
    b_timeouts INTEGER NOT NULL,
    b_crashes INTEGER NOT NULL
);
"""

# Settings that change what a match's result means: a rerun must keep them.
LOCKED_SETTINGS = ("seed", "turn_timeout_ms", "precompiled")


@dataclass(frozen=True)
class Verdict:
    """How a match ended, as the tournament counts it."""
    outcome: str  # "played", "forfeit", "both_failed" or "fault"
    winner: str | None  # "A", "B" or "draw"; None when nobody won
    failed: str | None = None  # the seats to blame: "A", "B" or "AB"
    reason: str | None = None


@dataclass(frozen=True)
class MatchRow:
    id: int
    key: str
    map: str
    bot_a: str
    bot_b: str
    game: int
    seed: int
    status: str
    attempts: int
    started_at: float | None
    finished_at: float | None
    duration: float | None
    outcome: str | None
    winner: str | None
    failed: str | None
    reason: str | None
    exit_status: int | None
    result: dict | None
    replay: str | None
    worker: str | None

    @property
    def stem(self) -> str:
        """The match's file name without suffix: unique by the row id."""
        return f"{self.id:05d}-{self.map}-{self.bot_a}-vs-{self.bot_b}-g{self.game}"

    def as_dict(self) -> dict:
        return dict(self.__dict__)


class Store:
    def __init__(self, path: Path) -> None:
        self.path = path
        self._db = sqlite3.connect(path, isolation_level=None)
        self._db.row_factory = sqlite3.Row
        self._db.execute("PRAGMA journal_mode=WAL")
        self._db.execute("PRAGMA busy_timeout=10000")
        self._db.executescript(SCHEMA)

    def close(self) -> None:
        self._db.close()

    def _transaction(self):
        return _Transaction(self._db)

    def check_settings(self, settings: dict[str, object], names: tuple[str, ...] = LOCKED_SETTINGS) -> None:
        """Records the settings of a new tournament, or refuses a rerun
        whose settings differ from those its matches were played with."""
        with self._transaction():
            for name in names:
                value = json.dumps(settings[name])
                stored = self._db.execute("SELECT value FROM settings WHERE name = ?", (name,)).fetchone()
                if stored is None:
                    self._db.execute("INSERT INTO settings (name, value) VALUES (?, ?)", (name, value))
                elif stored["value"] != value:
                    raise PlanError(
                        f"{self.path} holds a tournament played with {name} = {stored['value']}, "
                        f"not {value}; use another --out directory")

    def register(self, bots: Iterable[Bot], maps: Iterable[Map]) -> None:
        """Remembers what each entrant's files were; an entrant whose files
        changed since its matches were played is refused."""
        entrants = [("bot", bot.name, bot.path, bot.digest) for bot in bots]
        entrants += [("map", map_.name, map_.path, map_.digest) for map_ in maps]
        with self._transaction():
            for kind, name, path, digest in entrants:
                stored = self._db.execute(
                    "SELECT digest FROM entrants WHERE kind = ? AND name = ?", (kind, name)).fetchone()
                if stored is not None and stored["digest"] != digest:
                    raise PlanError(
                        f"{kind} {name!r} ({path}) differs from the {kind} of that name whose matches "
                        f"are in {self.path}; give it another name (NAME=PATH) or use another --out")
                self._db.execute(
                    "INSERT INTO entrants (kind, name, path, digest) VALUES (?, ?, ?, ?) "
                    "ON CONFLICT (kind, name) DO UPDATE SET path = excluded.path",
                    (kind, name, str(path), digest))

    def add_schedule(self, planned: Iterable[ScheduledMatch]) -> None:
        with self._transaction():
            self._db.executemany(
                "INSERT OR IGNORE INTO matches (key, map, bot_a, bot_b, game, seed) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                [(m.key, m.map, m.bot_a, m.bot_b, m.game, m.seed) for m in planned])

    def requeue_interrupted(self) -> int:
        """Puts matches that a stopped run left unfinished back in the queue."""
        with self._transaction():
            return self._db.execute(
                "UPDATE matches SET status = 'pending' WHERE status = 'running'").rowcount

    def rows(self, keys: set[str] | None = None) -> list[MatchRow]:
        """The matches in schedule order; only those with the given keys if
        any are given."""
        found = [_row(r) for r in self._db.execute("SELECT * FROM matches ORDER BY id")]
        return found if keys is None else [row for row in found if row.key in keys]

    def mark_running(self, match_id: int) -> MatchRow:
        with self._transaction():
            self._db.execute(
                "UPDATE matches SET status = 'running', attempts = attempts + 1, started_at = ? "
                "WHERE id = ? AND status != 'finished'", (time.time(), match_id))
            return self.row(match_id)

    def mark_pending(self, match_id: int) -> None:
        with self._transaction():
            self._db.execute(
                "UPDATE matches SET status = 'pending' WHERE id = ? AND status = 'running'", (match_id,))

    def finish(self, match_id: int, verdict: Verdict, *, exit_status: int | None, result: dict | None,
               replay: str | None, duration: float, worker: str | None) -> MatchRow:
        with self._transaction():
            self._db.execute(
                "UPDATE matches SET status = 'finished', finished_at = ?, duration = ?, outcome = ?, "
                "winner = ?, failed = ?, reason = ?, exit_status = ?, result = ?, replay = ?, worker = ? "
                "WHERE id = ? AND status = 'running'",
                (time.time(), duration, verdict.outcome, verdict.winner, verdict.failed, verdict.reason,
                 exit_status, None if result is None else json.dumps(result), replay, worker, match_id))
            return self.row(match_id)

    def record_troubles(self, match_id: int, timeouts: dict[str, int], crashes: dict[str, int]) -> None:
        """Keeps the timed-out and raising turns of each seat in a match's replay."""
        with self._transaction():
            self._db.execute(
                "INSERT OR REPLACE INTO troubles (match_id, a_timeouts, a_crashes, b_timeouts, b_crashes) "
                "VALUES (?, ?, ?, ?, ?)", (match_id, timeouts["A"], crashes["A"], timeouts["B"], crashes["B"]))

    def troubles(self) -> dict[int, dict[str, dict[str, int]]]:
        """match id -> {"timeouts": {seat: n}, "crashes": {seat: n}}."""
        return {r["match_id"]: {"timeouts": {"A": r["a_timeouts"], "B": r["b_timeouts"]},
                                "crashes": {"A": r["a_crashes"], "B": r["b_crashes"]}}
                for r in self._db.execute("SELECT * FROM troubles")}

    def row(self, match_id: int) -> MatchRow:
        return _row(self._db.execute("SELECT * FROM matches WHERE id = ?", (match_id,)).fetchone())


def _row(record: sqlite3.Row) -> MatchRow:
    values = dict(record)
    if values["result"] is not None:
        values["result"] = json.loads(values["result"])
    return MatchRow(**values)


class _Transaction:
    """BEGIN IMMEDIATE ... COMMIT, or ROLLBACK when the block raises."""

    def __init__(self, db: sqlite3.Connection) -> None:
        self._db = db

    def __enter__(self) -> None:
        self._db.execute("BEGIN IMMEDIATE")

    def __exit__(self, kind, error, traceback) -> None:
        self._db.execute("COMMIT" if kind is None else "ROLLBACK")
