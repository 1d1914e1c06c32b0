"""Controller queries seen from inside a real match: identity, entity facts,
tiles, match-wide values and the nearby scans, with the vision rules that
limit them."""
import pytest

from probe_bots import game_error, play_probes, pos, raised

# Core A (id 1) at (1, 1), core B (id 2) at (8, 6). From core A's block, core
# B is visible only through its north-west neighbour (7, 5).
BOARD = """\
    ............
    .AA....#....
    .AA...o.....
    ............
    .o..........
    ............
    ........BB..
    ........BB..
    ............
    ............
    """
WIDTH, HEIGHT = 12, 10

BOT_A = """
def shared_positions(c):
    # one object per tile and interpreter, in fresh lists
    first, second = c.get_nearby_tiles(), c.get_nearby_tiles()
    return (c.get_position() is c.get_position(), first is not second,
            all(a is b for a, b in zip(first, second)), type(first[0]) is Position,
            c.get_nearby_tiles(0)[0] is c.get_position(), c.get_position() == Position(1, 1))


class Player:
    def run(self, c):
        if c.get_entity_type() is EntityType.CORE:
            self.core(c, c.get_current_round())
        else:
            getattr(self, "bot_round_%d" % c.get_current_round(), lambda c: None)(c)

    def core(self, c, rnd):
        if rnd == 4:
            c.resign("done")
        if rnd == 2:
            # the bot rewrote the position object it was handed in round 1
            probe("core.bot_position_after_rewrite", lambda: c.get_position(3))
        if rnd != 0:
            return
        probe("core.positions_shared", lambda: shared_positions(c))
        probe("core.id", c.get_id)
        probe("core.team_is_member", lambda: c.get_team() is Team.A)
        probe("core.position", c.get_position)
        probe("core.position_none", lambda: c.get_position(None))
        probe("core.position_kw_none", lambda: c.get_position(id=None))
        probe("core.type_is_member", lambda: c.get_entity_type() is EntityType.CORE)
        probe("core.hp", c.get_hp)
        probe("core.max_hp", c.get_max_hp)
        probe("core.vision", c.get_vision_radius_sq)
        probe("core.direction", c.get_direction)
        probe("core.stored", c.get_stored_resource)
        probe("core.stored_id", c.get_stored_resource_id)
        probe("core.action_cooldown", c.get_action_cooldown)
        probe("core.move_cooldown", c.get_move_cooldown)
        probe("core.can_act", c.can_act)
        probe("core.tiles_0", lambda: c.get_nearby_tiles(0))
        probe("core.tiles", c.get_nearby_tiles)
        probe("core.tiles_36_is_default", lambda: c.get_nearby_tiles(36) == c.get_nearby_tiles())
        probe("core.tiles_37", lambda: c.get_nearby_tiles(37))
        probe("core.tiles_negative", lambda: c.get_nearby_tiles(-1))
        probe("core.tiles_min_i32", lambda: c.get_nearby_tiles(-2**31))
        kept = c.get_nearby_tiles()
        kept.clear()
        probe("core.tiles_fresh_list", lambda: len(c.get_nearby_tiles()))
        probe("core.entities", c.get_nearby_entities)
        probe("core.buildings", c.get_nearby_buildings)
        probe("core.units", c.get_nearby_units)
        probe("core.building_ids", lambda: [c.get_tile_building_id(p) for p in [(1, 1), (2, 1), (1, 2), (2, 2)]])
        probe("core.builder_bot_id_none", lambda: c.get_tile_builder_bot_id((3, 3)))
        probe("core.env", lambda: [c.get_tile_env(p) for p in [(7, 1), (6, 2), (0, 0)]])
        probe("core.env_is_member", lambda: c.get_tile_env((7, 1)) is Environment.WALL)
        probe("core.empty", lambda: [c.is_tile_empty(p) for p in [(7, 1), (6, 2), (0, 0), (1, 1)]])
        probe("core.passable", lambda: [c.is_tile_passable(p) for p in [(7, 1), (6, 2), (0, 0), (1, 1), (-1, 0)]])
        for name in ["get_tile_env", "get_tile_building_id", "get_tile_builder_bot_id", "is_tile_empty",
                     "is_tile_passable", "is_in_vision"]:
            probe("core.off_map_in_vision." + name, lambda: getattr(c, name)((-1, 0)))
            probe("core.out_of_vision." + name, lambda: getattr(c, name)((11, 9)))
        probe("core.in_vision_far_negative", lambda: c.is_in_vision((-50, -50)))
        probe("core.in_vision_extreme", lambda: c.is_in_vision((2**31 - 1, -2**31)))
        probe("core.enemy_core_hp", lambda: c.get_hp(2))
        probe("core.enemy_core_team", lambda: c.get_team(2))
        probe("core.enemy_core_position", lambda: c.get_position(2))
        probe("core.unknown_id", lambda: c.get_hp(999))
        probe("core.zero_id", lambda: c.get_team(0))
        probe("core.width", c.get_map_width)
        probe("core.height", c.get_map_height)
        probe("core.round", c.get_current_round)
        before = c.get_cpu_time_elapsed()
        sum(i * i for i in range(200000))
        probe("core.cpu", lambda: c.get_cpu_time_elapsed() > before >= 0)
        probe("core.budget", c.get_time_budget)
        probe("core.titanium", c.get_global_resources)
        probe("core.unit_count", c.get_unit_count)
        probe("core.spawned", lambda: c.spawn_builder((0, 3)))

    def bot_round_1(self, c):
        probe("bot.hp", c.get_hp)
        probe("bot.max_hp", c.get_max_hp)
        probe("bot.vision", c.get_vision_radius_sq)
        probe("bot.type", c.get_entity_type)
        probe("bot.own_core_hp", lambda: c.get_hp(1))
        probe("bot.unit_count", c.get_unit_count)
        probe("bot.enemy_core_hp", lambda: c.get_hp(2))
        probe("bot.enemy_bot_hp", lambda: c.get_hp(4))
        probe("bot.enemy_bot_direction", lambda: c.get_direction(4))
        probe("bot.enemy_bot_vision", lambda: c.get_vision_radius_sq(4))
        probe("bot.tiles_1", lambda: c.get_nearby_tiles(1))
        probe("bot.tiles_0", lambda: c.get_nearby_tiles(0))
        probe("bot.tiles", c.get_nearby_tiles)
        probe("bot.tiles_20_is_default", lambda: c.get_nearby_tiles(20) == c.get_nearby_tiles())
        probe("bot.tiles_21", lambda: c.get_nearby_tiles(21))
        probe("bot.vision_edge", lambda: [c.is_in_vision(p) for p in [(4, 5), (3, 6), (5, 3), (4, 6)]])
        probe("bot.own_tile", lambda: (c.get_tile_builder_bot_id((0, 3)), c.is_tile_empty((0, 3)),
                                       c.is_tile_passable((0, 3))))
        probe("bot.conveyor", lambda: c.build_conveyor((1, 3), Direction.EAST))
        probe("bot.can_act_after_build", c.can_act)
        # forcing a change into a position the engine shares stays in this interpreter
        object.__setattr__(c.get_position(), "x", 7)

    def bot_round_2(self, c):
        probe("conveyor.direction_is_member", lambda: c.get_direction(5) is Direction.EAST)
        probe("conveyor.stored", lambda: c.get_stored_resource(5))
        probe("conveyor.stored_id", lambda: c.get_stored_resource_id(5))
        probe("conveyor.vision", lambda: c.get_vision_radius_sq(5))
        probe("conveyor.facts", lambda: (plain(c.get_entity_type(5)), plain(c.get_team(5)), c.get_hp(5),
                                         c.get_max_hp(5), plain(c.get_position(5))))
        probe("conveyor.tile", lambda: (c.get_tile_building_id((1, 3)), c.is_tile_empty((1, 3)),
                                        c.is_tile_passable((1, 3))))
        probe("bot.move", lambda: c.move(Direction.EAST))
        probe("bot.position_after_move", c.get_position)
        probe("bot.on_conveyor", lambda: (c.get_nearby_entities(0), c.get_nearby_buildings(0),
                                          c.get_nearby_units(0)))
        probe("bot.entities", c.get_nearby_entities)
        probe("bot.buildings", c.get_nearby_buildings)
        probe("bot.units", c.get_nearby_units)

    def bot_round_3(self, c):
        probe("bot.harvester", lambda: c.build_harvester((1, 4)))

    def bot_round_4(self, c):
        probe("conveyor.stored_later", lambda: c.get_stored_resource(5))
        probe("conveyor.stored_id_later", lambda: type(c.get_stored_resource_id(5)).__name__)
"""

