"""Raider: mines the ore near home, then sends builder bots to the enemy
core to ring it with sentinels and gunners.

The core spawns miners first and raiders later and turns spare titanium into
ammunition. A miner builds a harvester on the nearest free ore it knows of
and lays a conveyor chain from it to the nearest core tile or conveyor of
its own. A raider walks to where the enemy core should be (the maps are
symmetric), then builds turrets at tiles from which they hit it. Turrets
shoot the nearest enemy they can hit; a gunner turns towards one if needed.
"""
from collections import deque

from tessar import Direction, EntityType, Environment, GameError, Position

CARDINALS = (Direction.NORTH, Direction.EAST, Direction.SOUTH, Direction.WEST)
COMPASS = CARDINALS + (Direction.NORTHEAST, Direction.SOUTHEAST,
                       Direction.SOUTHWEST, Direction.NORTHWEST)
WALKABLE = (EntityType.CONVEYOR, EntityType.SPLITTER)

MINERS = 4            # builder bots spawned before the raid starts
HARVESTERS_PER_MINER = 4  # each raises every price; a miner then goes raiding
RAIDERS = 4
RAID_FROM_ROUND = 60  # bots spawned from this round on go raiding
AMMO_RESERVE = 300    # the core converts titanium while the pool is below this
TITANIUM_KEPT = 80    # ... and keeps this much for building


def step(p, d):
    return (p[0] + d.dx, p[1] + d.dy)


def direction_between(a, b):
    return next(d for d in COMPASS if step(a, d) == b)


def core_tiles(anchor):
    x, y = anchor
    return [(x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1)]


class Memory:
    """What a unit has seen of the board: terrain, and the buildings as they
    were when last seen."""

    def __init__(self, c):
        self.width, self.height = c.get_map_width(), c.get_map_height()
        self.env = {}
        self.buildings = {}  # tile -> (kind, is ours, id)
        self.team = c.get_team()
        self.own_core = None
        self.enemy_core = None

    def on_board(self, p):
        return 0 <= p[0] < self.width and 0 <= p[1] < self.height

    def update(self, c):
        for tile in c.get_nearby_tiles():
            p = (tile.x, tile.y)
            if p not in self.env:
                self.env[p] = c.get_tile_env(tile)
            self.buildings.pop(p, None)
        for i in c.get_nearby_buildings():
            kind, where = c.get_entity_type(i), c.get_position(i)
            ours = c.get_team(i) is self.team
            tiles = core_tiles((where.x, where.y)) if kind is EntityType.CORE else [(where.x, where.y)]
            for p in tiles:
                self.buildings[p] = (kind, ours, i)
            if kind is EntityType.CORE:
                if ours and self.own_core is None:
                    self.own_core = (where.x, where.y)
                elif not ours:
                    self.enemy_core = (where.x, where.y)

    def free(self, p):
        """Nothing known stands on p and it is no wall."""
        return self.on_board(p) and self.env.get(p) is not Environment.WALL and p not in self.buildings

    def walkable(self, p):
        if not self.on_board(p) or self.env.get(p) is Environment.WALL:
            return False
        building = self.buildings.get(p)
        return building is None or building[0] in WALKABLE


def path_to(memory, start, goals, avoid=()):
    """Shortest walk from start to any goal tile over tiles not known to be
    blocked, as a list of tiles (start excluded); None if there is none."""
    goals = set(goals)
    if start in goals:
        return []
    previous = {start: None}
    queue = deque([start])
    while queue:
        p = queue.popleft()
        for d in CARDINALS:
            q = step(p, d)
            if q in previous or q in avoid or not memory.walkable(q):
                continue
            previous[q] = p
            if q in goals:
                path = [q]
                while previous[path[-1]] != start:
                    path.append(previous[path[-1]])
                return path[::-1]
            queue.append(q)
    return None


def chain_from(memory, harvester):
    """Conveyors (tile, facing) that carry a harvester's output to our core
    or onto a conveyor of ours; [] when none are needed, None if impossible."""
    def sink(p):
        for d in CARDINALS:
            building = memory.buildings.get(step(p, d))
            if building and building[1] and building[0] in (EntityType.CORE, EntityType.CONVEYOR):
                return d
        return None

    if sink(harvester) is not None:
        return []
    starts = [step(harvester, d) for d in CARDINALS if memory.free(step(harvester, d))]
    previous = {s: None for s in starts}
    queue = deque(starts)
    while queue:
        p = queue.popleft()
        out = sink(p)
        if out is not None:
            chain = [(p, out)]
            while previous[chain[-1][0]] is not None:
                before = previous[chain[-1][0]]
                chain.append((before, direction_between(before, chain[-1][0])))
            return chain
        for d in CARDINALS:
            q = step(p, d)
            if q not in previous and memory.free(q) and len(previous) < 400:
                previous[q] = p
                queue.append(q)
    return None


