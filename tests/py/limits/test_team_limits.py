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

from engine import IDLE_BOT, ONE_CORE_EACH, load_replay, unit_outputs, write_bot, write_map
from tessar_tools.tournament.isolation import sandbox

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


# Holds more and more memory, a little each turn, and says how far it got.
HOG = """
class Player:
    def __init__(self):
        self.kept = []

    def run(self, controller):
        try:
            self.kept.append(bytearray(20_000_000))
            self.kept.append([object() for _ in range(100_000)])
        except MemoryError:
            print("refused after", len(self.kept) // 2, "turns")
            raise
"""
# Takes all the memory it is allowed, then spawns builder bots, whose
# interpreters the engine then cannot make.
FILLER = """
from tessar import Position

KEPT = []


class Player:
    def run(self, controller):
        if controller.get_current_round() == 0:
            try:
                while True:
                    KEPT.append(bytearray(1 << 20))
            except MemoryError:
                pass
        me = controller.get_position()
        for dx in range(-1, 3):
            for dy in range(-1, 3):
                tile = Position(me.x + dx, me.y + dy)
                if controller.can_spawn(tile):
                    controller.spawn_builder(tile)
                    return
"""


def tessar_match(tmp_path, board, bot_a, bot_b, *, mode, extra):
    from engine import write_code_map
    bots = [write_code_map(tmp_path / f"{team}.tsc", {"main": Path(bot).read_text()})
            if mode == "precompiled" else bot for team, bot in (("a", bot_a), ("b", bot_b))]
    return subprocess.run([BIN / "tessar-match", "--a", bots[0], "--b", bots[1], "--map", board,
                           "--replay", tmp_path / "r.replay26", *(["--precompiled"] if mode == "precompiled" else []),
                           *extra], capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("mode", ["source", "precompiled"])
def test_a_bot_past_its_memory_allowance_gets_memory_error_in_its_own_turn(tmp_path, board, mode):
    # 1024 MiB for the process: (1024 - 512) / 2 = 256 MiB for each team.
    hog = write_bot(tmp_path / "hog", HOG)
    for seat, pair in (("A", (hog, IDLE_BOT)), ("B", (IDLE_BOT, hog))):
        done = tessar_match(tmp_path, board, *pair, mode=mode, extra=["--memory-mb", "1024"])
        assert done.returncode == 0, done.stderr
        result = json.loads(done.stdout.splitlines()[-1])
        assert (result["winner"], result["win_condition"]) == ("B" if seat == "A" else "A", "core_destroyed")
        hog_unit = 1 if seat == "A" else 2
        assert f"unit {hog_unit} (core, team {seat}) raised MemoryError" in done.stderr
        printed = [text for _, unit, text, _ in unit_outputs(load_replay(tmp_path / "r.replay26"))
                   if unit == hog_unit and text]
        # Some 22 MiB a turn: refused in its 12th turn, not before.
        assert printed == ["refused after 11 turns\n"]


@pytest.mark.parametrize("mode", ["source", "precompiled"])
def test_a_team_at_its_memory_allowance_cannot_start_units_and_the_match_plays_on(tmp_path, board, mode):
    # Its new units' interpreters are made (the engine's own work is never
    # refused half-way), then the bot's code in them is refused: each fails
    # to start, and nothing is a fault or the other team's.
    filler = write_bot(tmp_path / "filler", FILLER)
    for seat, pair in (("A", (filler, IDLE_BOT)), ("B", (IDLE_BOT, filler))):
        done = tessar_match(tmp_path, board, *pair, mode=mode, extra=["--memory-mb", "1024"])
        assert done.returncode == 0, done.stderr
        result = json.loads(done.stdout.splitlines()[-1])
        assert result["turns"] == 1000
        assert result["winner"] == ("B" if seat == "A" else "A")
        failed = [line for line in done.stderr.splitlines() if " failed to init: " in line]
        assert failed and all(line.endswith("failed to init: MemoryError: ") for line in failed)
        assert "[engine]" not in done.stderr
