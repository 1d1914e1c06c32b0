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
"""
from __future__ import annotations

import json
import pathlib
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import textwrap

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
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


def timed_match(workdir: pathlib.Path, cores: int, rounds: int) -> tuple[float, int]:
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
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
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

    rows = [
        ("unit turn", engine_turn, bare_turn, 1.0),
        ("unit interpreter life", engine_life, bare_life, 1.1),
    ]
    print(f"{'measure':<24}{'engine':>12}{'baseline':>12}{'ratio':>8}{'target':>8}")
    for name, engine, bare, target in rows:
        print(f"{name:<24}{engine * 1e6:>10.2f}us{bare * 1e6:>10.2f}us{engine / bare:>8.2f}{target:>8.2f}")
    print(f"bare life, each ended before the next: {one_at_a_time * 1e3:.2f} ms")
    print(f"memory of a live unit interpreter: {engine_kb:.0f} kB, bare: {bare_kb:.0f} kB")
    figures = {name: {"engine_s": e, "baseline_s": b, "ratio": e / b} for name, e, b, _ in rows}
    figures["bare life one at a time"] = {"baseline_s": one_at_a_time}
    figures["live unit interpreter memory"] = {"engine_kb": engine_kb, "baseline_kb": bare_kb}
    print(json.dumps(figures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
