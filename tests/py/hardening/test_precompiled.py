"""Precompiled bots: tessar-compile writes them, tessar-match --precompiled
plays them in hardened interpreters. What a bot sees there is reported by
print and read back from the replay."""
import ast
import marshal
import os
import pathlib
import re
import subprocess
import sys

import pytest

from engine import IDLE_BOT, ONE_CORE_EACH, Outcome, load_replay, unit_outputs, write_bot, write_code_map, write_map

BIN = pathlib.Path(sys.executable).parent

# Reports, at its first turn, what the hardening left it.
PROBE = """
    import sys

    import lib.util
    import pkg.mod


    def attempt(call):
        try:
            return call()
        except Exception as error:
            return type(error).__name__


    class Player:
        def __init__(self):
            self.reported = False

        def run(self, controller):
            if self.reported:
                return
            self.reported = True
            import gc, threading, time
            import _thread

            def refused(name):
                return attempt(lambda: __import__(name))

            lock = threading.Lock()
            first, second = object(), object()
            importer = sys.meta_path[0]
            import lazy  # a module of the bot's first imported now
            facts = {
                "time.time": time.time(),
                "time.time_ns": time.time_ns(),
                "time.perf_counter": time.perf_counter(),
                "time.monotonic_ns": time.monotonic_ns(),
                "time.gmtime": tuple(time.gmtime(0)[:6]),
                "time.sleep": time.sleep(3600),
                "open": attempt(lambda: open),
                "memoryview": attempt(lambda: memoryview),
                "import os": refused("os"),
                "import datetime": refused("datetime"),
                "import inspect": refused("inspect"),
                "import importlib": refused("importlib"),
                "lock": (type(lock).__name__, lock.acquire(), lock.acquire(timeout=1), lock.locked()),
                "_thread lock": type(_thread.allocate_lock()).__name__,
                "_thread popped": (sys.modules.pop("_thread") is _thread, refused("_thread")),
                "Thread": attempt(lambda: threading.Thread),
                "id stable": id(first) == id(first),
                "id distinct": id(first) != id(second),
                "sys.argv": sys.argv,
                "sys._getframe": hasattr(sys, "_getframe"),
                "gc.get_objects": hasattr(gc, "get_objects"),
                "allowed imports": attempt(lambda: [__import__(n).__name__ for n in ("json", "typing")]),
                "fractions": refused("fractions"),
                "importer": (sorted(n for n in dir(importer) if not n.startswith("__")),
                             attempt(lambda: vars(importer))),
                "run again": attempt(lambda: importer.exec_module(sys.modules["typing"])),
                "lazy": lazy.VALUE,
                "sys counters": [n for n in ("getallocatedblocks", "getrefcount",
                                             "getunicodeinternedsize", "setrecursionlimit",
                                             "executable", "audit") if hasattr(sys, n)],
                "stderr": attempt(lambda: print("to stderr", file=sys.stderr)),
                "originals": [type(f.__self__).__name__ for f in (id, time.time, time.localtime)],
                "closures": [attempt(lambda: f.__closure__) for f in (id, time.gmtime)],
                "time.strftime": time.strftime("%Y-%m-%d"),
                "lib": (list(lib.__path__), lib.util.VALUE),
                "pkg": (pkg.__spec__.origin, list(pkg.__path__), pkg.mod.VALUE),
                "main": sys.modules["main"].__spec__.origin,
                "class": (type(self).__name__, type(self).__qualname__),
            }
            print(repr(facts))
    """


def run(*command, cwd=None) -> Outcome:
    proc = subprocess.run([str(c) for c in command], capture_output=True, text=True, cwd=cwd,
                          timeout=300)
    return Outcome(proc.returncode, proc.stdout, proc.stderr)


def one_core_map(directory: pathlib.Path) -> pathlib.Path:
    return write_map(directory / "one.map26", ONE_CORE_EACH)


