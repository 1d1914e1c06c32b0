"""The ladder's conditions as a player meets them: `tessar check`, the
tournament's pre-check and forfeit reasons, the same match under `tessar run`
and in a sandboxed tournament, and `tessar rerun` of every replay the kit
writes, with what may keep a rerun from repeating the match."""
from __future__ import annotations

import re
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

from engine import IDLE_BOT, ROOT, write_bot
from tessar_tools.admission import nondeterminism
from tessar_tools.maps import maptool
from tessar_tools.tournament.isolation import sandbox

TINY = "AA......\nAA......\n........\n......BB\n......BB\n"
STARTER = ROOT / "examples" / "bots" / "starter"
# Each file breaks one rule of the hardened compile check; the test file
# beside them is not part of the bot and is not checked.
REFUSED_FILES = {
    "main.py": "import helper\n\n\nclass Player:\n    def run(self, controller):\n"
               "        try:\n            pass\n        finally:\n            pass\n",
    "helper.py": "import subprocess\n",
    "test_helper.py": "import socket\n",
}
REFUSED_LINES = [re.compile(r"helper\.py:1: .*`subprocess`.*: \S"),
                 re.compile(r"main\.py:9: .*`finally`.*: \S")]


def tessar(*args, cwd: Path, timeout: float = 600) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "tessar_tools", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=timeout)


def write_files(folder: Path, files: dict[str, str]) -> Path:
    folder.mkdir(parents=True)
    for name, text in files.items():
        (folder / name).write_text(text)
    return folder


@pytest.fixture(scope="module")
def tiny_map(tmp_path_factory) -> Path:
    path = tmp_path_factory.mktemp("maps") / "tiny.map26"
    path.write_bytes(maptool.text_to_map(TINY).SerializeToString())
    return path


@pytest.fixture(scope="module")
def contained():
    try:
        sandbox.check()
    except sandbox.SandboxError as error:
        pytest.skip(f"bubblewrap cannot create its namespaces on this machine: {error}")


def test_a_new_bot_passes_the_check(tmp_path):
    assert tessar("new", "mybot", cwd=tmp_path).returncode == 0
    done = tessar("check", "mybot", cwd=tmp_path)
    assert (done.returncode, done.stdout) == (
        0, "mybot: accepted: passes the ladder's compile check and loads in both seats\n"), done.stderr


def test_check_lists_every_refusal_at_once(tmp_path):
    write_files(tmp_path / "bad", REFUSED_FILES)
    done = tessar("check", "bad", cwd=tmp_path)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert lines[0] == "bad: refused by the ladder's compile check (2 refusals):"
    assert len(lines) == 3, done.stderr
    for line, pattern in zip(lines[1:], REFUSED_LINES):
        assert pattern.match(line.strip()), line
    assert "test_helper" not in done.stderr


@pytest.mark.parametrize("source, reason", [
    ("x = 1\n", "failed to load: AttributeError"),
    ("class Player:\n    def __init__(self):\n        raise ValueError('no')\n"
     "    def run(self, controller):\n        pass\n", None),
    ("raise RuntimeError('at load')\n", "failed to load: RuntimeError: at load"),
], ids=["no Player", "Player() raises only in a match", "module raises"])
def test_check_trial_loads_in_both_seats(source, reason, tmp_path):
    write_bot(tmp_path / "bot", source)
    done = tessar("check", "bot", cwd=tmp_path)
    if reason is None:  # the trial load imports the bot; units make their Player in the match
        assert done.returncode == 0, done.stderr
        return
    assert done.returncode == 1
    assert [line[:line.index(": ", len("bot: fails")) + 2] for line in done.stderr.splitlines()] == [
        "bot: fails to load in team A's seat: ", "bot: fails to load in team B's seat: "]
    assert all(reason in line for line in done.stderr.splitlines()), done.stderr


@pytest.fixture(scope="module")
def sandboxed(contained, tiny_map, tmp_path_factory) -> Path:
    """A sandboxed tournament of the starter, the idle bot and a refused bot."""
    folder = tmp_path_factory.mktemp("ladder")
    write_files(folder / "refused", REFUSED_FILES)
    done = tessar("tournament", f"starter={STARTER}", f"idle={IDLE_BOT.parent}", "refused=refused",
                  "--map", f"tiny={tiny_map}", "--sandbox", "--workers", "2", cwd=folder)
    assert done.returncode == 0, done.stderr
    (folder / "stderr.txt").write_text(done.stderr)
    (folder / "stdout.txt").write_text(done.stdout)
    return folder


