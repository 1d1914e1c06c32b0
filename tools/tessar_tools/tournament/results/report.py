"""What the tournament shows and writes: the standings table, the live
progress display, JSON and CSV exports and the ratings plot."""

from __future__ import annotations

import csv
import json
import threading
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import IO, Callable

from tessar_tools.terminal import printable

from .ratings import Standings
from ..store import MatchRow

MATCH_COLUMNS = ["id", "key", "map", "bot_a", "bot_b", "game", "seed", "status", "attempts",
                 "started_at", "finished_at", "duration", "outcome", "winner", "failed", "reason",
                 "exit_status", "replay", "worker", "result"]
STANDING_COLUMNS = ["rank", "bot", "rating", "mu", "sigma", "played", "wins", "losses", "draws",
                    "forfeits", "faults"]


def standings_table(standings: Standings) -> str:
    names = {s.bot: printable(s.bot) for s in standings.table}
    width = max([len("bot")] + [len(name) for name in names.values()])
    lines = [f"{'#':>3}  {'bot':<{width}}  {'rating':>7}  {'mu':>6}  {'sigma':>5}  "
             f"{'played':>6}  {'W':>4}  {'L':>4}  {'D':>4}  {'forfeit':>7}  {'fault':>5}"]
    for rank, s in enumerate(standings.table, 1):
        lines.append(f"{rank:>3}  {names[s.bot]:<{width}}  {s.rating:>7.2f}  {s.mu:>6.2f}  {s.sigma:>5.2f}  "
                     f"{s.played:>6}  {s.wins:>4}  {s.losses:>4}  {s.draws:>4}  {s.forfeits:>7}  "
                     f"{s.faults:>5}")
    return "\n".join(lines)


def match_line(row: MatchRow) -> str:
    """One finished match, for the log, on one line: the reason is the bots' to word."""
    where = f"{row.map} g{row.game}: {row.bot_a} (A) vs {row.bot_b} (B)"
    if row.outcome == "played":
        how = "draw" if row.winner == "draw" else f"{row.winner} wins"
        how += f" ({row.result['win_condition']}, {row.result['turns']} rounds)"
    elif row.outcome == "forfeit":
        how = f"{row.winner} wins, {row.failed} {row.reason}"
    elif row.outcome == "both_failed":
        how = f"both bots failed: {row.reason}"
    else:
        how = f"not counted, engine or process fault: {row.reason}"
    return printable(f"{where}: {how} [{row.duration:.1f} s]")


class Progress:
    """Matches done with an ETA, and the standings so far, on standard
    error: redrawn in place on a terminal, one line per match elsewhere."""

    BAR_WIDTH = 30
    REDRAW_SECONDS = 0.5

    def __init__(self, stream: IO[str], total: int, done: int) -> None:
        self._stream = stream
        self._terminal = stream.isatty()
        self._total = total
        self._done_before = done
        self._done = done
        self._started = time.monotonic()
        self._drawn_lines = 0
        self._last_draw = 0.0
        self._interval = self.REDRAW_SECONDS
        self._lock = threading.Lock()

    def finished(self, row: MatchRow) -> None:
        with self._lock:
            self._done += 1
            if not self._terminal:
                self._stream.write(f"[{self._done}/{self._total}] {match_line(row)}\n")
                self._stream.flush()

    def refresh(self, current: Callable[[], Standings], running: int, force: bool = False) -> None:
        """Redraws the standings and the bar on a terminal, at most every
        REDRAW_SECONDS unless forced; `current` is called only to draw."""
        with self._lock:
            if not self._terminal:
                return
            if not force and time.monotonic() - self._last_draw < self._interval:
                return
            computing = time.monotonic()
            text = standings_table(current()) + "\n" + self.status_line(running)
            # Rating a long tournament takes a while: redraw less often then.
            self._interval = max(self.REDRAW_SECONDS, 10 * (time.monotonic() - computing))
            self._clear()
            self._stream.write(text + "\n")
            self._stream.flush()
            self._drawn_lines = text.count("\n") + 1
            self._last_draw = time.monotonic()

    def line(self, text: str) -> None:
        """Shows one line; control characters in it are escaped."""
        with self._lock:
            self._clear()
            self._stream.write(printable(text) + "\n")
            self._stream.flush()

    def close(self) -> None:
        with self._lock:
            self._clear()

    def status_line(self, running: int) -> str:
        filled = self.BAR_WIDTH * self._done // max(self._total, 1)
        bar = "#" * filled + "-" * (self.BAR_WIDTH - filled)
        played_now = self._done - self._done_before
        left = self._total - self._done
        if played_now and left:
            seconds = (time.monotonic() - self._started) / played_now * left
            eta = f"ETA {timedelta(seconds=round(seconds))}"
        else:
            eta = "ETA --:--" if left else "done"
        return f"[{bar}] {self._done}/{self._total} matches, {running} running, {eta}"

    def _clear(self) -> None:
        if self._drawn_lines:
            # Up to the first line drawn, then clear to the end of the screen.
            self._stream.write(f"\x1b[{self._drawn_lines}F\x1b[J")
            self._drawn_lines = 0


def _standing_rows(standings: Standings) -> list[dict]:
    return [{"rank": rank, **s.as_dict()} for rank, s in enumerate(standings.table, 1)]


TIME_COLUMNS = ("started_at", "finished_at")


def _exported(row: MatchRow) -> dict:
    """A match's columns as exported: times in ISO 8601 (UTC)."""
    values = {c: row.as_dict()[c] for c in MATCH_COLUMNS}
    for column in TIME_COLUMNS:
        if values[column] is not None:
            values[column] = datetime.fromtimestamp(values[column], timezone.utc).isoformat(timespec="milliseconds")
    return values


def write_json(path: Path, standings: Standings, rows: list[MatchRow], extra: dict | None = None) -> None:
    document = {"standings": _standing_rows(standings),
                "matches": [_exported(row) for row in rows], **(extra or {})}
    path.write_text(json.dumps(document, indent=2) + "\n")


def write_csv(standings_path: Path, matches_path: Path, standings: Standings, rows: list[MatchRow]) -> None:
    with standings_path.open("w", newline="") as out:
        writer = csv.DictWriter(out, STANDING_COLUMNS)
        writer.writeheader()
        writer.writerows(_standing_rows(standings))
    with matches_path.open("w", newline="") as out:
        writer = csv.DictWriter(out, MATCH_COLUMNS)
        writer.writeheader()
        for row in rows:
            values = _exported(row)
            values["result"] = "" if row.result is None else json.dumps(row.result)
            writer.writerow(values)


def write_plot(path: Path, standings: Standings) -> None:
    """Each bot's rating after every rated match, in schedule order."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot

    figure, axes = pyplot.subplots(figsize=(9, 5), dpi=100)
    try:
        for standing in standings.table:
            axes.plot(standings.history[standing.bot], label=standing.bot, linewidth=1.5)
        axes.set_xlabel("rated matches (in schedule order)")
        axes.set_ylabel("rating (mu - 3 sigma)")
        axes.set_title("Standings over the tournament")
        axes.grid(True, alpha=0.3)
        axes.legend(loc="best", fontsize="small")
        figure.tight_layout()
        figure.savefig(path, format="png")
    finally:
        pyplot.close(figure)
