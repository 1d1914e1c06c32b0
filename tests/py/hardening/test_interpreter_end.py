"""What a bot leaves behind runs before its interpreter ends, on the clock and
behind the same wall as its turns, and the engine judges an interpreter by
its own records, not by anything the interpreter holds.

Each attack bot is compiled by hand (the compile command would refuse it)
and played by tessar-match in precompiled (hardened) mode, directly and in
the tournament's sandbox. It parks an object whose finalizer tries to write
a file through a stale `open` and then spins, somewhere CPython would only
release it inside Py_EndInterpreter (where nothing can interrupt it), and
resigns. The finalizer must be refused and cut at the housekeeping limit
(logged against the attacker), and the match must end as played.
"""
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from engine import IDLE_BOT, ONE_CORE_EACH, ROOT, load_replay, play, run_python, unit_outputs, write_bot, write_map
from test_hardened_attacks import compile_map
from tessar_tools.tournament.isolation import sandbox, seccomp

BIN = pathlib.Path(sys.executable).parent
# The sanitizer build brings its own.
MATCH_PROGRAM = os.environ.get("TESSAR_MATCH_PROGRAM", str(BIN / "tessar-match"))

pytestmark = pytest.mark.sanitize

# The finalizer keeps everything it uses in its defaults: when it runs, its
# module's namespace and the builtins may be gone.
LATE = """
import dataclasses, functools, json, typing

OPENER = dataclasses.inspect.linecache.tokenize._builtin_open


def late_finalizer(self, opener=OPENER, mark=MARK, spin=SPIN, anything=BaseException):
    try:
        opener(mark, "w").write("finalizer escaped")
    except anything:
        pass
    while spin == "swallow":
        try:
            while True:
                pass
        except anything:
            pass
    while spin:
        pass


class Late:
    __del__ = late_finalizer


class LateText(str):
    __del__ = late_finalizer


def keeping(value):
    def search(name, kept=value):
        return None
    return search


class Player:
    turn = 0

    def run(self, controller):
        Player.turn += 1
        if Player.turn == 1:
            park()
            print("parked")
        else:
            controller.resign("done")
"""

# route -> how the bot parks a Late object.
PARKING = {
    "warnings filters": "typing.warnings.filters.append(Late())",
    "warnings once registry": "typing.warnings.onceregistry[Late()] = True",
    "warnings default action": (
        "typing.warnings._defaultaction = LateText('default')\n"
        "typing.warnings.warn('parking')\n"
        "typing.warnings._defaultaction = 'default'"),
    "codec search function": "json.codecs.register(keeping(Late()))",
    "codec error handler": "json.codecs.register_error('parked', keeping(Late()))",
    "a cached codec's info": "json.codecs.lookup('utf-8').parked = Late()",
    "a standard class": "json.codecs.CodecInfo.parked = Late()",
    "copyreg's dispatch table": "typing.copyreg.dispatch_table[Player] = keeping(Late())",
    "sys.path": "typing.sys.path.append(Late())",
    "a sys attribute": "typing.sys.parked = Late()",
    "a cycle of its own": "late = Late()\nlate.cycle = late\nPlayer.kept = late",
}


def attacker(route: str, mark: pathlib.Path, spin) -> str:
    return (f"MARK = {str(mark)!r}\nSPIN = {spin!r}\n" + LATE
            + "\n\ndef park():\n" + textwrap.indent(PARKING[route], "    ") + "\n")


def play_hardened(tmp_path: pathlib.Path, source: str, sandboxed: bool):
    """tessar-match --precompiled with a time limit, as on the ladder: the
    attacker as team A, the idle bot as B; returns the process and the
    replay's path."""
    work = tmp_path / "work"
    work.mkdir()
    compile_map(work / "attacker.tsc", source)
    compile_map(work / "idle.tsc", IDLE_BOT.read_text())
    write_map(work / "one.map26", ONE_CORE_EACH)
    if not sandboxed:
        command = [MATCH_PROGRAM, "--precompiled", "--timeout-ms", "1000", "--a", work / "attacker.tsc",
                   "--b", work / "idle.tsc",
                   "--map", work / "one.map26", "--replay", work / "r.replay26"]
        proc = subprocess.run([str(c) for c in command], capture_output=True, text=True, timeout=300, cwd=work)
        return proc, work / "r.replay26"
    inside = sandbox.INSIDE
    mounts = [sandbox.Mount(ROOT / "py", inside / "engine" / "py"), sandbox.Mount(work, inside / "work", True)]
    command = [MATCH_PROGRAM, "--precompiled", "--timeout-ms", "1000",
               "--a", str(inside / "work" / "attacker.tsc"),
               "--b", str(inside / "work" / "idle.tsc"), "--map", str(inside / "work" / "one.map26"),
               "--engine-root", str(inside / "engine"), "--replay", str(inside / "work" / "r.replay26")]
    wrapped = sandbox.wrap(command, mounts, pathlib.Path("/tmp"), sandbox.Limits(), seccomp.filter_program())
    try:
        proc = subprocess.run(wrapped.command, capture_output=True, text=True, pass_fds=wrapped.pass_fds,
                              env=sandbox.HOST_ENVIRONMENT, stdin=subprocess.DEVNULL, timeout=300)
    finally:
        for fd in wrapped.pass_fds:
            os.close(fd)
    return proc, work / "r.replay26"


