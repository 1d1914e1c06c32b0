"""The map tool and the shipped maps."""

import subprocess
import sys
from pathlib import Path

import pytest

from tessar_tools.maps.maptool import MapTextError, main, map_to_text, text_to_map, validate
from tessar_tools.schema import map_pb2

MAPS_DIR = Path(__file__).resolve().parents[3] / "maps"
SHIPPED = sorted(path.stem for path in MAPS_DIR.glob("*.txt"))

# name -> (width, height, cores as (team code, x, y) in file order)
EXPECTED_SHAPES = {
    "skirmish": (20, 20, [(0, 3, 3), (1, 15, 15)]),
    "crossroads": (30, 30, [(0, 4, 4), (1, 24, 24)]),
    "canyon": (40, 30, [(0, 4, 14), (1, 34, 14)]),
    "default": (30, 30, [(0, 4, 4), (1, 24, 24)]),
}


def grid_lines(text: str) -> str:
    return "".join(line + "\n" for line in text.splitlines() if line and not line.startswith("//"))


def test_every_map_is_shipped_as_text_and_binary():
    assert set(SHIPPED) >= set(EXPECTED_SHAPES)
    assert sorted(path.stem for path in MAPS_DIR.glob("*.map26")) == SHIPPED


@pytest.mark.parametrize("name", SHIPPED)
def test_shipped_map_is_built_from_its_text_and_valid(name):
    text = (MAPS_DIR / f"{name}.txt").read_text()
    built = text_to_map(text)
    assert (MAPS_DIR / f"{name}.map26").read_bytes() == built.SerializeToString()
    shipped = map_pb2.Map.FromString((MAPS_DIR / f"{name}.map26").read_bytes())
    found = validate(shipped)
    assert (found.errors, found.warnings) == ([], [])
    assert map_to_text(shipped) == grid_lines(text)


@pytest.mark.parametrize("name", sorted(EXPECTED_SHAPES))
def test_shipped_map_shape(name):
    tile_map = map_pb2.Map.FromString((MAPS_DIR / f"{name}.map26").read_bytes())
    width, height, cores = EXPECTED_SHAPES[name]
    assert (tile_map.width, tile_map.height, len(tile_map.rows)) == (width, height, height)
    assert all(len(row.tiles) == width for row in tile_map.rows)
    assert [(c.team, c.position.x, c.position.y) for c in tile_map.cores] == cores


def _rotated(grid: list[str]) -> list[str]:
    return [row[::-1] for row in reversed(grid)]


def _mirrored_west_east(grid: list[str]) -> list[str]:
    return [row[::-1] for row in grid]


@pytest.mark.parametrize("name", SHIPPED)
def test_shipped_map_is_fair(name):
    grid = grid_lines((MAPS_DIR / f"{name}.txt").read_text()).splitlines()
    swapped = [row.translate(str.maketrans("AB", "BA")) for row in grid]
    assert swapped in (_rotated(grid), _mirrored_west_east(grid), grid[::-1])
    ore = [(x, y) for y, row in enumerate(grid) for x, char in enumerate(row) if char == "o"]
    for core in text_to_map("\n".join(grid)).cores:
        # some ore within the core's own vision (radius squared 36)
        at = core.position
        assert any((x - at.x) ** 2 + (y - at.y) ** 2 <= 36 for x, y in ore)


def test_default_map_is_one_of_the_named_maps():
    default = (MAPS_DIR / "default.map26").read_bytes()
    named = [(MAPS_DIR / f"{n}.map26").read_bytes() for n in SHIPPED if n != "default"]
    assert default in named


def test_text_to_map_reads_terrain_and_orders_cores_by_their_north_west_tile():
    tile_map = text_to_map("// two teams\n\n#.BB\no.BB\nAA..\nAA.#\n")
    assert (tile_map.width, tile_map.height) == (4, 4)
    assert [list(row.tiles) for row in tile_map.rows] == [
        [1, 0, 0, 0],
        [2, 0, 0, 0],
        [0, 0, 0, 0],
        [0, 0, 0, 1],
    ]
    assert [(c.id, c.team, c.position.x, c.position.y) for c in tile_map.cores] == [
        (1, 1, 2, 0),
        (2, 0, 0, 2),
    ]


