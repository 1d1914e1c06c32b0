"""The tessar command as a user runs it: argument and input errors, bot
failures with their status, the result, replay names and the progress bar."""
from __future__ import annotations

import json
import os
import pty
import re
import subprocess
import sys
import types
from datetime import datetime
from pathlib import Path

import pytest

from engine import IDLE_BOT, ROOT, load_replay, write_bot
from tessar_tools import cli
from tessar_tools.admission import ladder
from tessar_tools.maps import maptool
from tessar_tools.matches import match
from tessar_tools.terminal import printable

IDLE_DIR = IDLE_BOT.parent
RESULT_KEYS = ["replay", "winner", "turns", "win_condition", "resign_message", "a_titanium",
               "a_titanium_collected", "b_titanium", "b_titanium_collected", "a_units",
               "a_buildings", "b_units", "b_buildings"]
FINALLY_BOT = """\
class Player:
    def run(self, controller):
        try:
            pass
        finally:
            pass
"""
NO_PLAYER_BOT = "x = 1\n"


def tessar(*args, cwd: Path, env: dict | None = None, stderr=subprocess.PIPE) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "tessar_tools", *map(str, args)], cwd=cwd, env=env,
                          stdout=subprocess.PIPE, stderr=stderr, text=True, timeout=300)


def replay_files(cwd: Path) -> list[Path]:
    return sorted((cwd / "replays").glob("*.replay26"))


