"""The cost of the engine's audit hook on a whole precompiled match: the
starter bot against itself on the default map, played by tessar-match with
the hook and, as the baseline, by the same binary with the hook's
installation turned into a no-op (bench/no_audit_hook.c, preloaded).

    .venv/bin/python bench/audit_hook_bench.py [--map M] [--repeats N]

The two kinds of match alternate, each in a fresh process; the figures are
medians of wall time. Before timing, a bot that calls `compile` while it
loads shows that the baseline really runs unhooked (it loads) and the
engine hooked (it is refused). Nothing is asserted: the figures are for
reading; the last line of output is a JSON object.
"""
from __future__ import annotations

import argparse
import json
import marshal
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BIN = pathlib.Path(sys.executable).parent
SHIM_SOURCE = ROOT / "bench" / "no_audit_hook.c"
SHIM = ROOT / "build" / "bench" / "no_audit_hook.so"

COMPILES = "compile('1', 'x', 'eval')\n\n\nclass Player:\n    def run(self, controller):\n        controller.resign()\n"


def build_shim() -> pathlib.Path:
    SHIM.parent.mkdir(parents=True, exist_ok=True)
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        sys.exit("audit_hook_bench: no C compiler (cc) for the baseline shim")
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", SHIM, SHIM_SOURCE], check=True)
    return SHIM


def compile_bot(bot_dir: pathlib.Path, out: pathlib.Path) -> pathlib.Path:
    subprocess.run([BIN / "tessar-compile", bot_dir, out], check=True)
    return out


def play(code_a, code_b, map_path, replay, unhooked: bool) -> tuple[int, float]:
    env = dict(os.environ)
    if unhooked:
        env["LD_PRELOAD"] = str(SHIM)
    started = time.perf_counter()
    proc = subprocess.run([BIN / "tessar-match", "--precompiled", "--a", code_a, "--b", code_b,
                           "--map", map_path, "--replay", replay],
                          capture_output=True, text=True, env=env, timeout=1800)
    return proc.returncode, time.perf_counter() - started


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--map", default="default")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    build_shim()
    map_path = ROOT / "maps" / f"{args.map}.map26"
    with tempfile.TemporaryDirectory() as work_dir:
        work = pathlib.Path(work_dir)
        starter = compile_bot(ROOT / "examples" / "bots" / "starter", work / "starter.tsc")
        probe_dir = work / "probe"
        probe_dir.mkdir()
        (probe_dir / "main.py").write_text(COMPILES)
        # Compiled by hand: the compile command would refuse the call.
        probe = work / "probe.tsc"
        probe.write_bytes(marshal.dumps({"main": compile(COMPILES, "<bot>/main.py", "exec")}))
        hooked_status, _ = play(probe, probe, map_path, work / "p.replay26", unhooked=False)
        unhooked_status, _ = play(probe, probe, map_path, work / "p.replay26", unhooked=True)
        if hooked_status != 12 or unhooked_status != 0:
            sys.exit(f"audit_hook_bench: the probe did not tell the two apart "
                     f"(hooked status {hooked_status}, unhooked {unhooked_status})")
        hooked, unhooked = [], []
        for _ in range(args.repeats):
            for times, flag in ((hooked, False), (unhooked, True)):
                status, seconds = play(starter, starter, map_path, work / "m.replay26", flag)
                if status != 0:
                    sys.exit(f"audit_hook_bench: the match failed with status {status}")
                times.append(seconds)
    engine, baseline = statistics.median(hooked), statistics.median(unhooked)
    print(f"starter vs starter, precompiled, {args.map}: hooked {engine:.3f} s, "
          f"unhooked {baseline:.3f} s, ratio {engine / baseline:.4f} (target <= 1.02)")
    print(json.dumps({f"precompiled match with the audit hook ({args.map})": {
        "engine_s": engine, "baseline_s": baseline, "ratio": engine / baseline}}))


if __name__ == "__main__":
    main()
