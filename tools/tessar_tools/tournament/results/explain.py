"""Standings that explain: who beat whom (the head-to-head matrix), on which
map (the per-map table), and what went wrong for each bot (forfeits with
their reasons, timed-out and raising turns); and an HTML index of the
replays with a link to each one's viewer page.

A counted game is a played or forfeited one: a win is worth 1, a draw 1/2.
Faults and games where both bots failed count for nobody.
"""

from __future__ import annotations

import csv
import html
from collections import Counter
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path

from tessar_tools.safe_files import replace_file
from tessar_tools.terminal import printable

from ..store import MatchRow

INDEX_NAME = "index.html"
MATRIX_PLOT_NAME = "head_to_head.png"


@dataclass
class Record:
    score: float = 0.0
    games: int = 0

    def add(self, score: float) -> None:
        self.score += score
        self.games += 1

    def text(self) -> str:
        return f"{self.score:g}/{self.games}" if self.games else "-"


@dataclass
class Failures:
    forfeits: Counter = field(default_factory=Counter)  # reason -> games
    timeouts: int = 0
    crashes: int = 0

    def as_dict(self) -> dict:
        return {"forfeits": sum(self.forfeits.values()), "forfeit_reasons": dict(self.forfeits),
                "timeouts": self.timeouts, "crashes": self.crashes}


@dataclass
class Explained:
    bots: list[str]
    maps: list[str]
    head_to_head: dict[tuple[str, str], Record]  # (bot, opponent) -> the bot's score against it
    per_map: dict[tuple[str, str], Record]  # (bot, map) -> the bot's score there
    failures: dict[str, Failures]

    def as_dict(self) -> dict:
        return {
            "head_to_head": [{"bot": bot, "opponent": other, "score": r.score, "games": r.games}
                             for (bot, other), r in sorted(self.head_to_head.items())],
            "maps": [{"bot": bot, "map": map_, "score": r.score, "games": r.games}
                     for (bot, map_), r in sorted(self.per_map.items())],
            "failures": {bot: self.failures[bot].as_dict() for bot in self.bots},
        }


def explain(bots: list[str], rows: list[MatchRow], troubles: dict[int, dict]) -> Explained:
    maps = sorted({row.map for row in rows})
    head_to_head: dict[tuple[str, str], Record] = {}
    per_map: dict[tuple[str, str], Record] = {}
    failures = {bot: Failures() for bot in bots}
    for row in rows:
        if row.status != "finished":
            continue
        seats = {"A": row.bot_a, "B": row.bot_b}
        for seat, name in seats.items():
            failed = failures.setdefault(name, Failures())
            if row.outcome in ("forfeit", "both_failed") and seat in (row.failed or ""):
                failed.forfeits[row.reason or "no reason recorded"] += 1
            if row.id in troubles:
                failed.timeouts += troubles[row.id]["timeouts"][seat]
                failed.crashes += troubles[row.id]["crashes"][seat]
        if row.outcome not in ("played", "forfeit") or row.winner not in ("A", "B", "draw"):
            continue
        for seat, name in seats.items():
            other = seats["B" if seat == "A" else "A"]
            score = 0.5 if row.winner == "draw" else float(row.winner == seat)
            head_to_head.setdefault((name, other), Record()).add(score)
            per_map.setdefault((name, row.map), Record()).add(score)
    return Explained(bots, maps, head_to_head, per_map, failures)


def _grid(corner: str, columns: list[str], rows: list[tuple[str, list[str]]]) -> str:
    names = [printable(c) for c in columns]
    first = max([len(corner)] + [len(printable(label)) for label, _ in rows])
    widths = [max(len(name), *(len(cells[i]) for _, cells in rows)) if rows else len(name)
              for i, name in enumerate(names)]
    lines = [f"{corner:<{first}}  " + "  ".join(f"{n:>{w}}" for n, w in zip(names, widths))]
    for label, cells in rows:
        lines.append(f"{printable(label):<{first}}  " + "  ".join(f"{c:>{w}}" for c, w in zip(cells, widths)))
    return "\n".join(lines)


def matrix_table(explained: Explained) -> str:
    """Row bot's score against the column bot, over the games they played."""
    rows = [(bot, ["x" if bot == other else explained.head_to_head.get((bot, other), Record()).text()
                   for other in explained.bots]) for bot in explained.bots]
    return _grid("score vs", explained.bots, rows)


def map_table(explained: Explained) -> str:
    rows = [(bot, [explained.per_map.get((bot, map_), Record()).text() for map_ in explained.maps])
            for bot in explained.bots]
    return _grid("score on", explained.maps, rows)


def failure_table(explained: Explained) -> str:
    """Counts per bot; the forfeits' reasons are listed apart, under "forfeits:"."""
    return _grid("bot", ["forfeits", "timeouts", "crashes"],
                 [(bot, [str(sum(f.forfeits.values())), str(f.timeouts), str(f.crashes)])
                  for bot, f in ((bot, explained.failures[bot]) for bot in explained.bots)])


