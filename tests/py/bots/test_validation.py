"""Bot source validation as a harness sees it: run_game either goes on to the
map, or the process ends with one line on stderr and status 10, 11 or 12."""
from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from engine import IDLE_BOT, ROOT, play, run_python

VALID_MAIN = """\
class Player:
    def run(self, controller):
        pass
"""


def write_bot(root, files: dict[str, str | bytes]):
    """Writes a bot's files under root (a valid main.py unless given) and
    returns the path of its main file."""
    files = {"main.py": VALID_MAIN, **files}
    for relative, content in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(textwrap.dedent(content))
    return root / "main.py"


def validate(tmp_path, player_a, player_b=IDLE_BOT, **kwargs):
    """Plays against a map that does not exist: validation comes first, so a
    valid pair gets as far as the map error."""
    return play(tmp_path / "missing.map26", player_a=player_a, player_b=player_b, **kwargs)


def assert_passed(outcome):
    assert outcome.status == 0, outcome.stderr
    assert outcome.stdout.splitlines()[-1].startswith("EXC OSError: failed to load map ")
    assert outcome.stderr == ""


def assert_failed(outcome, status, line):
    assert (outcome.status, outcome.stderr, outcome.stdout) == (status, line + "\n", "")


REJECTED = [
    pytest.param(
        """\
        def f():
            try:
                pass
            except ValueError:
                pass
            finally:

                x = 1
        """,
        "<bot>/main.py:8: `finally` blocks are not allowed", id="finally-first-statement-line"),
    pytest.param(
        """\
        try:
            pass
        except:
            pass
        """,
        "<bot>/main.py:3: bare `except:` is not allowed; use a specific exception type",
        id="bare-except"),
    pytest.param(
        """\
        try:
            pass
        except (ValueError, SystemExit):
            pass
        """,
        "<bot>/main.py:3: `SystemExit` is not an allowed exception type", id="tuple-with-systemexit"),
    pytest.param(
        """\
        class Player:
            def run(self, controller):
                try:
                    pass
                except BaseException:
                    pass
        """,
        "<bot>/main.py:5: `BaseException` is not an allowed exception type", id="baseexception-nested"),
    pytest.param(
        """\
        try:
            pass
        except KeyboardInterrupt as e:
            pass
        """,
        "<bot>/main.py:3: `KeyboardInterrupt` is not an allowed exception type",
        id="keyboardinterrupt"),
    pytest.param(
        """\
        import builtins
        try:
            pass
        except builtins.ValueError:
            pass
        """,
        "<bot>/main.py:4: except handler types must be plain names", id="attribute"),
    pytest.param(
        """\
        try:
            pass
        except (ValueError, builtins.KeyError):
            pass
        """,
        "<bot>/main.py:3: except handler types must be plain names", id="tuple-with-attribute"),
    pytest.param(
        """\
        try:
            pass
        except errors():
            pass
        """,
        "<bot>/main.py:3: except handler types must be plain names", id="call"),
    pytest.param(
        """\
        try:
            pass
        except* SystemExit:
            pass
        """,
        "<bot>/main.py:3: `SystemExit` is not an allowed exception type", id="except-star"),
]


@pytest.mark.parametrize("main, message", REJECTED)
def test_rejected_main_file(tmp_path, main, message):
    bot = write_bot(tmp_path / "bot", {"main.py": main})
    assert_failed(validate(tmp_path, bot), 10, "Bot A failed validation: ValueError: " + message)


def test_syntax_error_is_the_validation_error(tmp_path):
    bot = write_bot(tmp_path / "bot", {"main.py": "x = 1\ndef f(:\n    pass\n"})
    outcome = validate(tmp_path, bot)
    assert outcome.status == 10
    assert outcome.stderr.startswith("Bot A failed validation: SyntaxError: ")
    # str() of a SyntaxError names the file by its last component.
    assert outcome.stderr.endswith(" (main.py, line 2)\n")
    assert outcome.stderr.count("\n") == 1


VIOLATION = """\
try:
    pass
except:
    pass
"""


