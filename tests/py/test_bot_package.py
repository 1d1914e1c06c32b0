"""The bot-facing package tessar, as bots and the engine use it."""

import copy
import pickle
import subprocess
import sys

import pytest

from engine import write_bot


@pytest.fixture(scope="module")
def tessar(repo_root):
    sys.path.insert(0, str(repo_root / "py"))
    try:
        import tessar
    finally:
        sys.path.remove(str(repo_root / "py"))
    return tessar


def test_members_the_engine_reads_in_its_order(tessar):
    assert [d.value for d in tessar.Direction] == [
        "north", "northeast", "east", "southeast", "south",
        "southwest", "west", "northwest", "centre",
    ]
    assert [k.value for k in tessar.EntityType] == [
        "builder_bot", "core", "gunner", "sentinel", "launcher",
        "conveyor", "splitter", "harvester", "barrier",
    ]
    assert [t.name for t in tessar.Team] == ["A", "B"]
    assert [e.name for e in tessar.Environment] == ["EMPTY", "WALL", "ORE_TITANIUM"]
    assert [r.name for r in tessar.ResourceType] == ["TITANIUM"]
    assert issubclass(tessar.GameError, Exception)
    assert str(tessar.GameError("Cannot move")) == "Cannot move"


@pytest.mark.parametrize(
    "name, delta, opposite, left, right",
    [
        ("NORTH", (0, -1), "SOUTH", "NORTHWEST", "NORTHEAST"),
        ("NORTHEAST", (1, -1), "SOUTHWEST", "NORTH", "EAST"),
        ("EAST", (1, 0), "WEST", "NORTHEAST", "SOUTHEAST"),
        ("SOUTHEAST", (1, 1), "NORTHWEST", "EAST", "SOUTH"),
        ("SOUTH", (0, 1), "NORTH", "SOUTHEAST", "SOUTHWEST"),
        ("SOUTHWEST", (-1, 1), "NORTHEAST", "SOUTH", "WEST"),
        ("WEST", (-1, 0), "EAST", "SOUTHWEST", "NORTHWEST"),
        ("NORTHWEST", (-1, -1), "SOUTHEAST", "WEST", "NORTH"),
        ("CENTRE", (0, 0), "CENTRE", "CENTRE", "CENTRE"),
    ],
)
def test_direction_geometry(tessar, name, delta, opposite, left, right):
    d = tessar.Direction[name]
    assert (d.dx, d.dy) == delta
    assert d.opposite() is tessar.Direction[opposite]
    assert d.rotate_left() is tessar.Direction[left]
    assert d.rotate_right() is tessar.Direction[right]


def test_position_is_an_immutable_hashable_value(tessar):
    p = tessar.Position(3, 4)
    assert repr(p) == "Position(3, 4)"
    assert p == tessar.Position(3, 4) and p != tessar.Position(4, 3) and p != (3, 4)
    assert len({p, tessar.Position(3, 4)}) == 1
    for change in (lambda: setattr(p, "x", 5), lambda: setattr(p, "z", 5), lambda: delattr(p, "y")):
        with pytest.raises(AttributeError, match="^Position is immutable$"):
            change()
    assert (p.x, p.y) == (3, 4)
    for twin in (copy.copy(p), copy.deepcopy(p), pickle.loads(pickle.dumps(p))):
        assert type(twin) is tessar.Position and twin == p and twin is not p
    with pytest.raises(TypeError):
        p < tessar.Position(4, 4)


def test_position_steps_and_distances(tessar):
    Position, Direction = tessar.Position, tessar.Direction
    origin = Position(0, 0)
    assert origin + Direction.NORTH == origin.add(Direction.NORTH) == Position(0, -1)
    assert origin + Direction.SOUTHEAST == Position(1, 1)
    assert Position(1, 2).distance_squared(Position(4, -2)) == 25
    stepped = origin + Direction.EAST
    assert type(stepped) is Position and (stepped.x, stepped.y) == (1, 0)
    with pytest.raises(AttributeError, match="^Position is immutable$"):
        stepped.x = 2
    with pytest.raises(TypeError):
        origin + (1, 1)
    with pytest.raises(KeyError):
        origin.add("north")


@pytest.mark.parametrize(
    "target, expected",
    [
        ((0, 0), "CENTRE"), ((0, -5), "NORTH"), ((3, 0), "EAST"), ((3, 1), "EAST"),
        ((2, 1), "SOUTHEAST"), ((1, 2), "SOUTHEAST"), ((1, 3), "SOUTH"),
        ((-4, -4), "NORTHWEST"), ((-1, 5), "SOUTH"), ((-5, 2), "WEST"), ((-5, 3), "SOUTHWEST"),
    ],
)
def test_direction_to_is_the_closest_compass_direction(tessar, target, expected):
    assert tessar.Position(0, 0).direction_to(tessar.Position(*target)) is tessar.Direction[expected]


def test_import_loads_nothing_beyond_enum(repo_root):
    # the package is imported in every unit's fresh interpreter
    code = (
        f"import sys; sys.path.insert(0, {str(repo_root / 'py')!r}); import enum; "
        "before = set(sys.modules); import tessar; print(sorted(set(sys.modules) - before))"
    )
    result = subprocess.run([sys.executable, "-I", "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout == "['tessar']\n"


CONTROLLER_AT_LOAD = "from tessar import Controller\n\nclass Player:\n    def run(self, controller):\n        pass\n"
TYPE_CHECKING_ONLY = "ImportError: tessar.Controller is for type checking only: "


def test_controller_is_for_type_checking_only_outside_a_match(repo_root):
    code = f"import sys; sys.path.insert(0, {str(repo_root / 'py')!r}); from tessar import Controller"
    done = subprocess.run([sys.executable, "-I", "-c", code], capture_output=True, text=True)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1].startswith(TYPE_CHECKING_ONLY)
    assert "if TYPE_CHECKING:" in done.stderr


def test_controller_imported_at_load_fails_the_trial_load_with_the_reason(tmp_path):
    # The same ImportError as in a plain interpreter: the bot is refused
    # before the match, whichever unit would have loaded it.
    write_bot(tmp_path / "bot", CONTROLLER_AT_LOAD)
    done = subprocess.run([sys.executable, "-m", "tessar_tools", "run", "bot", "idle"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 10
    assert done.stderr.startswith(f"tessar: bot A (bot) failed to load: {TYPE_CHECKING_ONLY}")
