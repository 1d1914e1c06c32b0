"""The engine's own cost per unit turn and per unit interpreter, each against
a bare baseline measured in the same run (bench/baseline.c: the prescribed
Python operations written plainly in C).

Per turn: in a match whose units are all cores with idle bots, the first
core of team A notes the time at each of its turns; the gap between two of
its turns is one whole round, R(K) = K * turn + upkeep with K units. The
shortest round with many cores and with one core per side gives the cost of
one more turn, free of start-up and of other load on the machine; the
baseline is the shortest of many runs of as many bare turns as such a round
has.

Per unit interpreter: matches that end after their first round, with many
cores and with one core a side, played in fresh processes:
    per unit = [T(K2) - T(K1)] / 2(K2 - K1)

The baselines run after the process has been put in the state a match's
process is in when it makes unit interpreters (the standard modules
pre-imported and frozen), since that state alone changes what an
interpreter costs to create and end. The life baseline also keeps its
interpreters alive side by side, as a match keeps its units, and is taken
the same way, 2 * K2 against 2 * K1 interpreters: ending each interpreter
before making the next is cheaper (about 10%), because every new one reuses
the memory just given back. That figure is printed too.

The engine's runs and the baseline's alternate, and each side keeps its
fastest, so that other load on the machine moves both alike.

The memory of a live unit interpreter is the growth of the match process's
peak resident memory per unit, next to the resident memory each bare
interpreter adds while all are alive; each is measured in a fresh process.

Then a unit interpreter's life as a user meets it, played by tessar-match
in fresh processes the same way (1 and 16 cores a side, one round), in
source and in hardened (precompiled) mode, against the way interpreters
were prepared before (site processing, every module read from the file
system by every interpreter, the engine's scripts compiled each time),
which the private variable TESSAR_BENCH_LEGACY_INTERPRETERS=1 selects for
benchmarks only; and against the floor, a bare interpreter with no imports
at all created and ended in this process. The load of a bot importing
dataclasses, typing and collections is the time those imports take in each
of its units, as the bot itself measures it (the median), now and the old
way.
"""
from __future__ import annotations

import json
import marshal
import os
import pathlib
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
MATCH = pathlib.Path(sys.executable).parent / "tessar-match"
LEGACY = "TESSAR_BENCH_LEGACY_INTERPRETERS"
sys.path.insert(0, str(ROOT / "tools"))

CLOCK_BOT = textwrap.dedent("""
    import time

    stamps = []

    class Player:
        def run(self, controller):
            if controller.get_id() != 1:
                return
            stamps.append(time.perf_counter_ns())
            if len(stamps) == {rounds}:
                print(min(b - a for a, b in zip(stamps, stamps[1:])))
    """)
IDLE_BOT = textwrap.dedent("""
    class Player:
        def run(self, controller):
            pass
    """)
ENDING_BOT = textwrap.dedent("""
    LAST = {last}
    turns = 0

    class Player:
        def run(self, controller):
            global turns
            turns += 1
            if turns == LAST:
                controller.self_destruct()
    """)


# The bot times its own imports and writes the figure to stderr.
DATACLASSES_IMPORTS = textwrap.dedent("""
    import sys as _sys, time as _clock
    _started = _clock.perf_counter_ns()
    import dataclasses, typing, collections
    print("load-ns", _clock.perf_counter_ns() - _started, file=_sys.stderr)
    """)


def write_pair(workdir: pathlib.Path, name: str, prefix: str, last: int) -> tuple[pathlib.Path, pathlib.Path]:
    """An idle bot and one whose units end after `last` turns, each as a main
    file and as a precompiled file, their sources starting with `prefix`."""
    made = []
    for kind, text in (("idle", IDLE_BOT), ("ending", ENDING_BOT.format(last=last))):
        folder = workdir / f"{name}_{kind}"
        folder.mkdir(exist_ok=True)
        main = folder / "main.py"
        main.write_text(prefix + text)
        code = compile(main.read_text(), "<bot>/main.py", "exec")
        (folder / "main.tsc").write_bytes(marshal.dumps({"main": code}))
        made.append(main)
    return made[0], made[1]


