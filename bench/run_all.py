"""Runs every benchmark of the project and prints one table.

    .venv/bin/python bench/run_all.py [--only NAME ...] [--json PATH]

The C++ benchmarks (bench/*_bench.cpp) are configured and built in
build/bench (Release, no extension module) and each binary is run; every
Python script under bench/ except this one is run with this interpreter.
Each benchmark's standard output is turned into rows of the table: a
benchmark whose last line is a JSON object is read from that, the others
from the table they print. A benchmark that fails is reported in the table
and the command then exits with status 1; the others still run.

Nothing is asserted: the figures are for reading. Ratios compare the
engine with a bare baseline measured in the same run.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

ROOT = Path(__file__).resolve().parents[1]
BENCH = ROOT / "bench"
BUILD = ROOT / "build" / "bench"
NUMBER = r"[-+]?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?"


@dataclass
class Row:
    measure: str
    value: str
    baseline: str = ""
    ratio: float | None = None
    target: float | None = None


@dataclass
class Outcome:
    name: str
    seconds: float
    rows: list[Row]
    failed: str | None = None


# -- Reading each benchmark's output ----------------------------------------

def last_json(stdout: str) -> dict | None:
    lines = [line for line in stdout.splitlines() if line.strip()]
    if not lines:
        return None
    try:
        value = json.loads(lines[-1])
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def table_rows(stdout: str, columns: int) -> list[tuple[str, list[float]]]:
    """Lines made of a label followed by `columns` numbers (the label may be
    empty or hold spaces)."""
    pattern = re.compile(rf"^\s*(.*?)\s*((?:{NUMBER}\s+){{{columns - 1}}}{NUMBER})\s*$")
    rows = []
    for line in stdout.splitlines():
        match = pattern.match(line)
        if match:
            rows.append((match.group(1), [float(x) for x in match.group(2).split()]))
    return rows


def seconds_text(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if abs(seconds) >= scale or unit == "ns":
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds} s"


def generic_rows(stdout: str) -> list[Row]:
    """A JSON last line, flattened; else the last line as it is."""
    data = last_json(stdout)
    if data is None:
        lines = [line.strip() for line in stdout.splitlines() if line.strip()]
        return [Row("output", lines[-1] if lines else "(none)")]
    rows = []
    for key, value in data.items():
        if isinstance(value, dict) and "ratio" in value:
            engine = next((v for k, v in value.items() if k.startswith("engine")), None)
            base = next((v for k, v in value.items() if k.startswith("baseline")), None)
            rows.append(Row(key, seconds_text(engine) if engine is not None else "",
                            seconds_text(base) if base is not None else "", value["ratio"]))
        elif isinstance(value, dict):
            rows += [Row(f"{key} {k}", format_value(v)) for k, v in value.items()]
        else:
            rows.append(Row(key, format_value(value)))
    return rows


def format_value(value) -> str:
    if isinstance(value, float):
        return f"{value:.4g}"
    return str(value)


def interpreter_rows(stdout: str) -> list[Row]:
    """{"unit turn": {"engine_s", "baseline_s", "ratio"}, ...}, with the
    targets from the printed table."""
    data = last_json(stdout)
    if data is None:
        return generic_rows(stdout)
    # The printed table: measure, engine, baseline, ratio, target.
    targets = {m.group(1): float(m.group(2))
               for m in re.finditer(rf"^(\S.*?)\s+\S+\s+\S+\s+{NUMBER}\s+({NUMBER})\s*$", stdout, re.MULTILINE)}
    rows = []
    for name, value in data.items():
        if "engine_kb" in value:
            rows.append(Row(name, f"{value['engine_kb']:.0f} kB", f"{value['baseline_kb']:.0f} kB"))
        elif "engine_s" in value:
            rows.append(Row(name, seconds_text(value["engine_s"]), seconds_text(value["baseline_s"]),
                            value["ratio"], targets.get(name)))
        else:
            rows.append(Row(name, "", seconds_text(value["baseline_s"])))
    return rows


def controller_rows(stdout: str) -> list[Row]:
    """method, controller ns, baseline ns, ratio, target."""
    if last_json(stdout) is not None:
        return generic_rows(stdout)
    rows = [Row(label, f"{ns:.1f} ns", f"{base:.1f} ns", ratio, target)
            for label, (ns, base, ratio, target) in table_rows(stdout, 4)]
    rows += [Row(line.split(":")[0], "not measured")
             for line in stdout.splitlines() if ": not measured" in line]
    rows += absolute_rows(stdout)
    return rows or generic_rows(stdout)


def absolute_rows(stdout: str) -> list[Row]:
    """name, ns, multiple of get_id[, goal <= G x get_id | goal <= G ns]:
    a goal in ns becomes the ratio to it with target 1."""
    pattern = re.compile(rf"^\s+(.*?)\s+({NUMBER}) ns\s+({NUMBER}) x get_id(?:\s+goal <= ({NUMBER}) (x get_id|ns))?$")
    against_plain = re.compile(rf"^\s+(.*?)\s+({NUMBER}) ns\s+({NUMBER}) x plain class \(({NUMBER}) ns\)"
                               rf"\s+goal <= ({NUMBER}) x plain class$")
    rows = []
    for line in stdout.splitlines():
        plain = against_plain.match(line)
        if plain:
            name, ns, ratio, plain_ns, goal = plain.groups()
            rows.append(Row(name, f"{float(ns):.1f} ns", f"plain class {float(plain_ns):.1f} ns",
                            float(ratio), float(goal)))
            continue
        match = pattern.match(line)
        if not match:
            continue
        name, ns, multiple, goal, goal_unit = match.groups()
        if goal_unit == "ns":
            rows.append(Row(name, f"{float(ns):.1f} ns", f"goal {seconds_text(float(goal) * 1e-9)}",
                            float(ns) / float(goal), 1.0))
        else:
            rows.append(Row(name, f"{float(ns):.1f} ns", "get_id", float(multiple),
                            float(goal) if goal else None))
    return rows


def distribute_rows(stdout: str) -> list[Row]:
    """buildings, side, best ns/building, median ns/building, moves/pass;
    then the growth from the smallest to the largest board."""
    if last_json(stdout) is not None:
        return generic_rows(stdout)
    rows = []
    for _, (buildings, side, best, median, moves) in table_rows(stdout, 5):
        rows.append(Row(f"pass, {int(buildings)} buildings (side {int(side)})",
                        f"{best:.1f} ns/bldg best, {median:.1f} median", "", None))
    growth = re.search(rf"best ({NUMBER}), median ({NUMBER})(?:.*target <= ({NUMBER}))?", stdout)
    if growth:
        target = float(growth.group(3)) if growth.group(3) else None
        rows.append(Row("per-building cost, largest / smallest board",
                        f"median {float(growth.group(2)):.2f}", "smallest board", float(growth.group(1)),
                        target))
    return rows or generic_rows(stdout)


def named_table(stdout: str, first_column: str) -> tuple[list[dict[str, float]], list[str]]:
    """The table whose header starts with first_column, its columns
    separated by two or more spaces: one dict per all-numeric row, and the
    non-empty lines after the table."""
    lines = stdout.splitlines()
    for i, line in enumerate(lines):
        names = re.split(r"\s{2,}", line.strip())
        if names[0] == first_column and len(names) > 1:
            break
    else:
        return [], []
    rows, rest = [], []
    for line in lines[i + 1:]:
        cells = line.split()
        if len(cells) == len(names) and all(re.fullmatch(NUMBER, cell) for cell in cells) and not rest:
            rows.append(dict(zip(names, map(float, cells))))
        elif line.strip():
            rest.append(line.strip())
    return rows, rest


def tournament_rows(stdout: str) -> list[Row]:
    """workers, matches, ..., matches/min, efficiency; then remarks."""
    if last_json(stdout) is not None:
        return generic_rows(stdout)
    table, rest = named_table(stdout, "workers")
    rows = []
    for line in table:
        workers = int(line.get("workers", 0))
        rate = line.get("matches/min")
        rows.append(Row(f"{workers} worker(s), {int(line.get('matches', 0))} matches",
                        "" if rate is None else f"{rate:.1f} matches/min",
                        f"{workers} x the 1-worker rate" if workers > 1 else "",
                        line.get("efficiency") if workers > 1 else None))
    for line in rest:
        sandboxed = re.match(rf"with --sandbox, 1 worker: ({NUMBER}) matches/min, ({NUMBER}) x the plain rate", line)
        if sandboxed:
            rows.append(Row("1 worker, sandboxed (goal: at least the target)", f"{float(sandboxed.group(1)):.1f} matches/min", "plain 1 worker",
                            float(sandboxed.group(2)), 0.8))
        else:
            rows.append(Row("note", line))
    return rows or generic_rows(stdout)


def match_rows(stdout: str) -> list[Row]:
    data = last_json(stdout)
    if data is None or "matches" not in data:
        return generic_rows(stdout)
    rows = []
    for match in data["matches"]:
        rows += [
            Row(f"{match['bots']} on {match['map']}",
                f"{match['winner']} by {match['win_condition']}, {match['rounds']} rounds"),
            Row("  wall time of run_game", seconds_text(match["wall_s"])),
            Row("  unit turns per second", f"{match['unit_turns_per_s']:.0f} ({match['unit_turns']} turns)"),
            Row("  time outside bot code (share)", seconds_text(match["outside_bot_s"]),
                f"{seconds_text(match['timed_wall_s'])} in all", match["outside_bot_share"]),
            Row("  wall time with the match log", seconds_text(match["logged_wall_s"]), "without",
                match["log_ratio"]),
            Row("  unit interpreters created", str(match["interpreters"])),
            Row("  peak RSS", f"{match['peak_rss_mb']:.1f} MB",
                f"{match['rss_before_match_mb']:.1f} MB before"),
        ]
        if not match.get("same_match", True):
            rows.append(Row("  warning", "the timed matches differed from the plain ones"))
    for row in data.get("interpreter_methods", []):
        rows.append(Row(f"{row['bots']}, {row['mode']}: tessar-match wall, new vs old interpreters",
                        seconds_text(row["new_s"]), seconds_text(row["old_s"]), row["ratio"],
                        0.75 if row["bots"] == "starter vs rusher" else None))
        if not row["same_replay"]:
            rows.append(Row("  warning", "the old and the new way played different replays"))
    share = data.get("controller_share")
    if share:
        rows += [
            Row(f"{share['bot']} vs {share['opponent']} on {share['map']}", f"{share['rounds']} rounds"),
            Row("  share of run time inside Controller calls", seconds_text(share["inside_s"]),
                f"{seconds_text(share['run_s'])} run, {share['calls']} calls", share["share"], 0.15),
        ]
    return rows


def channel_rows(stdout: str) -> list[Row]:
    """Round trips between two processes, one core, median; the chosen
    channel (shared memory + futex) for every message, the others for get_id."""
    data = last_json(stdout)
    if data is None or "calls" not in data:
        return generic_rows(stdout)
    rows = []
    for call in data["calls"]:
        keys = ("futex", "spin_futex", "pipes", "socketpair") if call["name"] == "get_id" else ("futex",)
        # the engine's own channel library (checked messages) beside the bare channel
        keys += ("channel_library",) if "channel_library" in call["channels"] else ()
        for key in keys:
            figures = call["channels"][key]
            label = "channel library (checked)" if key == "channel_library" else key.replace("_", " + ")
            rows.append(Row(f"{call['name']}, {label}",
                            f"{figures['one_core_median_ns']:.0f} ns ({figures['any_core_ns']:.0f} any core)",
                            f"direct call {call['direct_ns']:.1f} ns",
                            figures["one_core_median_ns"] / call["direct_ns"] if call["direct_ns"] else None))
    return rows


def team_process_rows(stdout: str) -> list[Row]:
    """Per-call cost against one process; projected match wall time and
    tournament rate against one process, with the goals."""
    data = last_json(stdout)
    if data is None or "matches" not in data:
        return generic_rows(stdout)
    rows = []
    for name, figures in data["per_call_ns"].items():
        alone = figures["one_process"]
        for design in ("view", "request"):
            rows.append(Row(f"{name} per call, {'view + requests' if design == 'view' else 'as a request'}",
                            f"{figures[design]:.0f} ns", f"one process {alone:.0f} ns",
                            figures[design] / alone if alone else None))
    for match in data["matches"]:
        label = f"{match['bots']} on {match['map']}, {match['rounds']} rounds"
        rows.append(Row(f"{label}: wall time, view + requests", f"{match['calls']} calls",
                        f"one hardened process {match['hardened_cpu_s']:.2f} s CPU", match["view_ratio"], 1.5))
        if "repeated_reads" in match:
            rows.append(Row(f"{label}: reads repeated between actions, answered differently",
                            f"{match['repeated_reads_differing']} of {match['repeated_reads']}"))
        if "view_ratio_any_core" in match:
            rows.append(Row(f"{label}: wall time, view + requests, any-core round trips", "",
                            "one hardened process", match["view_ratio_any_core"], 1.5))
        rows.append(Row(f"{label}: wall time, every call a request", "", "one hardened process",
                        match["all_requests_ratio"]))
    rows.append(Row("tournament matches/min per worker, view + requests", "", "one hardened process",
                    data["tournament_rate_ratio"], 0.7))
    return rows


READERS: dict[str, Callable[[str], list[Row]]] = {
    "channel_bench": channel_rows,
    "team_process_estimate": team_process_rows,
    "distribute_bench": distribute_rows,
    "interpreter_bench": interpreter_rows,
    "package_bench": interpreter_rows,
    "controller_calls": controller_rows,
    "tournament_bench": tournament_rows,
    "match_bench": match_rows,
}


# -- Running ------------------------------------------------------------------

def tool(name: str) -> str:
    """A build tool from this interpreter's environment (make venv installs
    cmake and ninja there), else from PATH."""
    local = Path(sys.executable).parent / name
    if local.exists():
        return str(local)
    found = shutil.which(name)
    if found is None:
        raise RuntimeError(f"{name} not found")
    return found


def build_cpp() -> None:
    configure = [tool("cmake"), "-S", str(ROOT), "-B", str(BUILD), "-DTESSAR_BENCH=ON", "-DTESSAR_MODULE=OFF",
                 "-DCMAKE_BUILD_TYPE=Release"]
    if not (BUILD / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([tool("cmake"), "--build", str(BUILD), "-j", str(os.cpu_count() or 2)], check=True,
                   stdout=subprocess.DEVNULL)


def benchmarks() -> list[tuple[str, list[str]]]:
    """(name, command) of every benchmark, the C++ ones first."""
    found = [(source.stem, [str(BUILD / source.stem)]) for source in sorted(BENCH.glob("*_bench.cpp"))]
    found += [(script.stem, [sys.executable, str(script)]) for script in sorted(BENCH.glob("*.py"))
              if script.name != Path(__file__).name]
    return found


def run(name: str, command: list[str]) -> Outcome:
    print(f"running {name} ...", file=sys.stderr, flush=True)
    started = time.monotonic()
    proc = subprocess.run(command, cwd=ROOT, capture_output=True, text=True)
    seconds = time.monotonic() - started
    if proc.returncode != 0:
        detail = (proc.stderr.strip().splitlines() or ["no output on stderr"])[-1]
        return Outcome(name, seconds, [], f"status {proc.returncode}: {detail}")
    try:
        rows = READERS.get(name, generic_rows)(proc.stdout)
    except (KeyError, TypeError, ValueError) as error:
        rows = [Row("unreadable output", f"{type(error).__name__}: {error}")] + generic_rows(proc.stdout)
    return Outcome(name, seconds, rows)


def print_table(outcomes: list[Outcome]) -> None:
    header = ("benchmark", "measure", "result", "baseline", "ratio", "target")
    lines = []
    for outcome in outcomes:
        if outcome.failed:
            lines.append((outcome.name, "FAILED", outcome.failed, "", "", ""))
            continue
        for i, row in enumerate(outcome.rows):
            lines.append((outcome.name if i == 0 else "", row.measure, row.value, row.baseline,
                          "" if row.ratio is None else f"{row.ratio:.2f}",
                          "" if row.target is None else f"{row.target:.2f}"))
    widths = [max(len(str(line[i])) for line in [header] + lines) for i in range(len(header))]
    numeric = {4, 5}

    def fmt(line):
        return "  ".join(str(cell).rjust(widths[i]) if i in numeric else str(cell).ljust(widths[i])
                         for i, cell in enumerate(line)).rstrip()

    print(fmt(header))
    print("  ".join("-" * w for w in widths))
    for line in lines:
        print(fmt(line))
    print()
    print("time per benchmark: " + ", ".join(f"{o.name} {o.seconds:.0f} s" for o in outcomes))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", action="append", metavar="NAME", help="run only this benchmark (repeatable)")
    parser.add_argument("--json", type=Path, metavar="PATH", help="also write every row to this file as JSON")
    args = parser.parse_args()
    selected = [(name, command) for name, command in benchmarks() if not args.only or name in args.only]
    outcomes = []
    if any(command[0].startswith(str(BUILD)) for _, command in selected):
        try:
            build_cpp()
        except (OSError, RuntimeError, subprocess.CalledProcessError) as error:
            failure = f"build failed: {error}"
            outcomes += [Outcome(name, 0.0, [], failure) for name, command in selected
                         if command[0].startswith(str(BUILD))]
            selected = [(name, command) for name, command in selected if not command[0].startswith(str(BUILD))]
    outcomes += [run(name, command) for name, command in selected]
    outcomes.sort(key=lambda o: [name for name, _ in benchmarks()].index(o.name))
    print_table(outcomes)
    if args.json:
        args.json.write_text(json.dumps([{"benchmark": o.name, "seconds": o.seconds, "failed": o.failed,
                                          "rows": [vars(r) for r in o.rows]} for o in outcomes], indent=2))
    return 1 if any(o.failed for o in outcomes) else 0


if __name__ == "__main__":
    sys.exit(main())
