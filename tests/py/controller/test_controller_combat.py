"""Ammunition, reach, firing, rotation and launching as bots see them.

One scripted match drives team A through a fixed sequence of turns (team B
idles): each step reports what a Controller call returned or raised, and the
tests compare those reports and the replay's events with the rules."""

import pytest

from engine import events_of, play_scripted, raised

# A's core at (1, 1), B's at (5, 1); walls at (6, 3) and (4, 4).
BOARD = """\
............
.AA..BB.....
.AA..BB.....
......#.....
....#.......
............
............
............
"""

# Steps of the scripted bot (engine.SCRIPTED_BOT). Builder bots are named by where they were
# spawned: bot1 at (3, 2), bot2 at (3, 1).
SCRIPT = """
def role_of(c):
    kind = c.get_entity_type()
    if kind is EntityType.BUILDER_BOT:
        p = c.get_position()
        return {(3, 2): "bot1", (3, 1): "bot2"}[(p.x, p.y)]
    return kind.name.lower()


class NoValue:
    pass


class TextValue:
    def __init__(self, value):
        self.value = value


# Its value is made afresh on every read and owned by nobody but the reader.
class ComputedValue:
    def __init__(self, *parts):
        self.parts = parts

    @property
    def value(self):
        return "".join(self.parts)


def core_0(c):
    report("convert 5", lambda: c.convert_ammo(5))
    report("convert again", lambda: c.convert_ammo(5))
    report("can convert again", lambda: c.can_convert_ammo(5))
    report("can convert 0", lambda: c.can_convert_ammo(0))
    report("can convert -3", lambda: c.can_convert_ammo(-3))
    report("can convert text", lambda: c.can_convert_ammo("5"))
    report("convert 2**40", lambda: c.convert_ammo(2 ** 40))
    report("core ammo", c.get_global_ammo)
    report("core fires", lambda: c.fire((3, 1)))
    report("core can fire", lambda: c.can_fire((3, 1)))
    report("core launches", lambda: c.launch((3, 1), (3, 4)))
    c.spawn_builder(Position(3, 2))


def core_1(c):
    report("convert next round", lambda: c.convert_ammo(5))
    c.spawn_builder(Position(3, 1))


def core_4(c):
    c.convert_ammo(1)


def core_5(c):
    c.convert_ammo(30)


def core_8(c):
    c.convert_ammo(c.get_global_resources() - 2)


def bot1_1(c):
    report("bot converts", lambda: c.convert_ammo(1))
    report("bot can convert", lambda: c.can_convert_ammo(1))
    report("bot ammo", c.get_global_ammo)
    report("bot attackable", c.get_attackable_tiles)
    report("bot gunner target", c.get_gunner_target)
    report("bot rotates", lambda: c.rotate(Direction.EAST))
    report("bot can rotate", lambda: c.can_rotate(Direction.EAST))
    report("bot launches", lambda: c.launch((3, 2), (3, 5)))
    report("bot can fire at empty tile", lambda: c.can_fire((4, 2)))
    report("bot fires at empty tile", lambda: c.fire((4, 2)))
    report("gunner id", lambda: c.build_gunner(Position(4, 2), Direction.EAST))


def bot1_2(c):
    report("sentinel id", lambda: c.build_sentinel(Position(3, 3), Direction.SOUTH))


def bot1_3(c):
    report("launcher id", lambda: c.build_launcher(Position(3, 1)))


def bot2_2(c):
    c.move(Direction.EAST)


def bot2_3(c):
    report("bot2 id", c.get_id)
    report("bot can fire diagonal", lambda: c.can_fire((5, 2)))
    report("bot can fire core", lambda: c.can_fire((5, 1)))
    titanium = c.get_global_resources()
    report("bot fires core", lambda: c.fire((5, 1)))
    report("bot shot cost", lambda: titanium - c.get_global_resources())
    report("bot cooldowns after shot", lambda: [c.get_action_cooldown(), c.get_move_cooldown()])
    report("bot can fire again", lambda: c.can_fire((5, 1)))


def bot2_4(c):
    c.build_barrier(Position(4, 0))


def bot2_8(c):
    report("titanium before last shot", c.get_global_resources)
    report("bot fires last titanium", lambda: c.fire((5, 1)))
    report("titanium after last shot", c.get_global_resources)


def bot2_9(c):
    report("bot can fire without titanium", lambda: c.can_fire((5, 1)))


def gunner_2(c):
    report("enemy core id", lambda: c.get_tile_building_id((5, 2)))
    report("gunner target", c.get_gunner_target)
    report("gunner attackable", c.get_attackable_tiles)
    report("gunner can fire behind target", lambda: c.can_fire((6, 2)))
    report("gunner can fire", lambda: c.can_fire((5, 2)))
    report("gunner fires", lambda: c.fire((5, 2)))
    report("gunner can fire cooling", lambda: c.can_fire((5, 2)))
    report("rotate centre cooling", lambda: c.rotate(Direction.CENTRE))
    report("rotate same cooling", lambda: c.rotate(Direction.EAST))
    report("rotate cooling", lambda: c.rotate(Direction.NORTH))
    report("can rotate centre", lambda: c.can_rotate(Direction.CENTRE))
    report("can rotate cooling", lambda: c.can_rotate(Direction.NORTH))
    report("gunner launches", lambda: c.launch((3, 2), (3, 5)))
    report("gunner ammo after shot", c.get_global_ammo)


def gunner_3(c):
    c.fire((5, 2))


def gunner_4(c):
    report("ammo left", c.get_global_ammo)
    report("gunner can fire short of ammo", lambda: c.can_fire((5, 2)))
    report("gunner fires short of ammo", lambda: c.fire((5, 2)))
    report("can rotate same", lambda: c.can_rotate(Direction.EAST))
    report("can rotate south", lambda: c.can_rotate(Direction.SOUTH))
    titanium = c.get_global_resources()
    report("rotate south", lambda: c.rotate(Direction.SOUTH))
    report("rotation cost", lambda: titanium - c.get_global_resources())
    report("scale at rotation", c.get_scale_percent)
    report("direction after rotation", c.get_direction)


def gunner_5(c):
    report("target behind wall", c.get_gunner_target)
    report("can fire behind wall", lambda: c.can_fire((4, 5)))
    report("fire behind wall", lambda: c.fire((4, 5)))


def gunner_8(c):
    report("can rotate without titanium", lambda: c.can_rotate(Direction.EAST))
    report("rotate without titanium", lambda: c.rotate(Direction.EAST))


def sentinel_3(c):
    report("sentinel can fire short of ammo", lambda: c.can_fire((3, 5)))


def sentinel_5(c):
    report("sentinel attackable", c.get_attackable_tiles)
    report("sentinel gunner target", c.get_gunner_target)
    report("sentinel can fire off ray", lambda: c.can_fire((2, 5)))
    report("sentinel can fire empty tile", lambda: c.can_fire((3, 5)))
    report("sentinel fires empty tile", lambda: c.fire((3, 5)))
    report("ammo after sentinel", c.get_global_ammo)
    report("sentinel cooldown", c.get_action_cooldown)


def sentinel_6(c):
    report("sentinel can fire round 6", lambda: c.can_fire((3, 5)))


def sentinel_7(c):
    report("sentinel can fire round 7", lambda: c.can_fire((3, 5)))


def launcher_4(c):
    report("launcher can fire", lambda: c.can_fire((3, 5)))
    report("launcher fires", lambda: c.fire((3, 5)))
    report("launcher can launch", lambda: c.can_launch((3, 2), (4, 5)))
    report("launch", lambda: c.launch(Position(3, 2), Position(4, 5)))
    report("launcher can fire cooling", lambda: c.can_fire((3, 5)))
    report("launcher can launch cooling", lambda: c.can_launch((4, 1), (8, 2)))
    report("launch cooling", lambda: c.launch((4, 1), (8, 2)))


def launcher_5(c):
    report("launch onto barrier", lambda: c.can_launch((4, 1), (4, 0)))
    report("launch at distance 26", lambda: c.can_launch((4, 1), (8, 2)))
    report("launch at distance 29", lambda: c.can_launch((4, 1), (8, 3)))
    report("launch a bot out of reach", lambda: c.can_launch((4, 5), (3, 6)))
    report("launch from an empty tile", lambda: c.can_launch((2, 0), (3, 6)))
    report("launch off the board", lambda: c.can_launch((4, 1), (3, -2)))


def launcher_6(c):
    # Reach of turrets that need not exist, on the board as it is now.
    report("from corner gunner north", lambda: c.get_attackable_tiles_from(Position(0, 0), Direction.NORTH, EntityType.GUNNER))
    report("from corner launcher", lambda: c.get_attackable_tiles_from(Position(0, 0), Direction.NORTH, EntityType.LAUNCHER))
    report("from gunner east", lambda: c.get_attackable_tiles_from((2, 6), Direction.EAST, EntityType.GUNNER))
    report("from gunner southeast", lambda: c.get_attackable_tiles_from((2, 2), Direction.SOUTHEAST, EntityType.GUNNER))
    report("from sentinel northeast", lambda: c.get_attackable_tiles_from((1, 5), Direction.NORTHEAST, EntityType.SENTINEL))
    report("from sentinel north", lambda: c.get_attackable_tiles_from((5, 7), Direction.NORTH, EntityType.SENTINEL))
    report("from gunner centre", lambda: c.get_attackable_tiles_from((5, 5), Direction.CENTRE, EntityType.GUNNER))
    report("from off the board", lambda: c.get_attackable_tiles_from((-1, 5), Direction.EAST, EntityType.SENTINEL))
    report("gunner from empty tile hits core", lambda: c.can_fire_from((5, 5), Direction.NORTH, EntityType.GUNNER, (5, 2)))
    report("gunner from empty tile behind core", lambda: c.can_fire_from((5, 4), Direction.NORTH, EntityType.GUNNER, (5, 1)))
    report("gunner from empty tile wall first", lambda: c.can_fire_from((6, 5), Direction.NORTH, EntityType.GUNNER, (6, 2)))
    report("sentinel from tile ignores walls", lambda: c.can_fire_from((6, 6), Direction.NORTH, EntityType.SENTINEL, (6, 2)))
    report("launcher from tile 26", lambda: c.can_fire_from((0, 0), Direction.CENTRE, EntityType.LAUNCHER, (5, 1)))
    report("launcher from tile own tile", lambda: c.can_fire_from((0, 0), Direction.CENTRE, EntityType.LAUNCHER, (0, 0)))
    report("bad turret type", lambda: c.get_attackable_tiles_from((0, 0), Direction.NORTH, EntityType.CONVEYOR))
    report("turret type not text", lambda: c.can_fire_from((0, 0), Direction.NORTH, TextValue(3), (0, 1)))
    report("turret type missing value", lambda: c.can_fire_from((0, 0), Direction.NORTH, NoValue(), (0, 1)))
    report("turret type by its text", lambda: c.can_fire_from((0, 1), Direction.EAST, TextValue("gunner"), (1, 1)))
    report("values made on reading", lambda: c.can_fire_from((0, 1), ComputedValue("ea", "st"), ComputedValue("gun", "ner"), (1, 1)))
    report("direction as plain text", lambda: c.get_attackable_tiles_from((0, 0), "north", EntityType.GUNNER))
    report("position as list", lambda: c.can_fire([3, 5]))
    report("target keyword", lambda: c.can_launch(bot_pos=(4, 1), target=(8, 2)))
"""





