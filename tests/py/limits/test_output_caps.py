"""What a unit writes is kept up to a limit, the same in source and in
precompiled mode: per turn (stdout into the replay, stderr onto the terminal
and into the match log), the rest replaced by one line saying how much was
dropped; and per team over the match, so a bot printing every turn cannot
blow up the replay, nor spend the other team's allowance."""
from __future__ import annotations

import json
import marshal
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from engine import IDLE_BOT, ONE_CORE_EACH, ROOT, load_replay, unit_outputs, write_bot, write_map

BIN = pathlib.Path(sys.executable).parent
MATCH_PROGRAM = os.environ.get("TESSAR_MATCH_PROGRAM", str(BIN / "tessar-match"))
MODES = ["source", "precompiled"]

TURN_LIMIT = 8192
TEAM_LIMIT = 4 * 1024 * 1024


def turn_cut(dropped: int) -> str:
    return f"[output cut: {dropped} more bytes dropped; a turn keeps {TURN_LIMIT} bytes]\n"


def team_cut(dropped: int) -> str:
    return (f"[output cut: {dropped} more bytes dropped; the team's output reached {TEAM_LIMIT} bytes in this "
            "match, the rest of it is dropped]\n")


@pytest.fixture
def board(tmp_path):
    return write_map(tmp_path / "one.map26", ONE_CORE_EACH)


def play_logged(mode, tmp_path, board, bot_a: str, bot_b: str = IDLE_BOT.read_text()):
    """Plays the two bots with the engine's match log; returns the process,
    the replay and the log's records."""
    replay, log = tmp_path / f"{mode}.replay26", tmp_path / f"{mode}.log.jsonl"
    if mode == "source":
        a = write_bot(tmp_path / "a", bot_a)
        b = write_bot(tmp_path / "b", bot_b)
        call = (f"import tessar_engine; tessar_engine.run_game({str(a)!r}, {str(b)!r}, {str(ROOT)!r}, "
                f"{str(board)!r}, replay={str(replay)!r}, log={str(log)!r})")
        done = subprocess.run([sys.executable, "-c", call], capture_output=True, text=True, timeout=300)
    else:
        for name, source in (("a", bot_a), ("b", bot_b)):
            code = compile(textwrap.dedent(source), "<bot>/main.py", "exec")
            (tmp_path / f"{name}.tsc").write_bytes(marshal.dumps({"main": code}))
        done = subprocess.run([MATCH_PROGRAM, "--precompiled", "--a", str(tmp_path / "a.tsc"), "--b",
                               str(tmp_path / "b.tsc"), "--map", str(board), "--replay", str(replay),
                               "--log", str(log)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    return done, load_replay(replay), [json.loads(line) for line in log.read_text().splitlines()]


def texts_of(replay, unit: int) -> list[str]:
    return [text for _, u, text, _ in unit_outputs(replay) if u == unit]


# What one turn writes, to stdout and to stderr alike, and what a turn keeps.
ONE_TURN = {
    "within the limit": ("x" * (TURN_LIMIT - 1) + "\n", "x" * (TURN_LIMIT - 1) + "\n"),
    "ascii past the limit": ("x" * 20000, "x" * TURN_LIMIT + "\n" + turn_cut(20000 - TURN_LIMIT)),
    "two-byte characters": ("é" * 6000, "é" * (TURN_LIMIT // 2) + "\n" + turn_cut(12000 - TURN_LIMIT)),
    "three-byte characters, cut before a whole one": (
        "€" * 3000, "€" * (TURN_LIMIT // 3) + "\n" + turn_cut(9000 - TURN_LIMIT // 3 * 3)),
    "many writes": ("line\n" * 3000, "line\n" * (TURN_LIMIT // 5) + "li\n" + turn_cut(15000 - TURN_LIMIT)),
}


@pytest.mark.parametrize("mode", MODES)
def test_a_turn_keeps_its_output_up_to_the_limit_then_says_what_it_dropped(tmp_path, board, mode):
    cases = list(ONE_TURN.values())
    bot = f"""
        import sys
        CASES = {[text for text, _ in cases]!r}

        class Player:
            def run(self, c):
                r = c.get_current_round()
                if r < len(CASES):
                    sys.stdout.write(CASES[r])
                    sys.stderr.write(CASES[r])
                elif r == len(CASES):
                    sys.stderr.write("y" * 20000)
                    raise ValueError("after a full stderr")
        """
    done, replay, log = play_logged(mode, tmp_path, board, bot)
    expected = [kept for _, kept in cases]
    assert texts_of(replay, 1)[:len(cases)] == expected
    written = [r["text"] for r in log if r["event"] == "stderr" and r["unit"] == 1]
    assert written[:len(cases)] == expected
    # The terminal shows the same lines, each behind the unit's label.
    terminal = [line for line in done.stderr.splitlines() if line.startswith("[bot A unit 1 r2] ")]
    assert "\n".join(line.removeprefix("[bot A unit 1 r2] ") for line in terminal) + "\n" == expected[2]
    # A traceback has an allowance of its own: a turn that filled its stderr still shows it.
    assert f"[bot A unit 1 r{len(cases)}] ValueError: after a full stderr" in done.stderr.splitlines()


# Both teams print every turn: A exactly a turn's limit, B one short line.
FULL_TURNS = """
    import sys

    class Player:
        def run(self, c):
            print("x" * 8191)
            print("e" * 8191, file=sys.stderr)
    """
SHORT_LINES = """
    class Player:
        def run(self, c):
            print("B", c.get_current_round())
    """


@pytest.mark.parametrize("mode", MODES)
def test_a_team_that_prints_every_turn_stops_at_its_match_limit_alone(tmp_path, board, mode):
    done, replay, log = play_logged(mode, tmp_path, board, FULL_TURNS, SHORT_LINES)
    kept_turns = TEAM_LIMIT // TURN_LIMIT
    a = texts_of(replay, 1)
    assert a[:kept_turns] == ["x" * 8191 + "\n"] * kept_turns
    assert a[kept_turns] == team_cut(TURN_LIMIT)
    assert set(a[kept_turns + 1:]) == {""}
    written = [r["text"] for r in log if r["event"] == "stderr" and r["unit"] == 1]
    assert written == ["e" * 8191 + "\n"] * kept_turns + [team_cut(TURN_LIMIT)]
    assert done.stderr.count("[bot A unit 1 ") == kept_turns + 1
    # Team B's output is its own.
    assert texts_of(replay, 2) == [f"B {r}\n" for r in range(1000)]
