"""Rusher: goes for the enemy core early with sentinels and gunners.

* The core spawns one miner, then raiders, and more raiders later while
  titanium piles up. Once a raider has a turret up (it says so through the
  team store) the core turns all titanium above a small building reserve
  into ammunition every round.
* The miner keeps an economy going: harvesters on the ore nearest home and
  conveyor chains to the core.
* A raider walks to where the enemy core must be (maps are symmetric: the
  point mirror of our core, or its mirror across one axis), spots it, and
  builds sentinels and gunners on tiles from which they hit it, preferring
  tiles no enemy turret covers, and it walks around the tiles they cover
  where it can. Whoever sees the enemy core first writes its position to
  the store so that later raiders go straight there. A raider with nothing
  left to build repairs damaged buildings next to it.
* Turrets shoot enemy turrets in reach first, then the enemy core, then
  anything else of the enemy's.

Positions are (x, y) tuples inside the bot; the controller accepts them
wherever it takes a Position.
"""
from collections import deque

from tessar import Direction, EntityType, Environment

RAIDERS = 3                 # raiders spawned at the start
MORE_RAIDERS = 3            # and later, when titanium piles up
TURRETS_PER_RAIDER = 3
BUILD_RESERVE = 70          # titanium the core leaves for building during the siege
RICH = 250                  # titanium above which more raiders come and build more

# Team store slots.
JOB_SLOT = 0                # job of the builder bot spawned last round
ENEMY_CORE_SLOT = 1         # x * 256 + y + 1 of the enemy core; 0 while unknown
SIEGE_SLOT = 2              # 1 once a turret stands at the enemy core
MINER, RAIDER = 1, 2

CARDINAL = (Direction.NORTH, Direction.EAST, Direction.SOUTH, Direction.WEST)
COMPASS = (Direction.NORTH, Direction.NORTHEAST, Direction.EAST, Direction.SOUTHEAST,
           Direction.SOUTH, Direction.SOUTHWEST, Direction.WEST, Direction.NORTHWEST)
STEPS = [(d, d.dx, d.dy) for d in CARDINAL]
WALKABLE = (EntityType.CONVEYOR, EntityType.SPLITTER)
TURRETS = (EntityType.GUNNER, EntityType.SENTINEL, EntityType.LAUNCHER)


def distance(a, b):
    return abs(a[0] - b[0]) + abs(a[1] - b[1])


def neighbours(p):
    return [(p[0] + dx, p[1] + dy) for _, dx, dy in STEPS]


def direction_of_step(a, b):
    for d, dx, dy in STEPS:
        if (a[0] + dx, a[1] + dy) == b:
            return d
    return None


def core_tiles(corner):
    x, y = corner
    return [(x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1)]


class MapMemory:
    """Terrain seen so far, the buildings last seen on each tile, both cores
    and the tiles enemy turrets can shoot at."""

    def __init__(self, c):
        self.width = c.get_map_width()
        self.height = c.get_map_height()
        self.team = c.get_team()
        self.terrain = {}
        self.ore = []              # every ore tile seen
        self.buildings = {}        # (x, y) -> (EntityType, ours)
        self.home = None
        self.enemy_core = None
        self.enemy_turrets = {}    # (x, y) -> tiles it can shoot at

    def look_around(self, c):
        for tile in c.get_nearby_tiles():
            p = (tile.x, tile.y)
            if p not in self.terrain:
                self.terrain[p] = c.get_tile_env(tile)
                if self.terrain[p] == Environment.ORE_TITANIUM:
                    self.ore.append(p)
            if self.buildings.pop(p, None) is not None:
                self.enemy_turrets.pop(p, None)
        for i in c.get_nearby_buildings():
            kind = c.get_entity_type(i)
            where = c.get_position(i)
            p = (where.x, where.y)
            ours = c.get_team(i) == self.team
            for tile in core_tiles(p) if kind == EntityType.CORE else [p]:
                self.buildings[tile] = (kind, ours)
            if kind == EntityType.CORE:
                if ours:
                    self.home = p
                else:
                    self.enemy_core = p
            elif not ours and kind in (EntityType.GUNNER, EntityType.SENTINEL):
                reach = c.get_attackable_tiles_from(where, c.get_direction(i), kind)
                self.enemy_turrets[p] = {(t.x, t.y) for t in reach}

    def on_map(self, p):
        return 0 <= p[0] < self.width and 0 <= p[1] < self.height

    def walkable(self, p):
        if not self.on_map(p) or self.terrain.get(p) == Environment.WALL:
            return False
        building = self.buildings.get(p)
        return building is None or building[0] in WALKABLE

    def free(self, p):
        terrain = self.terrain.get(p)
        return terrain is not None and terrain != Environment.WALL and p not in self.buildings

    def is_ours(self, p, *kinds):
        building = self.buildings.get(p)
        return building is not None and building[1] and building[0] in kinds

    def danger(self):
        """Tiles some enemy turret we have seen can shoot at."""
        tiles = set()
        for reach in self.enemy_turrets.values():
            tiles |= reach
        return tiles


