"""Prices, building, spawning and destroying as bots see them, and the
agreement of every can_x with x over many states of real matches.

The scripted match drives both teams through fixed turns: each step reports
what a Controller call returned or raised, and the tests compare those
reports and the replay's events with the rules."""
import json

import pytest

from engine import events_of, load_replay, play, play_scripted, raised, unit_outputs, write_bot, write_map

# A's core at (1, 1) with ore at (3, 0); B's core at (5, 4).
BOARD = """\
...o....
.AA.....
.AA.....
........
.....BB.
.....BB.
"""

# Steps of the scripted bot (engine.SCRIPTED_BOT). A unit's role is its team
# and kind, builder bots being named by when and where they were spawned.
SCRIPT = """
# (first round, spawn tile) -> name
BOT_NAMES = {(1, 3, 1): "bot1", (2, 3, 2): "bot2", (5, 3, 2): "bot3", (1, 5, 3): "bot"}


def role_of(c):
    team = "a" if c.get_team() is Team.A else "b"
    kind = c.get_entity_type()
    if kind is EntityType.BUILDER_BOT:
        p = c.get_position()
        return team + "_" + BOT_NAMES[(c.get_current_round(), p.x, p.y)]
    return team + "_" + kind.name.lower()


class TextValue:
    def __init__(self, value):
        self.value = value


class Exiting:
    @property
    def value(self):
        raise SystemExit


def a_core_0(c):
    report("scale at start", c.get_scale_percent)
    report("costs at start", lambda: [c.get_conveyor_cost(), c.get_splitter_cost(),
                                      c.get_harvester_cost(), c.get_barrier_cost(),
                                      c.get_gunner_cost(), c.get_sentinel_cost(),
                                      c.get_launcher_cost(), c.get_builder_bot_cost()])
    report("core builds gunner", lambda: c.build_gunner(Position(1, 3), Direction.NORTH))
    report("core can build barrier", lambda: c.can_build_barrier((1, 3)))
    report("can spawn on core tile", lambda: c.can_spawn((1, 1)))
    report("can spawn two tiles out", lambda: c.can_spawn((4, 1)))
    report("can spawn on ring corner", lambda: c.can_spawn((3, 3)))
    report("bot1 id", lambda: c.spawn_builder(Position(3, 1)))
    report("can spawn twice", lambda: c.can_spawn((0, 0)))
    report("spawn twice", lambda: c.spawn_builder((0, 0)))
    report("scale after spawn", c.get_scale_percent)
    report("costs after spawn", lambda: [c.get_builder_bot_cost(), c.get_harvester_cost(),
                                         c.get_conveyor_cost()])


def a_core_1(c):
    report("bot2 id", lambda: c.spawn_builder((3, 2)))


def a_core_3(c):
    report("can spawn onto barrier", lambda: c.can_spawn((3, 3)))


def a_core_4(c):
    report("can spawn onto conveyor", lambda: c.can_spawn((3, 2)))
    report("bot3 id", lambda: c.spawn_builder((3, 2)))


def a_bot1_1(c):
    report("bot spawns", lambda: c.spawn_builder((4, 1)))
    report("bot can spawn", lambda: c.can_spawn((4, 1)))
    report("can gunner centre", lambda: c.can_build_gunner((4, 1), Direction.CENTRE))
    report("gunner centre", lambda: c.build_gunner((4, 1), Direction.CENTRE))
    report("can sentinel centre", lambda: c.can_build_sentinel((4, 1), Direction.CENTRE))
    report("can sentinel northeast", lambda: c.can_build_sentinel((4, 1), Direction.NORTHEAST))
    report("can conveyor northeast", lambda: c.can_build_conveyor((4, 1), Direction.NORTHEAST))
    report("conveyor northeast", lambda: c.build_conveyor((4, 1), Direction.NORTHEAST))
    report("can splitter centre", lambda: c.can_build_splitter((4, 1), Direction.CENTRE))
    report("can splitter west", lambda: c.can_build_splitter((4, 1), Direction.WEST))
    report("can launcher", lambda: c.can_build_launcher((4, 1)))
    report("can harvester on empty ground", lambda: c.can_build_harvester((4, 1)))
    report("harvester on empty ground", lambda: c.build_harvester((4, 1)))
    report("can barrier diagonal", lambda: c.can_build_barrier((4, 2)))
    report("barrier diagonal", lambda: c.build_barrier((4, 2)))
    report("can barrier on own tile", lambda: c.can_build_barrier((3, 1)))
    report("can barrier off the board", lambda: c.can_build_barrier((3, -1)))
    report("can barrier at the ends of int32", lambda: c.can_build_barrier((-2 ** 31, 2 ** 31 - 1)))
    report("can destroy own core", lambda: c.can_destroy((2, 1)))
    report("destroy own core", lambda: c.destroy((2, 1)))
    report("can destroy empty tile", lambda: c.can_destroy((4, 1)))
    generic_arguments(c)
    report("harvester id", lambda: c.build(EntityType.HARVESTER, (3, 0), None))
    report("scale after harvester", c.get_scale_percent)
    report("can barrier after building", lambda: c.can_build_barrier((4, 1)))
    report("barrier after building", lambda: c.build_barrier((4, 1)))
    report("can destroy while cooling", lambda: c.can_destroy((3, 0)))


def generic_arguments(c):
    G, here = EntityType, (4, 1)
    report("build gunner without direction", lambda: c.build(G.GUNNER, here))
    report("can_build conveyor without direction", lambda: c.can_build(G.CONVEYOR, here))
    report("build sentinel with None", lambda: c.build(G.SENTINEL, here, None))
    report("can_build splitter without direction", lambda: c.can_build(G.SPLITTER, here))
    report("build barrier with direction", lambda: c.build(G.BARRIER, here, Direction.NORTH))
    report("can_build harvester with direction", lambda: c.can_build(G.HARVESTER, here, Direction.NORTH))
    report("build launcher with 0", lambda: c.build(G.LAUNCHER, here, 0))
    report("can_build core", lambda: c.can_build(G.CORE, here))
    report("build builder bot", lambda: c.build(G.BUILDER_BOT, here))
    report("build unknown kind", lambda: c.build(TextValue("wall"), here))
    report("can_build kind by its text", lambda: c.can_build(TextValue("barrier"), here))
    report("build kind as plain text", lambda: c.build("gunner", here, Direction.NORTH))
    report("can_build kind value not text", lambda: c.can_build(TextValue(7), here))
    report("build direction as plain text", lambda: c.build(G.GUNNER, here, "north"))
    report("can_build direction in capitals", lambda: c.can_build(G.CONVEYOR, here, TextValue("NORTH")))
    report("build direction value not text", lambda: c.build(G.CONVEYOR, here, TextValue(1)))
    report("can_build gunner centre", lambda: c.can_build(G.GUNNER, here, Direction.CENTRE))
    report("can_build conveyor northeast", lambda: c.can_build(G.CONVEYOR, here, Direction.NORTHEAST))
    report("can_build conveyor east", lambda: c.can_build(G.CONVEYOR, here, Direction.EAST))
    report("build gunner centre", lambda: c.build(G.GUNNER, here, Direction.CENTRE))
    report("build harvester on empty ground", lambda: c.build(G.HARVESTER, here))
    report("build position as list", lambda: c.build(G.BARRIER, [4, 1]))
    report("build without position", lambda: c.build(G.BARRIER))
    report("can_build by keyword", lambda: c.can_build(extra=None, position=here, entity_type=G.BARRIER))


def a_bot1_2(c):
    report("barrier id", lambda: c.build_barrier(Position(4, 1)))
    report("can destroy barrier while cooling", lambda: c.can_destroy((4, 1)))
    report("destroy barrier", lambda: c.destroy(Position(4, 1)))
    report("tile after destroy", lambda: c.get_tile_building_id((4, 1)))
    report("scale after destroy", c.get_scale_percent)
    report("destroy again", lambda: c.destroy((4, 1)))


def a_bot1_3(c):
    report("can barrier under a bot", lambda: c.can_build_barrier((3, 2)))
    report("can conveyor under a bot", lambda: c.can_build_conveyor((3, 2), Direction.SOUTH))
    report("conveyor id", lambda: c.build_conveyor((3, 2), Direction.SOUTH))


def a_bot2_2(c):
    report("barrier on ring corner", lambda: c.build_barrier((3, 3)))


def a_bot2_3(c):
    c.move(Direction.EAST)
    report("can build after moving", lambda: c.can_build_barrier((4, 1)))
    report("build after moving", lambda: c.build_barrier((4, 1)))


def a_bot2_4(c):
    report("can destroy enemy conveyor", lambda: c.can_destroy((5, 2)))
    report("destroy enemy conveyor", lambda: c.destroy((5, 2)))
    print(json.dumps(["before exit", True]))
    c.can_build(Exiting(), (4, 1))
    print(json.dumps(["after exit", True]))


def a_bot2_5(c):
    report("bot2 after exit", lambda: c.can_build_barrier((4, 1)))


def b_core_0(c):
    c.spawn_builder((5, 3))


def b_bot_1(c):
    report("enemy conveyor id", lambda: c.build_conveyor((5, 2), Direction.NORTH))
"""