def tessar_match_s(workdir: pathlib.Path, cores: int, bots: tuple[pathlib.Path, pathlib.Path],
                   hardened: bool, legacy: bool, loads: list | None = None) -> float:
    """Wall seconds of one tessar-match process playing a one-round match;
    the load times its bots wrote go to `loads`."""
    map_path = workdir / f"k{cores}.map26"
    if not map_path.exists():
        map_path.write_bytes(board(cores))
    if hardened:
        args = ["--precompiled", "--a", bots[0].with_suffix(".tsc"), "--b", bots[1].with_suffix(".tsc")]
    else:
        args = ["--a", bots[0], "--b", bots[1]]
    env = dict(os.environ, **{LEGACY: "1" if legacy else "0"})
    started = time.perf_counter()
    proc = subprocess.run([MATCH, *map(str, args), "--map", str(map_path), "--replay", str(workdir / "m.replay26"),
                           "--engine-root", str(ROOT)], check=True, capture_output=True, text=True, env=env)
    elapsed = time.perf_counter() - started
    if loads is not None:
        loads += [int(line.split("load-ns")[1]) / 1e9 for line in proc.stderr.splitlines() if "load-ns" in line]
    return elapsed


def user_lives(work: pathlib.Path, baseline, k1: int, k2: int, repeats: int = 5) -> dict:
    """Per-unit life (s) of each way of preparing interpreters, and the floor."""
    units = 2 * (k2 - k1)
    plain = write_pair(work, "plain", "", 1)
    dataclasses_bot = write_pair(work, "dc", DATACLASSES_IMPORTS, 1)
    setups = {f"{mode} {way}{suffix}": (bots, mode == "hardened", way == "old")
              for mode in ("source", "hardened") for way in ("new", "old")
              for suffix, bots in (("", plain), (" dataclasses", dataclasses_bot))
              if not (suffix and mode == "hardened")}
    times = {name: {k1: [], k2: []} for name in setups}
    loads = {name: [] for name in setups}
    bare = {k1: [], k2: []}
    for _ in range(repeats):
        for name, (bots, hardened, legacy) in setups.items():
            for k in (k1, k2):
                times[name][k].append(tessar_match_s(work, k, bots, hardened, legacy, loads[name]))
        for k in (k1, k2):
            bare[k].append(baseline.bare_lives_ns(2 * k))
    lives = {name: (min(t[k2]) - min(t[k1])) / units for name, t in times.items()}
    lives["bare"] = (min(bare[k2]) - min(bare[k1])) / units / 1e9
    for name, figures in loads.items():
        if figures:
            lives[f"{name} load"] = statistics.median(figures)
    lives["process new"] = min(times["source new"][k1])
    lives["process old"] = min(times["source old"][k1])
    return lives


def build_baseline() -> None:
    BUILD.mkdir(parents=True, exist_ok=True)
    target = BUILD / ("tessar_bench_baseline" + sysconfig.get_config_var("EXT_SUFFIX"))
    source = ROOT / "bench" / "baseline.c"
    if target.exists() and target.stat().st_mtime > source.stat().st_mtime:
        return
    include = sysconfig.get_paths()["include"]
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", f"-I{include}", str(source), "-o", str(target)],
                   check=True)


def board(cores_per_side: int) -> bytes:
    from tessar_tools.maps import maptool
    width = 3 * cores_per_side + 1
    rows = ["." * width for _ in range(7)]
    grid = [list(r) for r in rows]
    for i in range(cores_per_side):
        for team, y in (("A", 0), ("B", 5)):
            for dx in (0, 1):
                for dy in (0, 1):
                    grid[y + dy][1 + 3 * i + dx] = team
    return maptool.text_to_map("\n".join("".join(r) for r in grid) + "\n").SerializeToString()


