"""Per-call cost of Controller methods inside a real match, against plain C
methods that take the same arguments and return equal objects.

    .venv/bin/python bench/controller_calls.py

The script compiles a small baseline extension with the interpreter's own
compiler and flags, plays a match in a fresh process in which a builder bot
in a crowded area times loops of calls to both, and prints a ratio table.
Then, what a bot pays per call in nanoseconds for the methods that return
positions or lists, next to get_id, and for making positions itself. Loops
are timed in the thread's CPU time, so that other processes on a shared
machine do not count. Nothing is asserted: the figures are for reading.
"""
from __future__ import annotations

import ast
import pathlib
import subprocess
import sys
import sysconfig
import tempfile
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

from tessar_tools.maps.maptool import text_to_map  # noqa: E402
from tessar_tools.schema import replay_pb2  # noqa: E402

BASELINE_C = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <string.h>

/* Plain methods answering from fields filled at construction. Methods with
   parameters take them as the Controller's do, positionally or by keyword. */
typedef struct {
    PyObject_HEAD
    long unit, x, y, hp;
    int passable, can_build;
    PyObject* position_class;
    Py_ssize_t count;
    long ids[512];
} Base;

static int base_init(Base* self, PyObject* args, PyObject* kwargs) {
    PyObject* ids;
    if (!PyArg_ParseTuple(args, "OlllllppO", &self->position_class, &self->unit, &self->x, &self->y,
                          &self->hp, &self->count, &self->passable, &self->can_build, &ids))
        return -1;
    Py_INCREF(self->position_class);
    self->count = PyList_GET_SIZE(ids);
    for (Py_ssize_t i = 0; i < self->count && i < 512; ++i) self->ids[i] = PyLong_AsLong(PyList_GET_ITEM(ids, i));
    return 0;
}

static void base_dealloc(Base* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(self->position_class);
    type->tp_free(self);
    Py_DECREF(type);
}

static int read_int(PyObject* o, long* out) {
    *out = PyLong_AsLong(o);
    return (*out == -1 && PyErr_Occurred()) ? -1 : 0;
}

static int read_pos(PyObject* o, long* x, long* y) {
    PyObject* ox = PyObject_GetAttrString(o, "x");
    if (!ox) return -1;
    PyObject* oy = PyObject_GetAttrString(o, "y");
    if (!oy) { Py_DECREF(ox); return -1; }
    int rc = read_int(ox, x) < 0 || read_int(oy, y) < 0 ? -1 : 0;
    Py_DECREF(ox);
    Py_DECREF(oy);
    return rc;
}

static PyObject* get_id(Base* self, PyObject* unused) { return PyLong_FromLong(self->unit); }

static PyObject* get_position(Base* self, PyObject* unused) {
    PyObject* px = PyLong_FromLong(self->x);
    PyObject* py = PyLong_FromLong(self->y);
    PyObject* args[] = {px, py};
    PyObject* result = (px && py) ? PyObject_Vectorcall(self->position_class, args, 2, NULL) : NULL;
    Py_XDECREF(px);
    Py_XDECREF(py);
    return result;
}

/* The one argument of a method taking (name) positionally or by keyword,
   the way a generated argument parser finds it. */
static PyObject* only_argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* name) {
    if (kwnames == NULL && nargs == 1) return args[0];
    if (nargs == 0 && kwnames != NULL && PyTuple_GET_SIZE(kwnames) == 1 &&
        PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), name) == 0)
        return args[0];
    PyErr_Format(PyExc_TypeError, "takes exactly one argument '%s'", name);
    return NULL;
}

static PyObject* get_hp(Base* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    long value;
    PyObject* id = only_argument(args, nargs, kwnames, "id");
    if (!id || read_int(id, &value) < 0) return NULL;
    return PyLong_FromLong(self->hp);
}

static PyObject* is_tile_passable(Base* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    long x, y;
    PyObject* pos = only_argument(args, nargs, kwnames, "pos");
    if (!pos || read_pos(pos, &x, &y) < 0) return NULL;
    return PyBool_FromLong(self->passable);
}