@pytest.fixture(scope="module")
def match(tmp_path_factory):
    return play_scripted(tmp_path_factory.mktemp("building"), BOARD, SCRIPT, both_teams=True)


@pytest.fixture(scope="module")
def reports(match):
    return match[0]


@pytest.fixture(scope="module")
def replay(match):
    return match[1]


def wrapped(kind, message):
    """What the generic build and can_build raise for any error of theirs."""
    return raised("GameError", f"{kind}: {message}")


CASES = [
    # Prices at the team's scale; a spawn adds 20 percent.
    ("scale at start", 100.0),
    ("costs at start", [3, 6, 20, 3, 20, 30, 20, 30]),
    ("scale after spawn", 120.0),
    ("costs after spawn", [36, 24, 3]),
    ("scale after harvester", 145.0),
    ("scale after destroy", 145.0),
    # Spawning: a core, once a round, onto a free ring tile.
    ("can spawn on core tile", False),
    ("can spawn two tiles out", False),
    ("can spawn on ring corner", True),
    ("can spawn twice", False),
    ("spawn twice", raised("GameError", "Cannot spawn")),
    ("bot spawns", raised("GameError", "Cannot spawn")),
    ("bot can spawn", False),
    ("can spawn onto barrier", False),
    ("can spawn onto conveyor", True),
    # The per-kind builders: facing, adjacency, terrain, occupants, cooldowns.
    ("core builds gunner", raised("GameError", "Cannot build gunner")),
    ("core can build barrier", False),
    ("can gunner centre", False),
    ("gunner centre", raised("GameError", "Cannot build gunner")),
    ("can sentinel centre", False),
    ("can sentinel northeast", True),
    ("can conveyor northeast", False),
    ("conveyor northeast", raised("GameError", "Cannot build conveyor")),
    ("can splitter centre", False),
    ("can splitter west", True),
    ("can launcher", True),
    ("can harvester on empty ground", False),
    ("harvester on empty ground", raised("GameError", "Cannot build harvester")),
    ("can barrier diagonal", False),
    ("barrier diagonal", raised("GameError", "Cannot build barrier")),
    ("can barrier on own tile", False),
    ("can barrier off the board", False),
    ("can barrier at the ends of int32", False),
    ("can barrier after building", False),
    ("barrier after building", raised("GameError", "Cannot build barrier")),
    ("can barrier under a bot", False),
    ("can conveyor under a bot", True),
    ("can build after moving", False),
    ("build after moving", raised("GameError", "Cannot build barrier")),
    ("bot2 after exit", True),
    # Destroying: an adjacent building of one's own team, cooldowns aside.
    ("can destroy own core", False),
    ("destroy own core", raised("GameError", "Cannot destroy")),
    ("can destroy empty tile", False),
    ("can destroy while cooling", True),
    ("can destroy barrier while cooling", True),
    ("destroy barrier", None),
    ("tile after destroy", None),
    ("destroy again", raised("GameError", "Cannot destroy")),
    ("can destroy enemy conveyor", False),
    ("destroy enemy conveyor", raised("GameError", "Cannot destroy")),
]


