# Types of the bot package for editors and type checkers; the docstrings
# summarise the guide (docs/controller*.md), which has every rule. Controller is for
# type checking only: import it under `if TYPE_CHECKING:`. At run time the
# engine attaches the class while units play; when a bot is loaded (the trial
# load included) and outside a match, `from tessar import Controller` raises
# ImportError saying so.

from enum import Enum
from typing import NoReturn, TypeAlias

__all__ = [
    "Direction",
    "EntityType",
    "Environment",
    "GameError",
    "Position",
    "ResourceType",
    "Team",
]

class GameError(Exception):
    """An action or query the rules refuse, with the reason as its message."""

class Team(Enum):
    A = "A"
    B = "B"

class Environment(Enum):
    EMPTY = "empty"
    WALL = "wall"
    ORE_TITANIUM = "ore_titanium"

class ResourceType(Enum):
    TITANIUM = "titanium"

class EntityType(Enum):
    BUILDER_BOT = "builder_bot"
    CORE = "core"
    GUNNER = "gunner"
    SENTINEL = "sentinel"
    LAUNCHER = "launcher"
    CONVEYOR = "conveyor"
    SPLITTER = "splitter"
    HARVESTER = "harvester"
    BARRIER = "barrier"

class Direction(Enum):
    """The eight compass directions, clockwise from north, and CENTRE (no
    direction at all). Builder bots move and build in the four cardinal
    directions only; turrets face any of the eight."""

    NORTH = "north"
    NORTHEAST = "northeast"
    EAST = "east"
    SOUTHEAST = "southeast"
    SOUTH = "south"
    SOUTHWEST = "southwest"
    WEST = "west"
    NORTHWEST = "northwest"
    CENTRE = "centre"

    @property
    def dx(self) -> int:
        """Change of x one step this way; EAST is +1."""
    @property
    def dy(self) -> int:
        """Change of y one step this way; NORTH is -1 because y grows southwards."""
    def opposite(self) -> Direction:
        """The direction pointing the other way; CENTRE stays CENTRE."""
    def rotate_left(self) -> Direction:
        """One step (45 degrees) anticlockwise; CENTRE stays CENTRE."""
    def rotate_right(self) -> Direction:
        """One step (45 degrees) clockwise; CENTRE stays CENTRE."""

class Position:
    """An immutable tile position; x grows east, y grows south, (0, 0) is the
    north-west corner. Positions compare equal to positions only:
    Position(1, 2) != (1, 2), so do not mix them with tuples as dictionary
    keys or in sets."""

    @property
    def x(self) -> int: ...
    @property
    def y(self) -> int: ...
    def __init__(self, x: int, y: int) -> None: ...
    def __eq__(self, other: object) -> bool:
        """Equal to a Position with the same x and y; never to a tuple."""
    def __hash__(self) -> int: ...
    def add(self, direction: Direction) -> Position:
        """The neighbouring position in ``direction`` (it may be off the map)."""
    def __add__(self, direction: Direction) -> Position:
        """``position + direction`` is ``position.add(direction)``."""
    def distance_squared(self, other: Position) -> int:
        """Squared distance; the game compares every range in this form."""
    def direction_to(self, other: Position) -> Direction:
        """The compass direction closest to the line towards ``other``
        (CENTRE for the same position). It may be diagonal, which
        Controller.move refuses: step along dx or dy instead."""

# Where a Controller method takes a position: a Position (or any object with
# int attributes x and y) or a tuple of exactly two ints.
_PositionLike: TypeAlias = Position | tuple[int, int]

