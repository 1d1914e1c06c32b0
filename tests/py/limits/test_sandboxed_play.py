"""What a player reads of time and output is the same on the ladder as on a
laptop: in a sandboxed tournament a bot that budgets its turns with the
Controller's clock never times out, and a loud bot's output is cut exactly
as `tessar run` cuts it."""
from __future__ import annotations

import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

from engine import ONE_CORE_EACH, load_replay, unit_outputs, write_bot, write_map
from test_turn_clock import BUDGETING_BOT, FIRST_BUDGET, LIMIT_MS
from tessar_tools.tournament.isolation import sandbox

TURN_LIMIT = 8192
LOUD_BOT = """
class Player:
    def run(self, c):
        print("z" * 20000)
        if c.get_current_round() == 59:
            c.resign()
"""
LOUD_TURN = "z" * TURN_LIMIT + "\n" + f"[output cut: {20001 - TURN_LIMIT} more bytes dropped; a turn keeps 8192 bytes]\n"


def tessar(*args, cwd: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "tessar_tools", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=600)


@pytest.fixture
def bots(tmp_path) -> dict[str, Path]:
    return {name: write_bot(tmp_path / name, source).parent
            for name, source in (("budgeting", BUDGETING_BOT), ("loud", LOUD_BOT))}


def outputs_by_team(replay_path: Path) -> dict[int, list[tuple[str, bool]]]:
    """Team code -> (printed text, timed out) of its core's turns."""
    replay = load_replay(replay_path)
    core_team = {core.id: core.team for core in replay.map.cores}
    found: dict[int, list[tuple[str, bool]]] = {0: [], 1: []}
    for _, unit, text, timed_out in unit_outputs(replay):
        found[core_team[unit]].append((text, timed_out))
    return found


def check_turns(texts: list[tuple[str, bool]], bot: str) -> None:
    assert texts and not any(timed_out for _, timed_out in texts)
    if bot == "loud":
        assert {text for text, _ in texts} == {LOUD_TURN}
    else:
        for text, _ in texts:
            budget, _, end, _ = map(int, text.split())
            assert LIMIT_MS * 1000 <= budget <= FIRST_BUDGET and end >= budget // 8


def test_tessar_run_and_a_sandboxed_tournament_read_the_same_clock_and_cut_the_same_output(tmp_path, bots):
    try:
        sandbox.check()
    except sandbox.SandboxError as error:
        pytest.skip(f"bubblewrap cannot create its namespaces on this machine: {error}")
    board = write_map(tmp_path / "one.map26", ONE_CORE_EACH)

    ran = tessar("run", bots["budgeting"], bots["loud"], "--map", board, "--timeout-ms", LIMIT_MS,
                 "--replay", "run.replay26", cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr
    locally = outputs_by_team(tmp_path / "run.replay26")
    check_turns(locally[0], "budgeting")
    check_turns(locally[1], "loud")

    done = tessar("tournament", bots["budgeting"], bots["loud"], "--map", board, "--sandbox", "--timeout-ms",
                  LIMIT_MS, "--workers", "1", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    with sqlite3.connect(tmp_path / "tournament" / "results.sqlite3") as db:
        played = db.execute("SELECT bot_a, bot_b, outcome, replay FROM matches").fetchall()
    assert len(played) == 2
    for bot_a, bot_b, outcome, replay in played:
        assert outcome == "played"
        texts = outputs_by_team(tmp_path / "tournament" / replay)
        check_turns(texts[0], bot_a)
        check_turns(texts[1], bot_b)
