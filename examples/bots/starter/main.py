"""Starter: a small, complete bot to read before writing your own.

How a bot works
---------------
Every unit of your team (the core, each builder bot, each turret) gets its
own ``Player`` object, created once, and ``Player.run(controller)`` is called
once per round for it. Each unit runs in an interpreter of its own: two
units never share Python variables. The only channel between them is the
team store, 16 numbers written with ``write_store`` and read with
``read_store`` one round later.

The controller is your unit's eyes and hands. It only shows what your unit
can see (its vision radius), and every action has a ``can_...`` twin that
answers True or False instead of raising ``GameError``. A builder bot either
moves or builds in a round, not both. Everything you build or spawn makes
the next thing a little dearer (the team's cost scale).

What this bot does
------------------
* The core spawns a few builder bots. Through the team store it tells each
  new bot its job: miner or defender.
* A miner looks for titanium ore, walks next to it and builds a harvester
  on it. A harvester hands titanium to a neighbouring conveyor or core every
  four rounds, so the miner then lays a chain of conveyors from the
  harvester to the core (or, when no way to the core is left, onto a
  conveyor of ours that already leads there), each conveyor pointing at the
  next one. Every unit of titanium that reaches the core is worth 10.
* When the core has titanium to spare it converts some into ammunition,
  which turrets spend when they fire.
* The defender builds a gunner near the core, facing the middle of the map,
  and then goes mining too. The gunner shoots enemies that come into its
  line of fire.

Positions are kept as plain ``(x, y)`` tuples: they make fast dictionary
keys, and every controller method accepts one wherever it takes a Position.
(A Position is not equal to a tuple: ``Position(1, 2) != (1, 2)``.)

The code is annotated, so a type checker (``mypy main.py``) knows every
controller method and catches a misspelt one before a match does.
"""
from __future__ import annotations

from collections import deque
from typing import TYPE_CHECKING

from tessar import Direction, EntityType, Environment, Position

if TYPE_CHECKING:  # the class exists for the type checker; the engine hands one to run()
    from tessar import Controller

Tile = tuple[int, int]

# Numbers you may want to play with.
MINERS = 4              # builder bots sent out to mine
GUNNERS = 1             # gunners the defender builds before it starts mining
DEFENDER_FROM_ROUND = 30   # the defender is spawned once the mines are under way
TITANIUM_RESERVE = 120  # the core keeps this much for building ...
AMMO_WANTED = 80        # ... and converts the rest until there is this much ammo

# The team store: one slot, written by the core in the round it spawns a
# builder bot and read by that bot on its first turn (one round later).
JOB_SLOT = 0
MINER, DEFENDER = 1, 2

# The four directions a builder bot can move in, with their (dx, dy) steps.
# North is y - 1: y grows southwards.
STEPS = [(d, d.dx, d.dy) for d in (Direction.NORTH, Direction.EAST, Direction.SOUTH, Direction.WEST)]
WALKABLE = (EntityType.CONVEYOR, EntityType.SPLITTER)  # builder bots may stand on these


def distance(a: Tile, b: Tile) -> int:
    """Steps between two tiles when walking north, east, south and west."""
    return abs(a[0] - b[0]) + abs(a[1] - b[1])


def neighbours(p: Tile) -> list[Tile]:
    return [(p[0] + dx, p[1] + dy) for _, dx, dy in STEPS]


def direction_of_step(a: Tile, b: Tile) -> Direction | None:
    """The direction that leads from tile a to the neighbouring tile b."""
    for d, dx, dy in STEPS:
        if (a[0] + dx, a[1] + dy) == b:
            return d
    return None


def core_tiles(corner: Tile) -> list[Tile]:
    """A core covers 2x2 tiles; its position is the north-west one."""
    x, y = corner
    return [(x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1)]


