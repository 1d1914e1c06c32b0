"""The typed stub of the bot package against the bots players start from:
every shipped example bot and the new-bot template type-check with mypy."""
import os
import subprocess
import sys

import pytest

from engine import ROOT

CHECKED = sorted((ROOT / "examples" / "bots").glob("*/main.py")) + [
    ROOT / "tools" / "tessar_tools" / "templates" / "test_bot.py"]


@pytest.mark.parametrize("source", CHECKED, ids=lambda path: f"{path.parent.name}/{path.name}")
def test_type_checks_against_the_stub(source, tmp_path_factory):
    cache = tmp_path_factory.getbasetemp() / "mypy-cache"
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--check-untyped-defs", "--cache-dir", str(cache),
         "--python-version", "3.12", str(source)],
        cwd=ROOT, env={"MYPYPATH": str(ROOT / "py"), "PATH": "/usr/bin:/bin"},
        capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_stub_rejects_what_the_engine_would(tmp_path):
    # A misspelt method and a wrong argument type: the checker must see the
    # stub, not an untyped module.
    bad = tmp_path / "main.py"
    bad.write_text(
        "from __future__ import annotations\n"
        "from typing import TYPE_CHECKING\n"
        "from tessar import Direction\n"
        "if TYPE_CHECKING:\n"
        "    from tessar import Controller\n"
        "class Player:\n"
        "    def run(self, controller: Controller) -> None:\n"
        "        controller.mvoe(Direction.NORTH)\n"
        "        controller.move('north')\n"
    )
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), str(bad)],
        env={"MYPYPATH": str(ROOT / "py"), "PATH": "/usr/bin:/bin"},
        capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 1
    assert '"Controller" has no attribute "mvoe"' in done.stdout
    assert 'Argument 1 to "move" of "Controller" has incompatible type "str"' in done.stdout


def test_mypy_catches_a_misspelt_method_in_a_new_bot(tmp_path):
    # As a player meets it: `tessar new`, then mypy on the bot as written,
    # with nothing on the search path but the installed package.
    done = subprocess.run([sys.executable, "-m", "tessar_tools", "new", "mybot"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    main = tmp_path / "mybot" / "main.py"
    untouched = main.read_text()
    assert "c.move(" in untouched

    def mypy() -> subprocess.CompletedProcess:
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "mybot/main.py",
             "mybot/test_bot.py"],
            cwd=tmp_path, env={"PATH": "/usr/bin:/bin"}, capture_output=True, text=True, timeout=300,
        )

    checked = mypy()
    assert checked.returncode == 0, checked.stdout + checked.stderr
    main.write_text(untouched.replace("c.move(", "c.moov(", 1))
    # The edit keeps the file's size, and mypy trusts its cache for a file
    # whose size and modification time are unchanged: move the time on, as
    # a player's later edit would.
    later = main.stat().st_mtime + 2
    os.utime(main, (later, later))
    checked = mypy()
    assert checked.returncode == 1
    assert '"Controller" has no attribute "moov"' in checked.stdout