def test_console_script_is_installed(tmp_path):
    script = Path(sys.executable).parent / "tessar"
    done = subprocess.run([script, "--help"], capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0
    assert done.stdout.startswith("usage: tessar ")
    for command in ("run", "map", "replay"):
        assert command in done.stdout


@pytest.mark.parametrize("args", [
    [],
    ["fly"],
    ["run"],
    ["run", IDLE_DIR],
    ["run", IDLE_DIR, IDLE_DIR, "--seed", "-1"],
    ["run", IDLE_DIR, IDLE_DIR, "--seed", "many"],
    ["run", IDLE_DIR, IDLE_DIR, "--seed", str(2**64)],
    ["run", IDLE_DIR, IDLE_DIR, "--timeout-ms", "-5"],
    ["run", IDLE_DIR, IDLE_DIR, "--colour", "red"],
    ["replay"],
    ["replay", "summary"],
    ["replay", "summary", "x.replay26", "--unit", "three"],
    ["replay", "export"],
], ids=lambda args: " ".join(map(str, args)) or "nothing")
def test_usage_errors_give_status_2_and_usage(args, tmp_path):
    done = tessar(*args, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.startswith("usage: tessar")
    assert done.stdout == ""
    assert not (tmp_path / "replays").exists()


@pytest.mark.parametrize("args, env, line", [
    (["run", "nothere", IDLE_DIR], {},
     "tessar: bot A (nothere): no such file or directory"),
    (["run", IDLE_DIR, "empty"], {},
     "tessar: bot B (empty): no main.py in this directory"),
    (["run", IDLE_DIR, IDLE_DIR, "--map", "nowhere.map26"], {},
     "tessar: map nowhere.map26: no such file"),
    (["run", IDLE_DIR, IDLE_DIR, "--map", "atlantis"], {},
     "tessar: map atlantis: no such file"),
    (["run", IDLE_DIR, IDLE_DIR, "--engine-root", "empty"], {},
     "tessar: engine root empty (from --engine-root) has no py/tessar package"),
    (["run", IDLE_DIR, IDLE_DIR], {"TESSAR_ENGINE_ROOT": "empty"},
     "tessar: engine root empty (from TESSAR_ENGINE_ROOT) has no py/tessar package"),
], ids=["missing bot", "bot without main.py", "missing map", "unknown map name",
        "bad --engine-root", "bad TESSAR_ENGINE_ROOT"])
def test_missing_inputs_give_one_line_and_status_1(args, env, line, tmp_path):
    (tmp_path / "empty").mkdir()
    done = tessar(*args, cwd=tmp_path, env={**os.environ, **env})
    assert (done.returncode, done.stderr, done.stdout) == (1, line + "\n", "")
    assert not (tmp_path / "replays").exists()


def test_unreadable_map_is_reported_and_leaves_no_replay(tmp_path):
    (tmp_path / "bad.map26").write_bytes(b"\xff\xff")
    done = tessar("run", IDLE_DIR, IDLE_DIR, "--map", "bad.map26", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.startswith("tessar: failed to load map bad.map26: ")
    assert len(done.stderr.splitlines()) == 1
    assert replay_files(tmp_path) == []


# A refusal of the ladder's compile check: file, line and the construct.
FINALLY_REFUSED = re.compile(r"main\.py:6: .*`finally`")
LADDER_HINT = "tessar: " + cli.LADDER_HINT


def _matches(line: str, expected: str | tuple[str, re.Pattern]) -> bool:
    """A line that starts with the expected text, or with its text and then the pattern."""
    if isinstance(expected, str):
        return line.startswith(expected)
    prefix, rest = expected
    return line.startswith(prefix) and rest.match(line.removeprefix(prefix)) is not None


@pytest.mark.parametrize("bot_a, bot_b, status, lines", [
    (FINALLY_BOT, None, 10,
     [("tessar: bot A (bots/a) failed validation: ", FINALLY_REFUSED), LADDER_HINT]),
    (None, NO_PLAYER_BOT, 11,
     ["tessar: bot B (bots/b) failed to load: AttributeError: "]),
    (FINALLY_BOT, FINALLY_BOT, 12,
     [("tessar: bot A (bots/a) failed validation: ", FINALLY_REFUSED),
      ("tessar: bot B (bots/b) failed validation: ", FINALLY_REFUSED), LADDER_HINT]),
    (NO_PLAYER_BOT, NO_PLAYER_BOT, 12,
     ["tessar: bot A (bots/a) failed to load: AttributeError: ",
      "tessar: bot B (bots/b) failed to load: AttributeError: "]),
], ids=["A invalid", "B fails to load", "both invalid", "both fail to load"])
def test_bot_failure_names_the_bot_and_the_rule(bot_a, bot_b, status, lines, tmp_path):
    for name, source in (("a", bot_a), ("b", bot_b)):
        write_bot(tmp_path / "bots" / name, source or IDLE_BOT.read_text())
    # The bots are checked before the map is read: this empty map would fail later.
    (tmp_path / "empty.map26").touch()
    done = tessar("run", "bots/a", "bots/b", "--map", "empty.map26", cwd=tmp_path)
    assert done.returncode == status
    assert done.stdout == ""
    got = done.stderr.splitlines()
    assert len(got) == len(lines), done.stderr
    for line, expected in zip(got, lines):
        assert _matches(line, expected), (line, expected)
    assert replay_files(tmp_path) == []


@pytest.mark.parametrize("bot_a, bot_b, status, lines", [
    (FINALLY_BOT, None, 10,
     ["tessar: bot A (bots/a) failed validation: <bot>/main.py:6: `finally` blocks are not allowed"]),
    (FINALLY_BOT, FINALLY_BOT, 12,
     ["tessar: bot A (bots/a) failed validation: <bot>/main.py:6: `finally` blocks are not allowed",
      "tessar: bot B (bots/b) failed validation: <bot>/main.py:6: `finally` blocks are not allowed"]),
    (NO_PLAYER_BOT, NO_PLAYER_BOT, 12,
     ["tessar: bot A (bots/a) failed to load: AttributeError: ",
      "tessar: bot B (bots/b) failed to load: AttributeError: "]),
], ids=["A invalid", "both invalid", "both fail to load"])
def test_source_mode_bot_failure_names_the_bot_and_the_rule(bot_a, bot_b, status, lines, tmp_path):
    for name, source in (("a", bot_a), ("b", bot_b)):
        write_bot(tmp_path / "bots" / name, source or IDLE_BOT.read_text())
    (tmp_path / "empty.map26").touch()
    done = tessar("run", "bots/a", "bots/b", "--map", "empty.map26", "--source", cwd=tmp_path)
    assert done.returncode == status
    assert done.stdout == ""
    got = done.stderr.splitlines()
    assert len(got) == len(lines)
    for line, expected in zip(got, lines):
        assert line == expected if expected.endswith("allowed") else line.startswith(expected)
    assert replay_files(tmp_path) == []


def test_bot_given_by_its_main_file_is_named_as_given(tmp_path):
    write_bot(tmp_path / "bots" / "a", FINALLY_BOT, name="strategy.py")
    done = tessar("run", "bots/a/strategy.py", IDLE_DIR, "--source", cwd=tmp_path)
    assert done.returncode == 10
    assert done.stderr == ("tessar: bot A (bots/a/strategy.py) failed validation: "
                           "<bot>/strategy.py:6: `finally` blocks are not allowed\n")
    # The ladder plays bot folders with their main.py, and says so.
    done = tessar("run", "bots/a/strategy.py", IDLE_DIR, cwd=tmp_path)
    assert (done.returncode, done.stderr) == (1, "tessar: bot A (bots/a/strategy.py): the ladder plays a bot "
                                                 "directory with its main.py; play a single file with --source\n")


@pytest.mark.parametrize("mode", [[], ["--source"]], ids=["ladder", "source"])
def test_bot_stuck_past_the_hard_limit_loses_with_its_replay_kept(mode, tmp_path):
    # One long call into C: the turn's interrupt waits for it to return.
    write_bot(tmp_path / "sleepy", """\
        class Player:
            def run(self, controller):
                if controller.get_current_round() == 3:
                    sum(range(10**12))
        """)
    done = tessar("run", IDLE_DIR, "sleepy", "--timeout-ms", "20", *mode, cwd=tmp_path)
    assert done.returncode == 11
    (kept,) = replay_files(tmp_path)
    lines = done.stderr.splitlines()
    assert lines[-3].startswith("[runner] unit ")
    assert lines[-2] == "[runner] replay of 3 rounds written; team A wins (hard_time_limit)"
    assert lines[-1] == ("tessar: the match was ended because of bot B (sleepy); "
                         f"team A wins (hard_time_limit) after 3 rounds; replay {kept.relative_to(tmp_path)}")


def _ladder_refuses_import_sys(tmp_path_factory) -> bool:
    bot = tmp_path_factory.mktemp("sys_bot")
    write_bot(bot, "import sys\n\nclass Player:\n    def run(self, controller):\n        pass\n")
    return bool(ladder.refusals(bot))


@pytest.mark.parametrize("mode", [[], ["--source"]], ids=["ladder", "source"])
def test_bot_tracebacks_and_stderr_reach_the_user(mode, tmp_path, tmp_path_factory):
    if not mode and _ladder_refuses_import_sys(tmp_path_factory):
        pytest.skip("the hardened compile check still refuses `import sys`")
    write_bot(tmp_path / "noisy", """\
        import sys

        class Player:
            def run(self, controller):
                print("to the replay")
                print("to the user", file=sys.stderr)
                raise IndexError("out of luck")
        """)
    done = tessar("run", "noisy", IDLE_DIR, "--json", "--replay", "r.replay26", *mode, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert "[bot A unit 1 r0] to the user" in lines
    assert "[runner] round 0: unit 1 (core, team A) raised IndexError" in lines
    assert "[bot A unit 1 r0] IndexError: out of luck" in lines
    assert "to the replay" not in done.stderr + done.stdout
    assert json.loads(done.stdout)["replay"] == "r.replay26"


def test_json_prints_the_result_dictionary_and_plain_progress_goes_to_stderr(tmp_path):
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    # No TESSAR_ENGINE_ROOT: the engine root is found from the installation.
    env = {name: value for name, value in os.environ.items() if name != "TESSAR_ENGINE_ROOT"}
    done = tessar("run", "examples/bots/idle", "examples/bots/idle", "--json", cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert list(result) == RESULT_KEYS
    assert (result["turns"], result["a_titanium"], result["b_titanium"]) == (1000, 3000, 3000)
    assert (result["a_buildings"], result["b_units"]) == (1, 0)
    assert [tmp_path / result["replay"]] == replay_files(tmp_path)
    assert len(load_replay(tmp_path / result["replay"]).turns) == 1000
    assert done.stderr.splitlines() == [f"Completed turn {r}" for r in range(0, 1000, 100)]


LIMIT = ladder.DEFAULT_TURN_TIMEOUT_MS


@pytest.mark.parametrize("options, played, mode, limit", [
    ([], f"ladder conditions (hardened, {LIMIT} ms per turn)", "ladder", LIMIT),
    (["--source"], f"source mode, not the ladder's conditions ({LIMIT} ms per turn)", "source", LIMIT),
    (["--timeout-ms", "0"], "ladder conditions (hardened, no time limit)", "ladder", 0),
], ids=["defaults", "source", "no limit"])
def test_result_table_names_the_conditions_played(options, played, mode, limit, tmp_path):
    done = tessar("run", IDLE_DIR, IDLE_DIR, "--replay", "out/match.replay26", "--seed", "7", *options,
                  cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] in ("winner     team A", "winner     team B")
    assert lines[1:5] == ["condition  coinflip", "rounds     1000", f"played     {played}",
                          "replay     out/match.replay26"]
    assert lines[6:] == [
        "                  A        B",
        "titanium       3000     3000",
        "collected         0        0",
        "units             0        0",
        "buildings         1        1",
    ]
    assert len(load_replay(tmp_path / "out" / "match.replay26").turns) == 1000
    record = json.loads((tmp_path / "out" / "match.log.jsonl").read_text().splitlines()[0])
    assert (record["mode"], record["turn_timeout_ms"]) == (mode, limit)


def test_shipped_map_by_name(tmp_path):
    done = tessar("run", IDLE_DIR, IDLE_DIR, "--map", "skirmish", "--replay", "r.replay26",
                  "--json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert load_replay(tmp_path / "r.replay26").map.width == 20


def test_default_replays_never_overwrite_earlier_ones(tmp_path):
    for _ in range(2):
        done = tessar("run", IDLE_DIR, IDLE_DIR, "--json", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
    written = replay_files(tmp_path)
    assert len(written) == 2
    assert all(len(load_replay(path).turns) == 1000 for path in written)


def test_default_replay_name_counts_up_past_existing_files(tmp_path):
    bot_a = match.Bot("A", "mine", tmp_path / "mine" / "main.py")
    bot_b = match.Bot("B", "their bot.py", tmp_path / "their bot.py")
    at = datetime(2025, 3, 4, 5, 6, 7)
    first = match.default_replay_path(bot_a, bot_b, 9, tmp_path / "replays", now=at)
    first.write_bytes(b"earlier match")
    second = match.default_replay_path(bot_a, bot_b, 9, tmp_path / "replays", now=at)
    third = match.default_replay_path(bot_a, bot_b, 9, tmp_path / "replays", now=at)
    assert [first.name, second.name, third.name] == [
        "20250304-050607-mine-vs-their_bot-seed9.replay26",
        "20250304-050607-mine-vs-their_bot-seed9-2.replay26",
        "20250304-050607-mine-vs-their_bot-seed9-3.replay26",
    ]
    assert first.read_bytes() == b"earlier match"


def test_progress_bar_on_a_terminal(tmp_path):
    controller, terminal = pty.openpty()
    try:
        done = tessar("run", IDLE_DIR, IDLE_DIR, "--json", "--replay", "r.replay26",
                      cwd=tmp_path, stderr=terminal)
        os.close(terminal)
        drawn = b""
        while chunk := _read_or_none(controller):
            drawn += chunk
    finally:
        os.close(controller)
    assert done.returncode == 0
    assert json.loads(done.stdout)["turns"] == 1000
    text = drawn.decode()
    assert "Completed turn" not in text
    assert f"\rround  901/1000 [{'#' * 27}{'-' * 3}]" in text
    assert text.endswith("\r\x1b[K")


def _read_or_none(fd: int) -> bytes | None:
    try:
        return os.read(fd, 4096)
    except OSError:  # the terminal's other side is closed
        return None


def test_map_subcommands_are_the_map_tools(tmp_path):
    shown = tessar("map", "show", ROOT / "maps" / "default.map26", cwd=tmp_path)
    assert shown.returncode == 0
    assert shown.stdout == maptool.map_to_text(maptool.read_map(ROOT / "maps" / "default.map26"))
    (tmp_path / "junk.map26").write_bytes(b"\xff\xff")
    checked = tessar("map", "validate", "junk.map26", cwd=tmp_path)
    assert checked.returncode == 1
    assert checked.stderr.startswith("junk.map26: error: not a map file")
    assert tessar("map", "--help", cwd=tmp_path).returncode == 0


def test_replay_view_hands_its_arguments_to_the_viewer(monkeypatch):
    seen = []

    def add_arguments(parser):
        parser.add_argument("path")
        parser.add_argument("--speed", type=int)

    fake = types.SimpleNamespace(add_arguments=add_arguments, run=lambda args: seen.append(args) or 7)
    monkeypatch.setitem(sys.modules, "tessar_tools.viewer", fake)
    assert cli.main(["replay", "view", "--speed", "3", "game.replay26"]) == 7
    assert (seen[0].path, seen[0].speed) == ("game.replay26", 3)


def test_replay_view_without_the_viewer_says_so(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "tessar_tools.viewer", None)
    assert cli.main(["replay", "view", "game.replay26"]) == 1
    assert capsys.readouterr().err.startswith("tessar: the replay viewer is not available")


def test_shipped_example_bots_by_name(tmp_path):
    env = {name: value for name, value in os.environ.items() if name != "TESSAR_ENGINE_ROOT"}
    done = tessar("run", "idle", "starter", "--map", "skirmish", "--json", "--replay", "r.replay26",
                  cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["turns"] >= 1
    # A directory of that name in the working directory comes first.
    write_bot(tmp_path / "idle", FINALLY_BOT)
    done = tessar("run", "idle", "starter", cwd=tmp_path, env=env)
    assert done.returncode == 10
    assert done.stderr.startswith("tessar: bot A (idle) failed validation: ")


def test_new_writes_the_starter_template_and_refuses_an_existing_directory(tmp_path):
    done = tessar("new", "bots/mine", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    bot = tmp_path / "bots" / "mine"
    assert sorted(path.name for path in bot.iterdir()) == ["main.py", "test_bot.py"]
    assert (bot / "main.py").read_text() == (ROOT / "examples" / "bots" / "starter" / "main.py").read_text()
    assert "tessar run bots/mine idle" in done.stdout
    assert "tessar check bots/mine" in done.stdout
    guide = Path(done.stdout.split("guide:")[1].strip())
    assert guide.is_file() and guide.name == "README.md"  # the player's guide, where it is installed
    (bot / "main.py").write_text("# mine\n")
    for existing in ("bots/mine", "bots/mine/main.py"):
        done = tessar("new", existing, cwd=tmp_path)
        assert (done.returncode, done.stderr) == (1, f"tessar: {existing} already exists; give a new directory\n")
    assert (bot / "main.py").read_text() == "# mine\n"


@pytest.mark.parametrize("args", [
    ["--version"], ["run", "--version"], ["check", "--version"], ["new", "--version"],
    ["replay", "summary", "--version"], ["replay", "view", "--version"], ["rerun", "--version"],
    ["tournament", "--version"], ["compare", "--version"], ["map", "--version"],
    ["map", "generate", "--version"], ["map", "validate", "--version"],
], ids=lambda args: " ".join(args))
def test_every_command_tells_its_version(args, tmp_path):
    from importlib.metadata import version

    done = tessar(*args, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().endswith(version("tessar")) and done.stdout.startswith("tessar")


@pytest.mark.parametrize("text, shown", [
    ("tank é ünïcode", "tank é ünïcode"),
    ("\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"),
    ("two\nlines\r\ttab", "two\\nlines\\r\\ttab"),
    ("\x85\x9b", "\\x85\\x9b"),
    ("gnikcah\u202e.py", "gnikcah\\u202e.py"),
    ("line\u2028sep", "line\\u2028sep"),
    ("look\u200balike\u00a0", "look\\u200balike\\xa0"),
    ("tag\U000e0041", "tag\\U000e0041"),
    (7, "7"),
])
def test_bot_chosen_text_is_one_printable_line(text, shown):
    assert printable(text) == shown
