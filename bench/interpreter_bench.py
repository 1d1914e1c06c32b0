"""The engine's own cost per unit turn and per unit interpreter, each against
a bare baseline measured in the same run (bench/baseline.c: the prescribed
Python operations written plainly in C).

Engine figures come from whole matches played through run_game in fresh
processes. Cores are the only units (no building needed); team B's cores end
the match by self-destructing on their N-th turn. With K cores a side and N rounds:

    per turn = [T(K2,N2) - T(K2,N1) - T(K1,N2) + T(K1,N1)] / ((N2-N1) * 2(K2-K1))
    per unit = [T(K2,1) - T(K1,1)] / 2(K2-K1)

which cancels what a match costs whatever its size (start-up, replay, the
per-round upkeep) and leaves what one more turn or one more unit costs. Both
round counts stay below 200, so the collection every unit interpreter gets
every 200 rounds is not counted as turn cost.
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
    from tessar_tools import maptool
    width = 3 * cores_per_side + 1
    rows = ["." * width for _ in range(7)]
    grid = [list(r) for r in rows]
    for i in range(cores_per_side):
        for team, y in (("A", 0), ("B", 5)):
            for dx in (0, 1):
                for dy in (0, 1):
                    grid[y + dy][1 + 3 * i + dx] = team
    return maptool.text_to_map("\n".join("".join(r) for r in grid) + "\n").SerializeToString()


def timed_match(workdir: pathlib.Path, cores: int, rounds: int) -> float:
    map_path = workdir / f"k{cores}.map26"
    map_path.write_bytes(board(cores))
    idle = workdir / "idle" / "main.py"
    ending = workdir / f"end{rounds}" / "main.py"
    for path, text in ((idle, IDLE_BOT), (ending, ENDING_BOT.format(last=rounds))):
        path.parent.mkdir(exist_ok=True)
        path.write_text(text)
    code = textwrap.dedent(f"""
        import time, tessar_engine
        t = time.perf_counter()
        r = tessar_engine.run_game({str(idle)!r}, {str(ending)!r}, {str(ROOT)!r}, {str(map_path)!r},
                                   replay={str(workdir / 'r.replay26')!r})
        print(time.perf_counter() - t, r["turns"])
        """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    elapsed, turns = out.stdout.split()[-2:]
    assert int(turns) == rounds, (turns, rounds)
    return float(elapsed)


def best_match(workdir, cores, rounds, repeats=5) -> float:
    """The fastest of a few runs: other load on the machine only adds time."""
    return min(timed_match(workdir, cores, rounds) for _ in range(repeats))


def main() -> int:
    build_baseline()
    sys.path.insert(0, str(BUILD))
    import tessar_bench_baseline as baseline

    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        bot = work / "idle_bot" / "main.py"
        bot.parent.mkdir()
        bot.write_text(IDLE_BOT)
        k1, k2, n1, n2 = 1, 16, 10, 190
        t = {(k, n): best_match(work, k, n) for k in (k1, k2) for n in (n1, n2)}
        engine_turn = (t[k2, n2] - t[k2, n1] - t[k1, n2] + t[k1, n1]) / ((n2 - n1) * 2 * (k2 - k1))
        life = {k: best_match(work, k, 1, repeats=7) for k in (k1, k2)}
        engine_life = (life[k2] - life[k1]) / (2 * (k2 - k1))
        bare_turn = min(baseline.turn_ns(str(ROOT), str(bot), 20000) for _ in range(5)) / 1e9
        bare_life = min(baseline.life_ns(str(ROOT), str(bot), 20) for _ in range(5)) / 1e9

    rows = [
        ("unit turn", engine_turn, bare_turn, 1.0),
        ("unit interpreter life", engine_life, bare_life, 1.1),
    ]
    print(f"{'measure':<24}{'engine':>12}{'baseline':>12}{'ratio':>8}{'target':>8}")
    for name, engine, bare, target in rows:
        print(f"{name:<24}{engine * 1e6:>10.2f}us{bare * 1e6:>10.2f}us{engine / bare:>8.2f}{target:>8.2f}")
    print(json.dumps({name: {"engine_s": e, "baseline_s": b, "ratio": e / b} for name, e, b, _ in rows}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