class Controller:
    """The acting unit's view of the match and its actions; a new one is
    passed to Player.run every turn. Bots never create one.

    A refused action raises GameError with the reason; every action has a
    can_ twin that answers False instead. Queries about other entities and
    tiles need them in the acting unit's vision. Identifiers and
    coordinates are signed 32-bit integers."""

    # Queries
    def get_team(self, id: int | None = None) -> Team:
        """The entity's team (the acting unit's without ``id``). The entity
        must be in vision: "Unknown id", "Entity out of vision range",
        "Position out of vision range"."""
    def get_position(self, id: int | None = None) -> Position:
        """The entity's tile; for a core its north-west tile. Vision rules as get_team."""
    def get_id(self) -> int:
        """The acting unit's identifier; never fails, even after the unit is gone."""
    def get_action_cooldown(self) -> int:
        """The acting unit's action cooldown; 0 when it may act."""
    def get_move_cooldown(self) -> int:
        """The acting unit's move cooldown; 0 when it may move."""
    def can_act(self) -> bool:
        """True when the action cooldown is 0 or less. It does not look at the
        move cooldown (a builder bot needs both at 0), titanium or targets."""
    def get_vision_radius_sq(self, id: int | None = None) -> int:
        """The unit's vision radius squared: builder bot 20, core 36, gunner 13,
        sentinel 32, launcher 26; "Unit is not a unit" for other buildings."""
    def get_hp(self, id: int | None = None) -> int:
        """The entity's current hit points. Vision rules as get_team."""
    def get_max_hp(self, id: int | None = None) -> int:
        """The entity's maximum hit points. Vision rules as get_team."""
    def get_entity_type(self, id: int | None = None) -> EntityType:
        """The entity's kind. Vision rules as get_team."""
    def get_direction(self, id: int | None = None) -> Direction:
        """The way a conveyor, splitter, gunner or sentinel faces; any other
        kind: "Entity has no direction"."""
    def get_stored_resource(self, id: int | None = None) -> ResourceType | None:
        """TITANIUM while the conveyor or splitter holds an item, else None;
        any other kind: "Entity has no stored resource"."""
    def get_stored_resource_id(self, id: int | None = None) -> int | None:
        """The identifier of the item a conveyor or splitter holds, else None."""
    def get_tile_env(self, pos: _PositionLike) -> Environment:
        """The tile's terrain. The tile must be in vision ("Position out of
        vision range") and on the map ("Position out of bounds")."""
    def get_tile_building_id(self, pos: _PositionLike) -> int | None:
        """The building on the tile (a core's identifier on each of its four
        tiles), or None. Vision and bounds as get_tile_env."""
    def get_tile_builder_bot_id(self, pos: _PositionLike) -> int | None:
        """The builder bot on the tile, or None. Vision and bounds as get_tile_env."""
    def is_tile_empty(self, pos: _PositionLike) -> bool:
        """True when the tile has no building and no wall; a builder bot on it
        does not count, and ore is empty ground."""
    def is_tile_passable(self, pos: _PositionLike) -> bool:
        """True when a builder bot could step there: no builder bot, no wall,
        no building but a conveyor or splitter of either team; False off the map."""
    def is_in_vision(self, pos: _PositionLike) -> bool:
        """Whether the acting unit sees the position, on the map or not; never
        raises for vision or bounds."""
    def get_map_width(self) -> int:
        """The board's width in tiles."""
    def get_map_height(self) -> int:
        """The board's height in tiles."""
    def get_current_round(self) -> int:
        """The round: 0 during the first, 999 during the last."""
    def get_cpu_time_elapsed(self) -> int:
        """Microseconds the acting unit's turn has used so far, on the clock
        that enforces the time limit (wall-clock time since run was called);
        it counts with no limit too. The only clock that runs in every mode:
        hardened, time.perf_counter() stands still."""
    def get_time_budget(self) -> int:
        """Microseconds this turn may use in all: the per-turn limit plus what
        is left of the unit's reserve; 0 when the match has no time limit.
        Stop a search with a margin, e.g. at 80 percent of it."""
    def get_global_resources(self) -> int:
        """Your team's stored titanium."""
    def get_unit_count(self) -> int:
        """How many units your team has: core, builder bots and turrets (at most 50)."""
    def get_nearby_tiles(self, dist_sq: int | None = None) -> list[Position]:
        """The tiles on the map within ``dist_sq`` (default: the vision radius
        squared, which it may not exceed), row by row from north to south,
        each row west to east."""
    def get_nearby_entities(self, dist_sq: int | None = None) -> list[int]:
        """The identifiers on those tiles: for each, its building and then its
        builder bot, each once. The acting unit is always listed."""
    def get_nearby_buildings(self, dist_sq: int | None = None) -> list[int]:
        """get_nearby_entities without the builder bots."""
    def get_nearby_units(self, dist_sq: int | None = None) -> list[int]:
        """get_nearby_entities' units only: builder bots, cores and turrets."""

    # Unit actions
    def move(self, direction: Direction) -> None:
        """Moves the acting builder bot one tile NORTH, EAST, SOUTH or WEST; a
        diagonal raises "Cannot move diagonally: ...", a refused move "Cannot
        move". Afterwards it can neither move nor act this round."""
    def can_move(self, direction: Direction) -> bool:
        """Whether move(direction) would succeed: a cardinal direction, a
        builder bot with both cooldowns at 0, and a passable tile on the map."""
    def heal(self, position: _PositionLike) -> None:
        """For 1 titanium, gives every entity of your team on a neighbouring
        tile 4 hit points up to its maximum; "Cannot heal" when refused."""
    def can_heal(self, position: _PositionLike) -> bool:
        """Whether heal(position) would succeed."""
    def self_destruct(self) -> NoReturn:
        """Removes the acting unit and ends its turn (SystemExit, not counted
        against it). A core that does this leaves its team without a core."""
    def resign(self, message: str | None = None) -> NoReturn:
        """Gives up the match for the whole team (its core is destroyed) with an
        optional message of up to 500 characters; ends the turn."""
    def read_store(self, index: int) -> int:
        """Team store slot ``index`` (0 to 15) as it was at the end of the
        previous round."""
    def write_store(self, index: int, value: int) -> None:
        """Sets team store slot ``index`` (0 to 15) to ``value`` (0 to 2**32 - 1);
        every unit of the team reads it from the next round on."""
    def draw_indicator_line(self, pos_a: _PositionLike, pos_b: _PositionLike, r: int, g: int, b: int) -> None:
        """Draws a line into this round of the replay, for the viewer."""
    def draw_indicator_dot(self, pos: _PositionLike, r: int, g: int, b: int) -> None:
        """Draws a dot into this round of the replay, for the viewer."""

    # Building and costs
    def get_scale_percent(self) -> float:
        """Your team's cost scale in percent: 100.0 at the start; each building
        and builder bot raises it."""
    def get_conveyor_cost(self) -> int:
        """The current price of a conveyor (base 3 x scale)."""
    def get_splitter_cost(self) -> int:
        """The current price of a splitter (base 6 x scale)."""
    def get_harvester_cost(self) -> int:
        """The current price of a harvester (base 20 x scale)."""
    def get_barrier_cost(self) -> int:
        """The current price of a barrier (base 3 x scale)."""
    def get_gunner_cost(self) -> int:
        """The current price of a gunner (base 20 x scale)."""
    def get_sentinel_cost(self) -> int:
        """The current price of a sentinel (base 30 x scale)."""
    def get_launcher_cost(self) -> int:
        """The current price of a launcher (base 20 x scale)."""
    def get_builder_bot_cost(self) -> int:
        """The current price of a builder bot (base 30 x scale)."""
    def can_build_conveyor(self, position: _PositionLike, direction: Direction) -> bool:
        """Whether build_conveyor would succeed."""
    def can_build_splitter(self, position: _PositionLike, direction: Direction) -> bool:
        """Whether build_splitter would succeed."""
    def can_build_harvester(self, position: _PositionLike) -> bool:
        """Whether build_harvester would succeed."""
    def can_build_barrier(self, position: _PositionLike) -> bool:
        """Whether build_barrier would succeed."""
    def can_build_gunner(self, position: _PositionLike, direction: Direction) -> bool:
        """Whether build_gunner would succeed."""
    def can_build_sentinel(self, position: _PositionLike, direction: Direction) -> bool:
        """Whether build_sentinel would succeed."""
    def can_build_launcher(self, position: _PositionLike) -> bool:
        """Whether build_launcher would succeed."""
    def build_conveyor(self, position: _PositionLike, direction: Direction) -> int:
        """Builds a conveyor facing a cardinal direction on a neighbouring tile
        (a builder bot may stand there); returns its identifier. "Cannot build
        conveyor" when refused."""
    def build_splitter(self, position: _PositionLike, direction: Direction) -> int:
        """Builds a splitter facing a cardinal direction on a neighbouring tile;
        returns its identifier. "Cannot build splitter" when refused."""
    def build_harvester(self, position: _PositionLike) -> int:
        """Builds a harvester on a neighbouring ORE_TITANIUM tile; returns its
        identifier. "Cannot build harvester" when refused."""
    def build_barrier(self, position: _PositionLike) -> int:
        """Builds a barrier on a neighbouring tile; returns its identifier.
        "Cannot build barrier" when refused."""
    def build_gunner(self, position: _PositionLike, direction: Direction) -> int:
        """Builds a gunner facing any direction but CENTRE on a neighbouring
        tile; returns its identifier. "Cannot build gunner" when refused."""
    def build_sentinel(self, position: _PositionLike, direction: Direction) -> int:
        """Builds a sentinel facing any direction but CENTRE on a neighbouring
        tile; returns its identifier. "Cannot build sentinel" when refused."""
    def build_launcher(self, position: _PositionLike) -> int:
        """Builds a launcher on a neighbouring tile; returns its identifier.
        "Cannot build launcher" when refused."""
    def can_build(self, entity_type: EntityType, position: _PositionLike, extra: Direction | None = None) -> bool:
        """can_build_<kind> with the kind as an argument; ``extra`` is the
        facing of a conveyor, splitter, gunner or sentinel."""
    def build(self, entity_type: EntityType, position: _PositionLike, extra: Direction | None = None) -> int:
        """build_<kind> with the kind as an argument; ``extra`` is the facing
        of a conveyor, splitter, gunner or sentinel, None for the others."""
    def can_destroy(self, building_pos: _PositionLike) -> bool:
        """Whether destroy(building_pos) would succeed."""
    def destroy(self, building_pos: _PositionLike) -> None:
        """Removes a building of your team (not the core) on a neighbouring
        tile, free and without a cooldown; nothing is refunded. "Cannot destroy"
        when refused."""
    def spawn_builder(self, position: _PositionLike) -> int:
        """The core spawns a builder bot on one of the twelve tiles around it;
        returns its identifier. One spawn per round; "Cannot spawn" when refused."""
    def can_spawn(self, position: _PositionLike) -> bool:
        """Whether spawn_builder(position) would succeed."""

    # Combat and ammunition
    def get_global_ammo(self) -> int:
        """Your team's ammunition."""
    def can_convert_ammo(self, amount: int) -> bool:
        """Whether convert_ammo(amount) would succeed."""
    def convert_ammo(self, amount: int) -> None:
        """The core turns ``amount`` stored titanium into as much ammunition,
        once per round; "Only the core can convert ammo", "Cannot convert ammo"."""
    def get_gunner_target(self) -> Position | None:
        """The first tile of the acting gunner's line of fire holding a building
        or builder bot of either team, or None (a wall stops the line)."""
    def get_attackable_tiles(self) -> list[Position]:
        """The tiles the acting turret can reach as it stands and faces."""
    def get_attackable_tiles_from(self, position: _PositionLike, direction: Direction, turret_type: EntityType) -> list[Position]:
        """The tiles a turret of ``turret_type`` at ``position`` facing
        ``direction`` would reach; [] off the board."""
    def can_fire(self, target: _PositionLike) -> bool:
        """Whether fire(target) would succeed; launchers use can_launch."""
    def can_fire_from(self, position: _PositionLike, direction: Direction, turret_type: EntityType, target: _PositionLike) -> bool:
        """Whether a turret of ``turret_type`` at ``position`` facing
        ``direction`` could hit ``target`` on the board as it is now
        (cooldowns and ammunition aside)."""
    def fire(self, target: _PositionLike) -> None:
        """Shoots ``target``: a builder bot hits a neighbouring building for 2
        titanium; a gunner its target, a sentinel any tile of its line, for
        ammunition. "Cannot fire" when refused."""
    def can_rotate(self, direction: Direction) -> bool:
        """Whether rotate(direction) would succeed."""
    def rotate(self, direction: Direction) -> None:
        """Turns the acting gunner to face ``direction`` for 10 titanium;
        sentinels cannot turn."""
    def can_launch(self, bot_pos: _PositionLike, target: _PositionLike) -> bool:
        """Whether launch(bot_pos, target) would succeed."""
    def launch(self, bot_pos: _PositionLike, target: _PositionLike) -> None:
        """The acting launcher throws the builder bot (of either team) next to
        it onto ``target`` (squared distance 1 to 26, passable); "Cannot launch"
        when refused."""