BOT_B = """
class Player:
    def run(self, c):
        if c.get_entity_type() is EntityType.CORE and c.get_current_round() == 0:
            probe("b.spawned", lambda: c.spawn_builder((10, 8)))
"""


def reference_scan(footprint, limit):
    """Every on-map tile whose nearest footprint tile is within limit, row by row."""
    return [pos(x, y) for y in range(HEIGHT) for x in range(WIDTH)
            if min((x - fx) ** 2 + (y - fy) ** 2 for fx, fy in footprint) <= limit]


CORE_FOOTPRINT = [(1, 1), (2, 1), (1, 2), (2, 2)]
OUT_OF_VISION = game_error("Position out of vision range")
OUT_OF_BOUNDS = game_error("Position out of bounds")

EXPECTED = {
    # the core's view of itself
    "core.id": 1,
    "core.team_is_member": True,
    "core.position": pos(1, 1),
    "core.position_none": pos(1, 1),
    "core.position_kw_none": pos(1, 1),
    "core.type_is_member": True,
    "core.hp": 500,
    "core.max_hp": 500,
    "core.vision": 36,
    "core.direction": game_error("Entity has no direction"),
    "core.stored": game_error("Entity has no stored resource"),
    "core.stored_id": game_error("Entity has no stored resource"),
    "core.action_cooldown": 0,
    "core.move_cooldown": 0,
    "core.can_act": True,
    # scans from a 2x2 footprint
    "core.tiles_0": [pos(1, 1), pos(2, 1), pos(1, 2), pos(2, 2)],
    "core.tiles": reference_scan(CORE_FOOTPRINT, 36),
    "core.tiles_36_is_default": True,
    "core.tiles_37": game_error("dist_sq exceeds vision radius"),
    "core.tiles_negative": [],
    "core.tiles_min_i32": [],
    "core.tiles_fresh_list": len(reference_scan(CORE_FOOTPRINT, 36)),
    "core.entities": [1],
    "core.buildings": [1],
    "core.units": [1],
    "core.building_ids": [1, 1, 1, 1],
    "core.builder_bot_id_none": None,
    # tiles
    "core.env": ["Environment.WALL", "Environment.ORE_TITANIUM", "Environment.EMPTY"],
    "core.env_is_member": True,
    "core.empty": [False, True, True, False],
    "core.passable": [False, True, True, False, False],
    "core.off_map_in_vision.get_tile_env": OUT_OF_BOUNDS,
    "core.off_map_in_vision.get_tile_building_id": OUT_OF_BOUNDS,
    "core.off_map_in_vision.get_tile_builder_bot_id": OUT_OF_BOUNDS,
    "core.off_map_in_vision.is_tile_empty": OUT_OF_BOUNDS,
    "core.off_map_in_vision.is_tile_passable": False,
    "core.off_map_in_vision.is_in_vision": True,
    "core.out_of_vision.get_tile_env": OUT_OF_VISION,
    "core.out_of_vision.get_tile_building_id": OUT_OF_VISION,
    "core.out_of_vision.get_tile_builder_bot_id": OUT_OF_VISION,
    "core.out_of_vision.is_tile_empty": OUT_OF_VISION,
    "core.out_of_vision.is_tile_passable": OUT_OF_VISION,
    "core.out_of_vision.is_in_vision": False,
    "core.in_vision_far_negative": False,
    "core.in_vision_extreme": False,
    # another core, seen through its north-west neighbour tile only
    "core.enemy_core_hp": 500,
    "core.enemy_core_team": "Team.B",
    "core.enemy_core_position": pos(8, 6),
    "core.unknown_id": game_error("Unknown id"),
    "core.positions_shared": (True, True, True, True, True, True),
    "core.bot_position_after_rewrite": pos(0, 3),
    "core.zero_id": game_error("Unknown id"),
    # match-wide
    "core.width": WIDTH,
    "core.height": HEIGHT,
    "core.round": 0,
    "core.cpu": True,  # the turn's clock counts the work between the readings
    "core.budget": 0,  # no time limit
    "core.titanium": 500,
    "core.unit_count": 1,
    "core.spawned": 3,
    "b.spawned": 4,
    # a builder bot at (0, 3)
    "bot.hp": 40,
    "bot.max_hp": 40,
    "bot.vision": 20,
    "bot.type": "EntityType.BUILDER_BOT",
    "bot.own_core_hp": 500,
    "bot.unit_count": 2,
    "bot.enemy_core_hp": game_error("Entity out of vision range"),
    "bot.enemy_bot_hp": OUT_OF_VISION,
    "bot.enemy_bot_direction": OUT_OF_VISION,
    "bot.enemy_bot_vision": OUT_OF_VISION,
    "bot.tiles_1": [pos(0, 2), pos(0, 3), pos(1, 3), pos(0, 4)],
    "bot.tiles_0": [pos(0, 3)],
    "bot.tiles": reference_scan([(0, 3)], 20),
    "bot.tiles_20_is_default": True,
    "bot.tiles_21": game_error("dist_sq exceeds vision radius"),
    "bot.vision_edge": [True, True, False, False],
    "bot.own_tile": (3, True, False),
    "bot.conveyor": 5,
    "bot.can_act_after_build": False,
    # the conveyor it built, then the bot standing on it
    "conveyor.direction_is_member": True,
    "conveyor.stored": None,
    "conveyor.stored_id": None,
    "conveyor.vision": game_error("Unit is not a unit"),
    "conveyor.facts": ("EntityType.CONVEYOR", "Team.A", 20, 20, pos(1, 3)),
    "conveyor.tile": (5, False, True),
    "bot.move": None,
    "bot.position_after_move": pos(1, 3),
    "bot.on_conveyor": ([5, 3], [5], [3]),
    "bot.entities": [1, 5, 3],
    "bot.buildings": [1, 5],
    "bot.units": [1, 3],
    "bot.harvester": 6,
    "conveyor.stored_later": "ResourceType.TITANIUM",
    "conveyor.stored_id_later": "int",
}


@pytest.fixture(scope="module")
def match(tmp_path_factory):
    return play_probes(tmp_path_factory.mktemp("queries"), BOARD, BOT_A, BOT_B)


@pytest.mark.parametrize("name", list(EXPECTED))
def test_query(match, name):
    assert name in match.reports, match.stderr
    # repr keeps True apart from 1 and a tuple apart from a list
    assert repr(match.reports[name]) == repr(EXPECTED[name])


def test_every_turn_ran_clean(match):
    """No probing turn failed, and the match ended by the core's resignation."""
    assert match.result["win_condition"] == "resigned"
    assert match.result["resign_message"] == "done"
    assert match.stderr.count("[runner] unit") == 0, match.stderr
