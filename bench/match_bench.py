"""A whole match of the starter bot against the rusher on the default map
(1000 rounds or the decisive round): wall time of run_game, unit turns per
second, the share of the time spent outside bot code, the wall time with the
match log written (`log=`) against without, the number of unit interpreters
created and the peak memory of the match process. Then the
same for a full 1000-round match, starter against starter, where the
steady round loop outweighs creating the interpreters.

    .venv/bin/python bench/match_bench.py [--map M] [--repeats N] [--team-processes-only] [BOT_A BOT_B]

Bot time is measured, not estimated: the match is played a second time with
thin wrapper bots that time every call of the real bot's `Player()` and
`run` (and the import of its module) with perf_counter_ns and print each
turn's nanoseconds into the replay. Time outside bot code is the wrapped
match's wall time minus the sum; it includes the engine, the Controller
calls' own work, the interpreters' creation and the wrappers' few
instructions per turn.

Last, the share of the starter bot's `run` time spent inside Controller
calls over a whole match against the idle bot: every Controller call is
timed through a proxy, each call's interval less an empty one timed beside
it, and the proxy's own cost per call (measured once per interpreter) taken
out of the sums. The proxy reads the performance counter: the thread's CPU
clock is a system call here (about 250 ns a read), whose jitter would
swamp calls of a few tens of nanoseconds; so run it on a quiet machine.

Then each pair again through tessar-match, from the bots' files and
precompiled (hardened interpreters), against the way interpreters were
prepared before (TESSAR_BENCH_LEGACY_INTERPRETERS=1, a switch for
benchmarks only): the wall time of the whole process, old and new
alternating, the fastest of each counting.

Last, both teams' units in processes of their own (tessar-match
--team-processes) side by side with one process, each pair from its files
and precompiled, alternating, the fastest of each counting, with the ratio
against the single-process hardened (precompiled) match; and what a call
costs a bot in either mode: a probe times `get_id`, `get_nearby_tiles` and
`can_build_conveyor` (an action's check, a request in the mode) in a loop
in its core's turns and prints the nanoseconds per call.

Each match runs in a fresh process. Nothing is asserted: the figures are for
reading; the last line of output is a JSON object with all of them.
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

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

# The same wrapper, and besides it every Controller call of the bot timed
# through a proxy; the turn prints its run time, the time inside calls and
# the number of calls. The proxy's own cost is measured once per interpreter
# (a proxied against a plain get_id, and an empty clock interval) so that the
# report can take it out of both sums.
CALLS_MARK = "bench-calls "
CALIBRATION_MARK = "bench-calibration "
CALLS_WRAPPER = textwrap.dedent(f"""
    import time as _time
    _clock = _time.perf_counter_ns
    from {INNER_MODULE} import Player as _Inner
    _inside = 0
    _calls = 0
    _proxy = None


    # Each call's interval, less an empty interval timed right after it in
    # the same state of the caches: what is left is the call itself. The
    # timed call has the form the bot's call had, arguments passed one by
    # one: unpacking *args and **kwargs costs more than many calls do.
    def _timed(name):
        def call(self, *args, **kwargs):
            method = getattr(self._c, name)
            count = len(args)
            try:
                if kwargs or count > 3:
                    started = _clock()
                    result = method(*args, **kwargs)
                elif count == 0:
                    started = _clock()
                    result = method()
                elif count == 1:
                    (a,) = args
                    started = _clock()
                    result = method(a)
                elif count == 2:
                    a, b = args
                    started = _clock()
                    result = method(a, b)
                else:
                    a, b, c = args
                    started = _clock()
                    result = method(a, b, c)
            except Exception:
                _count(_clock() - started)
                raise
            _count(_clock() - started)
            return result
        return call


    def _count(interval):
        global _inside, _calls
        mark = _clock()
        _inside += interval - (_clock() - mark)
        _calls += 1


    def _per_call(f, n=1000):
        started = _clock()
        for _ in range(n):
            f()
        return (_clock() - started) / n


    # The proxy's own cost per call: inside the net interval, the interval a
    # proxied get_id reports less a plain get_id (the proxy's generic call
    # form); outside it, the rest of the proxied call. Means, as the sums
    # they correct are sums over ordinary calls.
    def _calibrate(controller, proxy):
        global _inside, _calls
        plain = timed = 0.0
        _inside = _calls = 0
        for _ in range(10):
            plain += _per_call(controller.get_id) / 10
            timed += _per_call(proxy.get_id) / 10
        interval = _inside / _calls
        _inside = _calls = 0
        print("{CALIBRATION_MARK}" + str(max(interval - plain, 0.0)) + " " + str(timed - interval))


    class Player:
        def __init__(self):
            self._inner = _Inner()

        def run(self, controller):
            global _proxy, _inside, _calls
            if _proxy is None:
                names = [n for n in dir(type(controller)) if not n.startswith("_")]
                cls = type("TimedController", (), {{"__slots__": ("_c",), **{{n: _timed(n) for n in names}}}})
                _proxy = cls()
                _proxy._c = controller
                _calibrate(controller, _proxy)
            _proxy._c = controller
            _inside = _calls = 0
            started = _clock()
            try:
                self._inner.run(_proxy)
            except Exception:
                print("{CALLS_MARK}" + " ".join(map(str, (_clock() - started, _inside, _calls))))
                raise
            print("{CALLS_MARK}" + " ".join(map(str, (_clock() - started, _inside, _calls))))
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


