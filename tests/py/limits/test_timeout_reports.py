"""A timed-out turn says where the bot's code was: the match log's timeout
record ("where" and "stack"), the runner's line on standard error and the
summaries, alike in source and in precompiled mode."""
from __future__ import annotations

import json
import marshal
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

from engine import IDLE_BOT, ONE_CORE_EACH, ROOT, write_map

BIN = pathlib.Path(sys.executable).parent
MATCH_PROGRAM = os.environ.get("TESSAR_MATCH_PROGRAM", str(BIN / "tessar-match"))

# The core's turns of rounds 2 and 3 spin in a helper module, two calls
# deep; team A then resigns so the match stays short.
MAIN = """\
from plans.search import search


class Player:
    def run(self, c):
        if c.get_current_round() in (2, 3):
            search(3)
        if c.get_current_round() == 5:
            c.resign()
"""
SEARCH = """\
def search(depth):
    return deepen(depth)


def deepen(depth):
    if depth:
        return deepen(depth - 1)
    while True:
        pass
"""
WHERE = "plans/search.py:8 in deepen"
STACK = ["main.py:7 in run", "plans/search.py:2 in search"] + ["plans/search.py:7 in deepen"] * 3 + [WHERE]


def write_sources(folder: pathlib.Path, sources: dict[str, str]) -> pathlib.Path:
    """A source bot's files from module name -> text; packages get an empty __init__.py."""
    for name, text in sources.items():
        path = folder / (name.replace(".", "/") + ".py")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        if path.parent != folder:
            (path.parent / "__init__.py").touch()
    return folder / "main.py"


@pytest.fixture
def board(tmp_path):
    return write_map(tmp_path / "one.map26", ONE_CORE_EACH)


