"""Controller unit actions played in real matches: moving, healing, leaving
the match, the team store and indicator marks, with the events they leave
in the replay and nothing changed by a refusal."""
import pytest

from probe_bots import game_error, play_probes, pos, raised

DIAGONAL = game_error("Cannot move diagonally: builder bots move only in cardinal directions (N/E/S/W)")
CANNOT_MOVE = game_error("Cannot move")
CANNOT_HEAL = game_error("Cannot heal")
OVERFLOW = "OverflowError"

# Core A (id 1) at (1, 1), core B (id 2) at (5, 1), a wall at (3, 3).
MOVE_BOARD = """\
    ..........
    .AA..BB...
    .AA..BB...
    ...#......
    ..........
    ..........
    """

# Team A: bot 3 spawns at (3, 2) in round 0, bot 5 at (0, 0) in round 1; bot 3
# builds barrier 6 at (3, 1) in round 1. Team B: bot 4 spawns at (4, 3) in
# round 0 and builds conveyor 7 at (4, 2) facing north in round 1.
MOVE_BOT_A = """
class Player:
    def run(self, c):
        rnd = c.get_current_round()
        if c.get_entity_type() is EntityType.CORE:
            getattr(self, "core_%d" % rnd, lambda c: None)(c)
        else:
            getattr(self, "bot%d_%d" % (c.get_id(), rnd), lambda c: None)(c)

    def core_0(self, c):
        probe("core.move_diagonal", lambda: c.move(Direction.NORTHEAST))
        probe("core.move_centre", lambda: c.move(Direction.CENTRE))
        probe("core.move_north", lambda: c.move(Direction.NORTH))
        probe("core.can_move", lambda: [c.can_move(d) for d in Direction])
        probe("core.can_heal", lambda: c.can_heal((0, 1)))
        probe("core.heal", lambda: c.heal((0, 1)))
        probe("store.read_15", lambda: c.read_store(15))
        probe("store.read_16", lambda: c.read_store(16))
        probe("store.read_max", lambda: c.read_store(2**64 - 1))
        probe("store.read_past_max", lambda: c.read_store(2**64))
        probe("store.read_negative", lambda: c.read_store(-1))
        probe("store.write", lambda: c.write_store(3, 7))
        probe("store.read_same_turn", lambda: c.read_store(3))
        probe("store.write_max", lambda: c.write_store(0, 4294967295))
        probe("store.write_too_big", lambda: c.write_store(1, 2**32))
        probe("store.write_negative", lambda: c.write_store(1, -1))
        probe("store.write_index_16", lambda: c.write_store(16, 5))
        probe("store.write_index_16_bad_value", lambda: c.write_store(16, -1))
        probe("store.write_twice", lambda: (c.write_store(2, 1), c.write_store(2, 9)))
        probe("indicator.dot", lambda: c.draw_indicator_dot((-5, 1000), 999, -1, 0))
        probe("indicator.line", lambda: c.draw_indicator_line(Position(0, 0), (300, -7), 300, -1, 2**31 - 1))
        probe("core.spawn_3", lambda: c.spawn_builder((3, 2)))

    def core_1(self, c):
        probe("store.read_next_round", lambda: [c.read_store(i) for i in range(4)])
        probe("core.spawn_5", lambda: c.spawn_builder((0, 0)))

    def core_3(self, c):
        c.resign()

    def bot3_1(self, c):
        probe("bot3.store", lambda: [c.read_store(i) for i in range(4)])
        probe("bot3.onto_core", lambda: c.move(Direction.WEST))
        probe("bot3.onto_wall", lambda: c.move(Direction.SOUTH))
        probe("bot3.diagonal", lambda: c.move(Direction.SOUTHEAST))
        probe("bot3.centre", lambda: c.move(Direction.CENTRE))
        probe("bot3.can_move", lambda: [c.can_move(d) for d in Direction])
        probe("bot3.barrier", lambda: c.build_barrier((3, 1)))
        probe("bot3.can_move_after_build", lambda: c.can_move(Direction.EAST))
        probe("bot3.move_after_build", lambda: c.move(Direction.EAST))
        probe("bot3.position_after_refusals", c.get_position)

    def bot3_2(self, c):
        probe("bot3.onto_barrier", lambda: c.move(Direction.NORTH))
        probe("bot3.onto_enemy_conveyor", lambda: c.move(Direction.EAST))
        probe("bot3.after_move", lambda: (plain(c.get_position()), c.get_move_cooldown(),
                                          c.get_tile_builder_bot_id((4, 2)), c.get_tile_building_id((4, 2))))
        probe("bot3.can_move_again", lambda: c.can_move(Direction.WEST))
        probe("bot3.move_again", lambda: c.move(Direction.WEST))

    def bot3_3(self, c):
        probe("bot3.next_round", lambda: c.move(Direction.WEST))
        probe("bot3.back", c.get_position)

    def bot5_2(self, c):
        probe("bot5.off_north", lambda: c.move(Direction.NORTH))
        probe("bot5.off_west", lambda: c.move(Direction.WEST))
        probe("bot5.can_move", lambda: [c.can_move(d) for d in (Direction.NORTH, Direction.WEST)])
"""

