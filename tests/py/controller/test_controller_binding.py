"""How Controller methods take their arguments, seen by a bot in a real
match: binding errors in CPython's own wording, the shared conversions of
integers, positions, directions and turret kinds, the text signatures, and
the class that bots cannot instantiate."""
import pytest

from probe_bots import game_error, play_probes, raised

pytestmark = pytest.mark.sanitize

BOARD = """\
    ........
    .AA.....
    .AA.....
    ........
    ....BB..
    ....BB..
    """

BOT_A = """
import collections
import threading

import tessar

# Items (0, 7) but attributes x = 7, y = 0: the attributes win.
SwappedPoint = collections.namedtuple("SwappedPoint", ["y", "x"])


class XY:
    def __init__(self, x, y):
        self.x, self.y = x, y


class OnlyX:
    x = 3


class Valued:
    def __init__(self, value):
        self.value = value


class Player:
    def run(self, c):
        if c.get_current_round() == 1:
            c.resign()
        if c.get_current_round() != 0:
            return
        Controller = type(c)
        # positions
        probe("pos.tuple_and_position", lambda: (c.is_in_vision((3, 4)), c.is_in_vision(Position(3, 4)),
                                                 c.is_in_vision(XY(3, 4)), c.is_in_vision((30, 4)),
                                                 c.is_in_vision(Position(30, 4))))
        probe("pos.list", lambda: c.is_in_vision([3, 4]))
        probe("pos.list_cause", lambda: cause_of(lambda: c.is_in_vision([3, 4])))
        probe("pos.long_tuple", lambda: c.is_in_vision((1, 2, 3)))
        probe("pos.float", lambda: c.is_in_vision((1.5, 2)))
        probe("pos.only_x", lambda: c.is_in_vision(OnlyX()))
        probe("pos.attr_overflow", lambda: c.is_in_vision(XY(2**31, 0)))
        probe("pos.keyword", lambda: c.is_in_vision(pos=(1, 1)))
        probe("pos.tuple_subclass_attributes", lambda: c.get_tile_env(SwappedPoint(0, 7)))
        probe("pos.tuple_items", lambda: c.get_tile_env((0, 7)))
        # integers
        probe("id.str", lambda: c.get_hp("7"))
        probe("id.float", lambda: c.get_hp(1.0))
        probe("id.huge", lambda: c.get_hp(2**40))
        probe("id.min_i32_minus_one", lambda: c.get_hp(-2**31 - 1))
        probe("id.true", lambda: c.get_hp(True))
        probe("id.keyword", lambda: c.get_hp(id=1))
        probe("dist_sq.str", lambda: c.get_nearby_tiles("4"))
        probe("colour.float", lambda: c.draw_indicator_dot((0, 0), 1, 2.0, 3))
        # directions and turret kinds
        probe("direction.str", lambda: c.move("north"))
        probe("direction.upper", lambda: c.move(Valued("NORTH")))
        probe("direction.not_str", lambda: c.move(Valued(3)))
        probe("direction.surrogate", lambda: c.move(Valued("north\\udc80")))
        probe("direction.lone_surrogate", lambda: c.move(Valued("\\ud800")))
        probe("direction.lookalike", lambda: c.can_move(Valued("east")))
        probe("direction.member", lambda: c.move(Direction.NORTH))
        probe("turret.core", lambda: c.get_attackable_tiles_from((0, 0), Direction.NORTH, EntityType.CORE))
        probe("turret.surrogate", lambda: c.get_attackable_tiles_from((0, 0), Direction.NORTH,
                                                                      Valued("gunner\\udc80")))
        probe("message.int", lambda: c.resign(5))
        probe("message.int_left_core", c.get_hp)
        # binding
        probe("bind.no_args", lambda: c.get_id(1))
        probe("bind.no_keywords", lambda: c.get_id(x=1))
        probe("bind.too_many", lambda: c.get_team(1, 2))
        probe("bind.too_many_keywords", lambda: c.get_team(id=1, other=2))
        probe("bind.too_many_five", lambda: c.draw_indicator_line(1, 2, 3, 4, 5, 6))
        probe("bind.unknown_keyword", lambda: c.get_team(foo=1))
        probe("bind.twice", lambda: c.can_build(EntityType.BARRIER, (0, 0), entity_type=EntityType.BARRIER))
        probe("bind.twice_missing_first", lambda: c.write_store(1, index=2))
        probe("bind.missing", lambda: c.write_store(1))
        probe("bind.missing_first", lambda: c.draw_indicator_dot())
        probe("bind.all_keywords", lambda: (c.write_store(value=1, index=2), c.read_store(index=2)))
        probe("bind.wrong_receiver", lambda: Controller.get_id(5))
        # the class
        probe("class.construct", lambda: Controller())
        probe("class.is_package_controller", lambda: tessar.Controller is Controller)
        probe("class.no_attributes", lambda: hasattr(c, "__dict__"))
        probe("class.signatures", lambda: [getattr(Controller, name).__text_signature__ for name in
                                           ["get_team", "get_id", "write_store", "resign",
                                            "draw_indicator_line", "get_nearby_units"]])
        probe("class.doc", lambda: Controller.get_team.__doc__)
        # another thread
        seen = []
        def other_thread():
            box = Catch()
            with box:
                c.get_id()
            seen.append((type(box.error).__name__, str(box.error)))
        box = Catch()
        with box:
            worker = threading.Thread(target=other_thread)
            worker.start()
            worker.join()
        report("thread", seen[0] if seen else ("not started", type(box.error).__name__, str(box.error)))


def cause_of(call):
    box = Catch()
    with box:
        call()
    return type(box.error.__cause__).__name__, str(box.error.__cause__)
"""