class MapMemory:
    """What one unit remembers of the map: the terrain of every tile it has
    seen and the buildings it saw there last."""

    def __init__(self, c: Controller) -> None:
        self.width = c.get_map_width()
        self.height = c.get_map_height()
        self.team = c.get_team()
        self.terrain: dict[Tile, Environment] = {}
        self.ore: list[Tile] = []          # every ore tile seen, in the order first seen
        self.buildings: dict[Tile, tuple[EntityType, bool]] = {}  # kind, and is it ours?
        self.home: Tile | None = None      # north-west tile of our core

    def look_around(self, c: Controller) -> None:
        """Updates the memory from what the unit sees this round."""
        for tile in c.get_nearby_tiles():
            p = (tile.x, tile.y)
            if p not in self.terrain:          # terrain never changes
                self.terrain[p] = c.get_tile_env(tile)
                if self.terrain[p] == Environment.ORE_TITANIUM:
                    self.ore.append(p)
            self.buildings.pop(p, None)        # forget what stood here ...
        for i in c.get_nearby_buildings():     # ... and note what stands now
            kind = c.get_entity_type(i)
            where = c.get_position(i)
            ours = c.get_team(i) == self.team
            tiles = core_tiles((where.x, where.y)) if kind == EntityType.CORE else [(where.x, where.y)]
            for p in tiles:
                self.buildings[p] = (kind, ours)
            if kind == EntityType.CORE and ours:
                self.home = (where.x, where.y)

    def on_map(self, p: Tile) -> bool:
        return 0 <= p[0] < self.width and 0 <= p[1] < self.height

    def walkable(self, p: Tile) -> bool:
        """Could a builder bot walk here? Unseen tiles are assumed open."""
        if not self.on_map(p) or self.terrain.get(p) == Environment.WALL:
            return False
        building = self.buildings.get(p)
        return building is None or building[0] in WALKABLE

    def free(self, p: Tile) -> bool:
        """A seen tile with no wall and no building: something can be built."""
        terrain = self.terrain.get(p)
        return terrain is not None and terrain != Environment.WALL and p not in self.buildings

    def is_ours(self, p: Tile, *kinds: EntityType) -> bool:
        building = self.buildings.get(p)
        return building is not None and building[1] and building[0] in kinds


def shortest_path(memory: MapMemory, start: Tile, goals: set[Tile],
                  avoid: set[Tile] | tuple[()] = ()) -> list[Tile] | None:
    """Breadth-first search over walkable tiles: the list of tiles to walk
    through to reach the nearest goal (start not included), or None."""
    goals = set(goals)
    if start in goals:
        return []
    came_from: dict[Tile, Tile | None] = {start: None}
    frontier = deque([start])
    while frontier:
        here = frontier.popleft()
        for nxt in neighbours(here):
            if nxt in came_from or nxt in avoid or not memory.walkable(nxt):
                continue
            came_from[nxt] = here
            if nxt in goals:
                path = [nxt]
                while (before := came_from[path[-1]]) is not None and before != start:
                    path.append(before)
                path.reverse()
                return path
            frontier.append(nxt)
    return None


class Walker:
    """Moves a builder bot one step per round along a shortest path, and
    finds a new path when the old one no longer works."""

    def __init__(self, memory: MapMemory) -> None:
        self.memory = memory
        self.path: list[Tile] = []
        self.blocked: dict[Tile, int] = {}  # tile -> round in which another bot stood in our way there

    def step_towards(self, c: Controller, here: Tile, goals: list[Tile] | set[Tile]) -> bool:
        """One step towards the nearest goal tile. Returns False when no
        path is known (the caller should pick another goal)."""
        goals = set(goals)
        if not self.path or self.path[-1] not in goals or not self.memory.walkable(self.path[0]) \
                or distance(here, self.path[0]) != 1:
            # Builder bots move, so a tile one of them blocked is avoided
            # for a few rounds only.
            now = c.get_current_round()
            avoid = {p for p, when in self.blocked.items() if now - when < 10}
            found = shortest_path(self.memory, here, goals, avoid)
            if found is None:
                self.path = []
                return False
            self.path = found
        if not self.path:
            return True                        # already standing on a goal
        d = direction_of_step(here, self.path[0])
        if d is not None and c.can_move(d):
            c.move(d)
            self.path.pop(0)
        else:
            self.blocked[self.path[0]] = c.get_current_round()
            self.path = []                     # look for another way next round
        return True