@pytest.mark.parametrize("relative, shown", [
    ("util/helpers.py", "<bot>/util/helpers.py"),
    ("pkg/__init__.py", "<bot>/pkg.py"),
    ("a/b/__init__.py", "<bot>/a/b.py"),
    ("__init__.py", "<bot>/.py"),
])
def test_every_module_is_checked_under_its_module_path(tmp_path, relative, shown):
    bot = write_bot(tmp_path / "bot", {relative: VIOLATION})
    assert_failed(validate(tmp_path, bot), 10,
                  f"Bot A failed validation: ValueError: {shown}:3: bare `except:` is not allowed; "
                  "use a specific exception type")


@pytest.mark.parametrize("files", [
    pytest.param({"main.py": """\
        class Player:
            def run(self, controller):
                try:
                    pass
                except Exception as e:
                    pass
                except (ValueError, KeyError, GameError):
                    pass
        """}, id="allowed-handlers"),
    pytest.param({"main.py": "\ufeff" + VALID_MAIN}, id="byte-order-mark"),
    pytest.param({"helper.PY": VIOLATION}, id="upper-case-extension"),
    pytest.param({"helper.pyw": VIOLATION}, id="pyw"),
    pytest.param({"notes.txt": VIOLATION, "helper.py.orig": VIOLATION}, id="other-extensions"),
    # Python could not import this either: not UTF-8 and no coding declaration.
    pytest.param({"broken.py": b"# caf\xe9\n" + VIOLATION.encode()}, id="undecodable"),
])
def test_passes(tmp_path, files):
    assert_passed(validate(tmp_path, write_bot(tmp_path / "bot", files)))


@pytest.mark.parametrize("content, line", [
    # The validator must see the text Python runs, not a UTF-8 reading of it.
    (b"# coding: utf-7\n# +AAo-try:+AAo- pass+AAo-except:+AAo- pass\n", 5),
    (b"# -*- coding: latin-1 -*-\n# caf\xe9\n" + VIOLATION.encode(), 5),
    # Decodes to a lone surrogate, which has no UTF-8 form: still checked.
    (b"# -*- coding: raw_unicode_escape -*-\n# \\udc80\n" + VIOLATION.encode(), 5),
])
def test_sources_are_decoded_as_python_imports_them(tmp_path, content, line):
    bot = write_bot(tmp_path / "bot", {"helper.py": content})
    assert_failed(validate(tmp_path, bot), 10,
                  f"Bot A failed validation: ValueError: <bot>/helper.py:{line}: bare `except:` is "
                  "not allowed; use a specific exception type")


SURROGATE_ERROR = """\
class Odd(Exception):
    pass

Odd.__qualname__ = "Odd\\udc80"
raise Odd("bad \\ud800 text")
"""


def test_load_failure_text_escapes_lone_surrogates(tmp_path):
    bot = write_bot(tmp_path / "bot", {"main.py": SURROGATE_ERROR})
    assert_failed(validate(tmp_path, bot), 10,
                  "Bot A failed to load: Odd\\udc80: bad \\ud800 text")


def _link_to_shared_folder(tmp_path, bot):
    shared = tmp_path / "shared"
    write_bot(shared, {"tools.py": "X = 1\n"})
    (bot / "lib").symlink_to(shared, target_is_directory=True)
    return "lib"


def _link_to_outside_module(tmp_path, bot):
    (tmp_path / "secret.py").write_text("KEY = 'organiser'\n")
    (bot / "helper.py").symlink_to(tmp_path / "secret.py")
    return "helper.py"


def _link_to_a_device(tmp_path, bot):
    (bot / "zero.py").symlink_to("/dev/zero")
    return "zero.py"


def _link_back_to_the_top(tmp_path, bot):
    (bot / "again").symlink_to(".", target_is_directory=True)
    return "again"


@pytest.mark.parametrize("make", [_link_to_shared_folder, _link_to_outside_module, _link_to_a_device,
                                  _link_back_to_the_top])