MOVE_BOT_B = """
class Player:
    def run(self, c):
        rnd = c.get_current_round()
        if c.get_entity_type() is EntityType.CORE:
            if rnd == 0:
                probe("b.spawn_4", lambda: c.spawn_builder((4, 3)))
            return
        if rnd == 1:
            probe("bot4.conveyor", lambda: c.build_conveyor((4, 2), Direction.NORTH))
            probe("b.store", lambda: [c.read_store(i) for i in range(4)])
        if rnd == 2:
            probe("bot4.passable_under_enemy", lambda: c.is_tile_passable((4, 2)))
            probe("bot4.onto_bot", lambda: c.move(Direction.NORTH))
            probe("bot4.onto_wall", lambda: c.move(Direction.WEST))
            probe("bot4.south", lambda: c.move(Direction.SOUTH))
"""

MOVE_EXPECTED = {
    "core.move_diagonal": DIAGONAL,
    "core.move_centre": DIAGONAL,
    "core.move_north": CANNOT_MOVE,
    "core.can_move": [False] * 9,
    "core.can_heal": False,
    "core.heal": CANNOT_HEAL,
    "store.read_15": 0,
    "store.read_16": game_error("store index 16 out of range (0..16)"),
    "store.read_max": game_error("store index 18446744073709551615 out of range (0..16)"),
    "store.read_past_max": raised(OVERFLOW, "int too big to convert"),
    "store.read_negative": raised(OVERFLOW, "can't convert negative int to unsigned"),
    "store.write": None,
    "store.read_same_turn": 0,
    "store.write_max": None,
    "store.write_too_big": raised(OVERFLOW, "value out of range"),
    "store.write_negative": raised(OVERFLOW, "can't convert negative int to unsigned"),
    "store.write_index_16": game_error("store index 16 out of range (0..16)"),
    "store.write_index_16_bad_value": raised(OVERFLOW, "can't convert negative int to unsigned"),
    "store.write_twice": (None, None),
    "indicator.dot": None,
    "indicator.line": None,
    "core.spawn_3": 3,
    "b.spawn_4": 4,
    "store.read_next_round": [4294967295, 0, 9, 7],
    "bot3.store": [4294967295, 0, 9, 7],
    "b.store": [0, 0, 0, 0],
    "core.spawn_5": 5,
    "bot3.onto_core": CANNOT_MOVE,
    "bot3.onto_wall": CANNOT_MOVE,
    "bot3.diagonal": DIAGONAL,
    "bot3.centre": DIAGONAL,
    # N (3, 1) free, E (4, 2) free until bot 4 builds there, S wall, W core
    "bot3.can_move": [True, False, True, False, False, False, False, False, False],
    "bot3.barrier": 6,
    "bot3.can_move_after_build": False,
    "bot3.move_after_build": CANNOT_MOVE,
    "bot3.position_after_refusals": pos(3, 2),
    "bot4.conveyor": 7,
    "bot3.onto_barrier": CANNOT_MOVE,
    "bot3.onto_enemy_conveyor": None,
    "bot3.after_move": (pos(4, 2), 1, 3, 7),
    "bot3.can_move_again": False,
    "bot3.move_again": CANNOT_MOVE,
    "bot4.passable_under_enemy": False,
    "bot4.onto_bot": CANNOT_MOVE,
    "bot4.onto_wall": CANNOT_MOVE,
    "bot4.south": None,
    "bot5.off_north": CANNOT_MOVE,
    "bot5.off_west": CANNOT_MOVE,
    "bot5.can_move": [False, False],
    "bot3.next_round": None,
    "bot3.back": pos(3, 2),
}


