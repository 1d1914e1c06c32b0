"""Builds, shows and checks map files.

    tessar-map new TEXT_FILE OUT_FILE   text form -> binary map
    tessar-map show MAP_FILE            binary map -> text form on stdout
    tessar-map validate MAP_FILE [--symmetry S]
                                        checks a binary map as the engine would,
                                        and that it is fair (see below)
    tessar-map generate --seed N [--size WxH] [--symmetry S] [--out PATH] [--text PATH]
                                        writes a generated map, fair by construction

MAP_FILE may also be the name of a shipped map ("canyon"), as for tessar run.

A map file is one binary ``tessar.Map`` message. The text form draws the
board one character per tile, the first line being the north edge (y = 0):

    .   empty ground
    #   wall
    o   titanium ore
    A   a core of team A; every core covers a 2x2 block of the same letter,
    B   a core of team B; the ground under a core is empty

Lines starting with "//" are comments; blank lines are ignored. In the
binary, cores come in reading order of their north-west tiles (row by row,
west to east), numbered from 1. Text as written by ``map_to_text`` (grid
lines only) survives text -> binary -> text unchanged.

A map is fair when a half turn about the centre ("rotate") or a mirror
west-east ("mirror-x") or north-south ("mirror-y") maps the board onto
itself with the teams' cores swapped, and a builder bot of every core can
walk to every other core and to every ore tile (or stand beside it).
"""

import argparse
import sys
from dataclasses import dataclass, field
from pathlib import Path

from google.protobuf.message import DecodeError

from tessar_tools import locate
from tessar_tools.maps import mapgen
from tessar_tools.schema import map_pb2

EMPTY, WALL, ORE_TITANIUM = 0, 1, 2
TERRAIN_BY_CHAR = {".": EMPTY, "#": WALL, "o": ORE_TITANIUM}
CHAR_BY_TERRAIN = {code: char for char, code in TERRAIN_BY_CHAR.items()}
TEAM_BY_LETTER = {"A": 0, "B": 1}
LETTER_BY_TEAM = {team: letter for letter, team in TEAM_BY_LETTER.items()}
TERRAIN_NAMES = {WALL: "wall", ORE_TITANIUM: "ore"}
COMMENT = "//"
MAP_SUFFIX = ".map26"
UNDRAWABLE = "?"


class MapTextError(ValueError):
    """A fault in a map's text form, with the 1-based line it was found on."""

    def __init__(self, line: int, message: str, column: int | None = None) -> None:
        where = f"line {line}" if column is None else f"line {line}, column {column}"
        super().__init__(f"{where}: {message}")
        self.line = line
        self.column = column


@dataclass
class Findings:
    errors: list[str] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)


def text_to_map(text: str) -> map_pb2.Map:
    """Parses the text form; raises MapTextError on a malformed grid."""
    grid: list[tuple[int, str]] = []  # (line number, row characters)
    for number, line in enumerate(text.split("\n"), start=1):
        line = line.rstrip()
        if line and not line.startswith(COMMENT):
            grid.append((number, line))
    if not grid:
        raise MapTextError(1, "no tile rows")
    first_line, first_row = grid[0]
    for number, row in grid:
        if len(row) != len(first_row):
            raise MapTextError(
                number,
                f"row has {len(row)} tiles, but the first row "
                f"(line {first_line}) has {len(first_row)}",
            )
        for x, char in enumerate(row):
            if char not in TERRAIN_BY_CHAR and char not in TEAM_BY_LETTER:
                raise MapTextError(
                    number,
                    f"unknown tile {char!r} (use '.', '#', 'o', 'A' or 'B')",
                    column=x + 1,
                )

    tile_map = map_pb2.Map(width=len(first_row), height=len(grid))
    claimed: set[tuple[int, int]] = set()
    for y, (number, row) in enumerate(grid):
        tiles = tile_map.rows.add().tiles
        for x, char in enumerate(row):
            tiles.append(TERRAIN_BY_CHAR.get(char, EMPTY))
            if char in TEAM_BY_LETTER and (x, y) not in claimed:
                claimed |= _claim_core_block(grid, x, y, claimed)
                tile_map.cores.add(
                    id=len(tile_map.cores) + 1,
                    team=TEAM_BY_LETTER[char],
                    position=map_pb2.Pos(x=x, y=y),
                )
    return tile_map


def _claim_core_block(
    grid: list[tuple[int, str]], x: int, y: int, claimed: set[tuple[int, int]]
) -> set[tuple[int, int]]:
    """The four tiles of the core whose north-west tile is (x, y)."""
    number, row = grid[y]
    letter = row[x]
    block = {(x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1)}
    for bx, by in block:
        inside = by < len(grid) and bx < len(row)
        if not inside or grid[by][1][bx] != letter or (bx, by) in claimed:
            raise MapTextError(
                number,
                f"core '{letter}' starting here is not a 2x2 block",
                column=x + 1,
            )
    return block