static PyObject* get_nearby_entities(Base* self, PyObject* unused) {
    PyObject* list = PyList_New(self->count);
    if (!list) return NULL;
    for (Py_ssize_t i = 0; i < self->count; ++i) {
        PyObject* item = PyLong_FromLong(self->ids[i]);
        if (!item) { Py_DECREF(list); return NULL; }
        PyList_SET_ITEM(list, i, item);
    }
    return list;
}

static PyObject* can_build_conveyor(Base* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    long x, y;
    if (nargs != 2 || kwnames != NULL) { PyErr_SetString(PyExc_TypeError, "two positional arguments"); return NULL; }
    if (read_pos(args[0], &x, &y) < 0) return NULL;
    PyObject* value = PyObject_GetAttrString(args[1], "value");
    if (!value) return NULL;
    const char* text = PyUnicode_AsUTF8(value);
    int known = text && strcmp(text, "east") == 0;
    Py_DECREF(value);
    if (!text) return NULL;
    return PyBool_FromLong(known && self->can_build);
}

static PyMethodDef base_methods[] = {
    {"get_id", (PyCFunction)get_id, METH_NOARGS, NULL},
    {"get_position", (PyCFunction)get_position, METH_NOARGS, NULL},
    {"get_hp", (PyCFunction)(void (*)(void))get_hp, METH_FASTCALL | METH_KEYWORDS, NULL},
    {"is_tile_passable", (PyCFunction)(void (*)(void))is_tile_passable, METH_FASTCALL | METH_KEYWORDS, NULL},
    {"get_nearby_entities", (PyCFunction)get_nearby_entities, METH_NOARGS, NULL},
    {"can_build_conveyor", (PyCFunction)(void (*)(void))can_build_conveyor, METH_FASTCALL | METH_KEYWORDS, NULL},
    {NULL},
};

static PyType_Slot base_slots[] = {
    {Py_tp_init, base_init},
    {Py_tp_dealloc, base_dealloc},
    {Py_tp_methods, base_methods},
    {Py_tp_new, PyType_GenericNew},
    {0, NULL},
};

static PyType_Spec base_spec = {"baseline.Base", sizeof(Base), 0, Py_TPFLAGS_DEFAULT, base_slots};

static int baseline_exec(PyObject* module) {
    PyObject* type = PyType_FromModuleAndSpec(module, &base_spec, NULL);
    if (!type) return -1;
    int rc = PyModule_AddObjectRef(module, "Base", type);
    Py_DECREF(type);
    return rc;
}

static PyModuleDef_Slot baseline_slots[] = {
    {Py_mod_exec, baseline_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, NULL},
};

static PyModuleDef baseline_def = {PyModuleDef_HEAD_INIT, "baseline", NULL, 0, NULL, baseline_slots};

PyMODINIT_FUNC PyInit_baseline(void) { return PyModuleDef_Init(&baseline_def); }
"""

# Cores A (1) and B (2) face each other across a narrow field; both spawn
# builder bots that fill the ground between them with conveyors.
BOARD = """\
..............
..............
..............
..AA......BB..
..AA......BB..
..............
..............
..............
"""

BOT = """
from time import thread_time_ns as clock_ns

from tessar import Direction, EntityType, GameError, Position

BENCH_ROUND = 14
# Loops of 10 * CALLS calls take about a millisecond, short enough that many
# of them run without the machine taking the processor away.
CALLS = 2000


# The reference for making positions: an immutable position class as plain
# Python writes it, each construction setting its slots through
# object.__setattr__; add and + go through the constructor.
_STEPS = {d: (d.dx, d.dy) for d in Direction}


class PlainPosition:
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        object.__setattr__(self, "x", x)
        object.__setattr__(self, "y", y)

    def __setattr__(self, name, value):
        raise AttributeError("Position is immutable")

    def add(self, direction):
        dx, dy = _STEPS[direction]
        return PlainPosition(self.x + dx, self.y + dy)

    def __add__(self, direction):
        if not isinstance(direction, Direction):
            return NotImplemented
        return self.add(direction)


class Catch:
    error = None

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        self.error = error
        return True


def loop0(f, n):
    start = clock_ns()
    for _ in range(n):
        f(); f(); f(); f(); f(); f(); f(); f(); f(); f()
    return (clock_ns() - start) / (10 * n)