def shortest_path(memory, start, goals, avoid=()):
    goals = set(goals)
    if start in goals:
        return []
    came_from = {start: None}
    frontier = deque([start])
    while frontier:
        here = frontier.popleft()
        for nxt in neighbours(here):
            if nxt in came_from or nxt in avoid or not memory.walkable(nxt):
                continue
            came_from[nxt] = here
            if nxt in goals:
                path = [nxt]
                while came_from[path[-1]] != start:
                    path.append(came_from[path[-1]])
                path.reverse()
                return path
            frontier.append(nxt)
    return None


class Walker:
    """One step per round along a kept shortest path; tiles where another
    bot stood in the way, and tiles under enemy fire, are avoided when
    another way exists."""

    def __init__(self, memory):
        self.memory = memory
        self.path = []
        self.blocked = {}

    def step_towards(self, c, here, goals):
        goals = set(goals)
        if not self.path or self.path[-1] not in goals or not self.memory.walkable(self.path[0]) \
                or distance(here, self.path[0]) != 1:
            now = c.get_current_round()
            avoid = {p for p, when in self.blocked.items() if now - when < 10}
            self.path = shortest_path(self.memory, here, goals, avoid | (self.memory.danger() - goals))
            if self.path is None:
                self.path = shortest_path(self.memory, here, goals, avoid)
            if self.path is None:
                self.path = []
                return False
        if not self.path:
            return True
        d = direction_of_step(here, self.path[0])
        if c.can_move(d):
            c.move(d)
            self.path.pop(0)
        else:
            self.blocked[self.path[0]] = c.get_current_round()
            self.path = []
        return True