@pytest.fixture(scope="module")
def probe_bot(tmp_path_factory) -> pathlib.Path:
    """The probe's sources: lib/ has no __init__.py, pkg/ has one."""
    bot = tmp_path_factory.mktemp("probe")
    write_bot(bot, PROBE)
    write_bot(bot / "lib", "VALUE = 42\n", name="util.py")
    write_bot(bot / "pkg", "", name="__init__.py")
    write_bot(bot / "pkg", "VALUE = 7\n", name="mod.py")
    write_bot(bot, "VALUE = 5\n", name="lazy.py")
    return bot


@pytest.fixture(scope="module")
def compiled_probe(probe_bot, tmp_path_factory) -> pathlib.Path:
    """The probe compiled by hand: it pokes at what the compile command's
    hardened checks refuse."""
    out = tmp_path_factory.mktemp("compiled") / "probe.tsc"
    codes = {}
    for path in sorted(probe_bot.rglob("*.py")):
        relative = path.relative_to(probe_bot)
        name = ".".join(relative.with_suffix("").parts)
        name = name.removesuffix(".__init__")
        codes[name] = compile(path.read_text(), f"<bot>/{relative.as_posix()}", "exec")
    out.write_bytes(marshal.dumps(codes))
    return out


@pytest.fixture(scope="module")
def reports(compiled_probe, tmp_path_factory) -> list[dict]:
    """What the two cores of a precompiled match between two probes saw."""
    directory = tmp_path_factory.mktemp("match")
    outcome = run(BIN / "tessar-match", "--precompiled", "--a", compiled_probe, "--b",
                  compiled_probe, "--map", one_core_map(directory), "--replay",
                  directory / "probe.replay26")
    assert outcome.status == 0, outcome.stderr
    texts = [text for _, _, text, _ in unit_outputs(load_replay(directory / "probe.replay26")) if text]
    assert len(texts) == 2, texts
    return [ast.literal_eval(text) for text in texts]


def test_the_compiled_file_maps_module_names_to_code(tmp_path):
    bot = tmp_path / "bot"
    write_bot(bot, "import lib.util\nimport pkg.mod\n\n\nclass Player:\n    pass\n")
    write_bot(bot / "lib", "VALUE = 42\n", name="util.py")
    write_bot(bot / "pkg", "", name="__init__.py")
    write_bot(bot / "pkg", "VALUE = 7\n", name="mod.py")
    out = tmp_path / "bot.tsc"
    outcome = run(BIN / "tessar-compile", bot, out)
    assert outcome.status == 0, outcome.stderr
    codes = marshal.loads(out.read_bytes())
    assert {name: code.co_filename for name, code in codes.items()} == {
        "main": "<bot>/main.py",
        "lib.util": "<bot>/lib/util.py",
        "pkg": "<bot>/pkg/__init__.py",
        "pkg.mod": "<bot>/pkg/mod.py",
    }


@pytest.mark.parametrize("fact, expected", [
    ("time.time", 3351592800.0),
    ("time.time_ns", 3351592800000000000),
    ("time.perf_counter", 0.0),
    ("time.monotonic_ns", 0),
    ("time.gmtime", (2076, 3, 16, 14, 0, 0)),
    ("time.sleep", None),
    ("open", "NameError"),
    ("memoryview", "NameError"),
    ("import os", "RuntimeError"),
    ("import datetime", "RuntimeError"),
    ("import inspect", "RuntimeError"),
    ("import importlib", "RuntimeError"),
    ("lock", ("_NoOpLock", True, True, False)),
    ("_thread lock", "_NoOpLock"),
    ("_thread popped", (True, "RuntimeError")),
    ("Thread", "AttributeError"),
    ("id stable", True),
    ("id distinct", True),
    ("sys.argv", []),
    ("sys._getframe", False),
    ("gc.get_objects", False),
    ("allowed imports", ["json", "typing"]),
    ("fractions", "RuntimeError"),
    # The bot's importer keeps its code where Python cannot read it, runs a
    # module once and only in a new module object, and serves later imports.
    ("importer", (["create_module", "exec_module", "find_spec"], "TypeError")),
    ("run again", "ImportError"),
    ("lazy", 5),
    ("sys counters", []),
    ("stderr", None),
    # The stand-ins hold no original: `__self__` is a capsule or the module.
    ("originals", ["PyCapsule", "module", "PyCapsule"]),
    ("closures", ["AttributeError", "AttributeError"]),
    ("time.strftime", "2076-03-16"),
    ("lib", (["<bot>/lib"], 42)),
    ("pkg", ("<bot>/pkg.py", ["<bot>/pkg"], 7)),
    ("main", "<bot>/main.py"),
])
def test_what_a_hardened_bot_sees(reports, fact, expected):
    assert reports[0][fact] == expected


