"""The turn's clock through the Controller: a bot that budgets its work with
get_cpu_time_elapsed() and get_time_budget() stays inside its limit in
source and in precompiled (hardened) mode, and the clock counts without a
limit too."""
from __future__ import annotations

import statistics

import pytest

from engine import ONE_CORE_EACH, load_replay, play, play_precompiled, unit_outputs, write_bot, write_map

# The limit is wall time, as the watchdog enforces it: on a loaded machine a
# turn can lose tens of milliseconds to other processes, so the bot spends an
# eighth of its budget and leaves the rest as margin.
LIMIT_MS = 200
# The per-turn limit plus the full reserve (5 percent), in microseconds.
FIRST_BUDGET = LIMIT_MS * 1000 * 105 // 100
ROUNDS = 60

# Spends an eighth of whatever its turn may use, checking the clock between
# steps, and prints the budget and the readings around the work. Team A
# resigns after ROUNDS rounds so the match stays short. Without a limit it
# spins for 2 ms of the clock.
BUDGETING_BOT = f"""
class Player:
    def run(self, c):
        start = c.get_cpu_time_elapsed()
        budget = c.get_time_budget()
        target = budget // 8 if budget else 2000
        steps = 0
        while c.get_cpu_time_elapsed() < target:
            steps += sum(range(50)) and 1
        print(budget, start, c.get_cpu_time_elapsed(), steps)
        if c.get_team().name == "A" and c.get_current_round() == {ROUNDS - 1}:
            c.resign()
"""


@pytest.fixture()
def board(tmp_path):
    return write_map(tmp_path / "board.map26", ONE_CORE_EACH)


def readings(replay_path) -> list[tuple[int, int, int, int, bool]]:
    """(budget, first reading, last reading, steps, timed out) of every turn."""
    found = []
    for _, _, text, timed_out in unit_outputs(load_replay(replay_path)):
        budget, start, end, steps = map(int, text.split())
        found.append((budget, start, end, steps, timed_out))
    return found


def assert_within_budget(turns):
    assert len(turns) >= 2 * ROUNDS - 1
    assert not any(timed_out for *_, timed_out in turns)
    for budget, start, end, steps, _ in turns:
        # The turn time plus what is left of the reserve (full unless the
        # machine kept a turn waiting past its budget).
        assert LIMIT_MS * 1000 <= budget <= FIRST_BUDGET
        assert 0 <= start < end and end >= budget // 8 and steps > 0
    assert statistics.median(budget for budget, *_ in turns) == FIRST_BUDGET
    # Each turn's clock starts afresh.
    assert statistics.median(start for _, start, *_ in turns) < 1000


@pytest.mark.parametrize("mode", ["source", "precompiled"])
def test_a_bot_budgeting_with_the_controller_never_times_out(tmp_path, board, mode):
    bot = write_bot(tmp_path / "budgeting", BUDGETING_BOT)
    replay = tmp_path / "out.replay26"
    if mode == "source":
        done = play(board, replay, player_a=bot, player_b=bot, extra_args=f"turn_timeout_ms={LIMIT_MS}")
        assert done.result["win_condition"] == "resigned", done.stdout + done.stderr
    else:
        done = play_precompiled(board, replay, player_a=bot, player_b=bot, timeout_ms=LIMIT_MS)
        assert done.status == 0, done.stderr
    assert_within_budget(readings(replay))


def test_without_a_limit_the_budget_is_zero_and_the_clock_still_counts(tmp_path, board):
    bot = write_bot(tmp_path / "budgeting", BUDGETING_BOT)
    replay = tmp_path / "out.replay26"
    done = play(board, replay, player_a=bot, player_b=bot)
    assert done.result["win_condition"] == "resigned", done.stdout + done.stderr
    turns = readings(replay)
    assert len(turns) >= 2 * ROUNDS - 1
    for budget, start, end, steps, timed_out in turns:
        assert (budget, timed_out) == (0, False)
        assert 0 <= start < end and end >= 2000 and steps > 0
    assert statistics.median(start for _, start, *_ in turns) < 1000
