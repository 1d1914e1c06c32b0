"""A whole match of the starter bot against the rusher on the default map
(1000 rounds or the decisive round): wall time of run_game, unit turns per
second, the share of the time spent outside bot code, the number of unit
interpreters created and the peak memory of the match process. Then the
same for a full 1000-round match, starter against starter, where the
steady round loop outweighs creating the interpreters.

    .venv/bin/python bench/match_bench.py [--map M] [--repeats N] [BOT_A BOT_B]

Bot time is measured, not estimated: the match is played a second time with
thin wrapper bots that time every call of the real bot's `Player()` and
`run` (and the import of its module) with perf_counter_ns and print each
turn's nanoseconds into the replay. Time outside bot code is the wrapped
match's wall time minus the sum; it includes the engine, the Controller
calls' own work, the interpreters' creation and the wrappers' few
instructions per turn.

Each match runs in a fresh process. Nothing is asserted: the figures are for
reading; the last line of output is a JSON object with all of them.
"""
from __future__ import annotations

import argparse
import json
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

from tessar_tools.schema import replay_pb2  # noqa: E402

BOTS = ROOT / "examples" / "bots"
MARK = "bench-ns "
INNER_MODULE = "timed_bot_main"
FAILED_INIT = re.compile(r"^\[runner\] unit (\d+) failed to init", re.MULTILINE)

# The wrapper's main file. The real bot's files sit beside it, its main
# file renamed to INNER_MODULE. No `finally` (the validator refuses it): a
# raising run is timed in its handler and re-raised.
WRAPPER = textwrap.dedent(f"""
    import time as _time
    _clock = _time.perf_counter_ns
    _started = _clock()
    from {INNER_MODULE} import Player as _Inner
    _import_ns = _clock() - _started


    class Player:
        def __init__(self):
            global _import_ns
            started = _clock()
            self._inner = _Inner()
            # Importing the bot module counts towards the first turn.
            self._pending = _import_ns + _clock() - started
            _import_ns = 0

        def run(self, controller):
            started = _clock()
            try:
                self._inner.run(controller)
            except Exception:
                print("{MARK}" + str(self._pending + _clock() - started))
                raise
            print("{MARK}" + str(self._pending + _clock() - started))
            self._pending = 0
    """)

# Peak memory is the process's own high-water mark of resident memory
# (VmHWM). getrusage's maxrss would do on a fresh process, but Linux carries
# the parent's high-water mark into a child through fork and exec, and this
# script's replay decoding makes the parent the larger one.
CHILD = textwrap.dedent("""
    import json, resource, sys, time
    import tessar_engine

    def peak_kb():
        try:
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

    before = peak_kb()
    args = json.loads(sys.argv[1])
    started = time.perf_counter()
    result = tessar_engine.run_game(**args)
    seconds = time.perf_counter() - started
    print(json.dumps({"seconds": seconds, "maxrss_before_kb": before, "maxrss_kb": peak_kb(),
                      "result": result}))
    """)


def wrap(bot: pathlib.Path, folder: pathlib.Path) -> pathlib.Path:
    """A copy of the bot's directory whose main file times the real one."""
    shutil.copytree(bot, folder, ignore=shutil.ignore_patterns("__pycache__"))
    (folder / "main.py").rename(folder / f"{INNER_MODULE}.py")
    (folder / "main.py").write_text(WRAPPER)
    return folder / "main.py"


def play(main_a: pathlib.Path, main_b: pathlib.Path, map_path: pathlib.Path, replay: pathlib.Path) -> dict:
    args = {"player_a": str(main_a), "player_b": str(main_b), "engine_root": str(ROOT),
            "map_path": str(map_path), "replay": str(replay), "seed": 1}
    proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps(args)], capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit(f"match failed with status {proc.returncode}:\n{proc.stderr[-2000:]}")
    figures = json.loads(proc.stdout.strip().splitlines()[-1])
    decoded = replay_pb2.Replay()
    decoded.ParseFromString(replay.read_bytes())
    turns, units, bot_ns = 0, set(), 0
    for turn in decoded.turns:
        for event in turn.events:
            if event.WhichOneof("event") == "unit_output":
                turns += 1
                units.add(event.unit_output.id)
                for line in event.unit_output.text.splitlines():
                    if line.startswith(MARK):
                        bot_ns += int(line[len(MARK):])
    failed_init = set(FAILED_INIT.findall(proc.stderr))
    figures.update(unit_turns=turns, interpreters=len(units) + len(failed_init), bot_seconds=bot_ns / 1e9)
    return figures


