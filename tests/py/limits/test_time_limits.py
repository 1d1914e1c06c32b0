"""Time limits that hold: interrupted turns, loads that never finish, and
bots stuck where they cannot be interrupted."""
import json
import time

import pytest

from engine import IDLE_BOT as IDLE_BOT_PATH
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


# A bot that swallows the time limit's interrupt: each `with` takes one
# SystemExit and carries on, SWALLOWS times a turn (or in Player()).
SWALLOWER = """
class Swallow:
    def __enter__(self):
        return self

    def __exit__(self, *raised):
        return True


def swallow(times):
    for _ in range(times):
        with Swallow():
            while True:
                pass


class Player:
    def __init__(self):
        swallow(IN_INIT)

    def run(self, controller):
        swallow(IN_TURN)
"""
HONEST_SPINNER = """
class Player:
    def run(self, controller):
        if controller.get_current_round() == ROUNDS:
            controller.resign()
        while True:
            pass
"""


def tessar_match(tmp_path, board, bot_a, bot_b, *, mode, timeout_ms, extra=()):
    """One match through tessar-match, in source mode or with each main file
    compiled as it is; returns the process and the match log's lines."""
    import subprocess
    import sys
    from pathlib import Path
    from engine import write_code_map
    bots = []
    for team, bot in (("a", bot_a), ("b", bot_b)):
        bots.append(write_code_map(tmp_path / f"{team}.tsc", {"main": Path(bot).read_text()})
                    if mode == "precompiled" else bot)
    log = tmp_path / "match.log.jsonl"
    proc = subprocess.run(
        [str(Path(sys.executable).parent / "tessar-match"), "--a", str(bots[0]), "--b", str(bots[1]),
         "--map", str(board), "--replay", str(tmp_path / "r.replay26"), "--timeout-ms", str(timeout_ms),
         "--log", str(log), *(["--precompiled"] if mode == "precompiled" else []), *extra],
        capture_output=True, text=True, timeout=300)
    lines = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
    return proc, lines


def turn_micros(log_lines, unit):
    return [line["micros"][str(unit)] for line in log_lines
            if line.get("event") == "turn_times" and str(unit) in line["micros"]]


def swallower(tmp_path, in_turn, in_init=0):
    return write_bot(tmp_path / "swallower", f"IN_TURN = {in_turn}\nIN_INIT = {in_init}\n" + SWALLOWER)