def pos(message):
    return (message.x, message.y)


@pytest.fixture(scope="module")
def match(tmp_path_factory):
    return play_scripted(tmp_path_factory.mktemp("combat"), BOARD, SCRIPT, both_teams=False)


@pytest.fixture(scope="module")
def reports(match):
    return match[0]


@pytest.fixture(scope="module")
def replay(match):
    return match[1]


ARMS = [
    # Ammunition: one conversion per round, by the core only.
    ("convert 5", None),
    ("convert again", raised("GameError", "Cannot convert ammo")),
    ("can convert again", False),
    ("can convert 0", False),
    ("can convert -3", False),
    ("can convert text", raised("TypeError", "argument 'amount': 'str' object cannot be interpreted as an integer")),
    ("convert 2**40", raised("OverflowError", "out of range integral type conversion attempted")),
    ("core ammo", 5),
    ("convert next round", None),
    ("bot converts", raised("GameError", "Only the core can convert ammo")),
    ("bot can convert", False),
    ("bot ammo", 10),
    # Who may do what.
    ("core fires", raised("GameError", "Unit cannot fire")),
    ("core can fire", False),
    ("core launches", raised("GameError", "Unit is not a turret")),
    ("bot attackable", raised("GameError", "Unit is not a turret")),
    ("bot gunner target", raised("GameError", "Unit is not a gunner")),
    ("bot rotates", raised("GameError", "Unit is not a gunner")),
    ("bot can rotate", False),
    ("bot launches", raised("GameError", "Unit is not a turret")),
    ("gunner launches", raised("GameError", "Unit is not a launcher")),
    ("sentinel gunner target", raised("GameError", "Unit is not a gunner")),
    # The builder bot shot: an adjacent building of either team, 2 titanium.
    ("bot can fire at empty tile", False),
    ("bot fires at empty tile", raised("GameError", "Cannot fire")),
    ("bot can fire diagonal", False),
    ("bot can fire core", True),
    ("bot fires core", None),
    ("bot shot cost", 2),
    ("bot cooldowns after shot", [1, 0]),
    ("bot can fire again", False),
    ("titanium before last shot", 2),
    ("bot fires last titanium", None),
    ("titanium after last shot", 0),
    ("bot can fire without titanium", False),
    # The gunner: its first occupied tile, 4 ammo a shot.
    ("gunner target", [5, 2]),
    ("gunner attackable", [[5, 2], [6, 2], [7, 2]]),
    ("gunner can fire behind target", False),
    ("gunner can fire", True),
    ("gunner fires", None),
    ("gunner ammo after shot", 6),
    ("gunner can fire cooling", False),
    ("ammo left", 3),
    ("gunner can fire short of ammo", False),
    ("gunner fires short of ammo", raised("GameError", "Cannot fire")),
    ("target behind wall", None),
    ("can fire behind wall", False),
    ("fire behind wall", raised("GameError", "Cannot fire")),
    # Rotation: the direction is judged first, then the cooldown, then titanium.
    ("rotate centre cooling", raised("GameError", "Rotate direction must be a different compass direction")),
    ("rotate same cooling", raised("GameError", "Rotate direction must be a different compass direction")),
    ("rotate cooling", raised("GameError", "Cannot rotate")),
    ("can rotate centre", False),
    ("can rotate cooling", False),
    ("can rotate same", False),
    ("can rotate south", True),
    ("rotate south", None),
    ("rotation cost", 10),
    ("direction after rotation", "SOUTH"),
    ("scale at rotation", 191.0),
    ("can rotate without titanium", False),
    ("rotate without titanium", raised("GameError", "Not enough titanium to rotate")),
    # The sentinel: any tile of its ray, 10 ammo and 2 rounds a shot.
    ("sentinel can fire short of ammo", False),
    ("sentinel attackable", [[3, 4], [3, 5], [3, 6], [3, 7]]),
    ("sentinel can fire off ray", False),
    ("sentinel can fire empty tile", True),
    ("sentinel fires empty tile", None),
    ("ammo after sentinel", 23),
    ("sentinel cooldown", 2),
    ("sentinel can fire round 6", False),
    ("sentinel can fire round 7", True),
    # The launcher: it throws, it does not fire.
    ("launcher can fire", raised("GameError", "Use can_launch() for launchers, not can_fire()")),
    ("launcher fires", raised("GameError", "Use launch() for launchers, not fire()")),
    ("launcher can launch", True),
    ("launch", None),
    ("launcher can fire cooling", False),
    ("launcher can launch cooling", False),
    ("launch cooling", raised("GameError", "Cannot launch")),
    ("launch onto barrier", False),
    ("launch at distance 26", True),
    ("launch at distance 29", False),
    ("launch a bot out of reach", False),
    ("launch from an empty tile", False),
    ("launch off the board", False),
    ("target keyword", True),
]


