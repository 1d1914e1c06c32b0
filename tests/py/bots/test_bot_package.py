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


ENUMERATIONS = ("Team", "Environment", "ResourceType", "EntityType", "Direction")


def class_statement_twin(cls):
    """The same enumeration made by an ordinary `class Name(Enum)` statement:
    the members' values first, then the methods, as in the package's source."""
    import enum

    body = enum.EnumType.__prepare__(cls.__name__, (enum.Enum,))
    body["__module__"], body["__qualname__"] = cls.__module__, cls.__qualname__
    if cls.__doc__ is not None:
        body["__doc__"] = cls.__doc__
    for name, member in cls.__members__.items():
        body[name] = member.value
    for name, value in vars(cls).items():  # the methods; _sunder_ and __dunder__ names are enum's own
        if name not in cls.__members__ and not (name.startswith("_") and name.endswith("_")):
            body[name] = value
    return enum.EnumType(cls.__name__, (enum.Enum,), body)


def shape(cls):
    """A class dict in order, objects by kind; members by their own dicts."""
    return [(name, type(value).__name__ if type(value) is not cls else vars(value) | {"__objclass__": None})
            for name, value in vars(cls).items()]


@pytest.mark.parametrize("name", ENUMERATIONS)
def test_enumerations_are_the_enums_a_class_statement_makes(tessar, name):
    import enum

    cls = getattr(tessar, name)
    twin = class_statement_twin(cls)
    assert type(cls) is enum.EnumType and cls.__mro__[1:] == (enum.Enum, object)
    assert shape(cls) == shape(twin)
    assert cls.__doc__ == twin.__doc__ and dir(cls) == dir(twin)
    assert len(cls) == len(twin) and list(cls.__members__) == list(twin.__members__)
    for member in cls:
        other = twin[member.name]
        assert isinstance(member, enum.Enum) and isinstance(member, cls) and member in cls
        assert member.__objclass__ is cls and dir(member) == dir(other)
        assert cls(member.value) is cls[member.name] is getattr(cls, member.name) is member
        assert (repr(member), str(member), format(member), f"{member:>14}") == (
            repr(other), str(other), format(other), f"{other:>14}")
        assert hash(member) == hash(other) and member == member and member != other
        assert {member: 1}[cls[member.name]] == 1
        for twin_of_member in (copy.copy(member), copy.deepcopy(member), pickle.loads(pickle.dumps(member))):
            assert twin_of_member is member
    with pytest.raises(ValueError, match="is not a valid"):
        cls("no such value")
    with pytest.raises(KeyError):
        cls["NO_SUCH_NAME"]
    with pytest.raises(AttributeError, match="cannot reassign member"):
        setattr(cls, next(iter(cls)).name, None)
    with pytest.raises(TypeError, match="cannot extend"):
        class Extended(cls):  # members make an enumeration final
            pass


def test_fresh_import_loads_neither_functools_nor_collections(repo_root):
    # In a unit's fresh interpreter enum is imported without them; a bot that
    # imports them later gets the real modules, and enum the same functions.
    code = (
        f"import sys; sys.path.insert(0, {str(repo_root / 'py')!r}); "
        "before = set(sys.modules); import tessar; loaded = set(sys.modules) - before; "
        "import enum, functools, operator; "
        "print(sorted(loaded & {'functools', 'operator', 'collections', 'reprlib'}), "
        "enum.reduce is functools.reduce, enum._or_ is operator.or_, "
        "sys.modules['functools'].__file__.endswith('functools.py'), "
        "sorted(name for name in vars(tessar) if not name.startswith('__')))"
    )
    for flags in (["-I", "-S"], ["-I"]):
        result = subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True, check=True)
        assert result.stdout == (
            "[] True True True ['Direction', 'EntityType', 'Enum', 'Environment', 'GameError', 'Position', "
            "'ResourceType', 'Team', '_BY_DELTA', '_COMPASS', '_CONTROLLER_FOR_TYPE_CHECKING_ONLY', '_DELTAS', "
            "'_DELTAS_BY_VALUE', '_set_x', '_set_y', '_sign']\n"
        )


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


# Everything a bot can observe of positions it makes; the engine makes
# Position(x, y) itself in a match, so inside and outside must agree.
POSITION_FACTS = """
def position_facts():
    from tessar import Direction, Position
    try:
        import copy, pickle
    except RuntimeError:  # a hardened bot has neither
        copy = pickle = None

    def outcome(call):
        try:
            value = call()
        except Exception as e:
            return [type(e).__name__, str(e)]
        return [type(value).__qualname__, type(value).__module__, repr(value)]

    class Step(Position):
        pass

    p = Position(3, 4)
    return {
        "made": outcome(lambda: p),
        "fresh": Position(3, 4) is not p,
        "equal": [p == Position(3, 4), p != Position(4, 3), p == (3, 4)],
        "hash": hash(p) == hash((3, 4)),
        "copies": pickle and [outcome(lambda: copy.copy(p)), outcome(lambda: pickle.loads(pickle.dumps(p))),
                              copy.deepcopy(p) == p],
        "set": outcome(lambda: setattr(p, "x", 1)),
        "delete": outcome(lambda: delattr(p, "y")),
        "set_slot_name": outcome(lambda: setattr(p, "z", 1)),
        "steps": [outcome(lambda: p + Direction.NORTH), outcome(lambda: p.add(Direction.WEST))],
        "keywords": [outcome(lambda: Position(x=1, y=2)), outcome(lambda: Position(1, y=2))],
        "wrong_counts": [outcome(lambda: Position(1)), outcome(lambda: Position(1, 2, 3)), outcome(Position)],
        "any_values": outcome(lambda: Position("a", None)),
        "subclass": [type(Step(5, 6)).__name__, repr(Step(5, 6)), isinstance(Step(5, 6), Position)],
        "state": [p.x, p.y, type(p.x).__name__],
    }
"""

