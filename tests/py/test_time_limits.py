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


STUCK_IN_ROUND_20 = {
    # Sleeping lets the GIL go; summing a huge range keeps it: the replay is
    # written without it, from rounds the match thread sealed, either way.
    "sleep": "time.sleep(3)",
    "c_loop_holding_the_gil": "sum(range(10 ** 12))",
}


@pytest.mark.parametrize("stuck", STUCK_IN_ROUND_20.values(), ids=STUCK_IN_ROUND_20.keys())
def test_a_bot_stuck_in_c_code_loses_with_the_rounds_played_in_its_replay(tmp_path, board, stuck):
    bot = write_bot(tmp_path / "sleeper", f"""
        import time

        class Player:
            def run(self, controller):
                print("round", controller.get_current_round())
                if controller.get_current_round() == 20:
                    {stuck}
        """)
    replay_path = tmp_path / "r.replay26"
    started = time.monotonic()
    outcome = play(board, replay_path, player_b=bot, extra_args="turn_timeout_ms=20")
    assert outcome.status == 11
    assert time.monotonic() - started < 60
    assert outcome.stderr.splitlines() == [
        "[runner] unit 2 (team B) exceeded the hard time limit; ending the match",
        "[runner] replay of 20 rounds written; team A wins (hard_time_limit)",
    ]
    replay = load_replay(replay_path)
    assert len(replay.turns) == 20
    assert (replay.HasField("winner"), replay.winner, replay.win_condition) == (True, 0, "hard_time_limit")
    assert not replay.HasField("resign_message")
    printed = [text for _, unit, text, _ in unit_outputs(replay) if unit == 2]
    assert printed == [f"round {r}\n" for r in range(20)]
    # Every round is whole: it closes with the team figures.
    assert all(turn.events[-1].WhichOneof("event") == "team_stats" for turn in replay.turns)