class Core:
    def __init__(self):
        self.miners = 0
        self.raiders = 0

    def run(self, c, memory):
        siege = c.read_store(SIEGE_SLOT) == 1
        titanium = c.get_global_resources()
        job = None
        if self.miners < 1:
            job = MINER
        elif self.raiders < RAIDERS or (siege and self.raiders < RAIDERS + MORE_RAIDERS and titanium > RICH):
            job = RAIDER
        if job is not None:
            x, y = memory.home
            ring = [(x + dx, y + dy) for dx in range(-1, 3) for dy in range(-1, 3)
                    if not (0 <= dx <= 1 and 0 <= dy <= 1)]
            if memory.enemy_core is None:
                middle = (memory.width // 2, memory.height // 2)
            else:
                middle = memory.enemy_core
            ring.sort(key=lambda p: distance(p, middle))   # raiders start on the enemy's side
            for tile in ring:
                if c.can_spawn(tile):
                    c.spawn_builder(tile)
                    c.write_store(JOB_SLOT, job)
                    if job == MINER:
                        self.miners += 1
                    else:
                        self.raiders += 1
                    break
        titanium = c.get_global_resources()
        if siege and titanium > BUILD_RESERVE and c.can_convert_ammo(titanium - BUILD_RESERVE):
            c.convert_ammo(titanium - BUILD_RESERVE)


class Miner:
    """Harvesters on the ore nearest home, each with a conveyor line into
    the core (or, failing that, onto one of our conveyors)."""

    def __init__(self, memory):
        self.memory = memory
        self.walker = Walker(memory)
        self.ore = None
        self.harvester = None
        self.chain = []
        self.skip = {}             # ore tile -> round until which it is left alone

    def run(self, c, here):
        if self.chain:
            self.lay_chain(c, here)
            return
        m = self.memory
        now = c.get_current_round()
        if self.ore is None or not m.free(self.ore):
            self.ore = self.choose_ore(here, now)
        if self.ore is None:
            return
        if distance(here, self.ore) == 1:
            if c.can_build_harvester(self.ore):
                c.build_harvester(self.ore)
                m.buildings[self.ore] = (EntityType.HARVESTER, True)
                self.harvester, self.ore = self.ore, None
                self.chain = self.plan_chain(self.harvester, here) or []
            elif c.get_tile_builder_bot_id(self.ore) is not None:
                self.skip[self.ore] = now + 20     # a bot stands on it
                self.ore = None
            return
        spots = [p for p in neighbours(self.ore) if m.walkable(p)]
        if not self.walker.step_towards(c, here, spots):
            self.skip[self.ore] = now + 100
            self.ore = None

    def choose_ore(self, here, now):
        m = self.memory
        home = m.home or here
        candidates = [p for p in m.ore if m.free(p) and self.skip.get(p, -1) <= now]
        return min(candidates, key=lambda p: 2 * distance(p, home) + distance(p, here), default=None)

    def sink_next_to(self, p, sinks):
        for d, dx, dy in STEPS:
            if self.memory.is_ours((p[0] + dx, p[1] + dy), *sinks):
                return d
        return None

    def plan_chain(self, harvester, here):
        if self.sink_next_to(harvester, (EntityType.CORE, EntityType.CONVEYOR)) is not None:
            return []
        m = self.memory
        starts = sorted((p for p in neighbours(harvester) if m.free(p)), key=lambda p: p != here)
        for sinks, avoid_ore in (((EntityType.CORE,), True),
                                 ((EntityType.CORE, EntityType.CONVEYOR), True),
                                 ((EntityType.CORE, EntityType.CONVEYOR), False)):
            came_from = {s: None for s in starts}
            frontier = deque(starts)
            while frontier:
                p = frontier.popleft()
                last = self.sink_next_to(p, sinks)
                if last is not None:
                    chain = [(p, last)]
                    while came_from[chain[-1][0]] is not None:
                        before = came_from[chain[-1][0]]
                        chain.append((before, direction_of_step(before, chain[-1][0])))
                    chain.reverse()
                    return chain
                for nxt in neighbours(p):
                    if nxt in came_from or not m.free(nxt):
                        continue
                    if avoid_ore and m.terrain[nxt] == Environment.ORE_TITANIUM:
                        continue
                    came_from[nxt] = p
                    frontier.append(nxt)
        return None

    def lay_chain(self, c, here):
        m = self.memory
        tile, direction = self.chain[0]
        if m.is_ours(tile, EntityType.CONVEYOR):
            self.chain.pop(0)
        elif not m.free(tile):
            self.chain = self.plan_chain(self.harvester, here) or []
        elif distance(here, tile) == 1:
            if c.can_build_conveyor(tile, direction):
                c.build_conveyor(tile, direction)
                m.buildings[tile] = (EntityType.CONVEYOR, True)
                self.chain.pop(0)
        elif here == tile:
            ahead = [self.chain[1][0]] if len(self.chain) > 1 else []
            for p in ahead + [p for p in neighbours(here) if p not in ahead]:
                d = direction_of_step(here, p)
                if m.walkable(p) and c.can_move(d):
                    c.move(d)
                    return
        elif not self.walker.step_towards(c, here, [tile]):
            self.chain = []


class Raider:
    def __init__(self, memory, hint):
        self.memory = memory
        self.walker = Walker(memory)
        self.built = 0
        self.site = None           # (tile, facing, kind) of the next turret
        self.ruled_out = set()     # guessed enemy core positions seen empty
        self.failed_sites = set()
        if hint and memory.enemy_core is None:
            memory.enemy_core = ((hint - 1) // 256, (hint - 1) % 256)

    def run(self, c, here):
        m = self.memory
        if m.enemy_core is None:
            self.search(c, here)
            return
        if self.built >= TURRETS_PER_RAIDER and c.get_global_resources() < RICH:
            self.tend(c, here)
            return
        if self.site is None or not m.free(self.site[0]) or self.site[0] in m.danger():
            self.site = self.choose_site(c, here)
        if self.site is None:
            self.tend(c, here)
            return
        tile, facing, kind = self.site
        if distance(here, tile) == 1:
            build = c.build_sentinel if kind == EntityType.SENTINEL else c.build_gunner
            can_build = c.can_build_sentinel if kind == EntityType.SENTINEL else c.can_build_gunner
            if can_build(tile, facing):
                build(tile, facing)
                m.buildings[tile] = (kind, True)
                self.built += 1
                self.site = None
                c.write_store(SIEGE_SLOT, 1)
            elif not c.is_tile_empty(tile) or c.get_tile_builder_bot_id(tile) is not None:
                self.failed_sites.add(tile)     # taken, or a bot stands there
                self.site = None
            return
        spots = [p for p in neighbours(tile) if m.walkable(p) and p not in core_tiles(m.enemy_core)]
        if not self.walker.step_towards(c, here, spots):
            self.failed_sites.add(tile)
            self.site = None

    def search(self, c, here):
        """Walk to the next place the enemy core may be."""
        m = self.memory
        x, y = m.home
        mirrored_x, mirrored_y = m.width - 2 - x, m.height - 2 - y
        for guess in ((mirrored_x, mirrored_y), (mirrored_x, y), (x, mirrored_y)):
            if guess == (x, y) or guess in self.ruled_out:
                continue
            if guess in m.terrain:
                # Seen, yet no enemy core spotted (it would be visible there).
                self.ruled_out.add(guess)
                continue
            goals = [p for t in core_tiles(guess) for p in neighbours(t)]
            if not self.walker.step_towards(c, here, goals):
                self.ruled_out.add(guess)
            return

    def choose_site(self, c, here):
        """A free tile from which a sentinel (or, close in, a gunner) hits
        an enemy core tile: out of enemy fire if possible, near us."""
        m = self.memory
        targets = core_tiles(m.enemy_core)
        danger = m.danger()
        want_gunner = self.built % 2 == 1
        options = []
        for t in targets:
            for d in COMPASS:
                q = d.dx * d.dx + d.dy * d.dy
                clear = True       # a gunner needs a free line to the core
                for k in range(1, 6):
                    if k * k * q > 32:
                        break
                    site = (t[0] - k * d.dx, t[1] - k * d.dy)
                    if site in targets:
                        break
                    kind = EntityType.GUNNER if want_gunner and clear and k * k * q < 14 \
                        else EntityType.SENTINEL
                    if m.free(site) and site not in self.failed_sites \
                            and any(m.walkable(p) for p in neighbours(site)):
                        score = distance(site, here) + (50 if site in danger else 0) \
                            + (3 if kind != (EntityType.GUNNER if want_gunner else EntityType.SENTINEL) else 0)
                        options.append((score, site, d, kind))
                    if not m.free(site):
                        clear = False
        if not options:
            return None
        _, site, d, kind = min(options, key=lambda option: option[:2])
        return site, d, kind

    def tend(self, c, here):
        """Nothing to build: repair our damaged buildings next to us."""
        for p in neighbours(here):
            if c.can_heal(p):
                c.heal(p)
                return


def enemy_priority(c, tile, team):
    """How much we want to shoot at a tile: 3 enemy turret, 2 enemy core,
    1 other enemy unit or building, 0 nothing of the enemy's."""
    best = 0
    for i in (c.get_tile_builder_bot_id(tile), c.get_tile_building_id(tile)):
        if i is None or c.get_team(i) == team:
            continue
        kind = c.get_entity_type(i)
        best = max(best, 3 if kind in TURRETS else 2 if kind == EntityType.CORE else 1)
    return best


def run_turret(c):
    if not c.can_act():
        return
    team = c.get_team()
    kind = c.get_entity_type()
    if kind == EntityType.GUNNER:
        target = c.get_gunner_target()
        if target is not None and enemy_priority(c, target, team) and c.can_fire(target):
            c.fire(target)
        return
    if kind != EntityType.SENTINEL or c.get_global_ammo() < 10:
        return
    best, best_priority = None, 0
    for tile in c.get_attackable_tiles():
        if c.is_in_vision(tile):
            priority = enemy_priority(c, tile, team)
            if priority > best_priority:
                best, best_priority = tile, priority
    if best is not None and c.can_fire(best):
        c.fire(best)


class Player:
    def __init__(self):
        self.memory = None
        self.role = None
        self.reported = False

    def run(self, c):
        kind = c.get_entity_type()
        if kind in TURRETS:
            run_turret(c)
            return
        if self.memory is None:
            self.memory = MapMemory(c)
        m = self.memory
        m.look_around(c)
        if m.enemy_core is not None and not self.reported:
            x, y = m.enemy_core
            c.write_store(ENEMY_CORE_SLOT, x * 256 + y + 1)
            self.reported = True
        if kind == EntityType.CORE:
            if self.role is None:
                self.role = Core()
            self.role.run(c, m)
            return
        if self.role is None:
            if c.read_store(JOB_SLOT) == MINER:
                self.role = Miner(m)
            else:
                self.role = Raider(m, c.read_store(ENEMY_CORE_SLOT))
        if c.get_action_cooldown() > 0 or c.get_move_cooldown() > 0:
            return
        here = c.get_position()
        self.role.run(c, (here.x, here.y))
