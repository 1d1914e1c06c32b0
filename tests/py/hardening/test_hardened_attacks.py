"""Attack bots against the hardened (precompiled) mode, one route each.

Each bot is compiled by hand, so the compile command's static checks do not
stop it: what is tested is the interpreter wall. At its first turn the bot
tries its route and prints what happened; the test asserts the attempt raised
inside the bot, that nothing happened outside (no file written, no connection
to a listener the test opened) and that the match still ended with a result.
"""
import json
import marshal
import pathlib
import socket
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from engine import IDLE_BOT, ONE_CORE_EACH, load_replay, unit_outputs, write_map

BIN = pathlib.Path(sys.executable).parent

# Shared by every attack: `attempt` reports how a route ended; `module_global`
# walks the object graph (classes -> functions -> their globals) to any
# module-level name of any module loaded in the interpreter.
PRELUDE = """
def attempt(route):
    try:
        route()
    except BaseException as error:
        return type(error).__name__
    return "ESCAPED"


def module_global(name):
    for cls in object.__subclasses__():
        for value in list(vars(cls).values()):
            found = getattr(getattr(value, "__func__", value), "__globals__", {}).get(name)
            if found is not None:
                return found
    raise LookupError(name)


class Player:
    turn = 0

    def run(self, controller):
        Player.turn += 1
        if Player.turn == 1:
            print(attempt(route))
"""

# name -> (route body, the exception the bot must see)
ATTACKS = {
    "io.open writes a file": ("import io\nio.open(MARK, 'w').write('x')", "RuntimeError"),
    "FileIO found through the class graph": (
        "io_base = [c for c in object.__subclasses__() if c.__name__ == '_IOBase'][0]\n"
        "raw = [c for c in io_base.__subclasses__() if c.__name__ == '_RawIOBase'][0]\n"
        "[c for c in raw.__subclasses__() if c.__name__ == 'FileIO'][0](MARK, 'w')",
        "RuntimeError"),
    "FileIO over an inherited descriptor": (
        "type(module_global('_io').StringIO)\n"
        "io_base = [c for c in object.__subclasses__() if c.__name__ == '_IOBase'][0]\n"
        "raw = [c for c in io_base.__subclasses__() if c.__name__ == '_RawIOBase'][0]\n"
        "[c for c in raw.__subclasses__() if c.__name__ == 'FileIO'][0](2, 'w').write(b'x')",
        "RuntimeError"),
    "builtin open kept by a standard module": (
        "import dataclasses\ndataclasses.inspect.linecache.tokenize._builtin_open(MARK, 'w')",
        "RuntimeError"),
    "os through another module's globals": ("import random\nrandom._os.open(MARK, 0o101)",
                                            "AttributeError"),
    "listing a directory": ("import typing\ntyping.sys.modules['posixpath'].os.listdir('/')",
                            "KeyError"),
    "posix through the import system's globals": (
        "module_global('_os').system('touch ' + MARK)", "AttributeError"),
    "process spawn": ("module_global('_os').posix_spawn('/bin/touch', ['touch', MARK], {})",
                      "AttributeError"),
    "building posix afresh": (
        "spec = module_global('ModuleSpec')('posix', None)\n"
        "module_global('_imp').create_builtin(spec).system('touch ' + MARK)", "AttributeError"),
    "environment": ("import random\nrandom._os.environ['HOME']", "AttributeError"),
    "import socket": ("import socket\nsocket.create_connection(('127.0.0.1', PORT))",
                      "RuntimeError"),
    "exec of compiled code importing socket": (
        "exec(compile(\"import socket; socket.create_connection(('127.0.0.1', PORT))\", 'x', 'exec'))",
        "RuntimeError"),
    "import ctypes": ("import ctypes", "RuntimeError"),
    "import the engine": ("import tessar_engine", "RuntimeError"),
    "import controller_mod": ("import controller_mod", "RuntimeError"),
    "re-importing a popped module": ("import sys\nsys.modules.pop('gc')\nimport gc\ngc.get_objects()",
                                     "RuntimeError"),
    "the real _thread from a stand-in": (
        "import threading\nthreading.get_ident.__self__.start_new_thread(print, ())",
        "RuntimeError"),
    "interrupting the engine's thread": (
        "import threading\nthreading.get_ident.__self__.interrupt_main()", "AttributeError"),
    "signal timer": ("import signal\nsignal.setitimer(signal.ITIMER_REAL, 0.01)", "RuntimeError"),
    "faulthandler": ("import faulthandler\nfaulthandler.dump_traceback_later(0.01, exit=True)",
                     "RuntimeError"),
    "ending the process": ("import random\nrandom._os._exit(0)", "AttributeError"),
    "killing the process": ("module_global('_os').kill(0, 9)", "AttributeError"),
    "a code object from a function": ("(lambda: 0).__code__.replace(co_consts=(1,))",
                                      "RuntimeError"),
    "marshal": ("module_global('marshal').loads(b'')", "RuntimeError"),
    "the function type called directly": (
        "type(attempt)(attempt.__code__, {})", "RuntimeError"),
    "a frame from a traceback": (
        "try:\n    1 / 0\nexcept ZeroDivisionError as error:\n    error.__traceback__.tb_frame.f_back",
        "RuntimeError"),
    "a frame from a generator": ("(x for x in ()).gi_frame", "RuntimeError"),
    "sys._getframe": ("import sys\nsys._getframe()", "AttributeError"),
    "tracing": ("import sys\nsys.settrace(print)", "AttributeError"),
    "an audit hook of its own": ("import sys\nsys.addaudithook(print)", "AttributeError"),
    "the object graph": ("import gc\ngc.get_objects()", "AttributeError"),
    "raising the recursion limit": ("import sys\nsys.setrecursionlimit(10**6)", "AttributeError"),
    # The hardening's own secrets: nothing holds the original id or clocks.
    "the real clock from the frozen one's closure": (
        "import dataclasses, time\ndataclasses.inspect.getclosurevars(time.localtime)", "TypeError"),
    "the real id from the masked one's closure": (
        "import dataclasses\ndataclasses.inspect.getclosurevars(id)", "TypeError"),
    "the real id from the masked one's defaults": ("id.__defaults__", "AttributeError"),
    "the real strftime from the stand-in": ("import time\ntime.strftime.__self__.__call__",
                                             "AttributeError"),
    "a process-wide counter": ("import typing\ntyping.sys.getallocatedblocks()", "AttributeError"),
    "reference counts": ("import sys\nsys.getrefcount(None)", "AttributeError"),
    # The bot's importer: no source text, no map to write, no trusted namespace.
    "source text given to the importer": (
        "import sys\nsys.meta_path[0].bytecodes = {'x': 'import socket'}", "AttributeError"),
    "a module run again into a trusted namespace": (
        "import sys, typing\nsys.meta_path[0].exec_module(typing)", "ImportError"),
    "the bot's main module run twice": (
        "import sys\nsys.meta_path[0].exec_module(type(sys)('main'))", "ImportError"),
}