NOT_AN_INT = "'{}' object cannot be interpreted as an integer"

EXPECTED = {
    "pos.tuple_and_position": (True, True, True, False, False),
    "pos.list": raised("TypeError", "argument 'pos': 'list' object cannot be converted to 'PyTuple'"),
    "pos.list_cause": ("TypeError", "'list' object cannot be converted to 'PyTuple'"),
    "pos.long_tuple": raised("ValueError", "expected tuple of length 2, but got tuple of length 3"),
    "pos.float": raised("TypeError", "argument 'pos': " + NOT_AN_INT.format("float")),
    "pos.only_x": raised("TypeError", "argument 'pos': 'OnlyX' object cannot be converted to 'PyTuple'"),
    "pos.attr_overflow": raised("OverflowError", "out of range integral type conversion attempted"),
    "pos.keyword": True,
    "pos.tuple_subclass_attributes": "Environment.EMPTY",
    "pos.tuple_items": game_error("Position out of bounds"),
    "id.str": raised("TypeError", "argument 'id': " + NOT_AN_INT.format("str")),
    "id.float": raised("TypeError", "argument 'id': " + NOT_AN_INT.format("float")),
    "id.huge": raised("OverflowError", "out of range integral type conversion attempted"),
    "id.min_i32_minus_one": raised("OverflowError", "out of range integral type conversion attempted"),
    "id.true": 500,
    "id.keyword": 500,
    "dist_sq.str": raised("TypeError", "argument 'dist_sq': " + NOT_AN_INT.format("str")),
    "colour.float": raised("TypeError", "argument 'g': " + NOT_AN_INT.format("float")),
    "direction.str": raised("AttributeError", "'str' object has no attribute 'value'"),
    "direction.upper": raised("ValueError", "invalid direction"),
    "direction.not_str": raised("TypeError", "argument 'direction': 'int' object cannot be converted to 'PyString'"),
    "direction.surrogate": raised("ValueError", "invalid direction"),
    "direction.lone_surrogate": raised("ValueError", "invalid direction"),
    "direction.lookalike": False,
    "direction.member": game_error("Cannot move"),
    "turret.core": raised("ValueError", "turret_type must be one of EntityType.GUNNER, "
                                        "EntityType.SENTINEL, or EntityType.LAUNCHER"),
    "turret.surrogate": raised("ValueError", "turret_type must be one of EntityType.GUNNER, "
                                             "EntityType.SENTINEL, or EntityType.LAUNCHER"),
    "message.int": raised("TypeError", "argument 'message': 'int' object cannot be converted to 'PyString'"),
    "message.int_left_core": 500,
    "bind.no_args": raised("TypeError", "Controller.get_id() takes no arguments (1 given)"),
    "bind.no_keywords": raised("TypeError", "Controller.get_id() takes no keyword arguments"),
    "bind.too_many": raised("TypeError", "Controller.get_team() takes at most 1 argument (2 given)"),
    "bind.too_many_keywords": raised("TypeError",
                                     "Controller.get_team() takes at most 1 keyword argument (2 given)"),
    "bind.too_many_five": raised("TypeError", "Controller.draw_indicator_line() takes at most 5 arguments (6 given)"),
    "bind.unknown_keyword": raised("TypeError", "'foo' is an invalid keyword argument for Controller.get_team()"),
    "bind.twice": raised("TypeError",
                         "argument for Controller.can_build() given by name ('entity_type') and position (1)"),
    # as CPython does, a missing argument is reported before one given twice
    "bind.twice_missing_first": raised("TypeError",
                                       "Controller.write_store() missing required argument 'value' (pos 2)"),
    "bind.missing": raised("TypeError", "Controller.write_store() missing required argument 'value' (pos 2)"),
    "bind.missing_first": raised("TypeError",
                                 "Controller.draw_indicator_dot() missing required argument 'pos' (pos 1)"),
    "bind.all_keywords": (None, 0),
    "bind.wrong_receiver": raised("TypeError",
                                  "descriptor 'get_id' for 'Controller' objects doesn't apply to a 'int' object"),
    "class.construct": raised("TypeError", "No constructor defined for Controller"),
    "class.is_package_controller": True,
    "class.no_attributes": False,
    "class.signatures": ["($self, id=None)", "($self)", "($self, index, value)", "($self, message=None)",
                         "($self, pos_a, pos_b, r, g, b)", "($self, dist_sq=None)"],
    "class.doc": None,
}


