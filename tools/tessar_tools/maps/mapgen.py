"""Generated maps: boards that are fair by construction.

Every tile is placed together with its image under the map's symmetry (a
half turn about the centre, or a mirror west-east or north-south), and team
B's core is the image of team A's, so neither team has a board of its own.
A board is kept only when the fairness check (``fairness``) finds every
core and every ore tile within reach; otherwise the next attempt of the
same seed is drawn, so a seed always gives the same map.
"""

from __future__ import annotations

import random
from collections import deque
from dataclasses import dataclass, field

from tessar_tools.schema import map_pb2

EMPTY, WALL, ORE_TITANIUM = 0, 1, 2
TEAM_A, TEAM_B = 0, 1
SYMMETRIES = ("rotate", "mirror-x", "mirror-y")
MIN_SIDE, MAX_SIDE = 16, 64
SIZES = (20, 24, 28, 32, 36)  # the sides a seed picks from when no size is given
ATTEMPTS = 200
CORE_VISION_SQ = 36  # a core sees this far: its first ore is within sight
CORE_CLEARANCE = 2  # free tiles around each core, for its first builder bots


class GenerationError(ValueError):
    """The size or symmetry asked for cannot make a fair map."""


@dataclass
class Fairness:
    symmetries: list[str] = field(default_factory=list)
    errors: list[str] = field(default_factory=list)


def image(symmetry: str, width: int, height: int, x: int, y: int) -> tuple[int, int]:
    """Where the tile (x, y) goes under the symmetry."""
    if symmetry == "rotate":
        return width - 1 - x, height - 1 - y
    if symmetry == "mirror-x":
        return width - 1 - x, y
    return x, height - 1 - y


def core_image(symmetry: str, width: int, height: int, x: int, y: int) -> tuple[int, int]:
    """The anchor (north-west tile) of the image of a 2x2 core anchored at (x, y)."""
    ix, iy = image(symmetry, width, height, x, y)
    return (ix - 1 if symmetry != "mirror-y" else ix), (iy - 1 if symmetry != "mirror-x" else iy)


def parse_size(text: str) -> tuple[int, int]:
    width, x, height = text.lower().partition("x")
    if not x or not width.isdigit() or not height.isdigit():
        raise GenerationError(f"a size is WIDTHxHEIGHT, for example 30x24, not {text!r}")
    size = int(width), int(height)
    if not all(MIN_SIDE <= side <= MAX_SIDE for side in size):
        raise GenerationError(f"each side is {MIN_SIDE} to {MAX_SIDE} tiles, not {text}")
    return size


def generate(seed: int, size: tuple[int, int] | None = None, symmetry: str | None = None) -> str:
    """The text form of the map of this seed (see tessar_tools.maps.maptool),
    with a comment line saying how it was made."""
    chooser = random.Random(f"tessar-map/{seed}")
    width, height = size or (chooser.choice(SIZES), chooser.choice(SIZES))
    symmetry = symmetry or chooser.choice(SYMMETRIES)
    if symmetry not in SYMMETRIES:
        raise GenerationError(f"unknown symmetry {symmetry!r} (use {', '.join(SYMMETRIES)})")
    for attempt in range(ATTEMPTS):
        rng = random.Random(f"tessar-map/{seed}/{width}x{height}/{symmetry}/{attempt}")
        grid = _draw(rng, width, height, symmetry)
        if grid is not None and not check_grid(grid, symmetry).errors:
            header = f"// generated: tessar map generate --seed {seed} --size {width}x{height} --symmetry {symmetry}\n"
            return header + "".join("".join(row) + "\n" for row in grid)
    raise GenerationError(f"no fair {width}x{height} map with {symmetry} symmetry found for seed {seed}")