@pytest.fixture(scope="module")
def move_match(tmp_path_factory):
    return play_probes(tmp_path_factory.mktemp("moves"), MOVE_BOARD, MOVE_BOT_A, MOVE_BOT_B)


def same(actual, expected):
    return repr(actual) == repr(expected)  # keeps True apart from 1, tuples from lists


@pytest.mark.parametrize("name", list(MOVE_EXPECTED))
def test_move_store_and_marks(move_match, name):
    assert name in move_match.reports, move_match.stderr
    assert same(move_match.reports[name], MOVE_EXPECTED[name])


def changes(match, round_index):
    """A round's events other than bot output and the round-end summary."""
    return [e.WhichOneof("event") for e in match.replay.turns[round_index].events
            if e.WhichOneof("event") not in ("unit_output", "team_stats", "transfers")]


def test_moves_record_the_step_then_the_cooldown(move_match):
    assert changes(move_match, 2) == ["entity_moved", "move_cooldown"] * 2
    moved = [(e.id, e.position.x, e.position.y) for r, e in move_match.events("entity_moved") if r == 2]
    cooldowns = [(e.id, e.value) for r, e in move_match.events("move_cooldown") if r == 2]
    assert moved == [(3, 4, 2), (4, 4, 4)]
    assert cooldowns == [(3, 1), (4, 1)]
    assert [(e.id, e.position.x, e.position.y) for r, e in move_match.events("entity_moved") if r == 3] == [(3, 3, 2)]


def test_refused_moves_record_nothing(move_match):
    # round 1 holds bot 3's refused moves; its changes are a spawn and two builds
    assert "entity_moved" not in changes(move_match, 1)
    assert "move_cooldown" not in changes(move_match, 1)


def test_store_publishes_at_round_end(move_match):
    stats = [e for r, e in move_match.events("team_stats")]
    assert list(stats[0].a.stores) == [4294967295, 0, 9, 7] + [0] * 12
    assert list(stats[0].b.stores) == [0] * 16


def test_indicators_are_recorded_unchanged(move_match):
    dots = [(r, e.id, e.pos.x, e.pos.y, e.r, e.g, e.b) for r, e in move_match.events("indicator_dot")]
    lines = [(r, e.id, e.pos_a.x, e.pos_a.y, e.pos_b.x, e.pos_b.y, e.r, e.g, e.b)
             for r, e in move_match.events("indicator_line")]
    assert dots == [(0, 1, -5, 1000, 999, -1, 0)]
    assert lines == [(0, 1, 0, 0, 300, -7, 300, -1, 2**31 - 1)]


def test_resign_without_message(move_match):
    assert move_match.result["winner"] == "B"
    assert move_match.result["win_condition"] == "resigned"
    assert move_match.result["resign_message"] is None
    assert not move_match.replay.HasField("resign_message")


# ------------------------------------------------------------------ heal