def tournament_rows(out: Path) -> list[dict]:
    with sqlite3.connect(out / "results.sqlite3") as db:
        db.row_factory = sqlite3.Row
        return [dict(row) for row in db.execute("SELECT * FROM matches ORDER BY id")]


def test_the_tournament_says_loudly_at_its_start_why_a_bot_is_refused(sandboxed):
    lines = (sandboxed / "stderr.txt").read_text().splitlines()
    start = lines.index(f"tessar tournament: REFUSED: bot refused ({sandboxed / 'refused'}) does not pass "
                        "the ladder's compile check (2 refusals) and forfeits every game:")
    # The same refusals, in the same words, as tessar check gives.
    checked = tessar("check", "refused", cwd=sandboxed).stderr.splitlines()[1:]
    assert lines[start + 1:start + 3] == checked
    stdout = (sandboxed / "stdout.txt").read_text()
    forfeits = stdout[stdout.index("\nforfeits:\n"):].split("\n\n")[0].splitlines()[2:]
    assert len(forfeits) == 1, stdout
    # Two games against each of the two others, all forfeited.
    assert re.match(r"\s*refused\s+4 x refused by the ladder's compile check: helper\.py:1: .*; main\.py:9: ",
                    forfeits[0]), forfeits


def test_a_match_plays_the_same_under_tessar_run_and_in_the_sandboxed_tournament(sandboxed, tiny_map):
    row = next(row for row in tournament_rows(sandboxed / "tournament")
               if (row["bot_a"], row["bot_b"]) == ("starter", "idle"))
    kept = sandboxed / "tournament" / row["replay"]
    done = tessar("run", STARTER, IDLE_BOT.parent, "--map", tiny_map, "--seed", row["seed"],
                  "--replay", "local.replay26", cwd=sandboxed)
    assert done.returncode == 0, done.stderr
    assert (sandboxed / "local.replay26").read_bytes() == kept.read_bytes()


def test_rerun_of_a_sandboxed_tournament_replay(sandboxed):
    for row in tournament_rows(sandboxed / "tournament"):
        if row["outcome"] != "played":
            continue
        again = sandboxed / f"again-{row['id']}.replay26"
        done = tessar("rerun", sandboxed / "tournament" / row["replay"], "--replay", again, cwd=sandboxed)
        assert done.returncode == 0, done.stderr
        assert "warning" not in done.stderr
        assert "tessar: the rerun's replay is identical to the original" in done.stderr.splitlines()
        assert again.read_bytes() == (sandboxed / "tournament" / row["replay"]).read_bytes()


CLOCK_AND_DICE = """\
import random
import time


class Player:
    def run(self, controller):
        started = time.perf_counter()
        if random.random() < 0.5 and controller.get_cpu_time_elapsed() < 1000:
            pass
"""


@pytest.mark.parametrize("files, hardened, expected", [
    ({"main.py": CLOCK_AND_DICE}, False,
     ["main.py:1: uses the random module, never seeded", "main.py:7: reads the clock (perf_counter)",
      "main.py:8: reads the Controller's clock (get_cpu_time_elapsed)"]),
    # Hardened, the time module's clocks are frozen: they answer the same every run.
    ({"main.py": CLOCK_AND_DICE}, True,
     ["main.py:1: uses the random module, never seeded",
      "main.py:8: reads the Controller's clock (get_cpu_time_elapsed)"]),
    ({"main.py": "import random\nrandom.seed(4)\n", "lib/dice.py": "from random import choice\n"}, False, []),
    ({"main.py": "import os\nimport secrets\nx = os.urandom(4)\n"}, True,
     ["main.py:2: imports secrets (randomness that cannot be seeded)",
      "main.py:3: uses urandom (randomness that cannot be seeded)"]),
    ({"main.py": "from time import time\nstarted = time()\n", "test_main.py": "import random\n"}, False,
     ["main.py:2: reads the clock (time)"]),
], ids=["source", "hardened", "seeded", "unseedable", "bare time(); tests ignored"])
def test_what_keeps_a_rerun_from_repeating_the_match(files, hardened, expected, tmp_path):
    bot = tmp_path / "bot"
    for name, text in files.items():
        (bot / name).parent.mkdir(parents=True, exist_ok=True)
        (bot / name).write_text(text)
    assert [str(finding) for finding in nondeterminism.findings(bot, hardened)] == expected