@pytest.mark.parametrize("label, expected", CASES, ids=[label for label, _ in CASES])
def test_building_calls_answer_as_the_rules_say(reports, label, expected):
    assert reports[label] == expected


GENERIC = [
    ("build gunner without direction", wrapped("GameError", "build: direction required for gunner")),
    ("can_build conveyor without direction",
     wrapped("GameError", "can_build: direction required for conveyor")),
    ("build sentinel with None", wrapped("GameError", "build: direction required for sentinel")),
    ("can_build splitter without direction",
     wrapped("GameError", "can_build: direction required for splitter")),
    ("build barrier with direction",
     wrapped("GameError", "build: barrier does not take an extra argument")),
    ("can_build harvester with direction",
     wrapped("GameError", "can_build: harvester does not take an extra argument")),
    ("build launcher with 0", wrapped("GameError", "build: launcher does not take an extra argument")),
    ("can_build core", wrapped("GameError", "can_build: unsupported entity type 'core'")),
    ("build builder bot", wrapped("GameError", "build: unsupported entity type 'builder_bot'")),
    ("build unknown kind", wrapped("GameError", "build: unsupported entity type 'wall'")),
    ("can_build kind by its text", True),
    ("build kind as plain text", wrapped("AttributeError", "'str' object has no attribute 'value'")),
    ("can_build kind value not text",
     wrapped("TypeError", "'int' object cannot be converted to 'PyString'")),
    ("build direction as plain text", wrapped("AttributeError", "'str' object has no attribute 'value'")),
    ("can_build direction in capitals", wrapped("ValueError", "invalid direction")),
    ("build direction value not text",
     wrapped("TypeError", "'int' object cannot be converted to 'PyString'")),
    ("can_build gunner centre", False),
    ("can_build conveyor northeast", False),
    ("can_build conveyor east", True),
    ("build gunner centre", wrapped("GameError", "Cannot build gunner")),
    ("build harvester on empty ground", wrapped("GameError", "Cannot build harvester")),
    # The position is converted before anything else and is not wrapped.
    ("build position as list",
     raised("TypeError", "argument 'position': 'list' object cannot be converted to 'PyTuple'")),
    ("build without position",
     raised("TypeError", "Controller.build() missing required argument 'position' (pos 2)")),
    ("can_build by keyword", True),
]


