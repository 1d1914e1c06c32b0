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