@pytest.mark.parametrize("label, expected", ARMS, ids=[label for label, _ in ARMS])
def test_combat_calls_answer_as_the_rules_say(reports, label, expected):
    assert reports[label] == expected


def launcher_disc_from_corner():
    width, height = 12, 8
    return [[x, y] for y in range(height) for x in range(width)
            if 1 <= x * x + y * y <= 26]


REACH = [
    ("from corner gunner north", []),
    ("from corner launcher", launcher_disc_from_corner()),
    ("from gunner east", [[3, 6], [4, 6], [5, 6]]),
    ("from gunner southeast", [[3, 3], [4, 4]]),
    ("from sentinel northeast", [[5, 1], [4, 2], [3, 3], [2, 4]]),
    ("from sentinel north", [[5, 2], [5, 3], [5, 4], [5, 5], [5, 6]]),
    ("from gunner centre", []),
    ("from off the board", []),
    ("gunner from empty tile hits core", True),
    ("gunner from empty tile behind core", False),
    ("gunner from empty tile wall first", False),
    ("sentinel from tile ignores walls", True),
    ("launcher from tile 26", True),
    ("launcher from tile own tile", False),
    ("turret type by its text", True),
    ("values made on reading", True),
    ("bad turret type", raised("ValueError", "turret_type must be one of EntityType.GUNNER, "
                                             "EntityType.SENTINEL, or EntityType.LAUNCHER")),
    ("turret type not text", raised("TypeError", "argument 'turret_type': 'int' object cannot be "
                                                 "converted to 'PyString'")),
    ("turret type missing value", raised("AttributeError", "'NoValue' object has no attribute 'value'")),
    ("direction as plain text", raised("AttributeError", "'str' object has no attribute 'value'")),
    ("position as list", raised("TypeError", "argument 'target': 'list' object cannot be converted "
                                             "to 'PyTuple'")),
]