@pytest.mark.parametrize("label, expected", GENERIC, ids=[label for label, _ in GENERIC])
def test_generic_build_wraps_its_argument_errors(reports, label, expected):
    assert reports[label] == expected


def test_a_system_exit_is_not_wrapped(reports):
    """A SystemExit raised while can_build reads entity_type ends the turn
    (it is not turned into a GameError), and the bot plays on."""
    assert reports["before exit"] is True
    assert "after exit" not in reports
    assert reports["bot2 after exit"] is True


def test_builds_return_the_new_entity_ids(reports, replay):
    created = {e.entity.id: e.entity for r in range(6)
               for kind, e in events_of(replay, r) if kind == "entity_state"}
    kinds = {label: created[reports[label]].WhichOneof("details")
             for label in ("bot1 id", "bot2 id", "bot3 id", "harvester id", "barrier id",
                           "conveyor id", "enemy conveyor id")}
    assert kinds == {"bot1 id": "builder_bot", "bot2 id": "builder_bot", "bot3 id": "builder_bot",
                     "harvester id": "harvester", "barrier id": "barrier",
                     "conveyor id": "conveyor", "enemy conveyor id": "conveyor"}


def test_a_spawn_records_the_bot_then_the_core_cooldown(reports, replay):
    events = events_of(replay, 0)
    spawned = next(i for i, (kind, e) in enumerate(events)
                   if kind == "entity_state" and e.entity.id == reports["bot1 id"])
    state, (kind, cooldown) = events[spawned][1].entity, events[spawned + 1]
    assert ((state.position.x, state.position.y), state.hp, state.max_hp) == ((3, 1), 40, 40)
    assert (kind, cooldown.value) == ("action_cooldown", 1)


def test_a_build_records_cooldown_built_and_state_in_order(reports, replay):
    bot1, harvester = reports["bot1 id"], reports["harvester id"]
    events = events_of(replay, 1)
    start = next(i for i, (kind, e) in enumerate(events) if kind == "built")
    (k1, cooldown), (k2, built), (k3, state) = events[start - 1:start + 2]
    assert (k1, cooldown.id, cooldown.value) == ("action_cooldown", bot1, 1)
    assert (k2, built.id, built.target.x, built.target.y) == ("built", bot1, 3, 0)
    assert (k3, state.entity.id, state.entity.hp) == ("entity_state", harvester, 30)