def _draw(rng: random.Random, width: int, height: int, symmetry: str) -> list[list[str]] | None:
    grid = [["."] * width for _ in range(height)]
    core = _place_core(rng, width, height, symmetry)
    if core is None:
        return None
    other = core_image(symmetry, width, height, *core)
    clear = _near_cores([core, other], CORE_CLEARANCE)

    def put(x: int, y: int, char: str) -> None:
        if 0 <= x < width and 0 <= y < height and (x, y) not in clear and image(symmetry, width, height, x, y) not in clear:
            grid[y][x] = char
            ix, iy = image(symmetry, width, height, x, y)
            grid[iy][ix] = char

    for _ in range(rng.randint(width * height // 90, width * height // 50)):
        x, y = rng.randrange(width), rng.randrange(height)
        dx, dy = rng.choice(((1, 0), (0, 1)))
        for step in range(rng.randint(2, 6)):
            put(x + dx * step, y + dy * step, "#")
    # The home ore: a 2x2 field within the core's sight, outside its clearance.
    for _ in range(50):
        ox = core[0] + rng.randint(-5, 5)
        oy = core[1] + rng.randint(-5, 5)
        field_tiles = [(ox + i, oy + j) for i in (0, 1) for j in (0, 1)]
        if all(_in(width, height, t) and t not in clear and _sees(core, t) for t in field_tiles):
            for tile in field_tiles:
                put(*tile, "o")
            break
    else:
        return None
    for _ in range(rng.randint(3, 6)):
        x, y = rng.randrange(width), rng.randrange(height)
        w, h = rng.choice(((2, 2), (2, 3), (3, 2), (3, 3)))
        for i in range(w):
            for j in range(h):
                put(x + i, y + j, "o")
    for x, y in (core, other):
        for i in (0, 1):
            for j in (0, 1):
                grid[y + j][x + i] = "A" if (x, y) == core else "B"
    return grid


def _place_core(rng: random.Random, width: int, height: int, symmetry: str) -> tuple[int, int] | None:
    """Team A's core anchor, in its own part of the board, far from its image."""
    margin = 2
    for _ in range(50):
        if symmetry == "mirror-y":
            x, y = rng.randint(margin, width - 2 - margin), rng.randint(margin, height // 4)
        else:
            x, y = rng.randint(margin, width // 4), rng.randint(margin, height - 2 - margin)
        ox, oy = core_image(symmetry, width, height, x, y)
        if (ox - x) ** 2 + (oy - y) ** 2 >= (min(width, height) // 2) ** 2:
            return x, y
    return None


def _near_cores(cores: list[tuple[int, int]], margin: int) -> set[tuple[int, int]]:
    return {(x + i, y + j) for x, y in cores for i in range(-margin, 2 + margin) for j in range(-margin, 2 + margin)}


def _sees(core: tuple[int, int], tile: tuple[int, int]) -> bool:
    """Within sight of the core's anchor, however the symmetry turns the
    field around the other core's anchor."""
    return all((tile[0] - core[0] - i) ** 2 + (tile[1] - core[1] - j) ** 2 <= CORE_VISION_SQ
               for i in (0, 1) for j in (0, 1))


def _in(width: int, height: int, tile: tuple[int, int]) -> bool:
    return 0 <= tile[0] < width and 0 <= tile[1] < height


def check_grid(grid: list[list[str]], required: str | None = None) -> Fairness:
    """The fairness check on a drawn grid (characters as in the text form)."""
    codes = {".": EMPTY, "#": WALL, "o": ORE_TITANIUM, "A": EMPTY, "B": EMPTY}
    tiles = [[codes.get(char, -1) for char in row] for row in grid]
    cores = []
    for y, row in enumerate(grid):
        for x, char in enumerate(row):
            if char in "AB" and (x == 0 or row[x - 1] != char) and (y == 0 or grid[y - 1][x] != char):
                cores.append((TEAM_A if char == "A" else TEAM_B, x, y))
    return check(tiles, cores, required)


def check_map(tile_map: map_pb2.Map, required: str | None = None) -> Fairness:
    tiles = [list(row.tiles) for row in tile_map.rows]
    cores = [(core.team, core.position.x, core.position.y) for core in tile_map.cores]
    return check(tiles, cores, required)


def check(tiles: list[list[int]], cores: list[tuple[int, int, int]], required: str | None = None) -> Fairness:
    """Whether a board is fair: some symmetry maps it onto itself with the
    teams swapped (the `required` one, if given), and every core and every
    ore tile can be reached by a builder bot of every core."""
    found = Fairness()
    height = len(tiles)
    width = len(tiles[0]) if height else 0
    if not height or any(len(row) != width for row in tiles) or not cores:
        found.errors.append("not a rectangular board with cores")
        return found
    found.symmetries = [s for s in SYMMETRIES if _symmetric(tiles, cores, s, width, height)]
    if required is not None and required not in found.symmetries:
        found.errors.append(f"not {required}-symmetric: the board or the cores do not map onto "
                            "themselves with the teams swapped")
    elif not found.symmetries:
        found.errors.append("not symmetric: no half turn or mirror maps the board onto itself "
                            "with the teams swapped")
    _check_reach(tiles, cores, width, height, found)
    return found


def _symmetric(tiles, cores, symmetry: str, width: int, height: int) -> bool:
    for y in range(height):
        for x in range(width):
            ix, iy = image(symmetry, width, height, x, y)
            if tiles[y][x] != tiles[iy][ix]:
                return False
    placed = {(team, x, y) for team, x, y in cores}
    mapped = {(1 - team, *core_image(symmetry, width, height, x, y)) for team, x, y in cores}
    return placed == mapped


def _check_reach(tiles, cores, width: int, height: int, found: Fairness) -> None:
    footprints = [{(x + i, y + j) for i in (0, 1) for j in (0, 1)} for _, x, y in cores]
    under_cores = set().union(*footprints)
    for number, footprint in enumerate(footprints, start=1):
        reached = _walk(tiles, footprint, under_cores, width, height)
        for other, target in enumerate(footprints, start=1):
            if other != number and not any(_touches(tile, reached) for tile in target):
                team, x, y = cores[other - 1]
                found.errors.append(f"core {other} (team {'AB'[team]}) at ({x}, {y}) cannot be reached "
                                    f"from core {number}")
        cut_off = [(x, y) for y in range(height) for x in range(width)
                   if tiles[y][x] == ORE_TITANIUM and (x, y) not in under_cores and not _touches((x, y), reached)]
        if cut_off:
            team, x, y = cores[number - 1]
            more = f" and {len(cut_off) - 1} more ore tiles" if len(cut_off) > 1 else ""
            found.errors.append(f"ore at {cut_off[0]}{more} cannot be reached from core {number} "
                                f"(team {'AB'[team]}) at ({x}, {y})")


def _walk(tiles, start: set, blocked: set, width: int, height: int) -> set:
    """The tiles a builder bot spawned beside a core can walk to (moves are
    cardinal; walls and other cores stop it)."""
    reached = set(start)
    queue = deque(start)
    while queue:
        x, y = queue.popleft()
        for nx, ny in ((x, y - 1), (x + 1, y), (x, y + 1), (x - 1, y)):
            if (0 <= nx < width and 0 <= ny < height and (nx, ny) not in reached
                    and (nx, ny) not in blocked and tiles[ny][nx] != WALL):
                reached.add((nx, ny))
                queue.append((nx, ny))
    return reached


def _touches(tile: tuple[int, int], reached: set) -> bool:
    """A tile is within reach when a bot can stand on it or build on it from a side neighbour."""
    x, y = tile
    return any(t in reached for t in ((x, y), (x, y - 1), (x + 1, y), (x, y + 1), (x - 1, y)))