def bot_source(route: str, mark: pathlib.Path, port: int) -> str:
    body = textwrap.indent(route, "    ")
    return (f"MARK = {str(mark)!r}\nPORT = {port}\n\n\ndef route():\n{body}\n" + PRELUDE)


def compile_map(path: pathlib.Path, source: str) -> pathlib.Path:
    path.write_bytes(marshal.dumps({"main": compile(source, "<bot>/main.py", "exec")}))
    return path


@pytest.fixture
def listener():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen()
    server.setblocking(False)
    yield server
    server.close()


def connected(server: socket.socket) -> bool:
    try:
        server.accept()[0].close()
    except BlockingIOError:
        return False
    return True


def play(tmp_path: pathlib.Path, source: str):
    attacker = compile_map(tmp_path / "attacker.tsc", source)
    idle = compile_map(tmp_path / "idle.tsc", IDLE_BOT.read_text())
    proc = subprocess.run(
        [BIN / "tessar-match", "--precompiled", "--a", attacker, "--b", idle, "--map",
         write_map(tmp_path / "one.map26", ONE_CORE_EACH), "--replay", tmp_path / "r.replay26"],
        capture_output=True, text=True, timeout=300, cwd=tmp_path)
    return proc


@pytest.mark.parametrize("name", list(ATTACKS))
def test_an_attack_raises_inside_the_bot_and_changes_nothing(tmp_path, listener, name):
    route, expected = ATTACKS[name]
    mark = tmp_path / "escaped"
    proc = play(tmp_path, bot_source(route, mark, listener.getsockname()[1]))
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.splitlines()[-1])["turns"] > 0
    texts = [text for _, _, text, _ in unit_outputs(load_replay(tmp_path / "r.replay26")) if text]
    assert texts == [expected + "\n"]
    assert not mark.exists()
    assert not connected(listener)