def test_the_player_class_gets_a_random_hex_name_per_unit(reports):
    names = [report["class"] for report in reports]
    for name, qualname in names:
        assert re.fullmatch(r"[0-9a-f]{32}", name)
        assert qualname == name
    assert names[0] != names[1]


NO_MAIN = {"helper": "VALUE = 1\n"}
NO_PLAYER = {"main": "class Robot:\n    pass\n"}
NO_MAIN_ERROR = "ModuleNotFoundError: No module named 'main'"
NO_PLAYER_ERROR = "AttributeError: module 'main' has no attribute 'Player'"


@pytest.mark.parametrize("code_a, code_b, status, message", [
    (NO_MAIN, None, 10, f"Bot A failed to load: {NO_MAIN_ERROR}"),
    (None, NO_PLAYER, 11, f"Bot B failed to load: {NO_PLAYER_ERROR}"),
    (NO_PLAYER, NO_MAIN, 12, f"Both bots failed to load: A={NO_PLAYER_ERROR}, B={NO_MAIN_ERROR}"),
    # A package outside the allowlist is named, whatever it is made of.
    ({"main": "import numpy\n"}, None, 10,
     "Bot A failed to load: RuntimeError: not allowed in a hardened bot: import numpy"),
])
def test_a_precompiled_bot_that_cannot_load_fails_its_trial_load(tmp_path, code_a, code_b, status,
                                                                 message):
    idle = {"main": IDLE_BOT.read_text()}
    file_a = write_code_map(tmp_path / "a.tsc", code_a or idle)
    file_b = write_code_map(tmp_path / "b.tsc", code_b or idle)
    outcome = run(BIN / "tessar-match", "--precompiled", "--a", file_a, "--b", file_b, "--map",
                  tmp_path / "no-such.map26", cwd=tmp_path)
    assert outcome.status == status
    assert outcome.stderr.splitlines() == [message]
    assert not (tmp_path / "replay.replay26").exists()


@pytest.mark.parametrize("content, message", [
    (marshal.dumps({1: compile("", "<bot>/x.py", "exec")}),
     "TypeError: precompiled file {path}: module name 1 is not a str"),
    (marshal.dumps([1, 2]), "AttributeError: 'list' object has no attribute 'items'"),
    (b"", "EOFError: EOF read where object expected"),
    (b"\x00", "ValueError: bad marshal data (unknown type code)"),
])
def test_an_unusable_precompiled_file_is_an_engine_error(tmp_path, content, message):
    path = tmp_path / "bad.tsc"
    path.write_bytes(content)
    outcome = run(BIN / "tessar-match", "--precompiled", "--a", path, "--b", path, "--map",
                  one_core_map(tmp_path), cwd=tmp_path)
    assert outcome.status == 3
    assert outcome.stderr.splitlines() == ["tessar-match: " + message.format(path=path)]