@pytest.mark.parametrize("label, expected", REACH, ids=[label for label, _ in REACH])
def test_reach_of_turrets_that_need_not_exist(reports, label, expected):
    assert reports[label] == expected


def test_conversions_are_recorded_once_per_round(replay):
    conversions = [(r, e.team, e.amount) for r in range(10)
                   for kind, e in events_of(replay, r) if kind == "ammo_converted"]
    assert conversions[:2] == [(0, 0, 5), (1, 0, 5)]
    assert [r for r, _, _ in conversions] == [0, 1, 4, 5, 8]


def test_a_gunner_shot_hits_before_it_is_recorded(replay, reports):
    gunner, core_b = reports["gunner id"], reports["enemy core id"]
    shot = events_of(replay, 2)
    start = next(i for i, (kind, _) in enumerate(shot) if kind == "hp_changed")
    (k1, hit), (k2, turret_shot), (k3, cooldown) = shot[start:start + 3]
    assert (k1, hit.id, hit.delta) == ("hp_changed", core_b, -7)
    assert (k2, pos(getattr(turret_shot, "from")), pos(turret_shot.to)) == ("turret_shot", (4, 2), (5, 2))
    assert (k3, cooldown.id, cooldown.value) == ("action_cooldown", gunner, 1)


def test_a_sentinel_shot_at_an_empty_tile_damages_nothing(replay, reports):
    kinds = [(kind, e) for kind, e in events_of(replay, 5) if kind != "ammo_converted"]
    sentinel = reports["sentinel id"]
    assert [k for k, _ in kinds if k == "hp_changed"] == []
    shot = next(i for i, (kind, _) in enumerate(kinds) if kind == "turret_shot")
    assert pos(getattr(kinds[shot][1], "from")) == (3, 3) and pos(kinds[shot][1].to) == (3, 5)
    assert kinds[shot + 1][0] == "action_cooldown"
    assert (kinds[shot + 1][1].id, kinds[shot + 1][1].value) == (sentinel, 2)