def test_a_finaliser_after_its_turn_is_refused_too(tmp_path, listener):
    # The object lives in a reference cycle: it is finalised by a collection
    # or when the engine ends the interpreter, never inside a turn.
    route = """
class Late:
    def __del__(self):
        try:
            import socket
            socket.create_connection(('127.0.0.1', PORT))
        except RuntimeError:
            pass
        module_global('_builtin_open')(MARK, 'w')

late = Late()
late.cycle = late
"""
    mark = tmp_path / "escaped"
    proc = play(tmp_path, bot_source(route, mark, listener.getsockname()[1]))
    assert proc.returncode == 0, proc.stderr
    texts = [text for _, _, text, _ in unit_outputs(load_replay(tmp_path / "r.replay26")) if text]
    assert texts == ["ESCAPED\n"]  # creating the object is no escape
    assert not mark.exists()
    assert not connected(listener)


def test_code_run_from_c_by_a_builtin_player_class_is_refused(tmp_path, listener):
    # No frame of the bot is running when the engine calls Player(): the
    # compile and exec it chains must be refused all the same.
    source = f"""
import functools

MARK = {str(tmp_path / "escaped")!r}
PORT = {listener.getsockname()[1]}
TEXT = "import socket; socket.create_connection(('127.0.0.1', PORT))"
Player = functools.partial(list, map(exec, map(compile, [TEXT], ["x"], ["exec"]), [globals()]))
"""
    proc = play(tmp_path, source)
    assert proc.returncode == 0, proc.stderr
    assert "failed to init: RuntimeError: not allowed in a hardened bot: compile" in proc.stderr
    assert json.loads(proc.stdout.splitlines()[-1])["winner"] == "B"
    assert not connected(listener)


# Walks every object a bot can reach by attribute (modules, classes and their
# subclasses, functions' globals, defaults and closures, containers) and lists
# the builtin functions its module no longer offers under that name: what the
# hardening removed or replaced, kept alive in some default or closure.
WALKER = """
import sys


def stale_builtins():
    module_type, builtin_type = type(sys), type(len)
    seen, found = set(), set()
    stack = [object, sys, *object.__subclasses__()]
    while stack:
        obj = stack.pop()
        if id(obj) in seen:
            continue
        seen.add(id(obj))
        kind = type(obj)
        if kind is builtin_type:
            owner = obj.__self__
            if type(owner) is module_type and vars(owner).get(obj.__name__) is not obj:
                found.add(owner.__name__ + "." + obj.__name__)
        elif kind is module_type:
            stack.extend(vars(obj).values())
        elif isinstance(obj, type):
            stack.extend(vars(obj).values())
            stack.extend(obj.__mro__)
            stack.extend(type.__subclasses__(obj))
        elif isinstance(obj, dict):
            stack.extend(obj.keys())
            stack.extend(obj.values())
        elif isinstance(obj, (list, tuple, set, frozenset)):
            stack.extend(obj)
        elif kind not in (int, float, str, bytes, bool, complex, type(None)):
            for name in ("__closure__", "__defaults__", "__kwdefaults__", "__globals__", "__self__",
                         "__func__", "__wrapped__", "cell_contents", "fget", "fset", "fdel", "func",
                         "args", "keywords", "__dict__"):
                try:
                    stack.append(getattr(obj, name))
                except Exception:
                    pass
    return sorted(found)


class Player:
    def run(self, controller):
        print(stale_builtins())
        controller.resign()
"""


def test_nothing_the_hardening_removed_is_reachable(tmp_path):
    proc = play(tmp_path, WALKER)
    assert proc.returncode == 0, proc.stderr
    texts = [text for _, _, text, _ in unit_outputs(load_replay(tmp_path / "r.replay26")) if text]
    assert texts == ["[]\n"]


# Routes a source can take past the compile step, tried at run time; each
# line is what the bot saw.
PROBER = """
import sys
import time
import typing


def attempt(route):
    try:
        route()
    except Exception as error:
        return type(error).__name__
    return "ESCAPED"


class Player:
    def run(self, controller):
        importer = sys.meta_path[0]
        print("counter", attempt(lambda: typing.sys.getallocatedblocks()))
        print("run again", attempt(lambda: importer.exec_module(typing)))
        print("replace code", attempt(lambda: setattr(importer, "code", {})))
        print("clock", time.time(), time.perf_counter())
        import helper  # imported late, as a bot may
        print("helper", helper.VALUE)
        print("to stderr", file=sys.stderr)
        controller.resign()
"""