# Source of a helper for the measuring subprocesses: a /proc/self/status figure in kB.
STATUS_KB = "status_kb = lambda key: int(next(l.split()[1] for l in open('/proc/self/status') if l.startswith(key + ':')))"


def timed_match(workdir: pathlib.Path, cores: int, rounds: int, legacy: bool = False) -> tuple[float, int]:
    """Seconds the match took, and how far it raised the process's peak
    resident memory (kB)."""
    map_path = workdir / f"k{cores}.map26"
    map_path.write_bytes(board(cores))
    idle = workdir / "idle" / "main.py"
    ending = workdir / f"end{rounds}" / "main.py"
    for path, text in ((idle, IDLE_BOT), (ending, ENDING_BOT.format(last=rounds))):
        path.parent.mkdir(exist_ok=True)
        path.write_text(text)
    code = textwrap.dedent(f"""
        import time, tessar_engine
        {STATUS_KB}
        before = status_kb("VmRSS")
        t = time.perf_counter()
        r = tessar_engine.run_game({str(idle)!r}, {str(ending)!r}, {str(ROOT)!r}, {str(map_path)!r},
                                   replay={str(workdir / 'r.replay26')!r})
        print(time.perf_counter() - t, status_kb("VmHWM") - before, r["turns"])
        """)
    env = dict(os.environ, **{LEGACY: "1" if legacy else "0"})
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env)
    elapsed, grown_kb, turns = out.stdout.split()[-3:]
    assert int(turns) == rounds, (turns, rounds)
    return float(elapsed), int(grown_kb)


def round_ns(workdir: pathlib.Path, cores: int, rounds: int = 190) -> float:
    """The shortest time of one round, as team A's first core sees it."""
    map_path = workdir / f"k{cores}.map26"
    map_path.write_bytes(board(cores))
    clock = workdir / "clock" / "main.py"
    ending = workdir / f"end{rounds}" / "main.py"
    for path, text in ((clock, CLOCK_BOT.format(rounds=rounds)), (ending, ENDING_BOT.format(last=rounds))):
        path.parent.mkdir(exist_ok=True)
        path.write_text(text)
    replay = workdir / "clock.replay26"
    code = textwrap.dedent(f"""
        import tessar_engine
        tessar_engine.run_game({str(clock)!r}, {str(ending)!r}, {str(ROOT)!r}, {str(map_path)!r},
                               replay={str(replay)!r})
        """)
    subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    from tessar_tools.schema import replay_pb2
    parsed = replay_pb2.Replay.FromString(replay.read_bytes())
    texts = [e.unit_output.text for e in parsed.turns[rounds - 1].events
             if e.WhichOneof("event") == "unit_output" and e.unit_output.id == 1]
    return float(texts[0])


