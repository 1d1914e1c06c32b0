"""tessar compare: is a new bot better than a base bot (or a pool of bots)?

Plays game pairs under the ladder's conditions, each pair on one map and
seed with the seats swapped, and stops as soon as a sequential test on the
pairs (see tessar_tools.player.sprt) accepts H0 (the new bot is at most elo0
stronger) or H1 (at least elo1 stronger), or after --max-pairs pairs. The
matches are played, judged and stored as the tournament plays them, in the
same SQLite store: running the same command again resumes the comparison.
"""

from __future__ import annotations

import argparse
import fcntl
import json
import math
import os
import shutil
import sys
from collections import Counter, deque
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path

from tessar_tools.admission import ladder
from tessar_tools.maps import mapsets
from tessar_tools.matches import match
from tessar_tools.player import sprt
from tessar_tools.terminal import printable
from tessar_tools.tournament import command as tournament, plan
from tessar_tools.tournament.isolation import sandbox
from tessar_tools.tournament.command import Entrants, Tournament
from tessar_tools.tournament.store import MatchRow, Store

# Bots differ by far more than chess engines' versions do: a change worth
# keeping is usually worth 50 Elo or more (a 57 % score), and a test that
# must tell 5 Elo apart needs thousands of pairs.
DEFAULT_ELO0 = 0.0
DEFAULT_ELO1 = 50.0
DEFAULT_ALPHA = 0.05
DEFAULT_BETA = 0.05
DEFAULT_MAX_PAIRS = 200
SUMMARY_NAME = "compare.json"

