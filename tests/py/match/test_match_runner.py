"""tessar-match, the match runner for organisers: its command line, its exit
statuses, and source-mode matches that come out exactly as through run_game."""
import pathlib
import subprocess
import sys

import pytest

from engine import IDLE_BOT, MAPS, ROOT, Outcome, load_replay, play, unit_outputs, write_bot

TESSAR_MATCH = pathlib.Path(sys.executable).parent / "tessar-match"

# Spawns builder bots that wander and print where they are; every seventh
# turn of a builder ends with sys.exit(), which a time limit marks as timed out.
WANDERER = """
    import sys

    from tessar import Direction, EntityType, Position

    STEPS = [Direction.NORTH, Direction.EAST, Direction.SOUTH, Direction.WEST]


    class Player:
        def __init__(self):
            self.turn = 0

        def run(self, c):
            self.turn += 1
            me = c.get_position()
            if c.get_entity_type() == EntityType.CORE:
                if self.turn <= 3:
                    for dx in range(-1, 3):
                        for dy in range(-1, 3):
                            spot = Position(me.x + dx, me.y + dy)
                            if c.can_spawn(spot):
                                c.spawn_builder(spot)
                                print("spawned", spot.x, spot.y)
                                return
                return
            step = STEPS[(c.get_id() + self.turn) % 4]
            if c.can_move(step):
                c.move(step)
            print("at", c.get_position().x, c.get_position().y, c.get_current_round())
            if self.turn % 7 == 0:
                sys.exit()
    """


