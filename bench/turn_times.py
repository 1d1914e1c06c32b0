"""How long the example bots' turns take under the ladder's conditions: the
figures behind the default per-turn time limit (tessar_tools.admission.ladder).

    .venv/bin/python bench/turn_times.py [--maps M ...] [--seeds N]

Every pair of the shipped example bots, each against itself included, plays on every shipped map,
compiled and hardened as the ladder plays them (tessar-match --precompiled)
and without a time limit, one match per process. The engine's match log
records each unit's bot time per round (``turn_times``, microseconds); this
prints their distribution per pairing (both teams' units together; a bot
against itself gives that bot's own figures): the median, the 99.9th
percentile and the slowest turn, with the map, round and unit that took it. Nothing is asserted: the
figures are for reading; the last line of output is a JSON object.
"""
from __future__ import annotations

import argparse
import itertools
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
BIN = pathlib.Path(sys.executable).parent
BOTS = ["starter", "rusher", "duel_a", "duel_b"]


def percentile(values: list[int], fraction: float) -> int:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def play(work: pathlib.Path, a: str, b: str, map_name: str, seed: int) -> list[dict]:
    log = work / f"{a}-{b}-{map_name}-{seed}.log.jsonl"
    subprocess.run(
        [BIN / "tessar-match", "--precompiled", "--a", work / f"{a}.bin", "--b", work / f"{b}.bin",
         "--map", ROOT / "maps" / f"{map_name}.map26", "--seed", str(seed), "--timeout-ms", "0",
         "--replay", work / "replay.replay26", "--log", log, "--engine-root", ROOT],
        check=True, stdout=subprocess.DEVNULL,
    )
    return [json.loads(line) for line in log.read_text().splitlines()]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--maps", nargs="+", default=["default", "skirmish", "crossroads", "canyon"])
    parser.add_argument("--seeds", type=int, default=1)
    args = parser.parse_args()
    pairings = list(itertools.combinations_with_replacement(BOTS, 2))
    times: dict[str, list[int]] = {f"{a} vs {b}": [] for a, b in pairings}
    slowest: dict[str, tuple[int, str]] = {}
    with tempfile.TemporaryDirectory() as scratch:
        work = pathlib.Path(scratch)
        for bot in BOTS:
            subprocess.run([BIN / "tessar-compile", ROOT / "examples" / "bots" / bot, work / f"{bot}.bin"],
                           check=True)
        for (a, b), map_name, seed in itertools.product(pairings, args.maps, range(1, args.seeds + 1)):
            pairing = f"{a} vs {b}"
            for record in play(work, a, b, map_name, seed):
                if record.get("event") != "turn_times":
                    continue
                for unit, micros in record["micros"].items():
                    times[pairing].append(micros)
                    if micros > slowest.get(pairing, (-1, ""))[0]:
                        slowest[pairing] = (micros, f"{map_name}, seed {seed}, round {record['round']}, unit {unit}")
    summary = {}
    print(f"{'pairing':<20} {'turns':>8} {'median':>8} {'p99.9':>8} {'max':>8}  (microseconds)")
    for bot, values in times.items():
        figures = {"turns": len(values), "median": int(statistics.median(values)),
                   "p999": percentile(values, 0.999), "max": max(values)}
        summary[bot] = figures
        print(f"{bot:<20} {figures['turns']:>8} {figures['median']:>8} {figures['p999']:>8} {figures['max']:>8}"
              f"  slowest: {slowest[bot][1]}")
    print(json.dumps(summary))


if __name__ == "__main__":
    main()
