"""The match log tessar run writes beside each replay, and tessar rerun,
which plays a logged match again."""
from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

from engine import CORES_APART, IDLE_BOT, write_bot, write_map

BOARD = CORES_APART

# A's core (1) spawns builder bot 3, which builds launcher 4 and shoots it
# down, then raises; the launcher spins out its turn once; the builder bot
# writes to stderr on its first turn.
NOISY_BOT = """\
import sys
from tessar import EntityType, Position


class Player:
    def run(self, c):
        r = c.get_current_round()
        kind = c.get_entity_type()
        if kind is EntityType.CORE and r == 0:
            c.spawn_builder(Position(3, 1))
        elif kind is EntityType.BUILDER_BOT:
            if r == 1:
                print("builder says hello", file=sys.stderr)
                c.build_launcher(Position(4, 1))
            elif c.can_fire(Position(4, 1)):
                c.fire(Position(4, 1))
            elif r == 30:
                {}["missing"]
        elif kind is EntityType.LAUNCHER and r == 3:
            while True:
                pass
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
    done = tessar("run", "noisy", "idle", "--map", "board.map26", "--seed", "5", "--timeout-ms", "300",
                  "--source", "--replay", "out/first.replay26", "--json", cwd=folder)
    assert done.returncode == 0, done.stderr
    (folder / "stderr.txt").write_text(done.stderr)
    return folder


def test_log_describes_the_match_and_keeps_what_bots_wrote(played):
    log = read_log(played / "out" / "first.log.jsonl")
    head = log[0]
    assert head["event"] == "match"
    assert (head["seed"], head["turn_timeout_ms"]) == (5, 300)
    assert head["map"] == str((played / "board.map26").resolve())
    assert head["bots"]["A"]["path"] == str((played / "noisy" / "main.py").resolve())
    assert head["bots"]["A"]["digest"] != head["bots"]["B"]["digest"]
    assert head["engine_version"]
    assert log[-1]["event"] == "result"

    def having(event):
        return [{k: v for k, v in r.items() if k not in ("event", "traceback", "micros")}
                for r in log if r["event"] == event]

    # Rounds are numbered as get_current_round() counts them.
    assert head["round_base"] == 0
    assert having("stderr") == [{"round": 1, "unit": 3, "team": "A", "text": "builder says hello\n"}]
    assert having("timeout") == [{"round": 3, "unit": 4, "team": "A", "kind": "launcher",
                                  "where": "main.py:20 in run", "stack": ["main.py:20 in run"]}]
    assert having("crash") == [{"round": 30, "unit": 3, "team": "A", "kind": "builder_bot", "stage": "turn",
                                "error": "KeyError"}]
    crash = next(r for r in log if r["event"] == "crash")
    assert crash["traceback"].startswith("Traceback (most recent call last):\n")
    assert crash["traceback"].endswith("KeyError: 'missing'\n")
    deaths = having("death")
    assert deaths == [
        {"round": deaths[0]["round"], "unit": 4, "team": "A", "kind": "launcher", "cause": "shot", "by": 3},
        {"round": 30, "unit": 3, "team": "A", "kind": "builder_bot", "cause": "error", "by": None},
    ]
    times = [r for r in log if r["event"] == "turn_times"]
    assert [r["round"] for r in times] == list(range(1000))
    assert set(times[1]["micros"]) == {"1", "2", "3"}
    assert times[3]["micros"]["4"] >= 300_000  # the launcher's spun-out turn


def test_terminal_tells_what_went_wrong(played):
    lines = (played / "stderr.txt").read_text().splitlines()
    assert ("1 unit crashed (first: unit 3, team A, round 30, KeyError), "
            "1 turn timed out (first: unit 4, team A, round 3, at main.py:20 in run)") in lines
    assert "[runner] round 30: unit 3 (builder bot, team A) raised KeyError" in lines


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