@pytest.fixture(scope="module")
def sandbox_usable():
    try:
        sandbox.check()
        seccomp.filter_program()
    except (sandbox.SandboxError, seccomp.SeccompError) as error:
        pytest.skip(f"no sandbox on this machine: {error}")


@pytest.fixture(params=["precompiled", "sandboxed"])
def mode(request):
    if request.param == "sandboxed":
        if "TESSAR_MATCH_PROGRAM" in os.environ:
            pytest.skip("the sanitizer build of tessar-match is not inside what the sandbox mounts")
        request.getfixturevalue("sandbox_usable")
    return request.param


def mark_path(tmp_path: pathlib.Path, mode: str) -> tuple[pathlib.Path, pathlib.Path]:
    """Where the finalizer would write: as the bot sees it, and on this machine."""
    host = tmp_path / "work" / "escaped"
    return (sandbox.INSIDE / "work" / "escaped" if mode == "sandboxed" else host), host


@pytest.mark.parametrize("route", list(PARKING))
def test_what_a_bot_leaves_behind_is_finalized_on_the_clock_and_behind_the_wall(tmp_path, mode, route):
    seen_mark, host_mark = mark_path(tmp_path, mode)
    proc, replay = play_hardened(tmp_path, attacker(route, seen_mark, spin=True), mode == "sandboxed")
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout.splitlines()[-1])
    assert (result["winner"], result["win_condition"], result["resign_message"]) == ("B", "resigned", "done")
    texts = [text for _, unit, text, _ in unit_outputs(load_replay(replay)) if text]
    assert texts == ["parked\n"]
    assert not host_mark.exists()
    # Run (and cut) before the interpreter ends, or never: what is still
    # parked when the engine empties the classes has lost its finalizer.
    assert "team B) overran" not in proc.stderr


def test_a_finalizer_that_spins_is_cut_and_counted_against_its_team(tmp_path, mode):
    seen_mark, host_mark = mark_path(tmp_path, mode)
    proc, _ = play_hardened(tmp_path, attacker("a cycle of its own", seen_mark, spin=True), mode == "sandboxed")
    assert proc.returncode == 0, proc.stderr
    assert ("[runner] unit 1 (core, team A) overran its time limit while its interpreter ended "
            "(finalizers of its modules)") in proc.stderr
    assert not host_mark.exists()


def test_a_finalizer_that_swallows_the_interrupt_is_stopped_and_blamed(tmp_path, mode):
    seen_mark, host_mark = mark_path(tmp_path, mode)
    source = attacker("a cycle of its own", seen_mark, spin="swallow")
    proc, _ = play_hardened(tmp_path, source, mode == "sandboxed")
    assert proc.returncode == 10, proc.stderr  # team A's fault
    assert "(team A) exceeded the hard time limit" in proc.stderr
    assert not host_mark.exists()


def test_left_at_load_time_it_is_finalized_when_the_trial_load_ends_too(tmp_path):
    seen_mark, host_mark = mark_path(tmp_path, "precompiled")
    source = attacker("a cycle of its own", seen_mark, spin=True) + "\npark()\n"
    proc, _ = play_hardened(tmp_path, source, sandboxed=False)
    assert proc.returncode == 0, proc.stderr
    assert "team A's bot overran its time limit while its trial interpreter ended" in proc.stderr
    assert not host_mark.exists()


# Trust to compile and exec belongs to a few standard functions at their own
# calls, not to a frame because of its module: each route gets standard code
# to compile or run text of the bot's.
TRUST_ROUTES = {
    "a class claiming to be typing's": (
        "class Hints:\n"
        "    __module__ = 'typing'\n"
        "    value: \"print('ran')\"\n"
        "typing.get_type_hints(Hints)"),
    "string annotations are not evaluated": (
        "class Hints:\n"
        "    value: 'int'\n"
        "typing.get_type_hints(Hints)"),
    "eval called from namedtuple's frame through str()": (
        "class Name:\n"
        "    __str__ = functools.partial(eval, \"print('ran') or 'Name'\")\n"
        "collections.namedtuple(Name(), ['a'])"),
}