def test_adjacent_blocks_of_one_letter_are_separate_cores():
    tile_map = text_to_map("AAAA\nAAAA\nBB..\nBB..\n")
    assert [(c.team, c.position.x, c.position.y) for c in tile_map.cores] == [
        (0, 0, 0), (0, 2, 0), (1, 0, 2),
    ]


BAD_TEXTS = [
    ("...\n..\n", "line 2: row has 2 tiles, but the first row (line 1) has 3"),
    ("// header\n...\n.x.\n", "line 3, column 2: unknown tile 'x'"),
    ("... \n.\t.\n", "line 2, column 2: unknown tile '\\t'"),
    ("AA.\nA..\n", "line 1, column 1: core 'A' starting here is not a 2x2 block"),
    ("AAA\nAAA\n", "line 1, column 3: core 'A' starting here is not a 2x2 block"),
    ("AB\nAB\n", "line 1, column 1: core 'A' starting here is not a 2x2 block"),
    ("...\n.BB\n", "line 2, column 2: core 'B' starting here is not a 2x2 block"),
    (".AA\nAAA\nAA.\n", "line 2, column 1: core 'A' starting here is not a 2x2 block"),
    ("// only a comment\n\n", "line 1: no tile rows"),
]


@pytest.mark.parametrize("text, message", BAD_TEXTS)
def test_text_errors_name_the_line(text, message):
    with pytest.raises(MapTextError) as caught:
        text_to_map(text)
    assert str(caught.value).startswith(message)


def _map(rows, cores, width=None, height=None):
    tile_map = map_pb2.Map(
        width=len(rows[0]) if width is None and rows else width or 0,
        height=len(rows) if height is None else height,
    )
    for row in rows:
        tile_map.rows.add(tiles=row)
    for team, position in cores:
        core = tile_map.cores.add(team=team)
        if position is not None:
            core.position.x, core.position.y = position
    return tile_map


OPEN = [[0] * 4 for _ in range(4)]
BOTH = [(0, (0, 0)), (1, (2, 2))]

MAP_ERRORS = [
    ("no rows", _map([], []), "map has no tile rows"),
    ("one team", _map(OPEN, [(0, (0, 0))]), "map must have a core for each team"),
    ("tile code 3", _map([[0, 0, 0, 3]] + OPEN[1:], BOTH), "unknown tile code 3 at (3, 0)"),
    ("tile code -1", _map(OPEN[:3] + [[-1, 0, 0, 0]], BOTH), "unknown tile code -1 at (0, 3)"),
    ("short row", _map(OPEN[:3] + [[0, 0, 0]], BOTH), "row 3 has 3 tiles, row 0 has 4"),
    ("long row", _map(OPEN[:3] + [[0] * 5], BOTH), "row 3 has 5 tiles, row 0 has 4"),
    (
        "east edge",
        _map(OPEN, [(0, (3, 0)), (1, (2, 2))]),
        "core 1 (team A) at (3, 0) reaches off the board",
    ),
    (
        "north edge",
        _map(OPEN, [(0, (0, -1)), (1, (2, 2))]),
        "core 1 (team A) at (0, -1) reaches off the board",
    ),
    ("no position", _map(OPEN, BOTH + [(1, None)]), "core 3 has no position"),
    (
        "overlap",
        _map(OPEN, [(0, (1, 1)), (1, (2, 2))]),
        "core 2 (team B) at (2, 2) overlaps core 1 (team A) at (1, 1) on tile (2, 2)",
    ),
    (
        "same place",
        _map(OPEN, BOTH + [(1, (2, 2))]),
        "core 3 (team B) at (2, 2) overlaps core 2 (team B) at (2, 2) on tile (2, 2)",
    ),
    ("team 2", _map(OPEN, BOTH + [(2, (0, 2))]), "core 3 has unknown team code 2"),
]