def terminal_report(explained: Explained) -> str:
    return ("head to head (row's score against column, points/games):\n" + matrix_table(explained)
            + "\n\nper map (points/games):\n" + map_table(explained)
            + "\n\nfailures (timeouts: turns cut short; crashes: turns that raised):\n" + failure_table(explained))


def write_csv(folder: Path, explained: Explained) -> list[Path]:
    """head_to_head.csv, maps.csv and failures.csv; their paths."""
    written = []
    tables = {
        "head_to_head.csv": (["bot", "opponent", "score", "games"],
                             [[b, o, r.score, r.games] for (b, o), r in sorted(explained.head_to_head.items())]),
        "maps.csv": (["bot", "map", "score", "games"],
                     [[b, m, r.score, r.games] for (b, m), r in sorted(explained.per_map.items())]),
        "failures.csv": (["bot", "forfeits", "timeouts", "crashes", "forfeit_reasons"],
                         [[b, sum(f.forfeits.values()), f.timeouts, f.crashes,
                           "; ".join(f"{n} x {reason}" for reason, n in sorted(f.forfeits.items()))]
                          for b, f in ((b, explained.failures[b]) for b in explained.bots)]),
    }
    for name, (header, body) in tables.items():
        with (folder / name).open("w", newline="") as out:
            writer = csv.writer(out)
            writer.writerow(header)
            writer.writerows(body)
        written.append(folder / name)
    return written


def iso_time(seconds: float | None) -> str | None:
    """A stored time (seconds since the epoch) in ISO 8601, UTC."""
    if seconds is None:
        return None
    return datetime.fromtimestamp(seconds, timezone.utc).isoformat(timespec="seconds")


def write_replay_index(out: Path, rows: list[MatchRow], page_of) -> Path:
    """An HTML page listing every kept replay: bots, map, seed, result and a
    link to its viewer page. `page_of(replay_path)` writes the viewer page
    of a replay and returns its path, or None when it cannot."""
    lines = []
    for row in rows:
        if row.status != "finished":
            continue
        if row.outcome == "played" and row.result:
            result = "draw" if row.winner == "draw" else f"{row.winner} wins"
            result += f" ({row.result.get('win_condition')}, {row.result.get('turns')} rounds)"
        elif row.outcome == "forfeit":
            result = f"{row.winner} wins: {row.failed} forfeits ({row.reason})"
        else:
            result = f"{row.outcome}: {row.reason}"
        link = ""
        if row.replay:
            page = page_of(out / row.replay)
            if page is not None:
                link = f'<a href="{html.escape(Path(page).relative_to(out).as_posix(), quote=True)}">view</a>'
        cells = [row.key, row.bot_a, row.bot_b, row.map, str(row.seed), result, iso_time(row.finished_at) or ""]
        lines.append("<tr>" + "".join(f"<td>{html.escape(printable(c))}</td>" for c in cells)
                     + f"<td>{link}</td></tr>")
    page = (
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Replays</title>"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
        "<style>body{font-family:sans-serif}td,th{padding:2px 8px;border-bottom:1px solid #ddd}"
        "table{border-collapse:collapse}</style></head><body><h1>Replays</h1>\n<table>\n"
        "<tr><th>match</th><th>team A</th><th>team B</th><th>map</th><th>seed</th><th>result</th>"
        "<th>finished (UTC)</th><th>replay</th></tr>\n" + "\n".join(lines) + "\n</table></body></html>\n")
    index = out / INDEX_NAME
    replace_file(index, page.encode("utf-8"))
    return index


def write_matrix_plot(path: Path, explained: Explained) -> None:
    """The head-to-head matrix as a picture: each cell the row bot's share
    of the points against the column bot, with its points/games."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot

    bots = explained.bots
    shares = [[float("nan") if bot == other or not explained.head_to_head.get((bot, other), Record()).games
               else explained.head_to_head[(bot, other)].score / explained.head_to_head[(bot, other)].games
               for other in bots] for bot in bots]
    size = 2 + 0.7 * len(bots)
    figure, axes = pyplot.subplots(figsize=(size + 1.5, size), dpi=100)
    try:
        image = axes.imshow(shares, cmap="RdYlGn", vmin=0, vmax=1)
        axes.set_xticks(range(len(bots)), [printable(b) for b in bots], rotation=45, ha="right")
        axes.set_yticks(range(len(bots)), [printable(b) for b in bots])
        for row, bot in enumerate(bots):
            for column, other in enumerate(bots):
                record = explained.head_to_head.get((bot, other))
                if bot != other and record is not None:
                    axes.text(column, row, record.text(), ha="center", va="center", fontsize="small")
        axes.set_title("head to head: row's points against column")
        figure.colorbar(image, ax=axes, label="share of the points")
        figure.tight_layout()
        figure.savefig(path, format="png")
    finally:
        pyplot.close(figure)