def tessar_match(*args, cwd=None) -> Outcome:
    proc = subprocess.run([str(TESSAR_MATCH), *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, timeout=300)
    return Outcome(proc.returncode, proc.stdout, proc.stderr)


def test_source_mode_gives_the_result_and_replay_of_run_game(tmp_path):
    bot = write_bot(tmp_path / "wanderer", WANDERER)
    (tmp_path / "via_run_game").mkdir()
    (tmp_path / "via_runner").mkdir()

    through_run_game = play(MAPS / "skirmish.map26", player_a=bot, player_b=bot, seed=7,
                            extra_args="turn_timeout_ms=50", cwd=tmp_path / "via_run_game")
    through_runner = tessar_match("--a", bot, "--b", bot, "--map", MAPS / "skirmish.map26",
                                  "--seed", 7, "--timeout-ms", 50, cwd=tmp_path / "via_runner")

    assert through_run_game.status == through_runner.status == 0, through_runner.stderr
    assert through_runner.result == through_run_game.result
    replay_a = (tmp_path / "via_run_game" / "replay.replay26").read_bytes()
    replay_b = (tmp_path / "via_runner" / "replay.replay26").read_bytes()
    assert replay_a == replay_b
    # The match did something worth comparing: moves, prints and timed-out turns.
    outputs = unit_outputs(load_replay(tmp_path / "via_runner" / "replay.replay26"))
    assert any(text.startswith("at ") for _, _, text, _ in outputs)
    assert any(timed_out for *_, timed_out in outputs)
    assert through_runner.result["a_units"] > 0


def test_progress_lines_come_before_the_result(tmp_path):
    outcome = tessar_match("--a", IDLE_BOT, "--b", IDLE_BOT, "--map", MAPS / "default.map26",
                           "--replay", tmp_path / "idle.replay26")
    assert outcome.status == 0, outcome.stderr
    lines = outcome.stdout.splitlines()
    assert lines[:-1] == [f"Completed turn {r}" for r in range(0, 1000, 100)]
    assert outcome.result["replay"] == str(tmp_path / "idle.replay26")
    assert outcome.result["turns"] == 1000
    assert (tmp_path / "idle.replay26").exists()


FINALLY_BOT = """
    class Player:
        def run(self, controller):
            try:
                pass
            finally:
                pass
    """
NO_PLAYER_BOT = """
    class Robot:
        pass
    """
FINALLY_ERROR = "ValueError: <bot>/main.py:7: `finally` blocks are not allowed"


@pytest.mark.parametrize("bot_a, bot_b, status, message", [
    (FINALLY_BOT, None, 10, f"Bot A failed validation: {FINALLY_ERROR}"),
    (None, NO_PLAYER_BOT, 11,
     "Bot B failed to load: AttributeError: module 'player_mod' has no attribute 'Player'"),
    (FINALLY_BOT, FINALLY_BOT, 12,
     f"Both bots failed validation: A={FINALLY_ERROR}, B={FINALLY_ERROR}"),
])
def test_bot_failures_keep_their_exit_statuses(tmp_path, bot_a, bot_b, status, message):
    path_a = write_bot(tmp_path / "a", bot_a) if bot_a else IDLE_BOT
    path_b = write_bot(tmp_path / "b", bot_b) if bot_b else IDLE_BOT
    outcome = tessar_match("--a", path_a, "--b", path_b, "--map", tmp_path / "no-such.map26",
                           cwd=tmp_path)
    assert outcome.status == status
    assert outcome.stderr.splitlines() == [message]
    assert outcome.stdout == ""
    assert not (tmp_path / "replay.replay26").exists()


@pytest.mark.parametrize("extra, message", [
    ([], "OSError: failed to load map {tmp}/no-such.map26: No such file or directory"),
    (["--engine-root", "{tmp}/broken"], "RuntimeError: this bot package is broken"),
    (["--precompiled"], "FileNotFoundError: [Errno 2] No such file or directory: '{tmp}/a.tsc'"),
])
def test_engine_errors_end_with_status_3_and_one_line(tmp_path, extra, message):
    write_bot(tmp_path / "broken" / "py" / "tessar", "raise RuntimeError('this bot package is broken')\n",
              name="__init__.py")
    a = IDLE_BOT if "--precompiled" not in extra else tmp_path / "a.tsc"
    args = ["--a", a, "--b", IDLE_BOT, "--map", tmp_path / "no-such.map26"]
    outcome = tessar_match(*args, *[e.format(tmp=tmp_path) for e in extra], cwd=tmp_path)
    assert outcome.status == 3
    assert outcome.stderr.splitlines() == ["tessar-match: " + message.format(tmp=tmp_path)]
    assert not (tmp_path / "replay.replay26").exists()


@pytest.mark.parametrize("args, complaint", [
    (["--a", "x", "--b", "y"], "--a, --b and --map are required"),
    (["--a", "x", "--b", "y", "--map", "m", "--colour", "red"], "unknown argument '--colour'"),
    (["--a", "x", "--b", "y", "--map"], "--map needs a value"),
    (["--a", "x", "--b", "y", "--map", "m", "--seed", "-1"],
     "--seed must be an unsigned 64-bit integer, not '-1'"),
    (["--a", "x", "--b", "y", "--map", "m", "--seed", str(2**64)],
     f"--seed must be an unsigned 64-bit integer, not '{2**64}'"),
    (["--a", "x", "--b", "y", "--map", "m", "--timeout-ms=fast"],
     "--timeout-ms must be an unsigned 64-bit integer, not 'fast'"),
])
def test_a_bad_command_line_exits_with_status_2(tmp_path, args, complaint):
    outcome = tessar_match(*args, cwd=tmp_path)
    assert outcome.status == 2
    assert outcome.stderr.splitlines()[0] == "tessar-match: " + complaint
    assert "usage: tessar-match" in outcome.stderr


def test_help_names_where_the_engine_root_is_looked_for():
    outcome = tessar_match("--help")
    assert outcome.status == 0
    assert str(ROOT) not in outcome.stdout  # no build path compiled in
    assert "(default $TESSAR_ENGINE_ROOT,\n" in outcome.stdout


def test_engine_root_from_the_variable_else_the_installed_one(tmp_path, monkeypatch):
    monkeypatch.delenv("TESSAR_ENGINE_ROOT", raising=False)
    args = ("--a", IDLE_BOT, "--b", IDLE_BOT, "--map", MAPS / "skirmish.map26", "--replay", "r.replay26")
    assert tessar_match(*args, cwd=tmp_path).status == 0
    monkeypatch.setenv("TESSAR_ENGINE_ROOT", str(tmp_path))
    outcome = tessar_match(*args, cwd=tmp_path)
    assert (outcome.status, outcome.stderr) == (3, f"tessar-match: EngineRootError: engine root {tmp_path} "
                                                   "(from TESSAR_ENGINE_ROOT) has no py/tessar package\n")