class Core:
    def __init__(self) -> None:
        self.miners = 0
        self.defenders = 0

    def run(self, c: Controller, memory: MapMemory) -> None:
        # 1. Spawn builder bots, and tell each one its job via the team store.
        job = None
        if self.miners < MINERS:
            job = MINER
        elif self.defenders < 1 and c.get_current_round() >= DEFENDER_FROM_ROUND:
            job = DEFENDER
        if job is not None and memory.home is not None:
            # Builder bots appear on one of the twelve tiles around the core.
            x, y = memory.home
            ring = [(x + dx, y + dy) for dx in range(-1, 3) for dy in range(-1, 3)
                    if not (0 <= dx <= 1 and 0 <= dy <= 1)]
            for tile in ring:
                if c.can_spawn(tile):
                    c.spawn_builder(tile)
                    c.write_store(JOB_SLOT, job)
                    if job == MINER:
                        self.miners += 1
                    else:
                        self.defenders += 1
                    break

        # 2. Turn spare titanium into ammunition for the gunner. Conversion
        #    is allowed once per round.
        titanium = c.get_global_resources()
        missing_ammo = AMMO_WANTED - c.get_global_ammo()
        if c.get_current_round() >= DEFENDER_FROM_ROUND and titanium > TITANIUM_RESERVE and missing_ammo > 0:
            amount = min(titanium - TITANIUM_RESERVE, missing_ammo)
            if c.can_convert_ammo(amount):
                c.convert_ammo(amount)