def test_the_builder_bot_shot_is_recorded_as_fired(replay, reports):
    bot2, core_b = reports["bot2 id"], reports["enemy core id"]
    events = events_of(replay, 3)
    fired = next(i for i, (kind, _) in enumerate(events) if kind == "fired")
    (k1, hit), (k2, shot), (k3, cooldown) = events[fired - 1:fired + 2]
    assert (k1, hit.id, hit.delta) == ("hp_changed", core_b, -2)
    assert (k2, shot.id, pos(shot.target)) == ("fired", bot2, (5, 1))
    assert (k3, cooldown.id, cooldown.value) == ("action_cooldown", bot2, 1)


def test_rotation_and_launch_are_recorded(replay, reports):
    gunner, launcher = reports["gunner id"], reports["launcher id"]
    events = events_of(replay, 4)
    states = [e.entity for kind, e in events if kind == "entity_state" and e.entity.id == gunner]
    assert [s.gunner.direction for s in states] == [5]  # the replay's code of SOUTH
    rotated = next(i for i, (kind, e) in enumerate(events)
                   if kind == "entity_state" and e.entity.id == gunner)
    assert (events[rotated + 1][0], events[rotated + 1][1].id) == ("action_cooldown", gunner)
    moved = next(i for i, (kind, _) in enumerate(events) if kind == "entity_moved")
    assert pos(events[moved][1].position) == (4, 5)
    assert (events[moved + 1][0], events[moved + 1][1].id, events[moved + 1][1].value) == (
        "action_cooldown", launcher, 1)


def test_refused_calls_leave_no_trace(replay):
    """Every shot the script refused left the board alone: the only hits on
    the enemy core are the four that succeeded, and only three turret shots
    were recorded in the whole match."""
    hits = [(r, e.delta) for r in range(len(replay.turns))
            for kind, e in events_of(replay, r) if kind == "hp_changed"]
    assert hits == [(2, -7), (3, -2), (3, -7), (8, -2)]
    shots = [r for r in range(len(replay.turns))
             for kind, _ in events_of(replay, r) if kind == "turret_shot"]
    assert shots == [2, 3, 5]