HEAL_BOARD = """\
    ..........
    .AA.......
    .AA.......
    ..........
    ..........
    ......BB..
    ......BB..
    """

# Bot 3 at (3, 2) builds barrier 4 at (3, 1), wears it down with two shots,
# heals it, then does the same to conveyor 5 at (4, 2); in round 9 the core
# spends every titanium on ammo so that nothing can be healed.
HEAL_BOT_A = """
class Player:
    def run(self, c):
        rnd = c.get_current_round()
        if c.get_entity_type() is EntityType.CORE:
            if rnd == 0:
                c.spawn_builder((3, 2))
            if rnd == 9:
                c.convert_ammo(c.get_global_resources())
            if rnd == 10:
                c.resign()
            return
        getattr(self, "round_%d" % rnd, lambda c: None)(c)

    def round_1(self, c):
        probe("barrier", lambda: c.build_barrier((3, 1)))
        probe("can_heal_full", lambda: c.can_heal((3, 1)))

    def round_2(self, c):
        c.fire((3, 1))

    def round_3(self, c):
        c.fire((3, 1))
        probe("can_heal_on_cooldown", lambda: c.can_heal((3, 1)))
        probe("heal_on_cooldown", lambda: c.heal((3, 1)))

    def round_4(self, c):
        probe("barrier_hp_before", lambda: c.get_hp(4))
        probe("can_heal_targets", lambda: [c.can_heal(p) for p in [(3, 2), (2, 1), (4, 1), (3, 1), (3, 3), (-1, 2)]])
        probe("heal_own_tile", lambda: c.heal((3, 2)))
        probe("heal_diagonal", lambda: c.heal((4, 1)))
        titanium = c.get_global_resources()
        probe("heal", lambda: c.heal((3, 1)))
        probe("after_heal", lambda: (c.get_hp(4), c.get_global_resources() - titanium, c.get_action_cooldown(),
                                     c.can_heal((3, 1))))

    def round_5(self, c):
        probe("heal_full", lambda: c.heal((3, 1)))
        probe("conveyor", lambda: c.build_conveyor((4, 2), Direction.EAST))

    def round_6(self, c):
        c.fire((4, 2))

    def round_7(self, c):
        probe("heal_conveyor", lambda: c.heal((4, 2)))
        probe("conveyor_hp", lambda: c.get_hp(5))

    def round_8(self, c):
        c.fire((4, 2))

    def round_9(self, c):
        probe("broke_titanium", c.get_global_resources)
        probe("broke_can_heal", lambda: c.can_heal((4, 2)))
        probe("broke_heal", lambda: c.heal((4, 2)))
"""

HEAL_EXPECTED = {
    "barrier": 4,
    "can_heal_full": False,
    "can_heal_on_cooldown": False,
    "heal_on_cooldown": CANNOT_HEAL,
    "barrier_hp_before": 26,
    "can_heal_targets": [False, False, False, True, False, False],
    "heal_own_tile": CANNOT_HEAL,
    "heal_diagonal": CANNOT_HEAL,
    "heal": None,
    "after_heal": (30, -1, 1, False),
    "heal_full": CANNOT_HEAL,
    "conveyor": 5,
    "heal_conveyor": None,
    "conveyor_hp": 20,
    "broke_titanium": 0,
    "broke_can_heal": False,
    "broke_heal": CANNOT_HEAL,
}


@pytest.fixture(scope="module")
def heal_match(tmp_path_factory):
    return play_probes(tmp_path_factory.mktemp("heal"), HEAL_BOARD, HEAL_BOT_A)


@pytest.mark.parametrize("name", list(HEAL_EXPECTED))
def test_heal(heal_match, name):
    assert name in heal_match.reports, heal_match.stderr
    assert same(heal_match.reports[name], HEAL_EXPECTED[name])


