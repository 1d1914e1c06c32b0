"""Nothing a bot does after the last round counts: once the round loop has
ended, a Controller a bot kept refuses every call, so code that runs while
the interpreters end (a finalizer, say) changes neither result nor replay.
And no played round is lost: a match the engine ends early on a bot's
account keeps the replay of the rounds played, vouched for by the engine."""
import hashlib
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from engine import IDLE_BOT, ONE_CORE_EACH, load_replay, play, unit_outputs, write_bot, write_code_map, write_map
from tessar_tools.tournament import signed

# Team B gives up in round 2, so the match ends early and the same way every time.
QUITTER = """
class Player:
    def run(self, c):
        if c.get_current_round() == 2:
            c.resign("done")
"""

# A's core at (1, 1), B's at (5, 1): a gunner at (4, 2) facing east hits B's core.
GUNNER_BOARD = """\
............
.AA..BB.....
.AA..BB.....
............
"""

# A spawns a builder bot, converts ammunition and builds a gunner; B resigns
# in round 4. TEARDOWN is where each bot keeps its Controller.
GUNNER = """
import sys
from tessar import Direction, EntityType, GameError, Position

TEARDOWN


class Player:
    def run(self, c):
        kind, now = c.get_entity_type(), c.get_current_round()
        if kind is EntityType.CORE and now == 0:
            c.convert_ammo(10)
            c.spawn_builder(Position(3, 2))
        elif kind is EntityType.BUILDER_BOT and now == 1:
            c.build_gunner(Position(4, 2), Direction.EAST)
        elif kind is EntityType.GUNNER:
            keep(self, c)
"""

KEEP_NOTHING = """
def keep(player, c):
    pass
"""

LATE_RESIGN = """
class Late:
    def __init__(self, c):
        self.c = c

    def __del__(self):
        try:
            self.c.resign("from beyond")
        except GameError as e:
            print("late resign:", e, file=sys.stderr)


def keep(player, c):
    if not hasattr(player, "keep"):
        player.keep = Late(c)
"""

LATE_FIRE = """
class Late:
    def __init__(self, c):
        self.c = c

    def __del__(self):
        for call in (lambda: self.c.can_fire((5, 2)), lambda: self.c.fire((5, 2)),
                     lambda: self.c.draw_indicator_dot((5, 2), 255, 0, 0), self.c.get_id):
            try:
                call()
            except GameError as e:
                print("late call:", e, file=sys.stderr)


def keep(player, c):
    if not hasattr(player, "keep"):
        player.keep = Late(c)
"""


def _match(tmp_path, name, board, bot_a, bot_b):
    map_path = write_map(tmp_path / "board.map26", board)
    a = write_bot(tmp_path / f"{name}_a", bot_a)
    b = write_bot(tmp_path / f"{name}_b", bot_b)
    replay = tmp_path / f"{name}.replay26"
    outcome = play(map_path, replay, player_a=a, player_b=b, seed=3)
    assert outcome.status == 0, outcome.stderr
    result = outcome.result
    del result["replay"]
    # Bot stderr comes labelled "[bot A unit 4 r5] ": keep what the bot wrote.
    written = [line.split("] ", 1)[-1] for line in outcome.stderr.splitlines()]
    return result, replay.read_bytes(), written


def test_a_kept_controller_cannot_resign_after_the_match(tmp_path):
    kept = "import sys\nfrom tessar import GameError\n" + LATE_RESIGN.replace(
        "def keep(player, c):", "def unused(player, c):") + """
class Player:
    def run(self, c):
        if not hasattr(self, "keep"):
            self.keep = Late(c)
"""
    plain = "class Player:\n    def run(self, c):\n        pass\n"
    result, replay, stderr = _match(tmp_path, "late", ONE_CORE_EACH, kept, QUITTER)
    assert (result, replay) == _match(tmp_path, "plain", ONE_CORE_EACH, plain, QUITTER)[:2]
    assert (result["winner"], result["win_condition"], result["resign_message"]) == ("A", "resigned", "done")
    assert stderr == ["late resign: The match is over"]