def loop1(f, a, n):
    start = clock_ns()
    for _ in range(n):
        f(a); f(a); f(a); f(a); f(a); f(a); f(a); f(a); f(a); f(a)
    return (clock_ns() - start) / (10 * n)


def loop2(f, a, b, n):
    start = clock_ns()
    for _ in range(n):
        f(a, b); f(a, b); f(a, b); f(a, b); f(a, b); f(a, b); f(a, b); f(a, b); f(a, b); f(a, b)
    return (clock_ns() - start) / (10 * n)


def loop3(f, a, b, c, n):
    start = clock_ns()
    for _ in range(n):
        f(a, b, c); f(a, b, c); f(a, b, c); f(a, b, c); f(a, b, c)
        f(a, b, c); f(a, b, c); f(a, b, c); f(a, b, c); f(a, b, c)
    return (clock_ns() - start) / (10 * n)


def loop_plus(a, b, n):
    start = clock_ns()
    for _ in range(n):
        a + b; a + b; a + b; a + b; a + b; a + b; a + b; a + b; a + b; a + b
    return (clock_ns() - start) / (10 * n)


def loop4(f, a, b, c, d, n):
    start = clock_ns()
    for _ in range(n):
        f(a, b, c, d); f(a, b, c, d); f(a, b, c, d); f(a, b, c, d); f(a, b, c, d)
        f(a, b, c, d); f(a, b, c, d); f(a, b, c, d); f(a, b, c, d); f(a, b, c, d)
    return (clock_ns() - start) / (10 * n)


# A refused call, caught: what a bot pays for a refusal and its note.
def loop_refused(f, a, b, n):
    start = clock_ns()
    for _ in range(n):
        try:
            f(a, b)
        except GameError:
            pass
    return (clock_ns() - start) / n


def raise_plain(a, b):
    raise GameError("Cannot build conveyor")


# Fastest of several rounds in which every case runs once, so that a noisy
# moment on a shared machine hits them all alike.
def best_each(cases, repeats=15):
    fastest = {name: float("inf") for name, _ in cases}
    for _ in range(repeats):
        for name, run in cases:
            fastest[name] = min(fastest[name], run())
    return fastest


# Fastest of many short runs of each, alternating, and each side first in
# turn: load on a shared machine slows both alike, and a moment with none
# shows in both minimums.
def best_pair(controller, plain, repeats=101):
    fastest = [float("inf"), float("inf")]
    for i in range(repeats):
        order = (0, 1) if i % 2 == 0 else (1, 0)
        for side in order:
            fastest[side] = min(fastest[side], (controller, plain)[side]())
    return fastest