class Miner:
    """Builds harvesters on ore and conveyor chains that bring the titanium
    home."""

    def __init__(self, memory: MapMemory) -> None:
        self.memory = memory
        self.walker = Walker(memory)
        self.ore: Tile | None = None        # the ore tile we are heading for
        self.harvester: Tile | None = None  # the harvester whose chain we are laying
        self.chain: list[tuple[Tile, Direction]] = []  # conveyors still to build
        self.skip: dict[Tile, int] = {}     # ore tile -> round until which we leave it alone
        self.exploring: Tile | None = None  # a far tile we walk to when no ore is known
        self.unreachable: set[Tile] = set()  # far tiles we found no way to

    def run(self, c: Controller, here: Tile) -> None:
        if self.chain:
            self.lay_chain(c, here)
        else:
            self.mine(c, here)

    # -- Harvesters ---------------------------------------------------------

    def mine(self, c: Controller, here: Tile) -> None:
        m = self.memory
        if self.ore is None or not m.free(self.ore):
            self.ore = self.choose_ore(here, c.get_current_round())
        if self.ore is None:
            self.explore(c, here)
            return
        if distance(here, self.ore) == 1:
            # Standing next to the ore: build (if we can afford it yet).
            if c.can_build_harvester(self.ore):
                c.build_harvester(self.ore)
                m.buildings[self.ore] = (EntityType.HARVESTER, True)
                self.harvester = self.ore
                self.ore = None
                # None: nowhere to send the titanium.
                self.chain = self.plan_chain(self.harvester, here) or []
            elif c.get_tile_builder_bot_id(self.ore) is not None:
                # A bot stands on the ore (ore is open ground) and nothing
                # can be built under it. It may be waiting for us to move:
                # try other ore for a while.
                self.skip[self.ore] = c.get_current_round() + 20
                self.ore = None
            return
        spots = [p for p in neighbours(self.ore) if m.walkable(p)]
        if not self.walker.step_towards(c, here, spots):
            self.skip[self.ore] = c.get_current_round() + 100   # no way there (for now)
            self.ore = None

    def choose_ore(self, here: Tile, now: int) -> Tile | None:
        """The free ore tile we know of that is closest to home (short
        chains), counting our own walk there too."""
        m = self.memory
        home = m.home or here
        best, best_score = None, None
        for p in m.ore:
            if not m.free(p) or self.skip.get(p, -1) > now:
                continue
            score = 2 * distance(p, home) + distance(p, here)
            if best_score is None or score < best_score:
                best, best_score = p, score
        return best

    def explore(self, c: Controller, here: Tile) -> None:
        """No free ore in sight: walk towards a part of the map we have not
        seen yet, near us and near home. With nothing left to see, at least
        do not stand on ore that another miner may want."""
        m = self.memory
        home = m.home or here
        if self.exploring is None or self.exploring in m.terrain:
            unseen = [(x, y) for x in range(1, m.width, 4) for y in range(1, m.height, 4)
                      if (x, y) not in m.terrain and (x, y) not in self.unreachable]
            self.exploring = min(unseen, key=lambda p: distance(p, here) + distance(p, home), default=None)
        if self.exploring is None:
            if m.terrain.get(here) == Environment.ORE_TITANIUM:
                for d, dx, dy in STEPS:
                    p = (here[0] + dx, here[1] + dy)
                    if m.terrain.get(p) != Environment.ORE_TITANIUM and c.can_move(d):
                        c.move(d)
                        return
        elif not self.walker.step_towards(c, here, [self.exploring]):
            self.unreachable.add(self.exploring)
            self.exploring = None

    # -- Conveyor chains ----------------------------------------------------

    def sink_next_to(self, p: Tile, sinks: tuple[EntityType, ...]) -> Direction | None:
        """The direction from p to a neighbouring building of ours of one of
        the kinds in sinks, or None."""
        for d, dx, dy in STEPS:
            if self.memory.is_ours((p[0] + dx, p[1] + dy), *sinks):
                return d
        return None

    def plan_chain(self, harvester: Tile, here: Tile) -> list[tuple[Tile, Direction]] | None:
        """The conveyors, as (tile, direction), from a tile next to the
        harvester to a tile next to home, each pointing at the next one.
        [] if the harvester already touches the core or a conveyor of ours;
        None if there is no way.

        A conveyor moves one unit a round, and the core takes one a round
        from every conveyor pointing into it: separate lines into the core
        carry more than one shared line. So we look for a line into the
        core first, and only then for one onto a conveyor of ours (which
        leads home already). Either way we keep off ore if we can: ore is
        worth more under a harvester."""
        if self.sink_next_to(harvester, (EntityType.CORE, EntityType.CONVEYOR)) is not None:
            return []
        m = self.memory
        starts = [p for p in neighbours(harvester) if m.free(p)]
        starts.sort(key=lambda p: p != here)   # our own tile first, if it is free
        for sinks, avoid_ore in (((EntityType.CORE,), True),
                                 ((EntityType.CORE, EntityType.CONVEYOR), True),
                                 ((EntityType.CORE, EntityType.CONVEYOR), False)):
            came_from: dict[Tile, Tile | None] = {s: None for s in starts}
            frontier = deque(starts)
            while frontier:
                p = frontier.popleft()
                last = self.sink_next_to(p, sinks)
                if last is not None:
                    # Walk back to the start, pointing each tile at the next.
                    chain = [(p, last)]
                    while (before := came_from[chain[-1][0]]) is not None:
                        step = direction_of_step(before, chain[-1][0])
                        assert step is not None  # came_from links neighbours only
                        chain.append((before, step))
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

    def lay_chain(self, c: Controller, here: Tile) -> None:
        """Build the chain from the harvester end. A builder bot builds on a
        tile next to it, never on its own, so it steps along the chain and
        builds the tile it has just left."""
        m = self.memory
        tile, direction = self.chain[0]
        if m.is_ours(tile, EntityType.CONVEYOR):
            self.chain.pop(0)                   # already there
            return
        if not m.free(tile):
            # Something else was built here: plan the rest again.
            self.chain = (self.plan_chain(self.harvester, here) or []) if self.harvester else []
            return
        if distance(here, tile) == 1:
            if c.can_build_conveyor(tile, direction):
                c.build_conveyor(tile, direction)
                m.buildings[tile] = (EntityType.CONVEYOR, True)
                self.chain.pop(0)
            return
        if here == tile:
            # Step off, preferably onto the next tile of the chain.
            ahead = [self.chain[1][0]] if len(self.chain) > 1 else []
            options = ahead + [p for p in neighbours(here) if p not in ahead]
            for p in options:
                d = direction_of_step(here, p)
                if d is not None and m.walkable(p) and c.can_move(d):
                    c.move(d)
                    return
            return
        if not self.walker.step_towards(c, here, [tile]):
            self.chain = []