def test_links_in_a_bot_folder_are_refused_not_followed(tmp_path, make):
    bot = write_bot(tmp_path / "bot", {})
    name = make(tmp_path, bot.parent)
    assert_failed(validate(tmp_path, bot), 10,
                  f"Bot A failed validation: ValueError: <bot>/{name}:0: symbolic link, not followed")


def test_tessar_run_refuses_a_link_to_a_device_at_once(tmp_path):
    bot = write_bot(tmp_path / "bot", {})
    (bot.parent / "zero.py").symlink_to("/dev/zero")
    done = subprocess.run([pathlib.Path(sys.executable).parent / "tessar", "run", bot.parent, "idle"],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 10
    assert "failed validation: zero.py:0: symbolic link, not followed" in done.stderr


def test_special_files_are_refused_without_being_opened_for_long(tmp_path):
    bot = write_bot(tmp_path / "bot", {})
    os.mkfifo(bot.parent / "pipe.py")  # opening it for reading would wait for a writer
    assert_failed(validate(tmp_path, bot), 10,
                  "Bot A failed validation: ValueError: <bot>/pipe.py:0: not a regular file")


def test_links_that_are_not_modules_are_ignored(tmp_path):
    bot = write_bot(tmp_path / "bot", {})
    (bot.parent / "notes.txt").symlink_to("/dev/zero")
    assert_passed(validate(tmp_path, bot))


def test_tests_beside_the_bot_are_not_its_code(tmp_path):
    # pytest files may use anything: they are neither collected nor checked.
    files = {name: VIOLATION for name in ("test_bot.py", "bot_test.py", "conftest.py",
                                          "tests/helpers.py", "sub/tests/deep.py")}
    bot = write_bot(tmp_path / "bot", files)
    assert_passed(validate(tmp_path, bot))
    bot = write_bot(tmp_path / "other", {**files, "testing.py": VIOLATION})
    assert validate(tmp_path, bot).stderr.startswith(
        "Bot A failed validation: ValueError: <bot>/testing.py:3: bare `except:`")


@pytest.mark.parametrize("module", ["test_helpers", "tests.helpers", "conftest"])
def test_tests_beside_the_bot_cannot_be_imported_by_it(tmp_path, module):
    files = {"test_helpers.py": "X = 1\n", "tests/helpers.py": "X = 1\n", "conftest.py": "X = 1\n",
             "main.py": f"import {module}\n" + VALID_MAIN}
    bot = write_bot(tmp_path / "bot", files)
    assert_failed(validate(tmp_path, bot), 10,
                  f"Bot A failed to load: ModuleNotFoundError: No module named '{module.split('.')[0]}': "
                  "tests beside a bot are not its code")


NUMPY_REFUSED = ("ImportError: module numpy._core._multiarray_umath does not support loading in "
                 "subinterpreters")


def test_a_package_a_unit_interpreter_cannot_load_is_named_at_the_trial_load(tmp_path):
    pytest.importorskip("numpy")
    bot = write_bot(tmp_path / "bot", {"main.py": "import numpy\n" + VALID_MAIN})
    outcome = validate(tmp_path, bot)
    assert (outcome.status, outcome.stdout) == (10, "")
    assert outcome.stderr.startswith("Bot A failed to load: " + NUMPY_REFUSED + "; a bot may use the "
                                     "standard library and pure-Python packages")
    assert len(outcome.stderr.splitlines()) == 1


def test_such_a_package_imported_late_fails_alike_in_every_unit(tmp_path):
    # Without the check it loaded in the first unit and failed in the others.
    pytest.importorskip("numpy")
    from engine import ONE_CORE_EACH, write_map
    lazy = "class Player:\n    def run(self, controller):\n        import numpy\n"
    bot = write_bot(tmp_path / "bot", {"main.py": lazy})
    outcome = play(write_map(tmp_path / "one.map26", ONE_CORE_EACH), tmp_path / "r.replay26",
                   player_a=bot, player_b=bot)
    assert outcome.status == 0, outcome.stderr
    assert outcome.stderr.count(NUMPY_REFUSED) == 2  # each team's core, in its first turn
    assert "more than once" not in outcome.stderr


def test_an_oversized_module_is_refused_unread(tmp_path):
    bot = write_bot(tmp_path / "bot", {"big.py": "#" * (1 << 20) + "\n"})
    assert_failed(validate(tmp_path, bot), 10,
                  "Bot A failed validation: ValueError: <bot>/big.py:0: larger than 1 MiB")


def test_deeply_nested_source_fails_validation_cleanly(tmp_path):
    bot = write_bot(tmp_path / "bot", {"main.py": "x = " + "-" * 100000 + "1\n"})
    assert_failed(validate(tmp_path, bot), 10,
                  "Bot A failed validation: ValueError: <bot>/main.py:1: source nested too deeply")


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_unreadable_entries_are_skipped(tmp_path):
    bot = write_bot(tmp_path / "bot", {"secret.py": VIOLATION, "locked/x.py": VIOLATION})
    (tmp_path / "bot" / "secret.py").chmod(0)
    (tmp_path / "bot" / "locked").chmod(0)
    try:
        assert_passed(validate(tmp_path, bot))
    finally:
        (tmp_path / "bot" / "locked").chmod(0o755)


def test_only_b_fails(tmp_path):
    bot_b = write_bot(tmp_path / "b", {"main.py": VIOLATION})
    assert_failed(validate(tmp_path, IDLE_BOT, bot_b), 11,
                  "Bot B failed validation: ValueError: <bot>/main.py:3: bare `except:` is not "
                  "allowed; use a specific exception type")


def test_both_fail_in_one_line(tmp_path):
    bot_a = write_bot(tmp_path / "a", {"main.py": "try:\n    pass\nexcept SystemExit:\n    pass\n"})
    bot_b = write_bot(tmp_path / "b", {"util/helpers.py": "try:\n    pass\nfinally:\n    pass\n"})
    assert_failed(validate(tmp_path, bot_a, bot_b), 12,
                  "Both bots failed validation: "
                  "A=ValueError: <bot>/main.py:3: `SystemExit` is not an allowed exception type, "
                  "B=ValueError: <bot>/util/helpers.py:4: `finally` blocks are not allowed")


def test_bot_given_as_bare_file_name_is_validated(tmp_path):
    bot = write_bot(tmp_path / "bot", {"helpers.py": VIOLATION})
    assert_failed(validate(tmp_path, "main.py", cwd=bot.parent), 10,
                  "Bot A failed validation: ValueError: <bot>/helpers.py:3: bare `except:` is not "
                  "allowed; use a specific exception type")


@pytest.mark.parametrize("bare_name", [False, True])
def test_bot_loads_beside_its_sibling_modules(tmp_path, bare_name):
    main = write_bot(tmp_path / "bot", {"main.py": "from helpers import Player\n",
                                        "helpers.py": VALID_MAIN})
    player, cwd = ("main.py", main.parent) if bare_name else (main, tmp_path)
    assert_passed(validate(tmp_path, player, cwd=cwd))


def test_harness_output_comes_before_the_exit(tmp_path):
    bot = write_bot(tmp_path / "bot", {"main.py": VIOLATION})
    outcome = run_python(f"""
        import sys, tessar_engine
        print("harness out")
        sys.stderr.write("harness err\\n")
        tessar_engine.run_game({str(bot)!r}, {str(IDLE_BOT)!r}, {str(ROOT)!r}, "missing.map26")
        print("never")
        """, cwd=tmp_path)
    assert (outcome.status, outcome.stdout) == (10, "harness out\n")
    assert outcome.stderr.startswith("harness err\nBot A failed validation: ")


def test_harness_globals_survive_the_standard_imports(tmp_path):
    outcome = run_python(f"""
        from datetime import datetime
        from time import time
        import tessar_engine
        try:
            tessar_engine.run_game({str(IDLE_BOT)!r}, {str(IDLE_BOT)!r}, {str(ROOT)!r}, "missing")
        except OSError:
            pass
        print(datetime.__name__, time.__name__)
        """, cwd=tmp_path)
    assert (outcome.status, outcome.stdout, outcome.stderr) == (0, "datetime time\n", "")