def test_heal_records_gain_action_and_cooldown(heal_match):
    assert changes(heal_match, 4) == ["hp_changed", "healed", "action_cooldown"]
    (_, gain), = [(r, e) for r, e in heal_match.events("hp_changed") if r == 4]
    (_, healed), = [(r, e) for r, e in heal_match.events("healed") if r == 4]
    (_, cooldown), = [(r, e) for r, e in heal_match.events("action_cooldown") if r == 4]
    assert (gain.id, gain.delta) == (4, 4)
    assert (healed.id, healed.target.x, healed.target.y) == (3, 3, 1)
    assert (cooldown.id, cooldown.value) == (3, 1)
    # the conveyor at 18 of 20 gains only what it lacks
    assert [(e.id, e.delta) for r, e in heal_match.events("hp_changed") if r == 7] == [(5, 2)]


def test_refused_heals_change_nothing(heal_match):
    for round_index in (3, 5, 9):
        assert "healed" not in changes(heal_match, round_index)
    stats = [e for r, e in heal_match.events("team_stats")]
    assert stats[9].a.titanium == 0


# ---------------------------------------------------- leaving the match

LEAVE_BOARD = HEAL_BOARD

# Bot 3 destroys itself in round 1, keeps running through Catch and probes
# what a controller of a vanished unit still does; core B then destroys
# itself, which ends the match.
LEAVE_BOT_A = """
class Player:
    def run(self, c):
        rnd = c.get_current_round()
        if c.get_entity_type() is EntityType.CORE:
            if rnd == 0:
                c.spawn_builder((3, 2))
            if rnd == 2:
                probe("core.unit_count", c.get_unit_count)
                probe("core.scale", c.get_scale_percent)
            return
        if rnd != 1:
            return
        box = Catch()
        with box:
            c.self_destruct()
        report("gone.raised", (type(box.error).__name__, box.error.args))
        probe("gone.id", c.get_id)
        probe("gone.hp", c.get_hp)
        probe("gone.action_cooldown", c.get_action_cooldown)
        probe("gone.can_act", c.can_act)
        probe("gone.global_resources", c.get_global_resources)
        box = Catch()
        with box:
            c.get_global_resources()
        report("gone.internal_error_is_exception", isinstance(box.error, Exception))
        report("gone.internal_error_base", type(box.error).__bases__[0].__name__)
        probe("gone.unit_count", c.get_unit_count)
        probe("gone.nearby", c.get_nearby_tiles)
        probe("gone.in_vision", lambda: c.is_in_vision((3, 2)))
        probe("gone.tile_env", lambda: c.get_tile_env((3, 2)))
        probe("gone.map", lambda: (c.get_map_width(), c.get_map_height(), c.get_current_round(),
                                   c.get_time_budget()))
        probe("gone.read_store", lambda: c.read_store(0))
        probe("gone.write_store", lambda: c.write_store(0, 1))
        probe("gone.self_destruct", c.self_destruct)
        probe("gone.resign", c.resign)
        probe("gone.can_move", lambda: c.can_move(Direction.NORTH))
        probe("gone.move", lambda: c.move(Direction.NORTH))
        probe("gone.move_diagonal", lambda: c.move(Direction.NORTHEAST))
        probe("gone.can_heal", lambda: c.can_heal((3, 1)))
        probe("gone.heal", lambda: c.heal((3, 1)))
        probe("gone.dot", lambda: c.draw_indicator_dot((3, 2), 1, 2, 3))
"""

LEAVE_BOT_B = """
class Player:
    def run(self, c):
        if c.get_current_round() == 2:
            c.self_destruct()
"""