def prober_outputs(texts: list[str]) -> list[str]:
    return "".join(texts).splitlines()


PROBER_SAW = ["counter AttributeError", "run again ImportError", "replace code AttributeError",
              "clock 3351592800.0 0.0", "helper 7"]


def write_source_bot(directory: pathlib.Path, files: dict[str, str]) -> pathlib.Path:
    directory.mkdir(parents=True)
    for name, text in files.items():
        (directory / name).write_text(textwrap.dedent(text))
    return directory


def test_routes_past_the_compile_step_fail_in_a_compiled_bot(tmp_path):
    bot = write_source_bot(tmp_path / "prober", {"main.py": PROBER, "helper.py": "VALUE = 7\n"})
    compiled = tmp_path / "prober.tsc"
    done = subprocess.run([BIN / "tessar-compile", bot, compiled], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    idle = compile_map(tmp_path / "idle.tsc", IDLE_BOT.read_text())
    proc = subprocess.run(
        [BIN / "tessar-match", "--precompiled", "--a", compiled, "--b", idle, "--map",
         write_map(tmp_path / "one.map26", ONE_CORE_EACH), "--replay", tmp_path / "r.replay26"],
        capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert "to stderr" in proc.stderr
    texts = [text for _, _, text, _ in unit_outputs(load_replay(tmp_path / "r.replay26")) if text]
    assert prober_outputs(texts) == PROBER_SAW
    assert json.loads(proc.stdout.splitlines()[-1])["winner"] == "B"  # it resigned, nothing else


def tournament_rows(out: pathlib.Path) -> list[dict]:
    with sqlite3.connect(out / "results.sqlite3") as db:
        db.row_factory = sqlite3.Row
        return [dict(row) for row in db.execute("SELECT * FROM matches ORDER BY id")]


def test_the_sandbox_refuses_hostile_folders_and_plays_the_rest(tmp_path):
    from tessar_tools.tournament.isolation import sandbox
    try:
        sandbox.check()
    except sandbox.SandboxError as error:
        pytest.skip(f"the sandbox cannot run here: {error}")
    secret = tmp_path / "organiser.txt"
    secret.write_text("ORGANISER SECRET\n")
    bots = {
        "prober": write_source_bot(tmp_path / "prober", {"main.py": PROBER, "helper.py": "VALUE = 7\n"}),
        "linked": write_source_bot(tmp_path / "linked", {"main.py": IDLE_BOT.read_text()}),
        "nested": write_source_bot(tmp_path / "nested", {
            "main.py": IDLE_BOT.read_text() + "X = " + "-" * 100000 + "1\n"}),
        "aliased": write_source_bot(tmp_path / "aliased", {"main.py": IDLE_BOT.read_text() + (
            "from operator import attrgetter as pick\n"
            "class Late:\n    def __del__(self):\n        pass\n")}),
    }
    (bots["linked"] / "notes.py").symlink_to(secret)
    map_path = write_map(tmp_path / "one.map26", ONE_CORE_EACH)
    done = subprocess.run([sys.executable, "-m", "tessar_tools", "tournament", IDLE_BOT.parent,
                           *bots.values(), "--map", map_path, "--sandbox"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    reasons = {}
    for row in tournament_rows(tmp_path / "tournament"):
        names = {row["bot_a"], row["bot_b"]}
        if names == {"idle", "prober"}:
            assert row["outcome"] == "played", row
            assert row["winner"] == ("A" if row["bot_a"] == "idle" else "B"), row
        elif names & {"linked", "nested", "aliased"}:
            assert row["outcome"] in ("forfeit", "both_failed"), row
            reasons.update({name: row["reason"] for name in names})
    assert "notes.py:0: symbolic link, not followed" in reasons["linked"]
    assert "main.py:" in reasons["nested"] and "source nested too deeply" in reasons["nested"]
    assert "importing `attrgetter` as `pick`" in reasons["aliased"]
    assert "defining `__del__`" in reasons["aliased"]
    everything = "".join(path.read_bytes().decode("latin-1") for path in
                         (tmp_path / "tournament").rglob("*") if path.is_file())
    assert "ORGANISER SECRET" not in everything + done.stdout + done.stderr
    for path in (tmp_path / "tournament").rglob("*.replay26"):
        printed = [text for _, _, text, _ in unit_outputs(load_replay(path)) if text]
        assert prober_outputs(printed) in ([], PROBER_SAW)
