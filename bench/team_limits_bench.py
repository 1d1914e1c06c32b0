"""What the per-team allowances cost a match: the same match played with the
organiser's process limits given (each team's time counted over its spans,
its memory counted by the wrapped allocators) against without, in fresh
processes, alternately. Each run is timed by the match process's CPU time
around run_game (steadier than the wall clock on a shared machine; it
includes the engine's own threads), and each side keeps its fastest run.

Two matches: starter against rusher on the default map (an ordinary game),
and an allocation-heavy bot against the idle bot for 200 rounds: every turn
it makes and drops 4000 objects of 1 KiB (each a block of the raw allocator,
the path the counting wraps) and a list of 20,000 small ones (arenas).

    .venv/bin/python bench/team_limits_bench.py [--repeats N]

Nothing is asserted: the last line of output is a JSON object with both
ratios.
"""
from __future__ import annotations

import argparse
import json
import pathlib
import subprocess
import sys
import tempfile
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[1]
BOTS = ROOT / "examples" / "bots"
LIMITS = ", cpu_seconds=600, match_timeout=1800, memory_mb=4096"
ALLOCATOR = textwrap.dedent("""
    class Player:
        def run(self, controller):
            if controller.get_current_round() == 200:
                controller.resign()
            blocks = [bytearray(1024) for _ in range(4000)]
            small = [(i, i) for i in range(20_000)]
            del blocks, small
""")


def play(bot_a: pathlib.Path, bot_b: pathlib.Path, replay: pathlib.Path, limits: str) -> float:
    code = textwrap.dedent(f"""
        import sys, time, tessar_engine
        started = time.process_time()
        tessar_engine.run_game({str(bot_a)!r}, {str(bot_b)!r}, {str(ROOT)!r},
                               {str(ROOT / "maps" / "default.map26")!r}, {str(replay)!r}{limits})
        print(time.process_time() - started)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(done.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    figures = {}
    with tempfile.TemporaryDirectory() as work_dir:
        work = pathlib.Path(work_dir)
        allocator = work / "allocator" / "main.py"
        allocator.parent.mkdir()
        allocator.write_text(ALLOCATOR)
        matches = {
            "starter vs rusher": (BOTS / "starter" / "main.py", BOTS / "rusher" / "main.py"),
            "allocation-heavy vs idle, 200 rounds": (allocator, BOTS / "idle" / "main.py"),
        }
        for name, (bot_a, bot_b) in matches.items():
            counted, plain = [], []
            for _ in range(args.repeats):
                for times, limits in ((counted, LIMITS), (plain, "")):
                    times.append(play(bot_a, bot_b, work / "m.replay26", limits))
            engine, baseline = min(counted), min(plain)
            print(f"{name}: with team allowances {engine:.3f} s, without {baseline:.3f} s, "
                  f"ratio {engine / baseline:.4f}")
            figures[f"match with team allowances ({name})"] = {
                "engine_s": engine, "baseline_s": baseline, "ratio": engine / baseline}
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