def wrap(bot: pathlib.Path, folder: pathlib.Path, wrapper: str = WRAPPER) -> pathlib.Path:
    """A copy of the bot's directory whose main file times the real one."""
    shutil.copytree(bot, folder, ignore=shutil.ignore_patterns("__pycache__"))
    (folder / "main.py").rename(folder / f"{INNER_MODULE}.py")
    (folder / "main.py").write_text(wrapper)
    return folder / "main.py"


def play(main_a: pathlib.Path, main_b: pathlib.Path, map_path: pathlib.Path, replay: pathlib.Path,
         log: pathlib.Path | None = None) -> dict:
    args = {"player_a": str(main_a), "player_b": str(main_b), "engine_root": str(ROOT),
            "map_path": str(map_path), "replay": str(replay), "seed": 1}
    if log is not None:
        args["log"] = str(log)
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
    plain, timed, logged = [], [], []
    for _ in range(repeats):   # interleaved, so that drifting load hits all alike
        plain.append(play(*plain_mains, map_path, folder / "plain.replay26"))
        timed.append(play(*timed_mains, map_path, folder / "timed.replay26"))
        logged.append(play(*plain_mains, map_path, folder / "logged.replay26", folder / "logged.log.jsonl"))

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
        "logged_wall_s": median(logged, "seconds"),
        "log_ratio": median(logged, "seconds") / wall,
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