@pytest.fixture(scope="module")
def match(tmp_path_factory):
    return play_probes(tmp_path_factory.mktemp("binding"), BOARD, BOT_A)


@pytest.mark.parametrize("name", list(EXPECTED))
def test_binding(match, name):
    assert name in match.reports, match.stderr
    assert repr(match.reports[name]) == repr(EXPECTED[name])


def test_controller_refuses_other_threads(match):
    seen = match.reports["thread"]
    if seen[0] == "not started":
        pytest.skip("unit interpreters do not run threads: " + repr(seen))
    assert seen == ("InternalError", "Controller used from a thread other than the one that created it")


def test_refused_arguments_change_nothing(match):
    # resign(5) failed before the core was touched; the one later resign ends the match
    assert len(match.replay.turns) == 2
    assert match.result["win_condition"] == "resigned"
    stats = [e for r, e in match.events("team_stats")]
    assert list(stats[0].a.stores)[:3] == [0, 0, 1]
    assert "indicator_dot" not in [k for r in range(2) for k in match.kinds(r)]


SAME_NAMES_BOT = """
class Helper:
    calls = 0

    def get_id(self):
        return "helper"


class Player:
    def __init__(self):
        self.helper = Helper()

    def run(self, c):
        rnd = c.get_current_round()
        c.get_id()
        Helper.calls += 1  # a changed class looks its methods up afresh
        probe("helper.get_id.%d" % rnd, self.helper.get_id)
        if rnd == 2:
            c.resign()
"""


def test_bot_classes_keep_their_own_methods(tmp_path):
    match = play_probes(tmp_path, BOARD, SAME_NAMES_BOT)
    assert [match.reports["helper.get_id.%d" % r] for r in range(3)] == ["helper"] * 3