def test_rerun_warns_of_a_bot_that_reads_the_clock_and_says_whether_it_repeated(tmp_path, tiny_map):
    write_bot(tmp_path / "timed", CLOCK_AND_DICE)
    for mode in ([], ["--source"]):
        first = tmp_path / f"first{len(mode)}.replay26"
        assert tessar("run", "timed", IDLE_BOT.parent, "--map", tiny_map, "--replay", first, *mode,
                      cwd=tmp_path).returncode == 0
        done = tessar("rerun", first, "--replay", tmp_path / f"again{len(mode)}.replay26", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        lines = done.stderr.splitlines()
        warned = lines[lines.index("tessar: warning: this rerun may not play the same match:") + 1:]
        assert "  bot A: main.py:8: reads the Controller's clock (get_cpu_time_elapsed)" in warned
        assert ("  bot A: main.py:7: reads the clock (perf_counter)" in warned) == bool(mode)
        # The bot's randomness decides nothing here: the replay is the same.
        assert "tessar: the rerun's replay is identical to the original" in lines


# Bots written as the guide says, each leaning on one promise of the ladder:
# logging to sys.stderr, a helper imported lazily inside run, and a search
# budgeted with the Controller's clock (a share of the turn, at most 2 ms).
GUIDE_BOTS = {
    "logger": {"main.py": "import sys\n\n\nclass Player:\n    def run(self, controller):\n"
                          "        print('logger: round', controller.get_current_round(), file=sys.stderr)\n"},
    "lazy": {"main.py": "class Player:\n    def run(self, controller):\n        import helper\n"
                        "        helper.note(controller)\n",
             "helper.py": "def note(controller):\n    return controller.get_current_round()\n"},
    "budgeter": {"main.py": "class Player:\n    def run(self, controller):\n"
                            "        budget = controller.get_time_budget()\n"
                            "        stop = min(budget // 20, 2000) if budget else 2000\n"
                            "        spins = 0\n"
                            "        while controller.get_cpu_time_elapsed() < stop:\n"
                            "            spins += 1\n"},
}


def _missing_promises(tmp_path: Path) -> str | None:
    """What the engine or the compile check of this build does not give yet."""
    for name, files in GUIDE_BOTS.items():
        if name != "budgeter":
            bot = write_files(tmp_path / f"probe-{name}", files)
            if tessar("check", bot, cwd=tmp_path).returncode != 0:
                return f"the ladder refuses the {name} bot"
    from tessar import __file__ as package
    if "get_time_budget" not in Path(package).with_name("__init__.pyi").read_text():
        return "no Controller.get_time_budget"
    probe = subprocess.run([sys.executable, "-c", "import tessar_engine, importlib.machinery as m, importlib.util as u\n"
                            "l = m.ExtensionFileLoader('controller_mod', tessar_engine.__file__)\n"
                            "mod = u.module_from_spec(u.spec_from_loader('controller_mod', l)); l.exec_module(mod)\n"
                            "print(hasattr(mod.Controller, 'get_time_budget'))"],
                           capture_output=True, text=True, timeout=60)
    return None if probe.stdout.strip() == "True" else "the engine has no Controller.get_time_budget"


def test_bots_written_as_the_guide_says_play_every_game_of_the_ladder(contained, tiny_map, tmp_path):
    missing = _missing_promises(tmp_path)
    if missing:
        pytest.skip(f"waits for the rest of the ladder's promises: {missing}")
    assert tessar("new", "mybot", cwd=tmp_path).returncode == 0
    bots = ["mybot"] + [str(write_files(tmp_path / name, files)) for name, files in GUIDE_BOTS.items()]
    done = tessar("tournament", *bots, "--map", f"tiny={tiny_map}", "--sandbox", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "tournament"
    played = tournament_rows(out)
    assert [row for row in played if row["outcome"] != "played"] == []
    logs = [path.read_text() for path in (out / "replays").glob("*.log.jsonl")]
    assert len(logs) == len(played)
    assert not any('"event": "timeout"' in log or '"event":"timeout"' in log for log in logs)
    assert any("logger: round" in log for log in logs)