# Team A rewrites its own Position.__init__; B's class is its own.
POSITION_SCRIPT = POSITION_FACTS + """
def role_of(c):
    return c.get_team().name


def doubled(self, x, y):
    object.__setattr__(self, "x", 2 * x)
    object.__setattr__(self, "y", y)


def A_1(c):
    report("A.facts", position_facts)


def B_1(c):
    report("B.facts", position_facts)


def A_2(c):
    Position.__init__ = doubled
    report("A.patched", lambda: Position(1, 2))


def B_3(c):
    report("B.unpatched", lambda: Position(1, 2))


def A_4(c):
    c.resign("done")
"""


@pytest.mark.sanitize
@pytest.mark.parametrize("precompiled", [False, True], ids=["source", "precompiled"])
def test_positions_made_in_a_match_behave_as_outside(tmp_path, repo_root, precompiled):
    from engine import SCRIPTED_BOT, load_replay, play, play_precompiled, reports_of, write_map

    scope = {}
    exec(POSITION_FACTS, scope)
    sys.path.insert(0, str(repo_root / "py"))
    try:
        outside = scope["position_facts"]()
    finally:
        sys.path.remove(str(repo_root / "py"))
    expected = {key: list(value) if isinstance(value, tuple) else value for key, value in outside.items()}
    if precompiled:
        expected["copies"] = None
    board = write_map(tmp_path / "board.map26", """\
        ......
        .AA...
        .AA...
        ...BB.
        ...BB.
        ......
        """)
    bot = write_bot(tmp_path / "scripted", SCRIPTED_BOT + POSITION_SCRIPT)
    run = play_precompiled if precompiled else play
    outcome = run(board, tmp_path / "match.replay26", player_a=bot, player_b=bot)
    assert outcome.status == 0 and outcome.stderr == "", outcome.stderr
    reports = reports_of(load_replay(tmp_path / "match.replay26"))
    assert reports["A.facts"] == reports["B.facts"] == expected
    assert reports["A.patched"] == [2, 2]
    assert reports["B.unpatched"] == [1, 2]


# Everything a bot can observe of the enumerations, with the standard modules
# the package no longer loads itself imported afterwards.
ENUM_FACTS = """
def enum_facts():
    import enum, functools, operator
    from tessar import Direction, EntityType, Environment, ResourceType, Team

    kinds = (Team, Environment, ResourceType, EntityType, Direction)
    return {
        "real": [isinstance(m, enum.Enum) and isinstance(m, k) and type(k) is enum.EnumType
                 for k in kinds for m in k],
        "members": [[repr(m), str(m), format(m), m.name, m.value, hash(m) == hash(m.name)] for k in kinds for m in k],
        "lookup": [k(m.value) is m and k[m.name] is m and getattr(k, m.name) is m and m in k
                   for k in kinds for m in k],
        "classes": [[k.__name__, k.__qualname__, k.__module__, k.__doc__, len(k), list(k.__members__),
                     [c.__name__ for c in k.__mro__]] for k in kinds],
        "class_dicts": [[name, type(value).__name__] for k in kinds for name, value in vars(k).items()],
        "geometry": [[d.dx, d.dy, d.opposite().name, d.rotate_left().name] for d in Direction],
        "stdlib": [enum.reduce is functools.reduce, enum._or_ is operator.or_,
                   functools.lru_cache(maxsize=None)(len)("ab"), functools.reduce(operator.add, [1, 2, 3])],
    }
"""

ENUM_SCRIPT = ENUM_FACTS + """
def role_of(c):
    return c.get_team().name


def A_1(c):
    report("facts", enum_facts)
    c.resign("done")
"""


@pytest.mark.parametrize("precompiled", [False, True], ids=["source", "precompiled"])
def test_enumerations_in_a_match_behave_as_outside(tmp_path, repo_root, precompiled):
    from engine import SCRIPTED_BOT, load_replay, play, play_precompiled, reports_of, write_map

    scope = {}
    exec(ENUM_FACTS, scope)
    sys.path.insert(0, str(repo_root / "py"))
    try:
        outside = scope["enum_facts"]()
    finally:
        sys.path.remove(str(repo_root / "py"))
    board = write_map(tmp_path / "board.map26", """\
        ......
        .AA...
        .AA...
        ...BB.
        ...BB.
        ......
        """)
    bot = write_bot(tmp_path / "scripted", SCRIPTED_BOT + ENUM_SCRIPT)
    run = play_precompiled if precompiled else play
    outcome = run(board, tmp_path / "match.replay26", player_a=bot)
    assert outcome.status == 0 and outcome.stderr == "", outcome.stderr
    reports = reports_of(load_replay(tmp_path / "match.replay26"))
    assert reports["facts"] == outside