def test_destroying_removes_the_building_and_refunds_nothing(reports, replay):
    removed = [e.id for kind, e in events_of(replay, 2) if kind == "entity_removed"]
    assert removed == [reports["barrier id"]]
    titanium = [e.a.titanium for r in range(5) for kind, e in events_of(replay, r)
                if kind == "team_stats"]
    # Round 0: a spawn at scale 1000 (30). Round 1: a spawn at 1200 (36) and
    # a harvester at 1400 (28). Round 2: two barriers at 1450 (4 each), one
    # destroyed for nothing. Round 3: a conveyor at 1460 (4), then the
    # passive income of 10. Round 4: a spawn at 1470 (44).
    assert titanium == [470, 406, 398, 404, 360]


# ----------------------------------------------------- can_x agrees with x

# Every unit of both teams tries random actions with random arguments, each
# first through its can_ twin. A can_x that said True must be followed by a
# successful x, a False (or a GameError) by a refused x, and a refused x must
# leave the team, the unit and everything around it unchanged.
AGREEMENT_BOT = """
import json
import random
from tessar import Direction, EntityType, Environment, GameError, Position

DIRECTIONS = list(Direction)
BUILDABLE = [EntityType.CONVEYOR, EntityType.SPLITTER, EntityType.HARVESTER, EntityType.BARRIER,
             EntityType.GUNNER, EntityType.SENTINEL, EntityType.LAUNCHER]
TURRETS = [EntityType.GUNNER, EntityType.SENTINEL, EntityType.LAUNCHER]
ROUNDS = 400
ATTEMPTS = 3  # actions tried per turn: few enough to leave titanium for the next


def near(p, reach, rng):
    return Position(p.x + rng.randint(-reach, reach), p.y + rng.randint(-reach, reach))


def adjacent(p, rng):
    d = rng.choice([Direction.NORTH, Direction.EAST, Direction.SOUTH, Direction.WEST])
    return Position(p.x + d.dx, p.y + d.dy)


def snapshot(c):
    around = sorted((i, c.get_hp(i)) for i in c.get_nearby_entities())
    return [c.get_global_resources(), c.get_global_ammo(), c.get_scale_percent(),
            c.get_action_cooldown(), c.get_move_cooldown(), c.get_unit_count(), around]


def per_kind_build(c, p, rng):
    # The turrets are refused most for want of titanium, so they are tried most.
    kind = rng.choice(TURRETS if rng.random() < 0.5 else BUILDABLE)
    args = [adjacent(p, rng) if rng.random() < 0.8 else near(p, 2, rng)]
    # Harvesters on the ore next to the cores keep titanium coming in.
    t = args[0]
    on_board = 0 <= t.x < c.get_map_width() and 0 <= t.y < c.get_map_height()
    if on_board and c.get_tile_env(t) is Environment.ORE_TITANIUM and rng.random() < 0.7:
        kind = EntityType.HARVESTER
    name = kind.value
    if kind in (EntityType.CONVEYOR, EntityType.SPLITTER, EntityType.GUNNER, EntityType.SENTINEL):
        args.append(rng.choice(DIRECTIONS))
    return ("build_" + name, getattr(c, "can_build_" + name), getattr(c, "build_" + name), args)


def generic_build(c, p, rng):
    kind = rng.choice(BUILDABLE)
    extra = rng.choice(DIRECTIONS + [None])
    return ("build", c.can_build, c.build, [kind, adjacent(p, rng), extra])


def builder_actions(c, p, rng):
    return [
        per_kind_build(c, p, rng), per_kind_build(c, p, rng), generic_build(c, p, rng),
        ("destroy", c.can_destroy, c.destroy, [adjacent(p, rng)]),
        ("fire", c.can_fire, c.fire, [adjacent(p, rng) if rng.random() < 0.8 else near(p, 1, rng)]),
        ("spawn_builder", c.can_spawn, c.spawn_builder, [near(p, 2, rng)]),
        ("convert_ammo", c.can_convert_ammo, c.convert_ammo, [rng.randint(-2, 20)]),
    ]


def core_actions(c, p, rng):
    ring = Position(p.x + rng.randint(-1, 2), p.y + rng.randint(-1, 2))
    actions = [
        ("convert_ammo", c.can_convert_ammo, c.convert_ammo, [rng.randint(-1, 4)]),
        ("fire", c.can_fire, c.fire, [near(p, 2, rng)]),
        ("build_barrier", c.can_build_barrier, c.build_barrier, [near(p, 2, rng)]),
    ]
    if c.get_unit_count() < 8:  # every unit raises the prices
        actions.append(("spawn_builder", c.can_spawn, c.spawn_builder, [ring]))
    return actions


def turret_actions(c, p, rng):
    target = c.get_gunner_target() if c.get_entity_type() is EntityType.GUNNER else None
    aim = target if target is not None and rng.random() < 0.7 else near(p, 5, rng)
    bots = [c.get_position(i) for i in c.get_nearby_units(2)
            if c.get_entity_type(i) is EntityType.BUILDER_BOT]
    thrown = rng.choice(bots) if bots and rng.random() < 0.8 else near(p, 1, rng)
    actions = [
        ("fire", c.can_fire, c.fire, [aim]),
        ("launch", c.can_launch, c.launch, [thrown, near(p, 5, rng)]),
        ("destroy", c.can_destroy, c.destroy, [near(p, 1, rng)]),
    ]
    if rng.random() < 0.2:  # turning costs 10 titanium
        actions.append(("rotate", c.can_rotate, c.rotate, [rng.choice(DIRECTIONS)]))
    return actions


class Player:
    def run(self, c):
        r = c.get_current_round()
        if r >= ROUNDS:
            return
        rng = random.Random(r * 7919 + c.get_id())
        p = c.get_position()
        kind = c.get_entity_type()
        if kind is EntityType.BUILDER_BOT:
            actions = builder_actions(c, p, rng)
        elif kind is EntityType.CORE:
            actions = core_actions(c, p, rng)
        else:
            actions = turret_actions(c, p, rng)
        rng.shuffle(actions)
        # Mostly save up, so that the dearest kind gets built too.
        rich = c.get_global_resources() >= c.get_sentinel_cost()
        del actions[ATTEMPTS if rich or rng.random() < 0.3 else 0:]
        seen = {"ok": [], "refused": [], "disagree": []}
        for name, can, act, args in actions:
            try:
                allowed = can(*args)
            except GameError as e:
                allowed = "raised: " + str(e)
            before = snapshot(c)
            try:
                act(*args)
                done = True
            except GameError:
                done = False
            if done != (allowed is True):
                seen["disagree"].append([name, repr(args), allowed, done])
            if not done and snapshot(c) != before:
                seen["disagree"].append([name, repr(args), "changed after refusal"])
            seen["ok" if done else "refused"].append(name)
        if kind is EntityType.BUILDER_BOT:
            d = rng.choice([Direction.NORTH, Direction.EAST, Direction.SOUTH, Direction.WEST])
            if c.can_move(d):
                c.move(d)
        print(json.dumps(seen))
"""

