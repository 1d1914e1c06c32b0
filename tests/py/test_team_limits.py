"""What a team's time costs it under the limits an organiser puts on a match
process: each team has an allowance below them, and the one that passes its
allowance loses, whichever team happens to be running when the process's
own limit would have struck."""
from __future__ import annotations

import json
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

from engine import IDLE_BOT, ONE_CORE_EACH, load_replay, write_bot, write_map
from tessar_tools.tournament import sandbox

BIN = Path(sys.executable).parent

# Burns CPU in its first rounds, then idles: without per-team allowances the
# process's CPU limit struck later, in whichever team's code ran then.
EARLY_BURNER = """
class Player:
    def run(self, controller):
        if controller.get_current_round() < 60:
            total = 0
            for i in range(3_000_000):
                total += i
"""


@pytest.fixture
def board(tmp_path):
    return write_map(tmp_path / "one.map26", ONE_CORE_EACH)


def sandbox_or_skip():
    sandbox.bwrap_path()  # not installed is a setup fault, not a reason to skip
    try:
        sandbox.check()
    except sandbox.SandboxError as error:
        pytest.skip(f"bubblewrap cannot create its namespaces on this machine: {error}")


@pytest.mark.parametrize("limit", [["--cpu-seconds", "12"], ["--match-timeout", "12"]], ids=["cpu", "wall"])
def test_the_team_that_burns_its_allowance_early_loses_in_both_seats(tmp_path, board, limit):
    sandbox_or_skip()
    burner = write_bot(tmp_path / "burner", EARLY_BURNER).parent
    done = subprocess.run([sys.executable, "-m", "tessar_tools", "tournament", str(IDLE_BOT.parent), str(burner),
                           "--map", str(board), "--sandbox", *limit],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    with sqlite3.connect(tmp_path / "tournament" / "results.sqlite3") as db:
        db.row_factory = sqlite3.Row
        matches = [dict(row) for row in db.execute("SELECT * FROM matches")]
    assert len(matches) == 2
    cause = "CPU time" if limit[0] == "--cpu-seconds" else "wall-clock"
    for row in matches:
        burner_seat = "A" if row["bot_a"] == "burner" else "B"
        assert (row["outcome"], row["failed"]) == ("forfeit", burner_seat), row
        assert row["winner"] == ("B" if burner_seat == "A" else "A")
        assert row["reason"] == f"exceeded its {cause} allowance", row
        # The replay of the rounds played is kept, the idle team winning by the cause.
        replay = load_replay(tmp_path / "tournament" / row["replay"])
        assert replay.win_condition == ("cpu_time_limit" if cause == "CPU time" else "wall_time_limit")


def test_a_turn_that_never_ends_is_stopped_at_the_allowance(tmp_path, board):
    # No turn limit: only the team's wall-clock allowance ((10 - 2) / 2 s) stops it.
    stuck = write_bot(tmp_path / "stuck", """
        class Player:
            def run(self, controller):
                while True:
                    pass
        """)
    for seat, pair in (("A", (stuck, IDLE_BOT)), ("B", (IDLE_BOT, stuck))):
        done = subprocess.run([BIN / "tessar-match", "--a", pair[0], "--b", pair[1], "--map", board,
                               "--replay", tmp_path / "r.replay26", "--match-timeout", "10"],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == (10 if seat == "A" else 11)
        assert done.stderr.splitlines()[-2:] == [
            f"[runner] team {seat} exceeded its wall-clock allowance of 4 s; ending the match",
            f"[runner] replay of 0 rounds written; team {'B' if seat == 'A' else 'A'} wins (wall_time_limit)",
        ]


def test_limits_on_the_command_lines_are_checked(tmp_path, board):
    for flag, value in (("--cpu-seconds", "0"), ("--match-timeout", "-1"), ("--memory-mb", "0"),
                        ("--cpu-seconds", "soon")):
        done = subprocess.run([BIN / "tessar-match", "--a", IDLE_BOT, "--b", IDLE_BOT, "--map", board, flag, value],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 2, (flag, value)
        assert done.stderr.startswith(f"tessar-match: {flag} must be a positive"), done.stderr
        run = subprocess.run([sys.executable, "-m", "tessar_tools", "run", str(IDLE_BOT), str(IDLE_BOT),
                              "--map", str(board), flag, value], capture_output=True, text=True, timeout=60)
        assert run.returncode == 2 and f"{flag}: " in run.stderr, run.stderr