def attempt(action, *args):
    try:
        action(*args)
        return True
    except GameError:
        return False


class Builder:
    def __init__(self, memory, raider):
        self.memory = memory
        self.raider = raider
        self.plan = []          # conveyors still to build: (tile, facing)
        self.ore = None         # the ore tile being claimed
        self.site = None        # (tile, facing, kind) of the next turret
        self.harvesters = 0
        self.stuck = 0

    def turn(self, c):
        here = c.get_position()
        here = (here.x, here.y)
        if c.get_action_cooldown() > 0 or c.get_move_cooldown() > 0:
            return
        if self.plan:
            self.lay_chain(c, here)
        elif self.raider:
            self.raid(c, here)
        else:
            self.mine(c, here)

    # Moving: one step along a fresh shortest path, or a wait if blocked.
    def approach(self, c, here, goals):
        path = path_to(self.memory, here, goals)
        if path is None:
            self.stuck += 1
            return False
        if not path:  # already there
            return True
        if attempt(c.move, direction_between(here, path[0])):
            self.stuck = 0
        else:
            self.stuck += 1
        return True

    def next_to(self, tile):
        return [step(tile, d) for d in CARDINALS if self.memory.walkable(step(tile, d))]

    def mine(self, c, here):
        m = self.memory
        if self.ore is None or not m.free(self.ore) or self.stuck > 8:
            self.ore, self.stuck = self.nearest_ore(here), 0
        if self.ore is None:
            self.explore(c, here)
            return
        if abs(here[0] - self.ore[0]) + abs(here[1] - self.ore[1]) == 1:
            if c.can_build_harvester(self.ore):
                c.build_harvester(self.ore)
                m.buildings[self.ore] = (EntityType.HARVESTER, True, None)
                self.plan = chain_from(m, self.ore) or []
                self.ore = None
                self.harvesters += 1
                self.raider = self.harvesters >= HARVESTERS_PER_MINER
            return
        self.approach(c, here, self.next_to(self.ore))

    def nearest_ore(self, here):
        m = self.memory
        home = m.own_core or here
        ores = [p for p, env in m.env.items() if env is Environment.ORE_TITANIUM and m.free(p)]
        # Ore close to home first: shorter chains.
        ores.sort(key=lambda p: abs(p[0] - home[0]) + abs(p[1] - home[1]) + abs(p[0] - here[0]) + abs(p[1] - here[1]))
        return ores[0] if ores else None

    def explore(self, c, here):
        m = self.memory
        unknown = [(x, y) for x in range(0, m.width, 3) for y in range(0, m.height, 3) if (x, y) not in m.env]
        if unknown:
            unknown.sort(key=lambda p: abs(p[0] - here[0]) + abs(p[1] - here[1]))
            self.approach(c, here, [unknown[0]])

    def lay_chain(self, c, here):
        m = self.memory
        for tile, facing in self.plan:
            if abs(here[0] - tile[0]) + abs(here[1] - tile[1]) == 1:
                if c.can_build_conveyor(tile, facing):
                    c.build_conveyor(tile, facing)
                    m.buildings[tile] = (EntityType.CONVEYOR, True, None)
                    self.plan.remove((tile, facing))
                    return
        self.plan = [(t, f) for t, f in self.plan if m.free(t)]
        if self.plan and not self.approach(c, here, [n for t, _ in self.plan for n in self.next_to(t) if n != t]):
            self.plan = []
        if self.stuck > 8:
            self.plan, self.stuck = [], 0

    # Raiding: turrets on tiles from which they reach the enemy core.
    def raid(self, c, here):
        m = self.memory
        target = m.enemy_core or self.guess_enemy_core()
        if m.enemy_core is None:
            if target is None or here == target or self.stuck > 8:
                self.explore(c, here)
            else:
                self.approach(c, here, self.next_to(target) + [target])
            return
        if self.site is None or not m.free(self.site[0]) or self.stuck > 8:
            self.site, self.stuck = self.choose_site(here), 0
        if self.site is None:
            return
        tile, facing, kind = self.site
        if abs(here[0] - tile[0]) + abs(here[1] - tile[1]) == 1:
            build = c.build_sentinel if kind is EntityType.SENTINEL else c.build_gunner
            if attempt(build, tile, facing):
                m.buildings[tile] = (kind, True, None)
                self.site = None
            return
        self.approach(c, here, [n for n in self.next_to(tile) if n != tile])

    def guess_enemy_core(self):
        m = self.memory
        if m.own_core is None:
            return None
        x, y = m.own_core
        for guess in ((m.width - 2 - x, m.height - 2 - y), (m.width - 2 - x, y), (x, m.height - 2 - y)):
            if guess != (x, y) and not self.ruled_out(guess):
                return guess
        return None

    def ruled_out(self, anchor):
        """Seen, and no enemy core there."""
        m = self.memory
        return anchor in m.env and m.buildings.get(anchor, (None,))[0] is not EntityType.CORE

    def choose_site(self, here):
        """The free tile nearest to us from which a sentinel (or, close in,
        a gunner) would hit an enemy core tile."""
        m = self.memory
        sites = []
        for core_tile in core_tiles(m.enemy_core):
            for d in COMPASS:
                for k in range(1, 6):
                    if k * k * (d.dx * d.dx + d.dy * d.dy) > 32:
                        break
                    tile = (core_tile[0] - k * d.dx, core_tile[1] - k * d.dy)
                    if m.free(tile):
                        kind = EntityType.GUNNER if k <= 2 else EntityType.SENTINEL
                        sites.append((tile, d, kind))
        if not sites:
            return None
        sites.sort(key=lambda s: abs(s[0][0] - here[0]) + abs(s[0][1] - here[1]))
        return sites[0]