def map_to_text(tile_map: map_pb2.Map) -> str:
    """Draws a map in the text form. Cores are drawn over the terrain and
    clipped to the board; tile codes or teams that have no character are
    drawn as '?'."""
    rows = [
        [CHAR_BY_TERRAIN.get(code, UNDRAWABLE) for code in row.tiles]
        for row in tile_map.rows
    ]
    for core in tile_map.cores:
        letter = LETTER_BY_TEAM.get(core.team, UNDRAWABLE)
        for x, y in _footprint(core):
            if 0 <= y < len(rows) and 0 <= x < len(rows[y]):
                rows[y][x] = letter
    return "".join("".join(row) + "\n" for row in rows)


def _footprint(core: map_pb2.CorePosition) -> list[tuple[int, int]]:
    x, y = core.position.x, core.position.y
    return [(x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1)]


def validate(tile_map: map_pb2.Map) -> Findings:
    """Checks a decoded map against what the engine accepts. Errors make the
    engine refuse the map; warnings mark maps it loads but plays oddly."""
    found = Findings()
    _check_rows(tile_map, found)
    _check_cores(tile_map, found)
    teams = {core.team for core in tile_map.cores if core.HasField("position")}
    if not {0, 1} <= teams:
        found.errors.append("map must have a core for each team")
    return found


def _board_size(tile_map: map_pb2.Map) -> tuple[int, int]:
    """Width and height as the engine takes them: from the first row and the
    number of rows, not from the declared fields."""
    height = len(tile_map.rows)
    return (len(tile_map.rows[0].tiles) if height else 0), height


def _check_rows(tile_map: map_pb2.Map, found: Findings) -> None:
    width, height = _board_size(tile_map)
    if height == 0:
        found.errors.append("map has no tile rows")
    for y, row in enumerate(tile_map.rows):
        if len(row.tiles) != width:
            found.errors.append(f"row {y} has {len(row.tiles)} tiles, row 0 has {width}")
        for x, code in enumerate(row.tiles):
            if code not in CHAR_BY_TERRAIN:
                found.errors.append(f"unknown tile code {code} at ({x}, {y})")
                break
    if (tile_map.width, tile_map.height) != (width, height):
        found.warnings.append(
            f"declared size {tile_map.width}x{tile_map.height} differs from "
            f"the rows ({width}x{height}); the rows decide"
        )


def _check_cores(tile_map: map_pb2.Map, found: Findings) -> None:
    width, height = _board_size(tile_map)
    owner: dict[tuple[int, int], int] = {}  # tile -> number of the first core on it
    names: dict[int, str] = {}
    for number, core in enumerate(tile_map.cores, start=1):
        if not core.HasField("position"):
            found.errors.append(f"core {number} has no position")
            continue
        if core.team not in LETTER_BY_TEAM:
            found.errors.append(f"core {number} has unknown team code {core.team}")
            continue
        name = f"core {number} (team {LETTER_BY_TEAM[core.team]}) at {_pos(core)}"
        footprint = _footprint(core)
        if not all(0 <= x < width and 0 <= y < height for x, y in footprint):
            found.errors.append(f"{name} reaches off the board")
            continue
        for x, y in footprint:
            tiles = tile_map.rows[y].tiles
            code = tiles[x] if x < len(tiles) else EMPTY  # short rows are errors already
            if code in TERRAIN_NAMES:
                found.warnings.append(f"{name} covers {TERRAIN_NAMES[code]} at ({x}, {y})")
        # Worded as the engine refuses it: the first shared tile of this core.
        shared = next((tile for tile in footprint if tile in owner), None)
        if shared is not None:
            other = owner[shared]
            found.errors.append(f"{name} overlaps {names[other]} on tile ({shared[0]}, {shared[1]})")
        names[number] = name
        for tile in footprint:
            owner.setdefault(tile, number)


def _pos(core: map_pb2.CorePosition) -> str:
    return f"({core.position.x}, {core.position.y})"


def summary(tile_map: map_pb2.Map) -> str:
    width, height = _board_size(tile_map)
    cores = ", ".join(
        f"{LETTER_BY_TEAM.get(core.team, '?')} {_pos(core)}" for core in tile_map.cores
    )
    return f"{width}x{height}, cores: {cores}"


def read_map(path: Path) -> map_pb2.Map:
    """Reads and decodes a binary map; raises OSError or DecodeError."""
    return map_pb2.Map.FromString(path.read_bytes())


def _new(args: argparse.Namespace) -> int:
    tile_map = text_to_map(args.text_file.read_text(encoding="utf-8-sig"))
    found = validate(tile_map)
    _report(args.text_file, found)
    if found.errors:
        return 1
    args.out_file.write_bytes(tile_map.SerializeToString())
    print(f"{args.out_file}: {summary(tile_map)}")
    return 0