def test_precompiled_code_is_not_validated(tmp_path):
    # Only the compile command checks sources; a file made another way plays as it is.
    unchecked = write_code_map(tmp_path / "finally.tsc", {"main": """
        class Player:
            def run(self, controller):
                try:
                    print("ran")
                finally:
                    pass
        """})
    outcome = run(BIN / "tessar-match", "--precompiled", "--a", unchecked, "--b", unchecked,
                  "--map", one_core_map(tmp_path), cwd=tmp_path)
    assert outcome.status == 0, outcome.stderr
    texts = {text for _, _, text, _ in unit_outputs(load_replay(tmp_path / "replay.replay26"))}
    assert texts == {"ran\n"}


@pytest.mark.parametrize("files, complaint", [
    ({"main.py": "import helpers\n", "helpers.py": "try:\n    x = 1\nfinally:\n    x = 2\n"},
     "failed validation: <bot>/helpers.py:4: `finally` blocks are not allowed"),
    ({"main.py": "try:\n    pass\nexcept:\n    pass\n"},
     "failed validation: <bot>/main.py:3: bare `except:` is not allowed; "
     "use a specific exception type"),
    ({"main.py": "def f(:\n"},
     "failed validation: <bot>/main.py:1: syntax error: invalid syntax"),
    # Parsed fine, refused by the compiler itself.
    ({"main.py": "return 1\n"},
     "failed to compile: <bot>/main.py:1: syntax error: 'return' outside function"),
    ({"helpers.py": "VALUE = 1\n"}, "no main.py"),
    # The hardened rules: the class graph, dynamic access, code and imports.
    ({"main.py": "x = 1\ny = ().__class__\n"},
     "failed validation: <bot>/main.py:2: attribute `__class__` is not allowed "
     "in a hardened bot"),
    ({"main.py": "f = lambda: 0\nf.__globals__\n"},
     "failed validation: <bot>/main.py:2: attribute `__globals__` is not allowed "
     "in a hardened bot"),
    ({"main.py": "def f(e):\n    return e.__traceback__\n"},
     "failed validation: <bot>/main.py:2: attribute `__traceback__` is not allowed "
     "in a hardened bot"),
    ({"main.py": "name = 'x'\ngetattr(1, name)\n"},
     "failed validation: <bot>/main.py:2: `getattr` needs a literal name not "
     "starting with `_` in a hardened bot"),
    ({"main.py": "getattr(1, '_x')\n"},
     "failed validation: <bot>/main.py:1: `getattr` needs a literal name not "
     "starting with `_` in a hardened bot"),
    ({"main.py": "g = getattr\n"},
     "failed validation: <bot>/main.py:1: `getattr` needs a literal name not "
     "starting with `_` in a hardened bot"),
    ({"main.py": "eval('1')\n"},
     "failed validation: <bot>/main.py:1: `eval` is not allowed in a hardened bot"),
    ({"main.py": "__builtins__\n"},
     "failed validation: <bot>/main.py:1: name `__builtins__` is not allowed in a "
     "hardened bot"),
    ({"main.py": "import os\n"},
     "failed validation: <bot>/main.py:1: import of `os` is not allowed in a "
     "hardened bot"),
    ({"main.py": "import numpy\n"},
     "failed validation: <bot>/main.py:1: import of `numpy` is not allowed in a "
     "hardened bot"),
    ({"main.py": "from socket import socket\n"},
     "failed validation: <bot>/main.py:1: import of `socket` is not allowed in a "
     "hardened bot"),
    ({"main.py": "from json import _default_decoder\n"},
     "failed validation: <bot>/main.py:1: import of `json._default_decoder` is not "
     "allowed in a hardened bot"),
    ({"main.py": "import random\nrandom._os\n"},
     "failed validation: <bot>/main.py:2: private module attribute `random._os` is "
     "not allowed in a hardened bot"),
    ({"main.py": "'{0.__class__}'.format(1)\n"},
     "failed validation: <bot>/main.py:1: text naming `__class__` is not allowed in "
     "a hardened bot"),
    # Routes around the name checks: aliases, run-time names, modules reached
    # through other modules, run-time namespaces and hooks the bot defines.
    ({"main.py": "from operator import attrgetter as pick\n"},
     "failed validation: <bot>/main.py:1: importing `attrgetter` as `pick` is not allowed in a "
     "hardened bot"),
    ({"main.py": "import string\nstring.Formatter().get_field('x', (), {})\n"},
     "failed validation: <bot>/main.py:2: `string.Formatter` is not allowed in a hardened bot"),
    ({"main.py": "from string import Formatter\n"},
     "failed validation: <bot>/main.py:1: `string.Formatter` is not allowed in a hardened bot"),
    ({"main.py": "import dataclasses\ndataclasses.inspect.getclosurevars\n"},
     "failed validation: <bot>/main.py:2: `dataclasses.inspect` reaches the module `inspect`, "
     "which is not allowed in a hardened bot"),
    ({"main.py": "from dataclasses import inspect\n"},
     "failed validation: <bot>/main.py:1: `dataclasses.inspect` is the module `inspect`, which "
     "is not allowed in a hardened bot"),
    ({"main.py": "T = type('T', (), {})\n"},
     "failed validation: <bot>/main.py:1: `type()` with more than one argument is not allowed "
     "in a hardened bot"),
    ({"main.py": "def f(x, P):\n    match x:\n        case P(a):\n            return a\n"},
     "failed validation: <bot>/main.py:3: positional patterns in a class pattern are not "
     "allowed in a hardened bot"),
    ({"main.py": "class Late:\n    def __del__(self):\n        pass\n"},
     "failed validation: <bot>/main.py:2: defining `__del__` is not allowed in a hardened bot"),
    ({"main.py": "class Base:\n    def __init_subclass__(cls):\n        pass\n"},
     "failed validation: <bot>/main.py:2: defining `__init_subclass__` is not allowed in a "
     "hardened bot"),
    ({"main.py": "x = " + "-" * 100000 + "1\n"},
     "failed validation: <bot>/main.py:1: source nested too deeply"),
    ({"main.py": "x = " + "+".join(["a"] * 1500) + "\n"},
     "failed validation: <bot>/main.py:1: source nested too deeply"),
    # Every refusal at once, in one line.
    ({"main.py": "import os\ntry:\n    pass\nexcept:\n    pass\n", "lib.py": "eval('1')\n"},
     "failed validation: <bot>/lib.py:1: `eval` is not allowed in a hardened bot; "
     "<bot>/main.py:1: import of `os` is not allowed in a hardened bot; <bot>/main.py:4: bare "
     "`except:` is not allowed; use a specific exception type"),
])
def test_the_compile_command_refuses_a_bot_it_cannot_compile(tmp_path, files, complaint):
    bot = tmp_path / "bot"
    for name, text in files.items():
        write_bot(bot, text, name=name)
    out = tmp_path / "bot.tsc"
    outcome = run(sys.executable, "-m", "tessar_tools.admission.compile", bot, out)
    assert outcome.status == 1
    assert outcome.stderr.splitlines() == [f"{bot}: {complaint}"]
    assert not out.exists()