def play_logged(mode: str, tmp_path: pathlib.Path, board: pathlib.Path, sources: dict[str, str],
                timeout_ms: int = 30) -> tuple[subprocess.CompletedProcess, list[dict]]:
    """Plays the bot of `sources` (module name -> text) as team A against the
    idle bot, with the engine's match log; returns the process and the log."""
    log = tmp_path / f"{mode}.log.jsonl"
    replay = tmp_path / f"{mode}.replay26"
    if mode == "source":
        main = write_sources(tmp_path / "bot", sources)
        call = (f"import tessar_engine; tessar_engine.run_game({str(main)!r}, {str(IDLE_BOT)!r}, "
                f"{str(ROOT)!r}, {str(board)!r}, replay={str(replay)!r}, turn_timeout_ms={timeout_ms}, "
                f"log={str(log)!r})")
        done = subprocess.run([sys.executable, "-c", call], capture_output=True, text=True, timeout=300)
    else:
        codes = {name: compile(text, f"<bot>/{name.replace('.', '/')}.py", "exec") for name, text in sources.items()}
        if "plans.search" in sources:
            codes["plans"] = compile("", "<bot>/plans/__init__.py", "exec")
        (tmp_path / "a.tsc").write_bytes(marshal.dumps(codes))
        (tmp_path / "b.tsc").write_bytes(marshal.dumps({"main": compile(IDLE_BOT.read_text(), "<bot>/main.py",
                                                                        "exec")}))
        done = subprocess.run([MATCH_PROGRAM, "--precompiled", "--a", str(tmp_path / "a.tsc"), "--b",
                               str(tmp_path / "b.tsc"), "--map", str(board), "--replay", str(replay),
                               "--timeout-ms", str(timeout_ms), "--log", str(log)],
                              capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done, [json.loads(line) for line in log.read_text().splitlines()]


@pytest.mark.parametrize("mode", ["source", "precompiled"])
def test_a_timeout_names_the_bots_line_and_stack_in_every_mode(tmp_path, board, mode):
    done, log = play_logged(mode, tmp_path, board, {"main": MAIN, "plans.search": SEARCH})
    # Only the spinning unit's: on a loaded machine the idle bot's turns may run late too.
    timeouts = [r for r in log if r["event"] == "timeout" and r["unit"] == 1]
    assert timeouts == [{"event": "timeout", "round": r, "unit": 1, "team": "A", "kind": "core", "where": WHERE,
                         "stack": STACK} for r in (2, 3)]
    lines = done.stderr.splitlines()
    for r in (2, 3):
        assert f"[runner] round {r}: unit 1 (core, team A) timed out at {WHERE}" in lines


DEEP = """\
import sys


def dive(depth):
    if depth:
        return dive(depth - 1)
    while True:
        pass


class Player:
    def run(self, c):
        if c.get_current_round() == 1:
            dive(300)
        if c.get_current_round() == 2:
            c.resign()
"""

# A function renamed to look like an engine line of its own.
FORGED_NAME = """\
def spin():
    while True:
        pass


spin.__code__ = spin.__code__.replace(co_name="spin\\n[runner] unit 2 (core, team B) timed out at x")


class Player:
    def run(self, c):
        if c.get_current_round() == 1:
            spin()
        if c.get_current_round() == 2:
            c.resign()
"""


def test_a_deep_stack_keeps_both_ends_and_where_is_the_innermost_frame(tmp_path, board):
    _, log = play_logged("source", tmp_path, board, {"main": DEEP})
    (timeout,) = [r for r in log if r["event"] == "timeout" and r["unit"] == 1]
    stack = timeout["stack"]
    assert timeout["where"] == "main.py:7 in dive" == stack[-1]
    assert stack[:2] == ["main.py:14 in run", "main.py:6 in dive"]
    assert len(stack) == 8 + 1 + 24
    assert re.fullmatch(r"\.\.\. (\d+) frames left out \.\.\.", stack[8])
    assert int(stack[8].split()[1]) + 8 + 24 == 1 + 301


def test_a_bot_chosen_function_name_cannot_forge_a_runner_line(tmp_path, board):
    done, log = play_logged("source", tmp_path, board, {"main": FORGED_NAME})
    (timeout,) = [r for r in log if r["event"] == "timeout" and r["unit"] == 1]
    assert timeout["where"] == "main.py:2 in spin\n[runner] unit 2 (core, team B) timed out at x"
    assert not any(line.startswith("[runner] unit 2") for line in done.stderr.splitlines())
    assert ("[runner] round 1: unit 1 (core, team A) timed out at main.py:2 in spin\\n[runner] unit 2 "
            "(core, team B) timed out at x") in done.stderr.splitlines()


def test_a_bot_timing_out_every_turn_is_shown_and_logged_in_bounds(tmp_path, board):
    spinner = """\
class Player:
    def run(self, c):
        if c.get_current_round() == 110:
            c.resign()
        while True:
            pass
"""
    done, log = play_logged("source", tmp_path, board, {"main": spinner}, timeout_ms=5)
    timeouts = [r for r in log if r["event"] == "timeout" and r["unit"] == 1]
    assert [r["where"] for r in timeouts] == ["main.py:5 in run"] * 110
    # The first 100 keep their stacks; the terminal shows the first 10.
    assert [r["stack"] for r in timeouts] == [["main.py:5 in run"]] * 100 + [[]] * 10
    shown = [line for line in done.stderr.splitlines() if line.startswith("[runner]") and "team A" in line]
    assert shown == [f"[runner] round {r}: unit 1 (core, team A) timed out at main.py:5 in run" for r in range(10)] \
        + ["[runner] team A: more turns timed out; the match log lists every one"]


def tessar(*args, cwd: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "tessar_tools", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def test_tessar_run_and_replay_summary_say_where_turns_timed_out(tmp_path, board):
    folder = write_sources(tmp_path / "bot", {"main": MAIN, "plans.search": SEARCH}).parent
    done = tessar("run", folder, IDLE_BOT.parent, "--map", board, "--timeout-ms", "100", "--replay", "r.replay26",
                  cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert f"2 turns timed out (first: unit 1, team A, round 2, at {WHERE})" in done.stderr.splitlines()
    summary = tessar("replay", "summary", "r.replay26", "--unit", "1", cwd=tmp_path)
    assert summary.stdout.splitlines()[-2:] == [f"  round 2, unit 1 (A), timed out at {WHERE}:",
                                                f"  round 3, unit 1 (A), timed out at {WHERE}:"]


def test_the_summary_reads_an_older_log_numbered_from_one(tmp_path, board):
    folder = write_sources(tmp_path / "bot", {"main": MAIN, "plans.search": SEARCH}).parent
    assert tessar("run", folder, IDLE_BOT.parent, "--map", board, "--timeout-ms", "30", "--replay", "r.replay26",
                  cwd=tmp_path).returncode == 0
    log = tmp_path / "r.log.jsonl"
    records = [json.loads(line) for line in log.read_text().splitlines()]
    del records[0]["round_base"]
    for record in records:
        if "round" in record:
            record["round"] += 1
    log.write_text("".join(json.dumps(r) + "\n" for r in records))
    summary = tessar("replay", "summary", "r.replay26", "--unit", "1", cwd=tmp_path)
    assert summary.stdout.splitlines()[-1] == f"  round 3, unit 1 (A), timed out at {WHERE}:"