class Defender:
    """Builds gunners two tiles out from the core, then becomes a miner."""

    def __init__(self, memory: MapMemory) -> None:
        self.memory = memory
        self.walker = Walker(memory)
        self.built = 0
        self.skip: dict[Tile, int] = {}  # site -> round until which we leave it alone

    def run(self, c: Controller, here: Tile) -> bool:
        if self.built >= GUNNERS:
            return False                        # done: the caller makes us a miner
        now = c.get_current_round()
        chosen = self.choose_site(now)
        if chosen is None:
            return False
        site, facing = chosen
        if distance(here, site) == 1:
            if c.can_build_gunner(site, facing):
                c.build_gunner(site, facing)
                self.memory.buildings[site] = (EntityType.GUNNER, True)
                self.built += 1
            elif c.get_tile_builder_bot_id(site) is not None:
                self.skip[site] = now + 20      # a bot stands there: try another site
            return True
        spots = [p for p in neighbours(site) if self.memory.walkable(p)]
        if not self.walker.step_towards(c, here, spots):
            self.skip[site] = now + 100
        return True

    def choose_site(self, now: int) -> tuple[Tile, Direction] | None:
        """A free tile (not ore) two tiles out from the core on the side
        facing the middle of the map, and the direction towards the
        middle; None when there is none."""
        m = self.memory
        if m.home is None:
            return None
        x, y = m.home
        middle = (m.width // 2, m.height // 2)
        ring = [(x + dx, y + dy) for dx in range(-2, 4) for dy in range(-2, 4)
                if dx in (-2, 3) or dy in (-2, 3)]
        sites = [p for p in ring if m.free(p) and m.terrain[p] != Environment.ORE_TITANIUM
                 and self.skip.get(p, -1) <= now]
        if not sites:
            return None
        site = min(sites, key=lambda p: distance(p, middle))
        facing = Position(*site).direction_to(Position(*middle))
        return site, facing


def enemy_on(c: Controller, tile: Position, team: object) -> bool:
    """Is there a builder bot or building of the other team on the tile?"""
    for i in (c.get_tile_builder_bot_id(tile), c.get_tile_building_id(tile)):
        if i is not None and c.get_team(i) != team:
            return True
    return False


def run_gunner(c: Controller) -> None:
    """A gunner shoots the first thing along its line of fire; make sure
    that thing is an enemy. If the line is empty, turn towards an enemy in
    sight (turning costs 10 titanium, so only when there is one)."""
    if not c.can_act():
        return
    team = c.get_team()
    target = c.get_gunner_target()
    if target is not None:
        if enemy_on(c, target, team) and c.can_fire(target):
            c.fire(target)
        return
    here = c.get_position()
    for d in (Direction.NORTH, Direction.NORTHEAST, Direction.EAST, Direction.SOUTHEAST,
              Direction.SOUTH, Direction.SOUTHWEST, Direction.WEST, Direction.NORTHWEST):
        if not c.can_rotate(d):
            continue
        for tile in c.get_attackable_tiles_from(here, d, EntityType.GUNNER):
            if c.is_in_vision(tile) and c.can_fire_from(here, d, EntityType.GUNNER, tile) \
                    and enemy_on(c, tile, team):
                c.rotate(d)
                return


class Player:
    """One per unit. The first turn decides what this unit is."""

    def __init__(self) -> None:
        self.memory: MapMemory | None = None
        self.role: Core | Miner | Defender | None = None

    def run(self, c: Controller) -> None:
        kind = c.get_entity_type()
        if kind == EntityType.GUNNER:
            run_gunner(c)
            return
        if kind not in (EntityType.CORE, EntityType.BUILDER_BOT):
            return                              # this bot builds no other turrets

        if self.memory is None:
            self.memory = MapMemory(c)
        self.memory.look_around(c)

        if kind == EntityType.CORE:
            if not isinstance(self.role, Core):
                self.role = Core()
            self.role.run(c, self.memory)
            return

        # A builder bot. On its first turn it reads its job from the store.
        if self.role is None:
            if c.read_store(JOB_SLOT) == DEFENDER:
                self.role = Defender(self.memory)
            else:
                self.role = Miner(self.memory)
        # Moving and building both need both cooldowns at zero.
        if c.get_action_cooldown() > 0 or c.get_move_cooldown() > 0:
            return
        position = c.get_position()
        here = (position.x, position.y)
        if isinstance(self.role, Defender):
            if not self.role.run(c, here):      # no gunner left to build
                self.role = Miner(self.memory)
        elif isinstance(self.role, Miner):
            self.role.run(c, here)