class Core:
    def __init__(self):
        self.spawned = 0

    def turn(self, c, memory):
        r = c.get_current_round()
        wanted = MINERS if r < RAID_FROM_ROUND else MINERS + RAIDERS
        if self.spawned < wanted and c.get_global_resources() >= c.get_builder_bot_cost() + 20:
            here = c.get_position()
            for dx, dy in ((2, 0), (0, 2), (-1, 0), (0, -1), (2, 1), (1, 2), (-1, 1), (1, -1)):
                spot = Position(here.x + dx, here.y + dy)
                if c.can_spawn(spot):
                    c.spawn_builder(spot)
                    self.spawned += 1
                    break
        titanium = c.get_global_resources()
        if r >= RAID_FROM_ROUND and c.get_global_ammo() < AMMO_RESERVE and titanium > TITANIUM_KEPT + 40:
            attempt(c.convert_ammo, titanium - TITANIUM_KEPT)


def enemy_at(c, memory, tile):
    """Is there something of the other team on the tile?"""
    for probe in (c.get_tile_builder_bot_id, c.get_tile_building_id):
        i = probe(tile)
        if i is not None and c.get_team(i) is not memory.team:
            return True
    return False


def turret_turn(c, memory):
    if c.get_action_cooldown() > 0:
        return
    kind = c.get_entity_type()
    if kind is EntityType.LAUNCHER:
        return
    if kind is EntityType.GUNNER:
        target = c.get_gunner_target()
        if target is not None and enemy_at(c, memory, target):
            if c.can_fire(target):
                c.fire(target)
        elif c.get_global_resources() >= 40:
            turn_gunner(c, memory)
        return
    for tile in c.get_attackable_tiles():
        if c.is_in_vision(tile) and enemy_at(c, memory, tile) and c.can_fire(tile):
            c.fire(tile)
            return


def turn_gunner(c, memory):
    here = c.get_position()
    for d in COMPASS:
        if not c.can_rotate(d):
            continue
        for tile in c.get_attackable_tiles_from(here, d, EntityType.GUNNER):
            if c.can_fire_from(here, d, EntityType.GUNNER, tile) and enemy_at(c, memory, tile):
                c.rotate(d)
                return


class Player:
    def __init__(self):
        self.memory = None
        self.role = None

    def run(self, c):
        if self.memory is None:
            self.memory = Memory(c)
        kind = c.get_entity_type()
        if kind is EntityType.BUILDER_BOT or kind is EntityType.CORE:
            self.memory.update(c)
        if kind is EntityType.CORE:
            self.role = self.role or Core()
            self.role.turn(c, self.memory)
        elif kind is EntityType.BUILDER_BOT:
            if self.role is None:
                raider = c.get_current_round() > RAID_FROM_ROUND
                self.role = Builder(self.memory, raider)
            self.role.turn(c)
        else:
            turret_turn(c, self.memory)
