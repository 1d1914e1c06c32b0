"""What playing each team in a process of its own would cost, projected from
measurements made in this run: the Controller calls a real match makes,
counted by kind; the round trip of the chosen channel (channel_bench); the
start of a sandboxed process; and the match's own CPU time in one process,
in the single-process hardened mode the goals compare with and in source
mode beside it.

    .venv/bin/python bench/team_process_estimate.py

Two designs are projected. "every call a request": each Controller call is
one round trip to the engine process. "view + requests": the engine hands
the acting unit, with each turn and after each of its actions, what that
unit may read this turn (its vision: tiles, the entities it can see, its
team's own figures), so that reads inside it are answered in the team
process by the same rules code; actions, `can_` checks and reads outside
the view stay requests.

Each match is played three times, each in a fresh process: with both bots
compiled by tessar-match in precompiled (hardened) mode and plainly by
run_game in source mode, for their CPU time (user + system, not wall time:
the machine is shared); and with a proxy that counts every call, whether
the engine refused it as out of view, and whether a read repeated between
two actions answered the same.
Round trips are taken with both processes on one core, the figure of a busy
worker (a context switch per message, whatever the channel). Nothing is
asserted: the figures are for reading; the last line is a JSON object.
"""
from __future__ import annotations

import ast
import collections
import json
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

from tessar_tools.schema import replay_pb2  # noqa: E402

BOTS = ROOT / "examples" / "bots"
MARK = "bench-calls "
VIEW_MARK = "bench-view-ns "
REPEAT_MARK = "bench-repeats "
INNER_MODULE = "counted_bot_main"

# Reads that need nothing but the acting unit, its team's own figures or the
# map's size: always answered in the team process.
ALWAYS_LOCAL = {
    "get_id", "get_map_width", "get_map_height", "get_current_round", "get_cpu_time_elapsed",
    "get_time_budget", "get_action_cooldown", "get_move_cooldown", "can_act", "get_global_resources",
    "get_global_ammo", "get_unit_count", "get_scale_percent", "get_conveyor_cost", "get_splitter_cost",
    "get_harvester_cost", "get_barrier_cost", "get_gunner_cost", "get_sentinel_cost", "get_launcher_cost",
    "get_builder_bot_cost", "is_in_vision", "read_store", "get_nearby_tiles", "get_nearby_entities",
    "get_nearby_buildings", "get_nearby_units",
}
# Reads of one entity or tile: local when it is in the view, a request when
# the engine's answer is a refusal for an unknown or unseen one.
LOCAL_IF_SEEN = {
    "get_team", "get_position", "get_hp", "get_max_hp", "get_entity_type", "get_direction",
    "get_stored_resource", "get_stored_resource_id", "get_vision_radius_sq", "get_tile_env",
    "get_tile_building_id", "get_tile_builder_bot_id", "is_tile_empty", "is_tile_passable",
}
# Actions: a request whose answer brings the new view, refused or not.
ACTIONS = {
    "move", "heal", "self_destruct", "resign", "write_store", "build_conveyor", "build_splitter",
    "build_harvester", "build_barrier", "build_gunner", "build_sentinel", "build_launcher", "build",
    "destroy", "spawn_builder", "convert_ammo", "fire", "rotate", "launch",
}
UNSEEN = ("Unknown id", "out of vision range")
# Reads whose answer only the game decides (not a clock).
STABLE_READS = (ALWAYS_LOCAL | LOCAL_IF_SEEN) - {"get_cpu_time_elapsed", "get_time_budget"}

