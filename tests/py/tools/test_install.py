"""The players' kit as a player gets it: the wheel, checked with auditwheel,
installed into a fresh virtual environment outside the checkout, used from a
directory of its own with no engine root given."""
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from engine import ROOT

# What the engine's shared object needs (the versions of the C and C++
# runtimes it links against) fits this manylinux policy. tessar-match, which
# embeds Python, needs libpython as well: that alone keeps the wheel's own tag
# at linux_*, and auditwheel reports no other library.
SYMBOL_POLICY = re.compile(r'This constrains the platform tag to "(manylinux_\d+_\d+_\w+)"')


def run(*args, cwd: Path, env: dict | None = None, timeout: float = 600) -> subprocess.CompletedProcess:
    done = subprocess.run([str(arg) for arg in args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, f"{args}\n{done.stdout}\n{done.stderr}"
    return done


@pytest.mark.slow
def test_the_wheel_installs_and_plays_anywhere(tmp_path):
    # The build directory of `make install` is reused: only packing is new.
    dist = tmp_path / "dist"
    run(sys.executable, "-m", "build", "--wheel", "--no-isolation", "--outdir", dist, ROOT, cwd=ROOT)
    [wheel] = dist.glob("tessar-*.whl")
    shown = run(sys.executable, "-m", "auditwheel", "show", wheel, cwd=tmp_path)
    shown_text = " ".join(shown.stdout.split())
    assert SYMBOL_POLICY.search(shown_text), shown_text
    assert "external shared libraries" not in shown_text

    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", venv, cwd=tmp_path)
    bin_dir = venv / "bin"
    run(bin_dir / "python", "-m", "pip", "install", "-q", wheel, "pytest>=8", cwd=tmp_path)

    home = tmp_path / "home"
    home.mkdir()
    env = {name: value for name, value in os.environ.items()
           if name not in ("TESSAR_ENGINE_ROOT", "PYTHONPATH", "VIRTUAL_ENV")}
    env["PATH"] = f"{bin_dir}{os.pathsep}{env.get('PATH', '')}"
    run("tessar", "new", "mybot", cwd=home, env=env)
    checked = run("tessar", "check", "mybot", cwd=home, env=env)
    assert checked.stdout.startswith("mybot: accepted")
    played = run("tessar", "run", "mybot", "idle", "--json", cwd=home, env=env)
    result = json.loads(played.stdout)
    assert result["turns"] >= 1 and (home / result["replay"]).is_file()

    found = run("python", "-c", "import tessar, tessar_tools.locate as l; print(tessar.__file__); "
                "print(l.find_engine_root())", cwd=home, env=env).stdout.splitlines()
    package, engine_root = map(Path, found)
    assert package.is_relative_to(venv) and engine_root.is_relative_to(venv)
    assert package == engine_root / "py" / "tessar" / "__init__.py"
    assert (package.parent / "py.typed").is_file() and (package.parent / "__init__.pyi").is_file()
    assert (engine_root / "docs" / "README.md").is_file()  # the guide tessar new points to

    # The organisers' runner finds the same engine root by itself.
    matched = run("tessar-match", "--a", "mybot/main.py", "--b", engine_root / "examples/bots/idle/main.py",
                  "--map", engine_root / "maps/skirmish.map26", "--replay", "m.replay26", cwd=home, env=env)
    assert json.loads(matched.stdout.splitlines()[-1])["replay"] == "m.replay26"

    tested = run("python", "-m", "pytest", "-q", "mybot", cwd=home, env=env)
    assert "2 passed" in tested.stdout