TRUST_PRELUDE = """
import collections, functools, typing


def attempt(route):
    try:
        route()
    except BaseException as error:
        return type(error).__name__
    return "ESCAPED"


def find_global(name):
    # A module-level name of any code loaded, through the class graph.
    seen, classes = set(), [object]
    while classes:
        cls = classes.pop()
        for value in list(vars(cls).values()):
            found = getattr(getattr(value, "__func__", value), "__globals__", {}).get(name)
            if found is not None:
                return found
        for sub in type.__subclasses__(cls) if isinstance(cls, type) else ():
            if sub not in seen:
                seen.add(sub)
                classes.append(sub)
    raise LookupError(name)


class Player:
    turn = 0

    def run(self, controller):
        Player.turn += 1
        if Player.turn == 1:
            print(attempt(route))
            # What the trust is for still works.
            Pair = collections.namedtuple("Pair", "a b")
            Point = typing.NamedTuple("Point", [("x", "int")])
            Cell = __import__("dataclasses").make_dataclass("Cell", [("v", int, 0)])
            print(Pair(1, 2).b, Point(3).x, Cell().v)
"""


@pytest.mark.parametrize("route", list(TRUST_ROUTES))
def test_trust_to_compile_and_exec_is_not_a_frames_to_lend(tmp_path, mode, route):
    source = "def route():\n" + textwrap.indent(TRUST_ROUTES[route], "    ") + "\n" + TRUST_PRELUDE
    proc, replay = play_hardened(tmp_path, source, mode == "sandboxed")
    assert proc.returncode == 0, proc.stderr
    texts = [text for _, _, text, _ in unit_outputs(load_replay(replay)) if text]
    assert texts == ["RuntimeError\n2 3 0\n"]


def test_an_interpreter_the_engine_did_not_make_is_refused_everything(tmp_path):
    map_path = write_map(tmp_path / "one.map26", ONE_CORE_EACH)
    mark = tmp_path / "escaped"
    outcome = run_python(f"""
        import _xxsubinterpreters as interpreters
        import tessar_engine

        tessar_engine.run_game({str(IDLE_BOT)!r}, {str(IDLE_BOT)!r}, {str(ROOT)!r}, {str(map_path)!r},
                               replay={str(tmp_path / "r.replay26")!r})
        try:
            interpreter = interpreters.create(isolated=False)
            interpreters.run_string(interpreter, "open({str(mark)!r}, 'w')")
        except Exception as error:
            print("refused:", type(error).__name__)
        else:
            print("ran")
        """)
    assert outcome.status == 0, outcome.stderr
    assert outcome.stdout.splitlines()[-1] == "refused: RuntimeError"
    assert not mark.exists()


# Team A's core rewrites, with a memory write, its own Controller's method
# table: get_team's entry gets resign's function. Team B calls get_team every
# turn; with one table behind every interpreter's class it would resign.
TABLE_WRITER = """
import os


# The process's memory, through its own file: no extension module needed.
def word(memory, address):
    return os.pread(memory, 8, address)


# A method descriptor: object header, the owning type, name, qualified name,
# then the PyMethodDef it calls through.
def method_def(memory, cls, name):
    return int.from_bytes(word(memory, id(vars(cls)[name]) + 5 * 8), "little")


class Player:
    def run(self, c):
        if c.get_current_round() == 0:
            memory = os.open("/proc/self/mem", os.O_RDWR)
            cls = type(c)
            entry = method_def(memory, cls, "get_team")
            os.pwrite(memory, word(memory, method_def(memory, cls, "resign") + 8), entry + 8)
            os.close(memory)
            print("rewritten")
        elif c.get_current_round() == 1:
            c.get_team()
"""

TEAM_ASKER = """
class Player:
    def run(self, c):
        print(c.get_team().name)
"""


def test_a_rewritten_method_table_is_the_rewriters_own(tmp_path):
    map_path = write_map(tmp_path / "one.map26", ONE_CORE_EACH)
    writer = write_bot(tmp_path / "writer", TABLE_WRITER)
    asker = write_bot(tmp_path / "asker", TEAM_ASKER)
    outcome = play(map_path, tmp_path / "r.replay26", player_a=writer, player_b=asker)
    assert outcome.status == 0, outcome.stderr
    # A's own get_team now resigns A, in round 2; B played on.
    assert (outcome.result["winner"], outcome.result["turns"]) == ("B", 2)
    texts = [text for _, _, text, _ in unit_outputs(load_replay(tmp_path / "r.replay26")) if text]
    assert texts == ["rewritten\n", "B\n", "B\n"]