EPILOG = f"""\
Defaults: H0 elo <= {DEFAULT_ELO0:g}, H1 elo >= {DEFAULT_ELO1:g}, alpha = beta = {DEFAULT_ALPHA:g}: a new
bot about 50 Elo stronger (a 57 % score) passes in a few dozen pairs, an equal one fails about as fast;
narrow the bounds to tell smaller differences apart, at the price of many more pairs. The output
directory holds {tournament.DATABASE_NAME}, {tournament.REPLAYS_DIR}/, the compiled bots and {SUMMARY_NAME}.
Exit status: 0 a verdict or the pair cap was reached; 1 an error or unplayed matches; 2 usage error;
130 interrupted (run the same command again to resume)."""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.description = ("Plays game pairs (same map and seed, seats swapped) between a new bot and a base\n"
                          "bot, or a pool of bots, under the ladder's conditions until a sequential\n"
                          "probability ratio test decides whether the new bot is better.")
    parser.epilog = EPILOG
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    parser.add_argument("new", metavar="NEW", help="the new bot: a directory holding main.py, its main file, "
                                                   "or a shipped example bot's name; NAME=PATH names it")
    parser.add_argument("base", metavar="BASE", nargs="?", help="the bot to compare with, likewise")
    parser.add_argument("--pool", nargs="+", metavar="BOT", help="compare with these bots instead of BASE, "
                                                                 "taking turns pair by pair")
    parser.add_argument("--elo0", type=float, default=DEFAULT_ELO0,
                        help=f"H0: the new bot is at most this much stronger (default {DEFAULT_ELO0:g})")
    parser.add_argument("--elo1", type=float, default=DEFAULT_ELO1,
                        help=f"H1: the new bot is at least this much stronger (default {DEFAULT_ELO1:g})")
    parser.add_argument("--alpha", type=float, default=DEFAULT_ALPHA,
                        help=f"chance of accepting H1 when H0 holds (default {DEFAULT_ALPHA:g})")
    parser.add_argument("--beta", type=float, default=DEFAULT_BETA,
                        help=f"chance of accepting H0 when H1 holds (default {DEFAULT_BETA:g})")
    parser.add_argument("--max-pairs", type=tournament._positive, default=DEFAULT_MAX_PAIRS, metavar="N",
                        help=f"stop without a verdict after N pairs (default {DEFAULT_MAX_PAIRS})")
    parser.add_argument("--map", dest="maps", action="append", metavar="MAP",
                        help="map file or shipped map name; repeat for more (default: every shipped map, "
                             "as --maps shipped); pairs take the maps in turn")
    mapsets.add_arguments(parser)
    parser.add_argument("--seed", type=match.unsigned_argument, default=1, metavar="N",
                        help="seed of the series; each pair's seed is derived from it (default 1)")
    parser.add_argument("--timeout-ms", type=match.unsigned_argument, default=ladder.DEFAULT_TURN_TIMEOUT_MS,
                        metavar="N", help=f"time limit per turn (default {ladder.DEFAULT_TURN_TIMEOUT_MS}, "
                                          "the ladder's)")
    parser.add_argument("--out", type=Path, default=Path("compare"), metavar="DIR",
                        help="output directory (default ./compare)")
    parser.add_argument("--workers", type=tournament._positive, default=os.cpu_count() or 1, metavar="N",
                        help="matches played at once on this machine (default: number of cores)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="play on a Dask cluster, as tessar tournament")
    parser.add_argument("--shared-paths", action="store_true", help="as for tessar tournament")
    parser.add_argument("--sandbox", action="store_true",
                        help="play each match in the ladder's sandbox too (needs bubblewrap)")
    parser.add_argument("--memory-mb", type=tournament._positive, default=sandbox.Limits.memory_mb, metavar="N",
                        help="with --sandbox: as for tessar tournament")
    parser.add_argument("--cpu-seconds", type=tournament._positive, default=sandbox.Limits.cpu_seconds,
                        metavar="N", help="with --sandbox: as for tessar tournament")
    parser.add_argument("--match-timeout", type=float, default=1800, metavar="SECONDS",
                        help="wall-clock limit of a match; 0 for none (default 1800)")
    parser.add_argument("--retries", type=match.unsigned_argument, default=2, metavar="N",
                        help="as for tessar tournament (default 2)")
    parser.add_argument("--engine-root", type=Path, metavar="DIR", help="as for tessar run")


def run(args: argparse.Namespace) -> int:
    if (args.base is None) == (args.pool is None):
        print("tessar compare: give either BASE or --pool BOT...", file=sys.stderr)
        return 2
    if args.shared_paths and not args.scheduler:
        print("tessar compare: --shared-paths goes with --scheduler", file=sys.stderr)
        return 2
    try:
        test = sprt.Test(args.elo0, args.elo1, args.alpha, args.beta)
    except ValueError as error:
        print(f"tessar compare: {error}", file=sys.stderr)
        return 2
    # The bots are compiled here, hardened, and played from their compiled files.
    args.precompiled, args.trusted, args.json, args.csv = True, not args.sandbox, False, False
    # In the sandbox, as the tournament plays by default: one sandboxed process.
    args.one_process = True
    try:
        return _run(args, test)
    except (plan.PlanError, match.MatchError, sandbox.SandboxError) as error:
        print(f"tessar compare: {printable(error)}", file=sys.stderr)
        return 1


def _run(args: argparse.Namespace, test: sprt.Test) -> int:
    engine_root = match.find_engine_root(args.engine_root)
    new = plan.resolve_bot(args.new, False, engine_root)
    opponents = [plan.resolve_bot(given, False, engine_root) for given in (args.pool or [args.base])]
    opponents = _distinct_names(new, opponents)
    plan.check_unique("bot", [new, *opponents])
    given_maps = mapsets.chosen(args.maps, args.map_set, args.generate, args.seed, args.out, engine_root,
                                [str(path) for path in mapsets.shipped(engine_root, "shipped")])
    maps = [plan.resolve_map(given, engine_root) for given in given_maps]
    plan.check_unique("map", maps)
    if args.sandbox and not args.scheduler:
        sandbox.check()
    args.out.mkdir(parents=True, exist_ok=True)
    out = args.out.resolve()
    with open(out / tournament.LOCK_NAME, "w") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise plan.PlanError(f"another comparison or tournament is running in {out}") from None
        # Always compiled: a comparison plays under the ladder's conditions.
        compiled, failing = plan.admitted([new, *opponents], True, False, out / tournament.COMPILED_DIR)
        failing |= {bot.name: bot.refused for bot in (new, *opponents) if bot.refused is not None}
        for name, reason in sorted(failing.items()):
            print(f"tessar compare: bot {name} cannot be played under the ladder's conditions: "
                  f"{printable(reason)}", file=sys.stderr)
        if failing:
            print("tessar compare: 'tessar check BOT' lists what the ladder refuses", file=sys.stderr)
            return 1
        planned = schedule(compiled[0].name, [bot.name for bot in compiled[1:]], [m.name for m in maps],
                           args.max_pairs, args.seed)
        store = Store(out / tournament.DATABASE_NAME)
        try:
            store.check_settings({"seed": args.seed, "turn_timeout_ms": args.timeout_ms, "precompiled": True})
            store.register(compiled, maps)
            store.add_schedule(planned)
            store.requeue_interrupted()
            entrants = Entrants({bot.name: bot for bot in compiled}, {m.name: m for m in maps}, {})
            comparison = Comparison(args, out, store, entrants, engine_root, {m.key for m in planned},
                                    compiled[0].name, test, args.max_pairs)
            return comparison.run()
        finally:
            store.close()


def _distinct_names(new: plan.Bot, opponents: list[plan.Bot]) -> list[plan.Bot]:
    """A base of the new bot's own name (a bot against an earlier copy of
    itself) is called NAME-base."""
    renamed = []
    for bot in opponents:
        if bot.name == new.name:
            bot = plan.Bot(f"{bot.name}-base", bot.path, bot.main_name, bot.digest, bot.refused)
        renamed.append(bot)
    return renamed


def schedule(new: str, opponents: list[str], maps: list[str], pairs: int, seed: int) -> list[plan.ScheduledMatch]:
    """Pair i: the new bot against opponent i mod n on the maps in turn,
    first as team A, then as team B, both games on one seed."""
    planned = []
    for index in range(pairs):
        opponent = opponents[index % len(opponents)]
        map_name = maps[(index // len(opponents)) % len(maps)]
        pair_seed = plan.derive_seed(seed, (new, opponent), map_name, index)
        planned.append(plan.ScheduledMatch(map_name, new, opponent, 2 * index, pair_seed))
        planned.append(plan.ScheduledMatch(map_name, opponent, new, 2 * index + 1, pair_seed))
    return planned


@dataclass
class Side:
    """What went wrong for one bot over the series."""
    forfeits: Counter = field(default_factory=Counter)  # reason -> games
    timeouts: int = 0
    crashes: int = 0

    def describe(self) -> str:
        return (f"{sum(self.forfeits.values())} forfeits, {self.timeouts} timeouts, "
                f"{self.crashes} crashes")


@dataclass
class Tally:
    pairs: int
    wins: int
    draws: int
    losses: int
    pentanomial: list[int]
    sides: dict[str, Side]

    def elo(self) -> tuple[float, float, float]:
        return sprt.elo_estimate(self.pentanomial)


def tally(rows: list[MatchRow], new: str, troubles: dict[int, dict]) -> Tally:
    """The new bot's results: per game, and per complete pair (both games
    counted; a pair with a fault or with both bots failing is left out)."""
    scores: dict[tuple[str, int], list[float | None]] = {}
    wins = draws = losses = 0
    sides: dict[str, Side] = {}
    for row in rows:
        if row.status != "finished":
            continue
        seat_of_new = "A" if row.bot_a == new else "B"
        for seat, name in (("A", row.bot_a), ("B", row.bot_b)):
            side = sides.setdefault(name, Side())
            if seat in (row.failed or "") and row.outcome in ("forfeit", "both_failed"):
                side.forfeits[row.reason or "no reason recorded"] += 1
            if row.id in troubles:
                side.timeouts += troubles[row.id]["timeouts"][seat]
                side.crashes += troubles[row.id]["crashes"][seat]
        score = None
        if row.outcome in ("played", "forfeit") and row.winner in ("A", "B", "draw"):
            score = 0.5 if row.winner == "draw" else 1.0 if row.winner == seat_of_new else 0.0
            wins += score == 1.0
            draws += score == 0.5
            losses += score == 0.0
        opponent = row.bot_b if seat_of_new == "A" else row.bot_a
        scores.setdefault((opponent, row.game // 2), []).append(score)
    pentanomial = [0] * len(sprt.PAIR_SCORES)
    pairs = 0
    for games in scores.values():
        if len(games) == 2 and None not in games:
            pentanomial[int(round(2 * sum(games)))] += 1
            pairs += 1
    return Tally(pairs, wins, draws, losses, pentanomial, sides)


def _elo_text(value: float) -> str:
    return f"{value:+.1f}" if math.isfinite(value) else ("+inf" if value > 0 else "-inf")


def live_line(result: Tally, test: sprt.Test, max_pairs: int, names: list[str]) -> str:
    elo, low, high = result.elo()
    lower, upper = test.bounds
    llr = sprt.log_likelihood_ratio(result.pentanomial, test.elo0, test.elo1) if result.pairs else 0.0
    sides = "; ".join(f"{name}: {result.sides.get(name, Side()).describe()}" for name in names)
    return (f"pairs {result.pairs}/{max_pairs}  W/D/L {result.wins}/{result.draws}/{result.losses}  "
            f"pentanomial {result.pentanomial}  Elo {_elo_text(elo)} [{_elo_text(low)}, {_elo_text(high)}]  "
            f"LLR {llr:.2f} [{lower:.2f}, {upper:.2f}]  |  {sides}")


class LiveLine:
    """The comparison's state on standard error: one line redrawn in place
    on a terminal, a new line per finished pair elsewhere."""

    def __init__(self, stream) -> None:
        self._stream = stream
        self._terminal = stream.isatty()
        self._last = ""
        self._pairs = 0

    def show(self, text: str, pairs: int) -> None:
        """Redraws the line; elsewhere writes it once per finished pair."""
        text = printable(text)
        if text == self._last or (not self._terminal and pairs == self._pairs):
            return
        self._last, self._pairs = text, pairs
        if self._terminal:
            # One screen line, so that the carriage return redraws all of it.
            width = shutil.get_terminal_size().columns
            self._stream.write("\r\x1b[K" + (text if len(text) < width else text[:width - 2] + "…"))
        else:
            self._stream.write(text + "\n")
        self._stream.flush()

    def line(self, text: str) -> None:
        """A message of its own (the tournament's loop reports retries this way)."""
        self._stream.write(("\r\x1b[K" if self._terminal else "") + printable(text) + "\n")
        if self._terminal and self._last:
            self._stream.write(self._last)
        self._stream.flush()

    def finished(self, row: MatchRow) -> None:
        pass

    def close(self) -> None:
        if self._terminal and self._last:
            self._stream.write("\n")
            self._stream.flush()


class Comparison(Tournament):
    """The tournament's match loop, stopped by the sequential test."""

    def __init__(self, args, out, store, entrants, engine_root, keys, new: str, test: sprt.Test,
                 max_pairs: int) -> None:
        super().__init__(args, out, store, entrants, engine_root, keys)
        self.new = new
        self.test = test
        self.max_pairs = max_pairs
        self.names = [new, *sorted(name for name in entrants.bots if name != new)]

    def tally(self) -> Tally:
        return tally(self.store.rows(self.keys), self.new, self.store.troubles())

    def verdict(self, result: Tally) -> str | None:
        return self.test.verdict(result.pentanomial)

    def run(self) -> int:
        self.decided = self.verdict(self.tally())
        return super().run()

    def _progress(self, rows: list[MatchRow], waiting: deque) -> LiveLine:
        return LiveLine(sys.stderr)

    def _window(self, backend) -> int:
        # No match ahead of the workers: each one handed out may be one the
        # verdict makes needless.
        return backend.slots

    def _decided(self) -> bool:
        return self.decided is not None

    def _show(self, live: LiveLine, backend, waiting: deque, finished: bool) -> None:
        if finished:
            current = self.tally()
            self.decided = self.verdict(current)
            live.show(live_line(current, self.test, self.max_pairs, self.names), current.pairs)

    def _finish(self, live: LiveLine, interrupted: bool) -> int:
        current = self.tally()
        decided = self.verdict(current)
        print(live_line(current, self.test, self.max_pairs, self.names))
        elo, low, high = current.elo()
        others = ", ".join(self.names[1:])
        if decided == "H1":
            print(f"H1 accepted: {self.new} is better than {others} (the pairs favour Elo >= {self.test.elo1:g} "
                  f"over Elo <= {self.test.elo0:g}; estimate {_elo_text(elo)}, 95 % [{_elo_text(low)}, "
                  f"{_elo_text(high)}]) after {current.pairs} pairs")
        elif decided == "H0":
            print(f"H0 accepted: {self.new} is not better than {others} (the pairs favour Elo <= "
                  f"{self.test.elo0:g} over Elo >= {self.test.elo1:g}; estimate {_elo_text(elo)}, 95 % "
                  f"[{_elo_text(low)}, {_elo_text(high)}]) after {current.pairs} pairs")
        else:
            print(f"no verdict after {current.pairs} pairs (estimate {_elo_text(elo)}, "
                  f"95 % [{_elo_text(low)}, {_elo_text(high)}])")
        if decided is not None and (fixed := sprt.fixed_pairs(current.pentanomial, self.test)) is not None:
            print(f"  a fixed schedule would need about {fixed} pairs for the same error rates "
                  "at this spread of pair results")
        for name in self.names:
            for reason, games in sorted(current.sides.get(name, Side()).forfeits.items()):
                print(f"  {name} forfeited {games} game{'s' if games != 1 else ''}: {printable(reason)}")
        self._write_summary(current, decided)
        if interrupted:
            print("tessar compare: interrupted; run the same command again to resume", file=sys.stderr)
            return match.INTERRUPTED_STATUS
        if self.unplayed:
            print(f"tessar compare: {len(self.unplayed)} matches left unplayed by worker errors "
                  "(run the same command again to retry)", file=sys.stderr)
            return 1
        return 0

    def _write_summary(self, current: Tally, decided: str | None) -> None:
        elo, low, high = current.elo()
        lower, upper = self.test.bounds
        document = {
            "written_at": datetime.now(timezone.utc).isoformat(timespec="seconds"),
            "new": self.new,
            "opponents": self.names[1:],
            "test": {"elo0": self.test.elo0, "elo1": self.test.elo1, "alpha": self.test.alpha,
                     "beta": self.test.beta, "llr_bounds": [lower, upper], "max_pairs": self.max_pairs},
            "verdict": decided,
            "pairs": current.pairs,
            "wins": current.wins, "draws": current.draws, "losses": current.losses,
            "pentanomial": current.pentanomial,
            "llr": sprt.log_likelihood_ratio(current.pentanomial, self.test.elo0, self.test.elo1)
            if current.pairs else 0.0,
            "elo": _finite(elo), "elo_95": [_finite(low), _finite(high)],
            "fixed_pairs_equivalent": sprt.fixed_pairs(current.pentanomial, self.test),
            "sides": {name: {"forfeits": dict(side.forfeits), "timeouts": side.timeouts, "crashes": side.crashes}
                      for name, side in current.sides.items()},
        }
        (self.out / SUMMARY_NAME).write_text(json.dumps(document, indent=2) + "\n")


def _finite(value: float) -> float | None:
    return value if math.isfinite(value) else None