# The counting wrapper: a proxy in front of the Controller counts each
# call by method and outcome; each turn prints its counts.
WRAPPER = textwrap.dedent(f"""
    from {INNER_MODULE} import Player as _Inner
    from tessar import GameError
    _counts = {{}}


    def _count(key):
        _counts[key] = _counts.get(key, 0) + 1


    # The view's premise, checked: between two actions of the acting unit,
    # the same read gives the same answer (refusals included).
    _answers = {{}}
    _repeats = [0, 0]  # same, different


    def _remember(name, args, kwargs, answer):
        if name in {ACTIONS!r}:
            _answers.clear()
            return
        if name not in {STABLE_READS!r}:
            return
        key = (name, repr(args), repr(sorted(kwargs.items())))
        if key in _answers:
            _repeats[_answers[key] != answer] += 1
        _answers[key] = answer


    def _counted(name):
        def call(self, *args, **kwargs):
            try:
                result = getattr(self._c, name)(*args, **kwargs)
            except GameError as error:
                text = str(error)
                _count((name, "unseen" if any(u in text for u in {UNSEEN!r}) else "refused"))
                _remember(name, args, kwargs, "GameError: " + text)
                raise
            _count((name, "ok"))
            _remember(name, args, kwargs, repr(result))
            return result
        return call


    _Proxy = None
    _timed_view = False


    # Once per interpreter: what the scans behind a view cost here, and what
    # a bot pays in this process for get_id, get_nearby_tiles and an action's
    # check (can_build_conveyor, which changes nothing); the fastest of 20.
    def _best_ns(f, n):
        import time
        best = float("inf")
        for _ in range(20):
            started = time.perf_counter_ns()
            for _ in range(n):
                f()
            best = min(best, (time.perf_counter_ns() - started) / n)
        return best


    def _time_calls(c):
        from tessar import Direction
        here = c.get_position()
        figures = (
            _best_ns(lambda: (c.get_nearby_tiles(), c.get_nearby_entities()), 1),
            _best_ns(c.get_id, 100),
            _best_ns(c.get_nearby_tiles, 5),
            _best_ns(lambda: c.can_build_conveyor(here, Direction.EAST), 20),
        )
        print("{VIEW_MARK}" + " ".join(map(str, figures)))


    class Player:
        def __init__(self):
            self._inner = _Inner()

        def run(self, controller):
            global _Proxy, _timed_view
            if not _timed_view:
                _timed_view = True
                try:
                    _time_calls(controller)
                except GameError:
                    pass
            if _Proxy is None:
                names = [n for n in dir(type(controller)) if not n.startswith("_")]
                _Proxy = type("CountedController", (), {{"__slots__": ("_c",), **{{n: _counted(n) for n in names}}}})
            proxy = _Proxy()
            proxy._c = controller
            _counts.clear()
            _answers.clear()
            _repeats[:] = [0, 0]
            try:
                self._inner.run(proxy)
            except Exception:
                print("{MARK}" + repr(_counts))
                print("{REPEAT_MARK}" + repr(_repeats))
                raise
            print("{MARK}" + repr(_counts))
            print("{REPEAT_MARK}" + repr(_repeats))
    """)

CHILD = textwrap.dedent("""
    import json, resource, sys
    import tessar_engine
    args = json.loads(sys.argv[1])
    result = tessar_engine.run_game(**args)
    usage = resource.getrusage(resource.RUSAGE_SELF)
    print(json.dumps({"cpu_s": usage.ru_utime + usage.ru_stime, "result": result}))
    """)

PAIRS = [("starter", "starter", "default"), ("duel_a", "duel_b", "skirmish")]


def wrap(bot: pathlib.Path, folder: pathlib.Path) -> pathlib.Path:
    shutil.copytree(bot, folder, ignore=shutil.ignore_patterns("__pycache__"))
    (folder / "main.py").rename(folder / f"{INNER_MODULE}.py")
    (folder / "main.py").write_text(WRAPPER)
    return folder / "main.py"


