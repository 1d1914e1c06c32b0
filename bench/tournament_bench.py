"""Matches per minute of `tessar tournament` with 1 and 2 local workers, and
the scaling efficiency (rate with N workers / (N x rate with one)).

    .venv/bin/python bench/tournament_bench.py [--games N] [--map M] [--signing-pairs N] [BOT ...]

Below the table: the rate with one worker under --sandbox (bubblewrap, the
system-call filter, the bots compiled first; one sandboxed process per
match), as a ratio of the plain one-worker rate; the same with --sandbox
--team-processes (three sandboxes per match, the engine's and one per
team), and the three-process rate as a ratio of the one-process one, with
the per-match median of the two modes played alternately; the cost of the system-call filter: the same sandboxed
match with the filter and without, alternately; and the cost of the
engine's signed records: the same match played by tessar-match with a key
and a report descriptor and without, alternately; each as the ratio of the
median times.

Each configuration plays the same round-robin into a fresh output directory.
The rate is taken over the span the matches were running (first start to
last finish, from the results database), so the command's own start-up and
the final plot are left out; the whole command's time is shown beside it.
The line below the table gives the matches' summed durations over that
span: how many ran at once on average. Near N with N workers while the rate
does not scale means the matches competed for the cores (other load), not
for a worker.
Nothing is asserted: the figures are for reading, and other load on the
machine lowers them.
"""
from __future__ import annotations

import argparse
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tessar_tools.tournament import signed

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_BOTS = [ROOT / "examples" / "bots" / name for name in ("duel_a", "duel_b", "idle")]