MODES = ["source", "precompiled"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("seat", ["A", "B"])
def test_swallowing_the_interrupt_for_long_destroys_the_unit_or_ends_the_match(tmp_path, board, mode, seat):
    honest = write_bot(tmp_path / "spinner", "ROUNDS = 1000\n" + HONEST_SPINNER)
    for swallows, ended_by in ((20, "destroyed"), (300, "hard_time_limit")):
        attacker = swallower(tmp_path, swallows)
        pair = (attacker, honest) if seat == "A" else (honest, attacker)
        started = time.monotonic()
        proc, log = tessar_match(tmp_path, board, *pair, mode=mode, timeout_ms=50)
        unit = 1 if seat == "A" else 2
        if ended_by == "destroyed":
            # One turn of some 250 ms, and the core is gone: the other team wins.
            assert proc.returncode == 0, proc.stderr
            result = json.loads(proc.stdout.splitlines()[-1])
            assert (result["winner"], result["win_condition"], result["turns"]) == (
                "B" if seat == "A" else "A", "core_destroyed", 1)
            assert f"[runner] unit {unit} (team {seat}) ran on after the time limit interrupted it" in proc.stderr
            assert turn_micros(log, unit)[0] < 1_000_000
        else:
            # Past the hard deadline (about a second at this budget) the match ends on its account.
            assert proc.returncode == (10 if seat == "A" else 11)
            assert f"[runner] unit {unit} (team {seat}) exceeded the hard time limit" in proc.stderr
            assert time.monotonic() - started < 30
        assert "(team " + ("B" if seat == "A" else "A") + ")" not in proc.stderr


@pytest.mark.parametrize("mode", MODES)
def test_swallowing_a_little_every_turn_buys_no_compute(tmp_path, board, mode):
    # One interrupt swallowed each turn: the time it runs on is debt its next
    # turns pay (and a turn that runs past twice its shortened budget
    # destroys the unit). Apart from its last turn, it never has more than
    # the turn time per round, nor more than an honest bot spinning to its
    # deadline in the same rounds.
    rounds = 30
    honest = write_bot(tmp_path / "spinner", f"ROUNDS = {rounds}\n" + HONEST_SPINNER)
    proc, log = tessar_match(tmp_path, board, swallower(tmp_path, 1), honest, mode=mode, timeout_ms=50)
    assert proc.returncode == 0, proc.stderr
    attacker = turn_micros(log, 1)
    spinner = turn_micros(log, 2)[:len(attacker)]
    assert sum(attacker) - max(attacker) <= len(attacker) * 50_000 + 2_500
    assert sum(attacker) <= sum(spinner) + max(attacker)
    assert "(team B)" not in proc.stderr


@pytest.mark.parametrize("mode", MODES)
def test_a_player_that_swallows_its_creation_limit_fails_to_start(tmp_path, board, mode):
    # Player() runs on some 0.3 s past its 5 s allowance, then returns: it
    # counts as interrupted all the same, and the unit never plays.
    proc, log = tessar_match(tmp_path, board, swallower(tmp_path, 0, in_init=30), IDLE_BOT_PATH,
                             mode=mode, timeout_ms=0)
    assert proc.returncode == 0, proc.stderr
    assert ("[runner] unit 1 failed to init: TimeoutError: ran on after the 5 s time limit interrupted it"
            in proc.stderr.splitlines())
    assert json.loads(proc.stdout.splitlines()[-1])["winner"] == "B"


def test_in_the_sandbox_swallowing_the_interrupt_loses_too(tmp_path, board):
    # The sandbox compiles the swallowers hardened and plays them against the
    # honest spinner in both seats: the one that runs on for some 200 ms loses
    # its core, the one that never stops forfeits at the hard limit; the
    # spinner is never blamed.
    import sqlite3
    import subprocess
    import sys
    from tessar_tools.tournament.isolation import sandbox
    sandbox.bwrap_path()
    try:
        sandbox.check()
    except sandbox.SandboxError as error:
        pytest.skip(f"bubblewrap cannot create its namespaces on this machine: {error}")
    spinner = write_bot(tmp_path / "spinner", "ROUNDS = 1000\n" + HONEST_SPINNER).parent
    long = write_bot(tmp_path / "long", "IN_TURN = 20\nIN_INIT = 0\n" + SWALLOWER).parent
    endless = write_bot(tmp_path / "endless", "IN_TURN = 10 ** 9\nIN_INIT = 0\n" + SWALLOWER).parent
    done = subprocess.run([sys.executable, "-m", "tessar_tools", "tournament", str(spinner), str(long),
                           str(endless), "--map", str(board), "--sandbox", "--timeout-ms", "50"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr
    with sqlite3.connect(tmp_path / "tournament" / "results.sqlite3") as db:
        db.row_factory = sqlite3.Row
        matches = [dict(row) for row in db.execute("SELECT * FROM matches")]
    for row in matches:
        seats = {row["bot_a"]: "A", row["bot_b"]: "B"}
        if "spinner" not in seats:
            continue
        if "long" in seats:
            assert row["outcome"] == "played", row
            assert row["winner"] == seats["spinner"], row
            assert json.loads(row["result"])["win_condition"] == "core_destroyed"
        else:
            assert (row["outcome"], row["failed"], row["winner"]) == ("forfeit", seats["endless"],
                                                                      seats["spinner"]), row
            assert row["reason"].startswith("exceeded the hard time limit"), row