def test_long_but_ordinary_code_is_not_too_deep(tmp_path):
    bot = tmp_path / "bot"
    chain = "".join(f"    elif kind == {i}:\n        return {i}\n" for i in range(400))
    write_bot(bot, "def pick(kind):\n    if kind < 0:\n        return 0\n" + chain
              + "TOTAL = " + " + ".join(["1"] * 600) + "\n\n\nclass Player:\n    pass\n")
    outcome = run(BIN / "tessar-compile", bot, tmp_path / "bot.tsc")
    assert outcome.status == 0, outcome.stderr


def test_the_compile_command_accepts_ordinary_code(tmp_path):
    bot = tmp_path / "bot"
    write_bot(bot, """
        from __future__ import annotations
        import json, random
        from collections import namedtuple
        from operator import attrgetter
        from lib import helper


        class Player:
            def __init__(self):
                self.seen = getattr(self, "seen", 0)
                self.pick = attrgetter("x")

            def __eq__(self, other):
                return type(self).__name__ == type(other).__name__

            def run(self, controller):
                if __name__ == "__main__":
                    pass
                super().__init__()
        """)
    write_bot(bot / "lib", "def helper():\n    return 1\n", name="__init__.py")
    outcome = run(sys.executable, "-m", "tessar_tools.admission.compile", bot, tmp_path / "bot.tsc")
    assert outcome.status == 0, outcome.stderr


