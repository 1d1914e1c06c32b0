"""The types a bot works with: teams, directions, terrain, entity kinds,
positions and the error raised when a rule refuses an action.

The engine attaches its own ``Controller`` class to this package when a
match runs. The package is imported afresh in every unit's interpreter, so it
imports nothing beyond ``enum`` and does little work at import time.

Coordinates: x grows east, y grows south; (0, 0) is the north-west corner.
"""

from enum import Enum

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
    direction at all)."""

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
        return _DELTAS[self][0]

    @property
    def dy(self) -> int:
        """Change of y; NORTH is -1 because y grows southwards."""
        return _DELTAS[self][1]

    def opposite(self) -> "Direction":
        """The direction pointing the other way; CENTRE stays CENTRE."""
        return self._turned(4)

    def rotate_left(self) -> "Direction":
        """One step (45 degrees) anticlockwise; CENTRE stays CENTRE."""
        return self._turned(7)

    def rotate_right(self) -> "Direction":
        """One step (45 degrees) clockwise; CENTRE stays CENTRE."""
        return self._turned(1)

    def _turned(self, steps: int) -> "Direction":
        if self is Direction.CENTRE:
            return self
        return _COMPASS[(_COMPASS.index(self) + steps) % 8]


_DELTAS = {
    Direction.NORTH: (0, -1),
    Direction.NORTHEAST: (1, -1),
    Direction.EAST: (1, 0),
    Direction.SOUTHEAST: (1, 1),
    Direction.SOUTH: (0, 1),
    Direction.SOUTHWEST: (-1, 1),
    Direction.WEST: (-1, 0),
    Direction.NORTHWEST: (-1, -1),
    Direction.CENTRE: (0, 0),
}
_BY_DELTA = {delta: direction for direction, delta in _DELTAS.items()}
_COMPASS = tuple(Direction)[:8]


def _sign(value: int) -> int:
    return (value > 0) - (value < 0)


class Position:
    """An immutable tile position."""

    __slots__ = ("x", "y")
    x: int
    y: int

    # Bots make positions by the thousand. In a match the engine makes
    # Position(x, y) itself, with the very effect of this __init__ (the two
    # slots set, nothing else), for as long as nothing changes this class:
    # keep the two in step.
    def __init__(self, x: int, y: int) -> None:
        _set_x(self, x)
        _set_y(self, y)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("Position is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError("Position is immutable")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Position):
            return NotImplemented
        return self.x == other.x and self.y == other.y

    def __hash__(self) -> int:
        return hash((self.x, self.y))

    def __repr__(self) -> str:
        return f"Position({self.x}, {self.y})"

    def __reduce__(self) -> tuple[type, tuple[int, int]]:
        # copy and pickle would otherwise set the slots through __setattr__
        return (Position, (self.x, self.y))

    def add(self, direction: Direction) -> "Position":
        """The neighbouring position in ``direction`` (it may be off the map)."""
        # A member's value finds its step without the enum's Python-level hash.
        if type(direction) is Direction:
            dx, dy = _DELTAS_BY_VALUE[direction._value_]
        else:
            dx, dy = _DELTAS[direction]
        return Position(self.x + dx, self.y + dy)

    def __add__(self, direction: object) -> "Position":
        if type(direction) is Direction:
            # add() inlined: the operator is the idiom in tight loops
            dx, dy = _DELTAS_BY_VALUE[direction._value_]
            return Position(self.x + dx, self.y + dy)
        if not isinstance(direction, Direction):
            return NotImplemented
        return self.add(direction)

    def distance_squared(self, other: "Position") -> int:
        """Squared distance; the game compares every range in this form."""
        return (self.x - other.x) ** 2 + (self.y - other.y) ** 2

    def direction_to(self, other: "Position") -> Direction:
        """The compass direction closest to the line towards ``other``;
        CENTRE when both are the same position."""
        dx, dy = other.x - self.x, other.y - self.y
        # Step along x unless the line lies within 22.5 degrees of the y axis:
        # |dx| > (sqrt 2 - 1) |dy|, squared here to stay in exact integers.
        spread = (abs(dx) + abs(dy)) ** 2
        step_x = _sign(dx) if spread > 2 * dy * dy else 0
        step_y = _sign(dy) if spread > 2 * dx * dx else 0
        return _BY_DELTA[(step_x, step_y)]


_set_x = Position.x.__set__
_set_y = Position.y.__set__
_DELTAS_BY_VALUE = {direction._value_: delta for direction, delta in _DELTAS.items()}


_CONTROLLER_FOR_TYPE_CHECKING_ONLY = (
    "tessar.Controller is for type checking only: the engine passes each turn's "
    "controller to Player.run, and the class is not there while a bot is loaded "
    "or outside a match. Import it under `if TYPE_CHECKING:` (from typing) to "
    "annotate with it."
)


def __getattr__(name: str) -> object:
    # Only reached while the engine has not attached its Controller class:
    # `from tessar import Controller` then fails with the reason, not with
    # Python's bare "cannot import name".
    if name == "Controller":
        raise ImportError(_CONTROLLER_FOR_TYPE_CHECKING_ONLY, name=__name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