class Player:
    def run(self, c):
        rnd = c.get_current_round()
        if c.get_entity_type() is EntityType.CORE:
            for p in c.get_nearby_tiles(2):
                if c.can_spawn(p):
                    c.spawn_builder(p)
                    return
            return
        if rnd == BENCH_ROUND and c.get_id() == 3:
            self.bench(c)
            c.resign()
        here = c.get_position()
        for d in (Direction.NORTH, Direction.EAST, Direction.SOUTH, Direction.WEST):
            target = here.add(d)
            box = Catch()
            with box:
                if c.can_build_conveyor(target, Direction.EAST):
                    c.build_conveyor(target, Direction.EAST)
                    return
        for d in (Direction.EAST, Direction.WEST, Direction.SOUTH, Direction.NORTH):
            if c.can_move(d):
                c.move(d)
                return

    def bench(self, c):
        import baseline
        # A first lookup of a name the type does not have gives the fresh
        # type its own version tag before any of its methods is looked up.
        getattr(baseline.Base, "_version_tag_warmup", None)
        here = c.get_position()
        tile = here.add(Direction.EAST)
        entities = c.get_nearby_entities()
        visible = next(i for i in entities if i != c.get_id() and c.get_entity_type(i) is EntityType.BUILDER_BOT)
        box = Catch()
        with box:
            can_build = c.can_build_conveyor(tile, Direction.EAST)
        building_ready = box.error is None
        base = baseline.Base(Position, c.get_id(), here.x, here.y, c.get_hp(visible), len(entities),
                             c.is_tile_passable(tile), bool(can_build), entities)
        assert base.get_nearby_entities() == entities and base.get_position() == here
        print(repr(("crowd", len(entities))))
        cases = [
            ("get_id", lambda: loop0(c.get_id, CALLS), lambda: loop0(base.get_id, CALLS)),
            ("get_position", lambda: loop0(c.get_position, CALLS), lambda: loop0(base.get_position, CALLS)),
            ("get_hp(visible id)", lambda: loop1(c.get_hp, visible, CALLS),
             lambda: loop1(base.get_hp, visible, CALLS)),
            ("is_tile_passable", lambda: loop1(c.is_tile_passable, tile, CALLS),
             lambda: loop1(base.is_tile_passable, tile, CALLS)),
            ("get_nearby_entities", lambda: loop0(c.get_nearby_entities, CALLS // 10),
             lambda: loop0(base.get_nearby_entities, CALLS // 10)),
        ]
        if building_ready:
            cases.append(("can_build_conveyor", lambda: loop2(c.can_build_conveyor, tile, Direction.EAST, CALLS),
                          lambda: loop2(base.can_build_conveyor, tile, Direction.EAST, CALLS)))
        else:
            print(repr(("missing", "can_build_conveyor", type(box.error).__name__ + ": " + str(box.error))))
        for name, controller, plain in cases:
            print(repr(("bench", name, *best_pair(controller, plain))))
        self.absolute(c, here, tile)

    # What a bot pays per call, in ns, for the methods that return positions
    # or lists, next to get_id; and for making positions itself.
    def absolute(self, c, here, tile):
        tiles = len(c.get_nearby_tiles())
        pair = (here.x, here.y)
        gunner, launcher, east = EntityType.GUNNER, EntityType.LAUNCHER, Direction.EAST
        reach = len(c.get_attackable_tiles_from(here, east, launcher))
        plain = PlainPosition(here.x, here.y)
        far = Position(here.x + 5, here.y)  # builds reach adjacent tiles only
        cases = [
            ("get_id", lambda: loop0(c.get_id, CALLS)),
            ("get_position", lambda: loop0(c.get_position, CALLS)),
            ("get_cpu_time_elapsed", lambda: loop0(c.get_cpu_time_elapsed, CALLS)),
            ("get_time_budget", lambda: loop0(c.get_time_budget, CALLS)),
            (f"get_nearby_tiles ({tiles} tiles)", lambda: loop0(c.get_nearby_tiles, CALLS // 10)),
            ("get_nearby_entities", lambda: loop0(c.get_nearby_entities, CALLS // 10)),
            ("get_nearby_buildings", lambda: loop0(c.get_nearby_buildings, CALLS // 10)),
            ("get_nearby_units", lambda: loop0(c.get_nearby_units, CALLS // 10)),
            (f"get_attackable_tiles_from (launcher, {reach} tiles)",
             lambda: loop3(c.get_attackable_tiles_from, here, east, launcher, CALLS // 10)),
            ("get_attackable_tiles_from (gunner)", lambda: loop3(c.get_attackable_tiles_from, here, east, gunner,
                                                                 CALLS // 10)),
            ("can_fire_from (gunner)", lambda: loop4(c.can_fire_from, here, east, gunner, tile, CALLS)),
            ("is_tile_passable(Position)", lambda: loop1(c.is_tile_passable, tile, CALLS)),
            ("is_tile_passable((x, y))", lambda: loop1(c.is_tile_passable, pair, CALLS)),
            ("Position(x, y)", lambda: loop2(Position, 3, 4, CALLS)),
            ("pos.add(d)", lambda: loop1(here.add, east, CALLS)),
            ("pos + d", lambda: loop_plus(here, east, CALLS)),
            ("refused build_conveyor, with its note", lambda: loop_refused(c.build_conveyor, far, east, CALLS)),
            ("raise and catch a GameError in Python", lambda: loop_refused(raise_plain, far, east, CALLS)),
            ("plain Position(x, y)", lambda: loop2(PlainPosition, 3, 4, CALLS)),
            ("plain pos.add(d)", lambda: loop1(plain.add, east, CALLS)),
            ("plain pos + d", lambda: loop_plus(plain, east, CALLS)),
        ]
        for name, ns in best_each(cases).items():
            print(repr(("ns", name, ns)))
"""

TARGETS = {"get_nearby_entities": 2.0, "can_build_conveyor": 2.0}


def build_baseline(directory: pathlib.Path) -> None:
    source = directory / "baseline.c"
    source.write_text(BASELINE_C)
    config = sysconfig.get_config_vars()
    target = directory / ("baseline" + config["EXT_SUFFIX"])
    compile_cmd = (config["CC"].split() + config["CFLAGS"].split() + config["CCSHARED"].split()
                   + ["-I" + sysconfig.get_paths()["include"], "-c", str(source), "-o", str(directory / "baseline.o")])
    link_cmd = config["LDSHARED"].split() + [str(directory / "baseline.o"), "-o", str(target)]
    subprocess.run(compile_cmd, check=True)
    subprocess.run(link_cmd, check=True)
    (directory / "baseline.o").unlink()
    source.unlink()


def play(directory: pathlib.Path) -> replay_pb2.Replay:
    bot_dir = directory / "bot"
    bot_dir.mkdir()
    (bot_dir / "main.py").write_text(textwrap.dedent(BOT))
    build_baseline(bot_dir)
    board = directory / "board.map26"
    board.write_bytes(text_to_map(BOARD).SerializeToString())
    replay = directory / "bench.replay26"
    main = bot_dir / "main.py"
    code = (f"import tessar_engine; print(tessar_engine.run_game({str(main)!r}, {str(main)!r}, "
            f"{str(ROOT)!r}, {str(board)!r}, replay={str(replay)!r}))")
    subprocess.run([sys.executable, "-c", code], check=True, cwd=directory)
    decoded = replay_pb2.Replay()
    decoded.ParseFromString(replay.read_bytes())
    return decoded


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        replay = play(pathlib.Path(tmp))
    rows, absolute = [], {}
    for turn in replay.turns:
        for event in turn.events:
            if event.WhichOneof("event") == "unit_output":
                for line in event.unit_output.text.splitlines():
                    entry = ast.literal_eval(line)
                    if entry[0] == "crowd":
                        print(f"builder bot sees {entry[1]} entities")
                    elif entry[0] == "missing":
                        print(f"{entry[1]}: not measured ({entry[2]})")
                    elif entry[0] == "ns":
                        absolute[entry[1]] = entry[2]
                    else:
                        rows.append(entry[1:])
    print(f"{'method':<22}{'controller ns':>15}{'baseline ns':>13}{'ratio':>8}{'target':>8}")
    for name, controller, plain in rows:
        target = TARGETS.get(name, 1.3)
        print(f"{name:<22}{controller:>15.1f}{plain:>13.1f}{controller / plain:>8.2f}{target:>8.1f}")
    print_absolute(absolute)


# Goals for what a bot pays: a multiple of get_id, or nanoseconds.
ABSOLUTE_GOALS = {"get_position": (3.0, "x get_id"), "get_nearby_tiles": (3000.0, "ns")}


def print_absolute(absolute: dict[str, float]) -> None:
    """One line per case: name, ns per call, multiple of get_id, and the goal
    where there is one."""
    if not absolute:
        return
    unit = absolute.get("get_id", float("nan"))
    print()
    print("absolute cost per call, as a bot pays it")
    for name, ns in absolute.items():
        if name.startswith("plain "):
            continue
        plain = absolute.get("plain " + name)
        if plain:
            # at least twice as cheap as the class plain Python would write
            print(f"  {name:<46}{ns:>10.1f} ns{ns / plain:>9.2f} x plain class ({plain:.1f} ns)"
                  f"   goal <= 0.5 x plain class")
            continue
        goal = ABSOLUTE_GOALS.get(name.split(" (")[0])
        line = f"  {name:<46}{ns:>10.1f} ns{ns / unit:>9.2f} x get_id"
        if goal:
            line += f"   goal <= {goal[0]:g} {goal[1]}"
        print(line)


if __name__ == "__main__":
    main()