AGREEMENT_BOARD = """\
..............
.oooo.......o.
.oAAo...#.....
.oAAo.........
.oooo...#.....
.......#.oooo.
....o....oBBo.
...#.....oBBo.
.o.......oooo.
..............
"""


def test_every_can_agrees_with_its_action(tmp_path):
    board = write_map(tmp_path / "board.map26", AGREEMENT_BOARD)
    bot = write_bot(tmp_path / "random", AGREEMENT_BOT)
    outcome = play(board, tmp_path / "match.replay26", player_a=bot, player_b=bot, seed=3)
    assert outcome.status == 0, outcome.stderr
    assert outcome.stderr == ""
    disagreements, done, refused = [], set(), set()
    for _, _, text, _ in unit_outputs(load_replay(tmp_path / "match.replay26")):
        if text:
            seen = json.loads(text)
            disagreements += seen["disagree"]
            done.update(seen["ok"])
            refused.update(seen["refused"])
    assert disagreements == []
    # The states were varied enough that every action both happened and was refused.
    actions = {"build_conveyor", "build_splitter", "build_harvester", "build_barrier",
               "build_gunner", "build_sentinel", "build_launcher", "build", "destroy", "fire",
               "spawn_builder", "convert_ammo", "rotate", "launch"}
    assert actions <= done
    assert actions <= refused
