"""Warden: a careful economy behind a ring of turrets.

The core spawns a few miners and, once they are at work, defenders, and
turns spare titanium into ammunition. A miner walks greedily to the nearest
free ore it can see, builds a harvester there and runs a straight conveyor
line from it back to the core. A defender builds gunners and sentinels two
tiles out from the core, facing away from it. Turrets never turn; they fire
at the first enemy in their reach.
"""
from tessar import Direction, EntityType, Environment, GameError, Position

CARDINALS = (Direction.NORTH, Direction.EAST, Direction.SOUTH, Direction.WEST)

MINERS = 3
DEFENDERS = 2
DEFEND_FROM_ROUND = 40
TURRETS_PER_DEFENDER = 3
TITANIUM_KEPT = 60


def manhattan(a, b):
    return abs(a.x - b.x) + abs(a.y - b.y)


def nearest_core_tile(core, p):
    return Position(min(max(p.x, core.x), core.x + 1), min(max(p.y, core.y), core.y + 1))


def own_core(c):
    team = c.get_team()
    for i in c.get_nearby_buildings():
        if c.get_entity_type(i) is EntityType.CORE and c.get_team(i) is team:
            return c.get_position(i)
    return None


def greedy_step(c, here, goal):
    """A cardinal step that brings us closer to goal, or any free step when
    none does; False when boxed in."""
    closer = sorted(CARDINALS, key=lambda d: manhattan(here.add(d), goal))
    for d in closer:
        if c.can_move(d):
            c.move(d)
            return True
    return False


def line_to_core(c, core, start):
    """Conveyors (tile, facing) from start to the core, x first then y, or
    None when the line runs into anything."""
    line: list[tuple[Position, Direction]] = []
    p = start
    while c.is_in_vision(p) and c.is_tile_empty(p) and len(line) < 12:
        target = nearest_core_tile(core, p)
        if manhattan(p, target) == 1:
            return line + [(p, p.direction_to(target))]
        d = Direction.EAST if target.x > p.x else Direction.WEST if target.x < p.x else \
            Direction.SOUTH if target.y > p.y else Direction.NORTH
        line.append((p, d))
        p = p.add(d)
    return None


class Miner:
    def __init__(self):
        self.line = []
        self.core = None

    def turn(self, c, here):
        self.core = self.core or own_core(c)
        if self.line:
            self.lay_line(c, here)
            return
        ore = self.nearest_ore(c, here)
        if ore is None:
            greedy_step(c, here, Position(c.get_map_width() // 2, c.get_map_height() // 2))
        elif manhattan(here, ore) == 1:
            if c.can_build_harvester(ore):
                c.build_harvester(ore)
                if self.core is not None and manhattan(nearest_core_tile(self.core, ore), ore) > 1:
                    self.line = line_to_core(c, self.core, here) or []
        else:
            greedy_step(c, here, ore)

    def nearest_ore(self, c, here):
        ores = [t for t in c.get_nearby_tiles()
                if c.get_tile_env(t) is Environment.ORE_TITANIUM and c.is_tile_empty(t)]
        return min(ores, key=lambda t: manhattan(t, here), default=None)

    def lay_line(self, c, here):
        tile, facing = self.line[0]
        if manhattan(here, tile) == 1:
            if c.can_build_conveyor(tile, facing):
                c.build_conveyor(tile, facing)
                self.line.pop(0)
            elif c.is_tile_empty(tile) is False:
                self.line = []
        elif here == tile:
            # Step along the line (or anywhere) to build behind us.
            nxt = self.line[1][0] if len(self.line) > 1 else tile.add(facing)
            if not greedy_step(c, here, nxt):
                self.line = []
        elif not greedy_step(c, here, tile):
            self.line = []


class Defender:
    def __init__(self):
        self.built = 0
        self.core = None

    def turn(self, c, here):
        self.core = self.core or own_core(c)
        if self.core is None or self.built >= TURRETS_PER_DEFENDER:
            return
        site = self.site(c, here)
        if site is None:
            greedy_step(c, here, Position(self.core.x, self.core.y - 3))
            return
        tile, facing = site
        kind = c.build_sentinel if self.built % 2 else c.build_gunner
        if manhattan(here, tile) == 1:
            try:
                kind(tile, facing)
                self.built += 1
            except GameError:
                pass
        else:
            greedy_step(c, here, tile)

    def site(self, c, here):
        """The nearest free tile two out from the core, facing outwards."""
        assert self.core is not None  # run() builds only once the core is known
        x, y = self.core.x, self.core.y
        ring = [Position(x + i, y - 2) for i in range(-1, 3)] + [Position(x + i, y + 3) for i in range(-1, 3)] + \
               [Position(x - 2, y + j) for j in range(-1, 3)] + [Position(x + 3, y + j) for j in range(-1, 3)]
        free = [t for t in ring if c.is_in_vision(t) and c.is_tile_empty(t)
                and c.get_tile_env(t) is not Environment.ORE_TITANIUM]
        if not free:
            return None
        tile = min(free, key=lambda t: manhattan(t, here))
        centre = Position(x, y)
        return tile, centre.direction_to(tile)


class Core:
    def __init__(self):
        self.spawned = 0

    def turn(self, c):
        r = c.get_current_round()
        wanted = MINERS if r < DEFEND_FROM_ROUND else MINERS + DEFENDERS
        if self.spawned < wanted:
            here = c.get_position()
            for dx, dy in ((-1, 0), (2, 1), (0, -1), (1, 2), (2, 0), (0, 2)):
                spot = Position(here.x + dx, here.y + dy)
                if c.can_spawn(spot):
                    c.spawn_builder(spot)
                    self.spawned += 1
                    break
        titanium = c.get_global_resources()
        if r >= DEFEND_FROM_ROUND and titanium > 2 * TITANIUM_KEPT and c.can_convert_ammo(titanium - TITANIUM_KEPT):
            c.convert_ammo(titanium - TITANIUM_KEPT)


def is_enemy(c, tile):
    team = c.get_team()
    for i in (c.get_tile_builder_bot_id(tile), c.get_tile_building_id(tile)):
        if i is not None:
            return c.get_team(i) is not team
    return False


def turret_turn(c):
    if not c.can_act():
        return
    if c.get_entity_type() is EntityType.GUNNER:
        target = c.get_gunner_target()
        candidates = [] if target is None else [target]
    else:
        candidates = [t for t in c.get_attackable_tiles() if c.is_in_vision(t)]
    for tile in candidates:
        if is_enemy(c, tile) and c.can_fire(tile):
            c.fire(tile)
            return


class Player:
    def __init__(self):
        self.role = None

    def run(self, c):
        kind = c.get_entity_type()
        if kind is EntityType.CORE:
            self.role = self.role or Core()
            self.role.turn(c)
        elif kind is EntityType.BUILDER_BOT:
            if self.role is None:
                self.role = Defender() if c.get_current_round() > DEFEND_FROM_ROUND else Miner()
            if c.get_action_cooldown() <= 0 and c.get_move_cooldown() <= 0:
                self.role.turn(c, c.get_position())
        else:
            turret_turn(c)
