"""Nothing a bot does after the last round counts: once the round loop has
ended, a Controller a bot kept refuses every call, so code that runs while
the interpreters end (a finalizer, say) changes neither result nor replay."""
import pytest

from engine import ONE_CORE_EACH, load_replay, play, write_bot, write_map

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