def measure(bot_a: pathlib.Path, bot_b: pathlib.Path, map_name: str, repeats: int,
            work: pathlib.Path) -> dict:
    map_path = ROOT / "maps" / f"{map_name}.map26"
    folder = work / f"{bot_a.name}-{bot_b.name}"
    plain_mains = [bot_a / "main.py", bot_b / "main.py"]
    timed_mains = [wrap(bot, folder / f"timed_{i}") for i, bot in enumerate((bot_a, bot_b))]
    plain, timed = [], []
    for _ in range(repeats):   # interleaved, so that drifting load hits both alike
        plain.append(play(*plain_mains, map_path, folder / "plain.replay26"))
        timed.append(play(*timed_mains, map_path, folder / "timed.replay26"))

    def median(runs, key):
        return statistics.median(run[key] for run in runs)

    first = plain[0]
    result = first["result"]
    wall = median(plain, "seconds")
    timed_wall = median(timed, "seconds")
    bot = median(timed, "bot_seconds")
    return {
        "bots": f"{bot_a.name} vs {bot_b.name}",
        "map": map_name,
        "repeats": repeats,
        "rounds": result["turns"],
        "winner": result["winner"],
        "win_condition": result["win_condition"],
        "wall_s": wall,
        "unit_turns": first["unit_turns"],
        "unit_turns_per_s": first["unit_turns"] / wall,
        "timed_wall_s": timed_wall,
        "bot_s": bot,
        "outside_bot_s": timed_wall - bot,
        "outside_bot_share": statistics.median((run["seconds"] - run["bot_seconds"]) / run["seconds"]
                                               for run in timed),
        "interpreters": first["interpreters"],
        "peak_rss_mb": median(plain, "maxrss_kb") / 1024,
        "rss_before_match_mb": median(plain, "maxrss_before_kb") / 1024,
        # The wrapped match must be the same match for its split to apply.
        "same_match": all(run["result"]["turns"] == result["turns"] and run["unit_turns"] == first["unit_turns"]
                          for run in plain + timed),
    }


def report(f: dict) -> None:
    print(f"{f['bots']} on {f['map']}: {f['winner']} by {f['win_condition']} after {f['rounds']} rounds "
          f"(median of {f['repeats']} matches each)")
    print(f"  wall time of run_game      {f['wall_s']:8.3f} s")
    print(f"  unit turns                 {f['unit_turns']:8d}   {f['unit_turns_per_s']:10.0f} per s")
    print(f"  with timing wrappers       {f['timed_wall_s']:8.3f} s: bot code {f['bot_s']:.3f} s, "
          f"outside it {f['outside_bot_s']:.3f} s ({f['outside_bot_share']:.1%})")
    print(f"  unit interpreters created  {f['interpreters']:8d}")
    print(f"  peak RSS                   {f['peak_rss_mb']:8.1f} MB "
          f"({f['rss_before_match_mb']:.1f} MB before the match)")
    if not f["same_match"]:
        print("  warning: the matches differed; the split between bot and engine time is approximate")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bots", nargs="*", type=pathlib.Path,
                        help="two bot directories (default: starter vs rusher, then starter vs starter)")
    parser.add_argument("--map", default="default", help="name of a shipped map (default: default)")
    parser.add_argument("--repeats", type=int, default=3, help="matches of each kind; the median counts")
    args = parser.parse_args()
    if args.bots and len(args.bots) != 2:
        parser.error("give two bot directories or none")
    pairs = [tuple(args.bots)] if args.bots else [(BOTS / "starter", BOTS / "rusher"),
                                                  (BOTS / "starter", BOTS / "starter")]
    with tempfile.TemporaryDirectory() as scratch:
        figures = [measure(a, b, args.map, args.repeats, pathlib.Path(scratch)) for a, b in pairs]
    for f in figures:
        report(f)
    print(json.dumps({"matches": figures}))


if __name__ == "__main__":
    main()