def test_a_gunners_kept_controller_cannot_fire_after_the_match(tmp_path):
    quitter = QUITTER.replace("== 2", "== 4")
    late = GUNNER.replace("TEARDOWN", LATE_FIRE)
    result, replay, stderr = _match(tmp_path, "late", GUNNER_BOARD, late, quitter)
    plain = GUNNER.replace("TEARDOWN", KEEP_NOTHING)
    assert (result, replay) == _match(tmp_path, "plain", GUNNER_BOARD, plain, quitter)[:2]
    assert stderr == ["late call: The match is over"] * 4
    # The gunner was built and could fire during the match.
    decoded = load_replay(tmp_path / "late.replay26")
    assert any(e.WhichOneof("event") == "built" for turn in decoded.turns for e in turn.events)
    assert result["a_units"] == 2  # the builder bot and the gunner


# Stuck in C code holding the GIL in round 5 (index): no exception reaches
# it, the hard time limit ends the process.
STUCK_IN_ROUND_5 = """
class Player:
    def run(self, controller):
        print("round", controller.get_current_round())
        if controller.get_current_round() == 5:
            sum(range(10 ** 12))
"""


@pytest.mark.parametrize("precompiled", [False, True], ids=["source", "precompiled"])
def test_tessar_match_signs_the_blame_and_the_partial_replay_of_a_hard_limit_stop(tmp_path, precompiled):
    map_path = write_map(tmp_path / "board.map26", ONE_CORE_EACH)
    bots = [IDLE_BOT, write_bot(tmp_path / "stuck", STUCK_IN_ROUND_5)]
    if precompiled:
        bots = [write_code_map(tmp_path / f"{team}.tsc", {"main": bot.read_text()})
                for team, bot in zip("ab", bots)]
    replay, log = tmp_path / "r.replay26", tmp_path / "r.log.jsonl"
    replay_fd = os.open(replay, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    log_fd = os.open(log, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    channel = signed.Channel()
    command = [Path(sys.executable).parent / "tessar-match", "--a", bots[0], "--b", bots[1], "--map", map_path,
               "--timeout-ms", "20", "--key-fd", channel.key_fd, "--report-fd", channel.report_fd,
               "--replay-fd", replay_fd, "--log-fd", log_fd] + ["--precompiled"] * precompiled
    try:
        process = subprocess.Popen(list(map(str, command)), pass_fds=(*channel.child_fds, replay_fd, log_fd),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        channel.started()
        _, stderr = process.communicate(timeout=120)
    finally:
        channel.close()
        os.close(replay_fd)
        os.close(log_fd)
    assert process.returncode == 11, stderr
    assert re.fullmatch(r"\[runner\] unit \d+ \(team B\) exceeded the hard time limit; ending the match\n"
                        r"\[runner\] replay of 5 rounds written; team A wins \(hard_time_limit\)\n", stderr)

    content = replay.read_bytes()
    assert channel.evidence.result is None and channel.evidence.rejected_lines == 0
    assert channel.evidence.blame == {
        "team": "B", "cause": "hard_time_limit", "finished": False, "rounds": 5, "winner": "A",
        "win_condition": "hard_time_limit", "replay_sha256": hashlib.sha256(content).hexdigest()}
    decoded = load_replay(replay)
    assert (len(decoded.turns), decoded.winner, decoded.win_condition) == (5, 0, "hard_time_limit")
    core_b = max(unit for _, unit, _, _ in unit_outputs(decoded))
    assert [text for _, unit, text, _ in unit_outputs(decoded) if unit == core_b] == \
        [f"round {r}\n" for r in range(5)]
    # The match log has every round the engine closed.
    records = [json.loads(line) for line in log.read_text().splitlines()]
    assert [r["round"] for r in records if r["event"] == "turn_times"] == [0, 1, 2, 3, 4]