@pytest.mark.parametrize(
    "tile_map, error", [c[1:] for c in MAP_ERRORS], ids=[c[0] for c in MAP_ERRORS]
)
def test_validate_refuses_what_the_engine_refuses(tile_map, error):
    assert error in validate(tile_map).errors


MAP_WARNINGS = [
    (
        "wall",
        _map([[1, 0, 0, 0]] + OPEN[1:], BOTH),
        ["core 1 (team A) at (0, 0) covers wall at (0, 0)"],
    ),
    (
        "ore",
        _map(OPEN[:3] + [[0, 0, 0, 2]], BOTH),
        ["core 2 (team B) at (2, 2) covers ore at (3, 3)"],
    ),
    (
        "declared size",
        _map(OPEN, BOTH, width=9, height=4),
        ["declared size 9x4 differs from the rows (4x4); the rows decide"],
    ),
]


@pytest.mark.parametrize(
    "tile_map, warnings", [c[1:] for c in MAP_WARNINGS], ids=[c[0] for c in MAP_WARNINGS]
)
def test_validate_warns_about_odd_but_loadable_maps(tile_map, warnings):
    found = validate(tile_map)
    assert (found.errors, found.warnings) == ([], warnings)


def test_map_to_text_draws_what_has_no_character_as_question_marks():
    tile_map = _map([[0, 7, 0], [0, 0, 0]], [(5, (0, 0)), (1, (2, 1))])
    assert map_to_text(tile_map) == "??.\n??B\n"


@pytest.fixture
def files(tmp_path):
    def write(name, content):
        path = tmp_path / name
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        return path

    return write


def test_new_then_show_round_trips_through_the_command_line(files, capsys):
    text = "#..AA\n.o.AA\nBB.o.\nBB..#\n"
    out = files("a.map26", b"")
    assert main(["new", str(files("a.txt", "// note\n" + text)), str(out)]) == 0
    assert capsys.readouterr().out == f"{out}: 5x4, cores: A (3, 0), B (0, 2)\n"
    assert main(["show", str(out)]) == 0
    assert capsys.readouterr().out == text
    assert main(["validate", str(out)]) == 0
    assert capsys.readouterr().out == f"{out}: valid, 5x4, cores: A (3, 0), B (0, 2), symmetry: rotate\n"


COMMAND_FAILURES = [
    (["new", "ragged.txt", "out.map26"], "ragged.txt: error: line 2: row has 1 tiles"),
    (["new", "one_team.txt", "out.map26"], "one_team.txt: error: map must have a core"),
    (["new", "latin1.txt", "out.map26"], "latin1.txt: error: not UTF-8 text"),
    (["validate", "truncated.map26"], "truncated.map26: error: not a map file"),
    (["show", "truncated.map26"], "truncated.map26: error: not a map file"),
    (["validate", "one_team.map26"], "one_team.map26: error: map must have a core for each team"),
    (["validate", "missing.map26"], "error: [Errno 2] No such file or directory"),
]


@pytest.mark.parametrize("argv, message", COMMAND_FAILURES)
def test_command_failures_exit_1_with_a_message(argv, message, files, tmp_path, capsys):
    files("ragged.txt", "AA.BB\n.\n")
    files("one_team.txt", "AA\nAA\n")
    files("latin1.txt", "AA\xe9\n".encode("latin-1"))
    files("truncated.map26", b"\x1a\x05\x0a")
    files("one_team.map26", text_to_map("AA\nAA\n").SerializeToString())
    assert main([argv[0]] + [str(tmp_path / arg) for arg in argv[1:]]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert message in captured.err and captured.err.count("\n") == 1
    assert not (tmp_path / "out.map26").exists()


def test_module_runs_as_a_program():
    shipped = MAPS_DIR / "skirmish.map26"
    result = subprocess.run(
        [sys.executable, "-m", "tessar_tools.maps.maptool", "validate", str(shipped)],
        capture_output=True,
        text=True,
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith(f"{shipped}: valid, 20x20")
