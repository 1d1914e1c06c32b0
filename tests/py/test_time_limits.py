"""Time limits that hold: interrupted turns, loads that never finish, and
bots stuck where they cannot be interrupted."""
import time

import pytest

from engine import ONE_CORE_EACH, load_replay, play, unit_outputs, write_bot, write_map



@pytest.fixture
def board(tmp_path):
    return write_map(tmp_path / "b.map26", ONE_CORE_EACH)


def test_a_bot_that_never_returns_plays_a_whole_match(tmp_path, board):
    bot = write_bot(tmp_path / "spinner", """
        class Player:
            def run(self, controller):
                print("spinning")
                while True:
                    pass
        """)
    replay_path = tmp_path / "r.replay26"
    started = time.monotonic()
    outcome = play(board, replay_path, player_a=bot, extra_args="turn_timeout_ms=5")
    assert outcome.result["turns"] == 1000
    assert time.monotonic() - started < 120
    replay = load_replay(replay_path)
    core_a = next(c.id for c in replay.map.cores if c.team == 0)
    spinner = [(text, timed_out) for _, unit, text, timed_out in unit_outputs(replay) if unit == core_a]
    assert spinner == [("spinning\n", True)] * 1000
    assert {t for _, unit, _, t in unit_outputs(replay) if unit != core_a} == {False}


@pytest.mark.parametrize("team, status", [("A", 10), ("B", 11)])
def test_module_code_that_never_finishes_fails_the_trial_load(tmp_path, board, team, status):
    bot = write_bot(tmp_path / "stuck", """
        while True:
            pass
        """)
    started = time.monotonic()
    outcome = play(board, **({"player_a": bot} if team == "A" else {"player_b": bot}))
    assert outcome.status == status
    assert time.monotonic() - started < 30
    assert outcome.stderr.splitlines() == [f"Bot {team} failed to load: SystemExit: "]


def test_a_bot_stuck_in_c_code_ends_the_process_at_the_hard_deadline(tmp_path, board):
    bot = write_bot(tmp_path / "sleeper", """
        import time

        class Player:
            def __init__(self):
                self.turns = 0

            def run(self, controller):
                self.turns += 1
                if self.turns == 3:
                    time.sleep(3600)
        """)
    started = time.monotonic()
    outcome = play(board, tmp_path / "r.replay26", player_b=bot, extra_args="turn_timeout_ms=20")
    assert outcome.status == 11
    assert time.monotonic() - started < 60
    lines = outcome.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("[runner] unit 2 (team B) exceeded the hard time limit")
    assert not (tmp_path / "r.replay26").exists()