def bare_lives_kb(bot: pathlib.Path, count: int) -> int:
    """Resident memory (kB) that count bare interpreters, alive side by side,
    add to a fresh process prepared like a match's."""
    code = textwrap.dedent(f"""
        import sys
        sys.path[:0] = [{str(BUILD)!r}, {str(ROOT / 'bench')!r}]
        {STATUS_KB}
        import interpreter_bench, tessar_bench_baseline as baseline
        interpreter_bench.like_a_match_process()
        before = status_kb("VmRSS")
        print(baseline.lives_ns({str(ROOT)!r}, {str(bot)!r}, {count})[1] - before)
        """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(out.stdout.split()[-1])


def like_a_match_process() -> None:
    """Puts this process in the state the engine's interpreters are made in:
    the standard modules a match pre-imports loaded, and frozen."""
    import gc
    source = ROOT / "src" / "runner" / "scripts" / "stdlib_preimport.py"
    exec(compile(source.read_text(), str(source), "exec"), {})
    gc.freeze()


def main() -> int:
    build_baseline()
    sys.path.insert(0, str(BUILD))
    import tessar_bench_baseline as baseline

    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        bot = work / "idle_bot" / "main.py"
        bot.parent.mkdir()
        bot.write_text(IDLE_BOT)
        k1, k2 = 1, 16
        units = 2 * (k2 - k1)
        # The engine's matches run in fresh processes, the baselines in this
        # one, prepared once. Their repetitions alternate and each side keeps
        # its fastest, so that load on the machine moves both alike.
        like_a_match_process()
        rounds = {k1: [], k2: []}
        bare_turns = []
        for _ in range(5):
            for k in (k1, k2):
                rounds[k].append(round_ns(work, k))
            bare_turns.append(baseline.turn_ns(str(ROOT), str(bot), 20000, 2 * k2))
        engine_turn = (min(rounds[k2]) - min(rounds[k1])) / (2 * (k2 - k1)) / 1e9
        bare_turn = min(bare_turns) / 1e9
        life = {k1: [], k2: []}
        lives = {k1: [], k2: []}
        for _ in range(7):
            for k in (k1, k2):
                life[k].append(timed_match(work, k, 1))
                lives[k].append(baseline.lives_ns(str(ROOT), str(bot), 2 * k)[0])
        engine_life = (min(t for t, _ in life[k2]) - min(t for t, _ in life[k1])) / units
        bare_life = (min(lives[k2]) - min(lives[k1])) / units / 1e9
        engine_kb = (statistics.median(kb for _, kb in life[k2]) - statistics.median(kb for _, kb in life[k1])) / units
        bare_kb = statistics.median(bare_lives_kb(bot, 2 * k2) - bare_lives_kb(bot, 2 * k1)
                                    for _ in range(3)) / units
        one_at_a_time = min(sum(baseline.lives_ns(str(ROOT), str(bot), 1)[0] for _ in range(16)) / 16
                            for _ in range(7)) / 1e9

        lives = user_lives(work, baseline, k1, k2)
        legacy_kb = statistics.median(timed_match(work, k2, 1, legacy=True)[1] - timed_match(work, k1, 1, legacy=True)[1]
                                      for _ in range(3)) / units

    dataclasses_load = lives["source new dataclasses load"]
    dataclasses_load_old = lives["source old dataclasses load"]
    rows = [
        ("unit turn", engine_turn, bare_turn, 1.0),
        ("unit interpreter life", engine_life, bare_life, 1.1),
        ("unit life, source, new vs old", lives["source new"], lives["source old"], 0.6),
        ("unit life, source vs bare", lives["source new"], lives["bare"], 1.3),
        ("unit life, hardened, new vs old", lives["hardened new"], lives["hardened old"], 0.6),
        ("unit life, hardened vs source", lives["hardened new"], lives["source new"], 1.2),
        ("dataclasses bot load, new vs old", dataclasses_load, dataclasses_load_old, 0.5),
    ]
    print(f"{'measure':<34}{'engine':>12}{'baseline':>12}{'ratio':>8}{'target':>8}")
    for name, engine, bare, target in rows:
        print(f"{name:<34}{engine * 1e6:>10.2f}us{bare * 1e6:>10.2f}us{engine / bare:>8.2f}{target:>8.2f}")
    print(f"bare life, each ended before the next: {one_at_a_time * 1e3:.2f} ms")
    print(f"memory of a live unit interpreter: {engine_kb:.0f} kB, bare: {bare_kb:.0f} kB, "
          f"the old way: {legacy_kb:.0f} kB")
    print(f"hardened unit life the old way against a source one: "
          f"{lives['hardened old'] / lives['source old']:.2f} x; bare interpreter life {lives['bare'] * 1e3:.2f} ms")
    print(f"a one-core one-round match process: {lives['process new']:.3f} s, the old way "
          f"{lives['process old']:.3f} s")
    figures = {name: {"engine_s": e, "baseline_s": b, "ratio": e / b} for name, e, b, _ in rows}
    figures["live unit memory, new vs old"] = {"engine_kb": engine_kb, "baseline_kb": legacy_kb}
    figures["bare life one at a time"] = {"baseline_s": one_at_a_time}
    figures["live unit interpreter memory"] = {"engine_kb": engine_kb, "baseline_kb": bare_kb}
    print(json.dumps(figures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
