"""The match log tessar run writes beside each replay, and tessar rerun,
which plays a logged match again."""
from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

from engine import IDLE_BOT, write_bot, write_map

BOARD = """\
........
.AA.....
.AA.....
........
.....BB.
.....BB.
"""

# Unit 1 (A's core) writes to stderr in round 0 and its run raises in round 2.
NOISY_BOT = """\
import sys


class Player:
    def run(self, c):
        if c.get_current_round() == 0:
            print("core says hello", file=sys.stderr)
        if c.get_current_round() == 2:
            {}["missing"]
"""


def tessar(*args, cwd: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "tessar_tools", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def read_log(path: Path) -> list[dict]:
    return [json.loads(line) for line in path.read_text().splitlines()]


@pytest.fixture(scope="module")
def played(tmp_path_factory) -> Path:
    folder = tmp_path_factory.mktemp("logged")
    write_map(folder / "board.map26", BOARD)
    write_bot(folder / "noisy", NOISY_BOT)
    write_bot(folder / "idle", IDLE_BOT.read_text())
    done = tessar("run", "noisy", "idle", "--map", "board.map26", "--seed", "5", "--replay",
                  "out/first.replay26", "--json", cwd=folder)
    assert done.returncode == 0, done.stderr
    return folder


def test_log_describes_the_match_and_keeps_what_bots_wrote(played):
    log = read_log(played / "out" / "first.log.jsonl")
    head = log[0]
    assert head["event"] == "match"
    assert (head["seed"], head["turn_timeout_ms"]) == (5, 0)
    assert head["map"] == str((played / "board.map26").resolve())
    assert head["bots"]["A"]["path"] == str((played / "noisy" / "main.py").resolve())
    assert head["bots"]["A"]["digest"] != head["bots"]["B"]["digest"]
    assert head["engine_version"]
    stderr = "\n".join(record["text"] for record in log if record["event"] == "stderr")
    assert "core says hello" in stderr
    assert "KeyError: 'missing'" in stderr
    assert log[-1]["event"] == "result"
    assert log[-1]["winner"] == "B"


def test_rerun_plays_the_same_match_byte_for_byte(played):
    done = tessar("rerun", "out/first.replay26", "--replay", "out/again.replay26", "--json", cwd=played)
    assert done.returncode == 0, done.stderr
    assert "warning" not in done.stderr
    assert (played / "out" / "again.replay26").read_bytes() == (played / "out" / "first.replay26").read_bytes()
    assert read_log(played / "out" / "again.log.jsonl")[0]["seed"] == 5


def test_rerun_with_another_bot_and_seed(played):
    done = tessar("rerun", "out/first.replay26", "--bot-a", "idle", "--seed", "6", "--replay",
                  "out/other.replay26", "--json", cwd=played)
    assert done.returncode == 0, done.stderr
    head = read_log(played / "out" / "other.log.jsonl")[0]
    assert head["seed"] == 6
    assert head["bots"]["A"]["path"] == str((played / "idle" / "main.py").resolve())


def test_rerun_warns_when_a_bot_changed(played, tmp_path):
    changed = played / "noisy" / "helper.py"
    changed.write_text("X = 1\n")
    try:
        done = tessar("rerun", "out/first.replay26", "--replay", tmp_path / "changed.replay26", cwd=played)
    finally:
        changed.unlink()
    assert done.returncode == 0, done.stderr
    assert f"tessar: warning: bot A ({played / 'noisy' / 'main.py'}) has changed since the match was played" \
        in done.stderr.splitlines()


def test_rerun_without_a_log(tmp_path):
    (tmp_path / "lone.replay26").write_bytes(b"")
    done = tessar("rerun", "lone.replay26", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.startswith("tessar: ")
    assert "lone.log.jsonl" in done.stderr