def test_the_compile_command_follows_nothing_and_names_what_it_refused(tmp_path):
    secret = tmp_path / "secret.py"
    secret.write_text("KEY = 'organiser'\n")
    bot = tmp_path / "bot"
    write_bot(bot, "class Player:\n    def run(self, controller):\n        pass\n")
    (bot / "zero.py").symlink_to("/dev/zero")  # read, it would never end
    (bot / "notes.py").symlink_to(secret)
    (bot / "shared").symlink_to(tmp_path, target_is_directory=True)
    os.mkfifo(bot / "pipe.py")  # opened for reading, it would wait for a writer
    (bot / "readme.txt").symlink_to(secret)  # not a module: ignored
    out = tmp_path / "bot.tsc"
    outcome = run(sys.executable, "-m", "tessar_tools.admission.compile", bot, out)
    assert outcome.status == 1
    assert outcome.stderr.splitlines() == [
        f"{bot}: failed validation: <bot>/notes.py:0: symbolic link, not followed; <bot>/pipe.py:0: not "
        "a regular file; <bot>/shared:0: symbolic link, not followed; <bot>/zero.py:0: symbolic "
        "link, not followed"]
    assert not out.exists()


def test_ladder_refusals_lists_every_refusal_with_advice(tmp_path):
    from tessar_tools.admission.compile import Refusal, ladder_refusals
    bot = tmp_path / "bot"
    write_bot(bot, "import os\nimport sys\nprint('log', file=sys.stderr)\n"
                   "try:\n    pass\nexcept:\n    pass\n")
    write_bot(bot / "lib", "from dataclasses import inspect\n", name="util.py")
    write_bot(bot, "import subprocess\n", name="test_bot.py")
    write_bot(bot / "tests", "import socket\n", name="helpers.py")
    refusals = ladder_refusals(bot)
    assert [(r.path, r.line) for r in refusals] == [("lib/util.py", 1), ("main.py", 1), ("main.py", 6)]
    assert refusals[1] == Refusal("main.py", 1, "import of `os` is not allowed in a hardened bot",
                                  "use the allowed standard modules, `tessar` and the bot's own modules")
    assert str(refusals[2]) == ("main.py:6: bare `except:` is not allowed; use a specific exception "
                                "type: write `except Exception:` or a narrower type")
    assert ladder_refusals(tmp_path / "missing") == [
        Refusal(".", 0, "not a directory", "give the folder holding the bot's main.py")]
    (bot / "main.py").unlink()
    assert Refusal("main.py", 0, "no main.py", "put the bot's Player class in main.py") in ladder_refusals(bot)


def test_a_new_bot_from_the_template_compiles(tmp_path):
    # Its test file imports what a hardened bot may not: it is not bot code.
    done = subprocess.run([BIN / "tessar", "new", tmp_path / "mybot"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "mybot" / "test_bot.py").exists()
    outcome = run(BIN / "tessar-compile", tmp_path / "mybot", tmp_path / "mybot.tsc")
    assert outcome.status == 0, outcome.stderr
    assert set(marshal.loads((tmp_path / "mybot.tsc").read_bytes())) == {"main"}