LEAVE_EXPECTED = {
    "gone.raised": ("SystemExit", ()),
    "gone.id": 3,
    "gone.hp": game_error("Unknown id"),
    "gone.action_cooldown": game_error("Unknown id"),
    "gone.can_act": game_error("Unknown id"),
    "gone.global_resources": raised("InternalError", "unknown unit"),
    "gone.internal_error_is_exception": False,
    "gone.internal_error_base": "BaseException",
    "gone.unit_count": game_error("Unit is not a unit"),
    "gone.nearby": game_error("Unknown id"),
    "gone.in_vision": game_error("Unknown id"),
    "gone.tile_env": game_error("Unknown id"),
    "gone.map": (10, 7, 1, 0),
    "gone.read_store": game_error("Unknown unit"),
    "gone.write_store": game_error("Unknown unit"),
    "gone.self_destruct": game_error("Unknown unit"),
    "gone.resign": game_error("Unknown unit"),
    "gone.can_move": False,
    "gone.move": CANNOT_MOVE,
    "gone.move_diagonal": DIAGONAL,
    "gone.can_heal": False,
    "gone.heal": CANNOT_HEAL,
    "gone.dot": None,
    "core.unit_count": 1,
    "core.scale": 100.0,
}


@pytest.fixture(scope="module")
def leave_match(tmp_path_factory):
    return play_probes(tmp_path_factory.mktemp("leave"), LEAVE_BOARD, LEAVE_BOT_A, LEAVE_BOT_B)


@pytest.mark.parametrize("name", list(LEAVE_EXPECTED))
def test_after_self_destruct(leave_match, name):
    assert name in leave_match.reports, leave_match.stderr
    assert same(leave_match.reports[name], LEAVE_EXPECTED[name])


def test_self_destruct_removes_the_unit(leave_match):
    assert [(r, e.id) for r, e in leave_match.events("entity_removed")] == [(1, 3), (2, 2)]
    # the mark of the vanished unit still carries its identifier
    assert [(r, e.id) for r, e in leave_match.events("indicator_dot")] == [(1, 3)]
    # a core that destroys itself ends the match after that round
    assert len(leave_match.replay.turns) == 3
    assert leave_match.result["winner"] == "A"
    assert "[runner] unit" not in leave_match.stderr


RESIGN_BOARD = HEAL_BOARD

# Bots 3 (round 0) and 4 (round 1) spawn; in round 2 bot 3 resigns and bot 4,
# acting later in the same round, finds no core left to give up.
RESIGN_BOT_A = """
MESSAGE = {message!r}

class Player:
    def run(self, c):
        rnd = c.get_current_round()
        if c.get_entity_type() is EntityType.CORE:
            if rnd < 2:
                c.spawn_builder([(3, 2), (3, 1)][rnd])
            return
        if rnd != 2:
            return
        if c.get_id() == 3:
            box = Catch()
            with box:
                c.resign(MESSAGE)
            report("resign.raised", (type(box.error).__name__, box.error.args))
            probe("resign.core_hp", lambda: c.get_hp(1))
        else:
            probe("resign.again", lambda: c.resign("twice"))
            probe("resign.unit_count", c.get_unit_count)
"""

LONG = "g" * 499 + "\u00e9" + "z" * 100


@pytest.mark.parametrize("message, kept", [
    ("gg", "gg"),
    (LONG, LONG[:500]),  # code points, not bytes: the 500th is a two-byte one
    ("a\ud800b", "a?b"),  # a lone surrogate cannot travel as UTF-8
    ("", ""),
], ids=["short", "long", "surrogate", "empty"])
def test_resign(tmp_path, message, kept):
    match = play_probes(tmp_path, RESIGN_BOARD, RESIGN_BOT_A.format(message=message))
    assert match.reports["resign.raised"] == ("SystemExit", ())
    assert match.reports["resign.core_hp"] == game_error("Unknown id")
    assert match.reports["resign.again"] == game_error("No core found")
    assert match.reports["resign.unit_count"] == 2
    assert (match.result["winner"], match.result["win_condition"]) == ("B", "resigned")
    assert match.result["resign_message"] == kept
    assert match.replay.resign_message == kept
    assert [(r, e.id) for r, e in match.events("entity_removed")] == [(2, 1)]
    assert len(match.replay.turns) == 3