def play(main_a: pathlib.Path, main_b: pathlib.Path, map_name: str, replay: pathlib.Path) -> dict:
    args = {"player_a": str(main_a), "player_b": str(main_b), "engine_root": str(ROOT),
            "map_path": str(ROOT / "maps" / f"{map_name}.map26"), "replay": str(replay), "seed": 1}
    proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps(args)], capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit(f"match failed with status {proc.returncode}:\n{proc.stderr[-2000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def play_hardened(bot_a: pathlib.Path, bot_b: pathlib.Path, map_name: str, folder: pathlib.Path) -> dict:
    """The same match in the single-process hardened mode: both bots
    compiled, played by tessar-match in precompiled mode; its CPU time."""
    folder.mkdir(parents=True, exist_ok=True)
    tools = pathlib.Path(sys.executable).parent
    compiled = []
    for i, bot in enumerate((bot_a, bot_b)):
        compiled.append(folder / f"{i}_{bot.name}.compiled")
        subprocess.run([str(tools / "tessar-compile"), str(bot), str(compiled[-1])], check=True,
                       stdout=subprocess.DEVNULL)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    proc = subprocess.run([str(tools / "tessar-match"), "--a", str(compiled[0]), "--b", str(compiled[1]),
                           "--map", str(ROOT / "maps" / f"{map_name}.map26"), "--engine-root", str(ROOT),
                           "--replay", str(folder / "hardened.replay26"), "--precompiled"],
                          capture_output=True, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        raise SystemExit(f"hardened match failed with status {proc.returncode}:\n{proc.stderr[-2000:]}")
    return {"cpu_s": after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime,
            "result": json.loads(proc.stdout.strip().splitlines()[-1])}


def count_calls(replay: pathlib.Path) -> tuple[collections.Counter, int, int, list[int]]:
    """(calls by (method, outcome), unit turns, bytes the bots printed,
    reads repeated between actions [same answer, different answer])."""
    decoded = replay_pb2.Replay()
    decoded.ParseFromString(replay.read_bytes())
    counts: collections.Counter = collections.Counter()
    turns = printed = 0
    repeats = [0, 0]
    for turn in decoded.turns:
        for event in turn.events:
            if event.WhichOneof("event") != "unit_output":
                continue
            turns += 1
            for line in event.unit_output.text.splitlines(keepends=True):
                if line.startswith(MARK):
                    counts.update(ast.literal_eval(line[len(MARK):]))
                elif line.startswith(REPEAT_MARK):
                    same, different = ast.literal_eval(line[len(REPEAT_MARK):])
                    repeats[0] += same
                    repeats[1] += different
                elif not line.startswith(VIEW_MARK):
                    printed += len(line.encode())
    return counts, turns, printed, repeats


def in_process_ns(replay: pathlib.Path) -> dict[str, float]:
    """Per figure the wrapper timed, the median over the units."""
    decoded = replay_pb2.Replay()
    decoded.ParseFromString(replay.read_bytes())
    rows = [[float(v) for v in line[len(VIEW_MARK):].split()] for turn in decoded.turns for event in turn.events
            if event.WhichOneof("event") == "unit_output"
            for line in event.unit_output.text.splitlines() if line.startswith(VIEW_MARK)]
    names = ("view_build", "get_id", "get_nearby_tiles", "action")
    if not rows:
        return dict.fromkeys(names, 0.0)
    return {name: sorted(row[i] for row in rows)[len(rows) // 2] for i, name in enumerate(names)}


def split(counts: collections.Counter) -> dict[str, int]:
    """Calls of the view design by where they are answered."""
    local = requests = actions = 0
    for (name, outcome), n in counts.items():
        if name in ALWAYS_LOCAL or (name in LOCAL_IF_SEEN and outcome != "unseen"):
            local += n
        elif name in ACTIONS:  # refused or not, the answer brings a new view
            actions += n
        else:
            requests += n
    return {"local": local, "requests": requests, "actions": actions}


def channel_figures(scratch: pathlib.Path) -> dict:
    """The quick run of channel_bench: the one make bench built, when it is
    not older than its source, else one built here from that source."""
    source = ROOT / "bench" / "channel_bench.cpp"
    binary = ROOT / "build" / "bench" / "channel_bench"
    if not binary.exists() or binary.stat().st_mtime < source.stat().st_mtime:
        binary = scratch / "channel_bench"
        compiler = os.environ.get("CXX") or shutil.which("c++") or "g++"
        subprocess.run([compiler, "-O2", "-std=c++20", f"-I{ROOT / 'src'}", str(source), "-o", str(binary)],
                       check=True)
    out = subprocess.run([str(binary), "--quick"], check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


# The one-core median is a busy worker's case; the any-core median on a
# loaded machine (a wake-up waiting for the other core) is the worse one.
PLACEMENTS = ("one_core_median_ns", "any_core_median_ns")


def round_trip_ns(channel: dict, call_prefix: str, placement: str = PLACEMENTS[0]) -> float:
    call = next(c for c in channel["calls"] if c["name"].startswith(call_prefix))
    return call["channels"]["futex"][placement]


def typical_round_trip_ns(channel: dict, placement: str = PLACEMENTS[0]) -> float:
    """The median over the messages of a kilobyte or less: their round trips
    differ by less than the machine's noise, which one bad run of one size
    would otherwise carry into every projection."""
    small = sorted(c["channels"]["futex"][placement] for c in channel["calls"] if c["answer_bytes"] <= 1200)
    return small[len(small) // 2]


def view_round_trip_ns(channel: dict, placement: str = PLACEMENTS[0]) -> float:
    """The round trip of the largest view there is: the fixed part of any
    round trip, plus copying the view, which is all its size adds (the
    channel bench shows the same round trip for 12 bytes and for 8 KB
    whenever the machine is quiet; a single row's median catches spikes)."""
    call = next(c for c in channel["calls"] if c["name"].startswith("vision view, core"))
    return typical_round_trip_ns(channel, placement) + call["direct_ns"]


def process_start_s(sandboxed: bool) -> float:
    """Seconds to start a Python process that imports the engine (a team
    process's own start), inside the sandbox when it is available: the
    fastest of five, in wall time, as the sandbox's processes are not all
    this one's children."""
    command = [sys.executable, "-c", "import tessar_engine"]
    pass_fds: tuple[int, ...] = ()
    if sandboxed:
        from tessar_tools.tournament.isolation import sandbox
        prefix = str(pathlib.Path(sys.prefix).resolve())
        mounts = [sandbox.Mount(pathlib.Path(prefix), pathlib.Path(prefix))]
        wrapped = sandbox.wrap(command, mounts, pathlib.Path("/tmp"), sandbox.Limits())
        command, pass_fds = wrapped.command, wrapped.pass_fds
    times = []
    for _ in range(5):
        started = time.monotonic()
        subprocess.run(command, check=True, pass_fds=pass_fds, stdout=subprocess.DEVNULL,
                       env=None if not sandboxed else {"PATH": "/usr/bin:/bin"})
        times.append(time.monotonic() - started)
        if sandboxed:  # bubblewrap reads its arguments once
            for fd in pass_fds:
                os.close(fd)
            wrapped = sandbox.wrap([sys.executable, "-c", "import tessar_engine"], mounts, pathlib.Path("/tmp"),
                                   sandbox.Limits())
            command, pass_fds = wrapped.command, wrapped.pass_fds
    for fd in pass_fds:
        os.close(fd)
    return min(times)


def project(pair: tuple[str, str, str], scratch: pathlib.Path, channel: dict, start_s: float) -> dict:
    a, b, map_name = pair
    folder = scratch / f"{a}-{b}"
    plain = play(BOTS / a / "main.py", BOTS / b / "main.py", map_name, folder.with_suffix(".replay26"))
    hardened = play_hardened(BOTS / a, BOTS / b, map_name, folder / "hardened")
    counted_mains = [wrap(BOTS / bot, folder / f"counted_{i}") for i, bot in enumerate((a, b))]
    counted = play(*counted_mains, map_name, folder / "counted.replay26")
    counts, turns, printed, repeats = count_calls(folder / "counted.replay26")
    calls = sum(counts.values())
    where = split(counts)
    # Building a view is bounded by what a unit pays for get_nearby_tiles and
    # get_nearby_entities in one process, Python objects included.
    in_process = in_process_ns(folder / "counted.replay26")
    build = in_process["view_build"]

    def extra_s(placement: str) -> tuple[float, float]:
        """(every call a request, view + requests) in seconds added to the match."""
        tiny = typical_round_trip_ns(channel, placement)
        view = view_round_trip_ns(channel, placement)
        # Per turn: the turn message and its end (with what the bot printed),
        # and the view; per action, the answer brings a new view.
        per_turn_s = (2 * tiny + view + build) * 1e-9
        all_requests_s = calls * tiny * 1e-9 + turns * 2 * tiny * 1e-9 + 2 * start_s
        view_s = (turns * per_turn_s + where["requests"] * tiny * 1e-9 + where["actions"] * (view + build) * 1e-9
                  + 2 * start_s)
        return all_requests_s, view_s

    all_requests_s, view_s = extra_s(PLACEMENTS[0])
    _, view_any_core_s = extra_s(PLACEMENTS[1])
    # The goals compare with the single-process hardened mode.
    base = hardened["cpu_s"]
    same = all(plain["result"] == {**other["result"], "replay": plain["result"]["replay"]}
               for other in (counted, hardened))
    return {
        "bots": f"{a} vs {b}", "map": map_name, "rounds": plain["result"]["turns"], "same_match": same,
        "hardened_cpu_s": base, "source_cpu_s": plain["cpu_s"], "unit_turns": turns, "calls": calls, "printed_bytes": printed,
        "repeated_reads": repeats[0] + repeats[1], "repeated_reads_differing": repeats[1],
        "calls_per_turn": calls / turns if turns else 0.0, **where,
        "top_calls": [[f"{name} ({outcome})", n] for (name, outcome), n in counts.most_common(8)],
        "all_requests_ratio": (base + all_requests_s) / base,
        "view_ratio": (base + view_s) / base,
        "view_ratio_any_core": (base + view_any_core_s) / base,
        "view_ratio_source": (plain["cpu_s"] + view_s) / plain["cpu_s"],
        "view_extra_s": view_s, "view_build_ns": build, "in_process_ns": in_process,
    }


def main() -> None:
    with tempfile.TemporaryDirectory() as scratch_name:
        scratch = pathlib.Path(scratch_name)
        channel = channel_figures(scratch)
        plain_start = process_start_s(False)
        try:
            sandboxed_start = process_start_s(True)
        except Exception as error:  # no bubblewrap here: the plain start stands in
            print(f"sandboxed start not measured ({type(error).__name__}: {error})")
            sandboxed_start = plain_start
        matches = [project(pair, scratch, channel, sandboxed_start) for pair in PAIRS]
    tiny = typical_round_trip_ns(channel)
    nearby = round_trip_ns(channel, "get_nearby_tiles, core")
    action = round_trip_ns(channel, "build_conveyor refused")
    view = view_round_trip_ns(channel)
    print(f"round trip, shared memory + futex, one core (median): a small message {tiny:.0f} ns, "
          f"get_nearby_tiles (core) {nearby:.0f} ns, an action {action:.0f} ns, the largest view {view:.0f} ns")
    print(f"start of a team process: {plain_start * 1e3:.0f} ms, sandboxed {sandboxed_start * 1e3:.0f} ms")
    one = matches[0]["in_process_ns"]
    overhead = {
        "get_id": (one["get_id"], tiny, 0.0),
        "get_nearby_tiles": (one["get_nearby_tiles"], nearby, 0.0),
        "action": (one["action"], action, view + matches[0]["view_build_ns"]),
    }
    print("per call, ns: in one process; as a request; in the team process with the view")
    for name, (alone, request, with_view) in overhead.items():
        print(f"  {name:<18}{alone:>8.0f}{alone + request:>10.0f}{alone + with_view:>10.0f}")
    for m in matches:
        print(f"\n{m['bots']} on {m['map']}, {m['rounds']} rounds: {m['hardened_cpu_s']:.2f} s CPU in one "
              f"hardened process ({m['source_cpu_s']:.2f} s in source mode), {m['unit_turns']} unit turns, "
              f"{m['calls']} Controller calls ({m['calls_per_turn']:.0f} a turn)")
        print(f"  view + requests: {m['local']} answered in the team process, {m['requests']} requests, "
              f"{m['actions']} actions; a view built in at most {m['view_build_ns']:.0f} ns")
        print("  most frequent: " + ", ".join(f"{name} {n}" for name, n in m["top_calls"]))
        print(f"  reads repeated between two actions: {m['repeated_reads']}, "
              f"of which answered differently: {m['repeated_reads_differing']}")
        print(f"  projected wall time, every call a request  {m['all_requests_ratio']:6.2f} x one hardened process")
        print(f"  projected wall time, view + requests       {m['view_ratio']:6.2f} x one hardened process"
              f"   goal <= 1.5")
        print(f"    with the any-core round trips instead      {m['view_ratio_any_core']:6.2f} x")
        print(f"    against source mode in one process         {m['view_ratio_source']:6.2f} x")
        if not m["same_match"]:
            print("  warning: the counted or the hardened match differed from the plain one")
    duel = matches[-1]
    print(f"\ntournament matches per minute per worker ({duel['bots']} on {duel['map']}): "
          f"{1 / duel['view_ratio']:.2f} x one hardened process   goal >= 0.7")
    print(json.dumps({"round_trip_ns": {"small": tiny, "get_nearby_tiles": nearby, "action": action, "view": view},
                      "per_call_ns": {name: {"one_process": alone, "request": alone + request,
                                             "view": alone + with_view}
                                      for name, (alone, request, with_view) in overhead.items()},
                      "team_process_start_s": plain_start, "sandboxed_start_s": sandboxed_start,
                      "matches": matches, "tournament_rate_ratio": 1 / duel["view_ratio"]}))


if __name__ == "__main__":
    main()