def _generate(args: argparse.Namespace) -> int:
    text = mapgen.generate(args.seed, args.size, args.symmetry)
    tile_map = text_to_map(text)
    out = args.out or Path(f"generated-{args.seed}{MAP_SUFFIX}")
    out.write_bytes(tile_map.SerializeToString())
    if args.text is not None:
        args.text.write_text(text, encoding="utf-8")
    symmetry = mapgen.check_map(tile_map).symmetries
    print(f"{out}: {summary(tile_map)}, symmetry: {', '.join(symmetry)}")
    return 0


def _show(args: argparse.Namespace) -> int:
    tile_map = read_map(args.map_file)
    sys.stdout.write(map_to_text(tile_map))
    _report(args.map_file, validate(tile_map))
    return 0


def _validate(args: argparse.Namespace) -> int:
    tile_map = read_map(args.map_file)
    found = validate(tile_map)
    if not found.errors:
        fair = mapgen.check_map(tile_map, args.symmetry)
        found.errors += fair.errors
    _report(args.map_file, found)
    if found.errors:
        return 1
    print(f"{args.map_file}: valid, {summary(tile_map)}, symmetry: {', '.join(fair.symmetries)}")
    return 0


def _report(path: Path, found: Findings) -> None:
    for error in found.errors:
        print(f"{path}: error: {error}", file=sys.stderr)
    for warning in found.warnings:
        print(f"{path}: warning: {warning}", file=sys.stderr)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="tessar-map", description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    new = commands.add_parser("new", help="build a binary map from its text form")
    new.add_argument("text_file", type=Path)
    new.add_argument("out_file", type=Path)
    new.set_defaults(run=_new)
    show = commands.add_parser("show", help="print a binary map in text form")
    show.add_argument("map_file", type=Path)
    show.set_defaults(run=_show)
    check = commands.add_parser("validate", help="check a binary map")
    check.add_argument("map_file", type=Path)
    check.add_argument("--symmetry", choices=mapgen.SYMMETRIES, help="require this symmetry")
    check.set_defaults(run=_validate)
    generate = commands.add_parser("generate", help="write a generated map, fair by construction")
    generate.add_argument("--seed", type=_seed, required=True, metavar="N",
                          help="the same seed always gives the same map")
    generate.add_argument("--size", type=_size, metavar="WxH",
                          help=f"board size, each side {mapgen.MIN_SIDE} to {mapgen.MAX_SIDE} "
                               "(default: drawn from the seed)")
    generate.add_argument("--symmetry", choices=mapgen.SYMMETRIES,
                          help="half turn or mirror that maps each team's side onto the other's "
                               "(default: drawn from the seed)")
    generate.add_argument("--out", type=Path, metavar="PATH",
                          help=f"map file to write (default: generated-N{MAP_SUFFIX})")
    generate.add_argument("--text", type=Path, metavar="PATH", help="also write the map's text form here")
    generate.set_defaults(run=_generate)
    for sub in (parser, new, show, check, generate):
        sub.add_argument("--version", action="version", version=_version())
    args = parser.parse_args(argv)
    if args.command in ("show", "validate"):
        args.map_file = shipped_map(args.map_file)
    source = {"new": getattr(args, "text_file", None), "generate": getattr(args, "out", None)}.get(
        args.command, getattr(args, "map_file", None))
    try:
        return args.run(args)
    except mapgen.GenerationError as error:
        print(f"error: {error}", file=sys.stderr)
    except MapTextError as error:
        print(f"{source}: error: {error}", file=sys.stderr)
    except DecodeError as error:
        print(f"{source}: error: not a map file: {error}", file=sys.stderr)
    except UnicodeDecodeError as error:
        print(f"{source}: error: not UTF-8 text: {error}", file=sys.stderr)
    except OSError as error:
        print(f"error: {error}", file=sys.stderr)
    return 1


def shipped_map(given: Path) -> Path:
    """A path as given, or the shipped map of that bare name when no such file exists."""
    text = str(given)
    if given.exists() or given.name != text or given.suffix:
        return given
    try:
        root = locate.find_engine_root(None)
    except locate.EngineRootError:
        return given
    shipped = root / "maps" / f"{text}{MAP_SUFFIX}"
    return shipped if shipped.is_file() else given


def _seed(text: str) -> int:
    if not text.isdigit():
        raise argparse.ArgumentTypeError(f"a seed is a whole number from 0 on, not {text!r}")
    return int(text)


def _size(text: str) -> tuple[int, int]:
    try:
        return mapgen.parse_size(text)
    except mapgen.GenerationError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _version() -> str:
    try:
        from importlib.metadata import version
        return f"%(prog)s {version('tessar')}"
    except Exception:
        return "%(prog)s (version unknown)"


if __name__ == "__main__":
    sys.exit(main())