def play(bots: list[Path], map_name: str, games: int, workers: int, out: Path,
         extra: tuple[str, ...] = ()) -> tuple[int, float, float, float]:
    """(matches, seconds the matches were running, their summed durations,
    seconds of the command)."""
    started = time.monotonic()
    subprocess.run([sys.executable, "-m", "tessar_tools", "tournament", *map(str, bots), "--map", map_name,
                    "--games", str(games), "--workers", str(workers), "--out", str(out),
                    *(extra if "--sandbox" in extra else ("--trusted", *extra))],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    command_seconds = time.monotonic() - started
    with sqlite3.connect(out / "results.sqlite3") as db:
        count, first, last, busy = db.execute(
            "SELECT count(*), min(started_at), max(finished_at), sum(duration) FROM matches").fetchone()
    return count, last - first, busy, command_seconds


def one_match(bots: list[Path], map_path: Path, scratch: Path, signing: bool) -> float:
    """Seconds of one tessar-match run, with the signed records read as the tournament reads them, or without."""
    command = [str(Path(sys.executable).parent / "tessar-match"), "--a", str(bots[0] / "main.py"),
               "--b", str(bots[1] / "main.py"), "--map", str(map_path), "--engine-root", str(ROOT),
               "--replay", str(scratch / "replay.replay26")]
    channel = signed.Channel() if signing else None
    if channel:
        command += ["--key-fd", str(channel.key_fd), "--report-fd", str(channel.report_fd)]
    started = time.monotonic()
    process = subprocess.Popen(command, pass_fds=channel.child_fds if channel else (),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if channel:
        channel.started()
    process.wait()
    if channel:
        channel.close()
        if channel.evidence.result is None:
            raise RuntimeError("the signed match reported no result")
    return time.monotonic() - started


def signing_ratio(bots: list[Path], map_name: str, pairs: int, scratch: Path) -> tuple[float, float]:
    """(median seconds of a signed match, of a plain one), played alternately."""
    map_path = ROOT / "maps" / f"{map_name}.map26"
    times: dict[bool, list[float]] = {True: [], False: []}
    for _ in range(pairs):
        for signing in (False, True):
            times[signing].append(one_match(bots, map_path, scratch, signing))
    return statistics.median(times[True]), statistics.median(times[False])


def filter_ratio(bots: list[Path], map_name: str, pairs: int) -> tuple[float, float]:
    """(median seconds of a sandboxed match with the system-call filter, of
    one without it), played alternately through the tournament's own runner."""
    from tessar_tools.tournament import play as matches
    from tessar_tools.tournament.isolation import sandbox, seccomp
    map_path = ROOT / "maps" / f"{map_name}.map26"
    job = matches.Job(0, 1, 0, False, sandbox.Limits(), None, None, one_process=True)
    real_filter = seccomp.filter_program
    times: dict[bool, list[float]] = {True: [], False: []}
    try:
        for _ in range(pairs):
            for filtered in (False, True):
                seccomp.filter_program = real_filter if filtered else (lambda team=False: None)
                started = time.monotonic()
                report = matches.run_job(job, bots[0] / "main.py", bots[1] / "main.py", map_path)
                times[filtered].append(time.monotonic() - started)
                if report.evidence.result is None:
                    raise RuntimeError(f"the sandboxed match reported no result: {report.stderr_tail}")
    finally:
        seccomp.filter_program = real_filter
    return statistics.median(times[True]), statistics.median(times[False])


def process_ratio(bots: list[Path], map_name: str, pairs: int) -> tuple[float, float]:
    """(median seconds of a sandboxed match in three processes, in one),
    played alternately through the tournament's own runner, precompiled as
    a sandboxed tournament plays them."""
    from tessar_tools.tournament import play as matches
    from tessar_tools.tournament.isolation import sandbox
    map_path = ROOT / "maps" / f"{map_name}.map26"
    times: dict[bool, list[float]] = {True: [], False: []}
    with tempfile.TemporaryDirectory() as scratch:
        compiled = [Path(scratch) / f"{bot.name}.tsc" for bot in bots]
        for bot, target in zip(bots, compiled):
            subprocess.run([str(Path(sys.executable).parent / "tessar-compile"), str(bot), str(target)],
                           check=True, stdout=subprocess.DEVNULL)
        for _ in range(pairs):
            for one_process in (True, False):
                job = matches.Job(0, 1, 0, True, sandbox.Limits(), None, None, one_process=one_process)
                started = time.monotonic()
                report = matches.run_job(job, compiled[0], compiled[1], map_path)
                times[not one_process].append(time.monotonic() - started)
                if report.evidence.result is None:
                    raise RuntimeError(f"the sandboxed match reported no result: {report.stderr_tail}")
    return statistics.median(times[True]), statistics.median(times[False])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bots", nargs="*", type=Path, default=DEFAULT_BOTS)
    parser.add_argument("--map", default="skirmish")
    parser.add_argument("--games", type=int, default=4)
    parser.add_argument("--signing-pairs", type=int, default=5)
    args = parser.parse_args()
    rates = {}
    in_flight = {}
    print(f"{'workers':>7}  {'matches':>7}  {'span s':>7}  {'command s':>9}  {'matches/min':>11}  "
          f"{'efficiency':>10}")
    with tempfile.TemporaryDirectory() as scratch:
        for workers in (1, 2):
            count, span, busy, command = play(args.bots, args.map, args.games, workers,
                                              Path(scratch) / str(workers))
            rates[workers] = count / span * 60
            efficiency = rates[workers] / (workers * rates[1])
            in_flight[workers] = busy / span
            print(f"{workers:>7}  {count:>7}  {span:>7.1f}  {command:>9.1f}  {rates[workers]:>11.1f}  "
                  f"{efficiency:>10.2f}")
        print("matches in flight on average: " +
              ", ".join(f"{workers} worker(s) {value:.2f}" for workers, value in in_flight.items()))
        count, span, _, _ = play(args.bots, args.map, args.games, 1, Path(scratch) / "one-process", ("--sandbox",))
        one_process = count / span * 60
        print(f"with --sandbox, 1 worker: {one_process:.1f} matches/min, {one_process / rates[1]:.2f} x the plain rate")
        count, span, _, _ = play(args.bots, args.map, args.games, 1, Path(scratch) / "sandbox",
                                 ("--sandbox", "--team-processes"))
        sandboxed = count / span * 60
        print(f"with --sandbox --team-processes, 1 worker: {sandboxed:.1f} matches/min, "
              f"{sandboxed / rates[1]:.2f} x the plain rate")
        print(f"three processes per sandboxed match: {sandboxed / one_process:.2f} x the one-process "
              f"sandboxed rate (goal: at least 0.7)")
        three_s, one_s = process_ratio(args.bots[:2], args.map, args.signing_pairs)
        print(f"a sandboxed match takes {three_s:.2f} s in three processes, {one_s:.2f} s in one "
              f"(median of {args.signing_pairs}, alternately): {one_s / three_s:.2f} x the one-process rate")
        filtered_s, unfiltered_s = filter_ratio(args.bots[:2], args.map, args.signing_pairs)
        print(f"system-call filter: a sandboxed match takes {filtered_s:.2f} s with it, {unfiltered_s:.2f} s "
              f"without (median of {args.signing_pairs}): {filtered_s / unfiltered_s:.3f} x")
        signed_s, plain_s = signing_ratio(args.bots[:2], args.map, args.signing_pairs, Path(scratch))
        print(f"signed records: a match takes {signed_s:.2f} s with them, {plain_s:.2f} s without "
              f"(median of {args.signing_pairs}): {signed_s / plain_s:.3f} x")


if __name__ == "__main__":
    main()