def measure_calls(bot: pathlib.Path, opponent: pathlib.Path, map_name: str, repeats: int,
                  work: pathlib.Path) -> dict:
    """The share of bot's run time spent inside Controller calls, over whole
    matches against opponent; the median of `repeats` matches."""
    map_path = ROOT / "maps" / f"{map_name}.map26"
    folder = work / f"calls-{bot.name}-{opponent.name}"
    main = wrap(bot, folder / "timed", CALLS_WRAPPER)
    runs = []
    for _ in range(repeats):
        replay = folder / "calls.replay26"
        args = {"player_a": str(main), "player_b": str(opponent / "main.py"), "engine_root": str(ROOT),
                "map_path": str(map_path), "replay": str(replay), "seed": 1}
        proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps(args)], capture_output=True, text=True)
        if proc.returncode != 0:
            raise SystemExit(f"match failed with status {proc.returncode}:\n{proc.stderr[-2000:]}")
        result = json.loads(proc.stdout.strip().splitlines()[-1])["result"]
        decoded = replay_pb2.Replay()
        decoded.ParseFromString(replay.read_bytes())
        calls = turns = 0
        net_run, net_inside = 0.0, 0.0
        calibration = {}
        for turn in decoded.turns:
            for event in turn.events:
                if event.WhichOneof("event") != "unit_output":
                    continue
                unit = event.unit_output.id
                for line in event.unit_output.text.splitlines():
                    if line.startswith(CALIBRATION_MARK):
                        calibration[unit] = [float(v) for v in line[len(CALIBRATION_MARK):].split()]
                    elif line.startswith(CALLS_MARK):
                        run, inside, n = (int(v) for v in line[len(CALLS_MARK):].split())
                        inside_cost, outside_cost = calibration.get(unit, (0.0, 0.0))
                        turns += 1
                        calls += n
                        net_run += max(run - n * (inside_cost + outside_cost), 0.0)
                        net_inside += max(inside - n * inside_cost, 0.0)
        runs.append({"rounds": result["turns"], "winner": result["winner"], "turns": turns, "calls": calls,
                     "run_s": net_run / 1e9, "inside_s": net_inside / 1e9,
                     "share": net_inside / net_run if net_run else 0.0})
    middle = sorted(runs, key=lambda r: r["share"])[len(runs) // 2]
    return {"bot": bot.name, "opponent": opponent.name, "map": map_name, "repeats": repeats, **middle,
            "ns_per_call": middle["inside_s"] * 1e9 / middle["calls"] if middle["calls"] else 0.0}


def report_calls(f: dict) -> None:
    print(f"{f['bot']} against {f['opponent']} on {f['map']}: {f['rounds']} rounds, {f['turns']} turns of the bot "
          f"(median of {f['repeats']} matches)")
    print(f"  run time (proxy cost taken out)  {f['run_s']:8.3f} s")
    print(f"  inside Controller calls          {f['inside_s']:8.3f} s = {f['share']:.1%} of run "
          f"({f['calls']} calls, {f['ns_per_call']:.0f} ns each)")


def report(f: dict) -> None:
    print(f"{f['bots']} on {f['map']}: {f['winner']} by {f['win_condition']} after {f['rounds']} rounds "
          f"(median of {f['repeats']} matches each)")
    print(f"  wall time of run_game      {f['wall_s']:8.3f} s")
    print(f"  unit turns                 {f['unit_turns']:8d}   {f['unit_turns_per_s']:10.0f} per s")
    print(f"  with timing wrappers       {f['timed_wall_s']:8.3f} s: bot code {f['bot_s']:.3f} s, "
          f"outside it {f['outside_bot_s']:.3f} s ({f['outside_bot_share']:.1%})")
    print(f"  with the match log         {f['logged_wall_s']:8.3f} s = {f['log_ratio']:.3f} x without")
    print(f"  unit interpreters created  {f['interpreters']:8d}")
    print(f"  peak RSS                   {f['peak_rss_mb']:8.1f} MB "
          f"({f['rss_before_match_mb']:.1f} MB before the match)")
    if not f["same_match"]:
        print("  warning: the matches differed; the split between bot and engine time is approximate")


def match_wall_s(args: list, replay: pathlib.Path, legacy: bool) -> float:
    env = dict(os.environ, TESSAR_BENCH_LEGACY_INTERPRETERS="1" if legacy else "0")
    started = time.perf_counter()
    subprocess.run([str(pathlib.Path(sys.executable).parent / "tessar-match"), *map(str, args), "--replay",
                    str(replay), "--seed", "1", "--engine-root", str(ROOT)], check=True, capture_output=True, env=env)
    return time.perf_counter() - started


def compare_methods(a: pathlib.Path, b: pathlib.Path, map_name: str, repeats: int, scratch: pathlib.Path) -> list[dict]:
    """Wall time of tessar-match in both modes, new and old interpreters, and
    whether the replays were the same."""
    compiled = []
    for bot in (a, b):
        out = scratch / f"{bot.name}.tsc"
        subprocess.run([str(pathlib.Path(sys.executable).parent / "tessar-compile"), str(bot), str(out)],
                       check=True, capture_output=True)
        compiled.append(out)
    map_path = ROOT / "maps" / f"{map_name}.map26"
    rows = []
    for mode, args in (("source", ["--a", a / "main.py", "--b", b / "main.py"]),
                       ("hardened", ["--precompiled", "--a", compiled[0], "--b", compiled[1]])):
        walls = {False: [], True: []}
        for _ in range(repeats):
            for legacy in (True, False):
                walls[legacy].append(match_wall_s(args + ["--map", map_path], scratch / f"{legacy}.replay26", legacy))
        same = (scratch / "True.replay26").read_bytes() == (scratch / "False.replay26").read_bytes()
        rows.append({"bots": f"{a.name} vs {b.name}", "mode": mode, "new_s": min(walls[False]),
                     "old_s": min(walls[True]), "ratio": min(walls[False]) / min(walls[True]), "same_replay": same})
    return rows


# Times each call in a loop during its core's first turns, then resigns.
CALL_PROBE = textwrap.dedent("""
    import time

    from tessar import Direction, Position

    LOOPS = 2000


    class Player:
        def __init__(self):
            self.turn = 0

        def run(self, c):
            self.turn += 1
            me = c.get_position()
            spot = Position(me.x + 3, me.y)
            calls = {
                "get_id": lambda: c.get_id(),
                "get_nearby_tiles": lambda: c.get_nearby_tiles(),
                "can_build_conveyor": lambda: c.can_build_conveyor(spot, Direction.NORTH),
            }
            for name, call in calls.items():
                started = time.perf_counter_ns()
                for _ in range(LOOPS):
                    call()
                empty = time.perf_counter_ns()
                for _ in range(LOOPS):
                    pass
                print("call-ns", name, (empty - started - (time.perf_counter_ns() - empty)) / LOOPS)
            if self.turn == 5:
                c.resign()
    """)


def call_costs(scratch: pathlib.Path, extra: list) -> dict:
    """ns per call of each probed call, the fastest of the probe's turns."""
    probe = scratch / "call_probe"
    probe.mkdir(exist_ok=True)
    (probe / "main.py").write_text(CALL_PROBE)
    replay = scratch / "calls.replay26"
    subprocess.run([str(pathlib.Path(sys.executable).parent / "tessar-match"), "--a", probe / "main.py", "--b",
                    BOTS / "idle" / "main.py", "--map", ROOT / "maps" / "default.map26", "--replay", replay,
                    "--engine-root", ROOT, *extra], check=True, capture_output=True)
    decoded = replay_pb2.Replay()
    decoded.ParseFromString(replay.read_bytes())
    best = {}
    for turn in decoded.turns:
        for event in turn.events:
            if event.WhichOneof("event") == "unit_output":
                for line in event.unit_output.text.splitlines():
                    if line.startswith("call-ns "):
                        _, name, ns = line.split()
                        best[name] = min(best.get(name, float("inf")), float(ns))
    return best


def compare_team_processes(a: pathlib.Path, b: pathlib.Path, map_name: str, repeats: int,
                           scratch: pathlib.Path) -> list[dict]:
    """Wall time of tessar-match with and without --team-processes, from the
    bots' files and precompiled, against the single-process hardened match."""
    compiled = []
    for bot in (a, b):
        out = scratch / f"{bot.name}.tsc"
        subprocess.run([str(pathlib.Path(sys.executable).parent / "tessar-compile"), str(bot), str(out)],
                       check=True, capture_output=True)
        compiled.append(out)
    map_path = ROOT / "maps" / f"{map_name}.map26"
    walls = {}
    for mode, args in (("source", ["--a", a / "main.py", "--b", b / "main.py"]),
                       ("hardened", ["--precompiled", "--a", compiled[0], "--b", compiled[1]])):
        for split in (False, True):
            walls[mode, split] = []
        for _ in range(repeats):
            for split in (False, True):
                extra = ["--team-processes"] if split else []
                walls[mode, split].append(
                    match_wall_s(args + ["--map", map_path, *extra], scratch / f"{mode}-{split}.replay26", False))
    baseline = min(walls["hardened", False])
    rows = []
    for mode in ("source", "hardened"):
        same = (scratch / f"{mode}-False.replay26").read_bytes() == (scratch / f"{mode}-True.replay26").read_bytes()
        one, three = min(walls[mode, False]), min(walls[mode, True])
        rows.append({"bots": f"{a.name} vs {b.name}", "mode": mode, "one_process_s": one, "team_processes_s": three,
                     "ratio": three / one, "ratio_to_hardened": three / baseline, "same_replay": same})
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bots", nargs="*", type=pathlib.Path,
                        help="two bot directories (default: starter vs rusher, then starter vs starter)")
    parser.add_argument("--map", default="default", help="name of a shipped map (default: default)")
    parser.add_argument("--repeats", type=int, default=3, help="matches of each kind; the median counts")
    parser.add_argument("--team-processes-only", action="store_true",
                        help="only the team processes' rows and the per-call costs")
    args = parser.parse_args()
    if args.bots and len(args.bots) != 2:
        parser.error("give two bot directories or none")
    pairs = [tuple(args.bots)] if args.bots else [(BOTS / "starter", BOTS / "rusher"),
                                                  (BOTS / "starter", BOTS / "starter")]
    figures, calls, methods = [], None, []
    with tempfile.TemporaryDirectory() as scratch:
        if not args.team_processes_only:
            figures = [measure(a, b, args.map, args.repeats, pathlib.Path(scratch)) for a, b in pairs]
            calls = measure_calls(BOTS / "starter", BOTS / "idle", args.map, args.repeats, pathlib.Path(scratch))
            methods = [row for a, b in pairs
                       for row in compare_methods(a, b, args.map, args.repeats, pathlib.Path(scratch))]
        split = [row for a, b in pairs
                 for row in compare_team_processes(a, b, args.map, args.repeats, pathlib.Path(scratch))]
        costs = {"one_process": call_costs(pathlib.Path(scratch), []),
                 "team_processes": call_costs(pathlib.Path(scratch), ["--team-processes"])}
    for f in figures:
        report(f)
    if calls:
        report_calls(calls)
    for row in methods:
        print(f"{row['bots']}, {row['mode']}: tessar-match {row['new_s']:.3f} s, the old way {row['old_s']:.3f} s, "
              f"{row['ratio']:.2f} x{'' if row['same_replay'] else ' (replays differ!)'}")
    for row in split:
        print(f"{row['bots']}, {row['mode']}: one process {row['one_process_s']:.3f} s, team processes "
              f"{row['team_processes_s']:.3f} s, {row['ratio']:.2f} x, {row['ratio_to_hardened']:.2f} x the "
              f"single-process hardened match{'' if row['same_replay'] else ' (replays differ!)'}")
    for name in costs["one_process"]:
        print(f"{name}: {costs['one_process'][name]:.0f} ns a call in one process, "
              f"{costs['team_processes'].get(name, float('nan')):.0f} ns with team processes")
    print(json.dumps({"matches": figures, "controller_share": calls, "interpreter_methods": methods,
                      "team_processes": split, "call_ns": costs}))


if __name__ == "__main__":
    main()
