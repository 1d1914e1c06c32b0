"""Bots that try to stall or void a match: threads, code run outside the
clock, interrupts. Each plays in source mode and in precompiled mode, and
the match must go on to its normal end."""
import marshal
import pathlib
import subprocess
import sys
import textwrap

import pytest

from engine import IDLE_BOT, ONE_CORE_EACH, ROOT, Outcome, load_replay, play, unit_outputs, write_bot, write_map

BIN = pathlib.Path(sys.executable).parent
MODES = ["source", "precompiled"]


@pytest.fixture
def one_core(tmp_path):
    return write_map(tmp_path / "one.map26", ONE_CORE_EACH)


def play_mode(mode, tmp_path, map_path, source, *, timeout_ms=0) -> tuple[Outcome, pathlib.Path]:
    """Plays the bot (team A) against the idle bot in a fresh process."""
    replay = tmp_path / f"{mode}.replay26"
    if mode == "source":
        bot = write_bot(tmp_path / "bot", source)
        return play(map_path, replay, player_a=bot, extra_args=f"turn_timeout_ms={timeout_ms}"), replay
    code = {"main": compile(textwrap.dedent(source), "<bot>/main.py", "exec")}
    bot = tmp_path / "bot.tsc"
    bot.write_bytes(marshal.dumps(code))
    idle = tmp_path / "idle.tsc"
    idle.write_bytes(marshal.dumps({"main": compile(IDLE_BOT.read_text(), "<bot>/main.py", "exec")}))
    proc = subprocess.run([str(BIN / "tessar-match"), "--precompiled", "--a", str(bot), "--b", str(idle),
                           "--map", str(map_path), "--replay", str(replay), "--timeout-ms", str(timeout_ms)],
                          capture_output=True, text=True, timeout=300)
    return Outcome(proc.returncode, proc.stdout, proc.stderr), replay


def texts_of_team_a(replay_path) -> list[str]:
    replay = load_replay(replay_path)
    (core_a,) = [c.id for c in replay.map.cores if c.team == 0]
    return [text for _, unit, text, _ in unit_outputs(replay) if unit == core_a]


# ------------------------------------------------------------------ threads

SPINNING_THREADS = """
    import threading


    def spin():
        while True:
            pass


    ROUTES = {
        "threading": lambda: threading.Thread(target=spin).start(),
        "daemon": lambda: threading.Thread(target=spin, daemon=True).start(),
        "_thread": lambda: threading.get_ident.__self__.start_new_thread(spin, ()),
    }


    def attempt(start):
        try:
            start()
            return "started"
        except AttributeError:
            return "AttributeError"
        except RuntimeError as error:
            return "RuntimeError: " + str(error)


    AT_LOAD = {name: attempt(start) for name, start in ROUTES.items()}


    class Player:
        def run(self, controller):
            if controller.get_current_round() == 0:
                print(AT_LOAD)
                print({name: attempt(start) for name, start in ROUTES.items()})
    """

REFUSED = "RuntimeError: bots cannot start threads: a unit's code runs only during its turn, on the engine's thread"
DAEMON_REFUSED = "RuntimeError: daemon threads are disabled in this (sub)interpreter"


@pytest.mark.parametrize("mode", MODES)
def test_bots_cannot_start_threads(tmp_path, one_core, mode):
    outcome, replay = play_mode(mode, tmp_path, one_core, SPINNING_THREADS)
    assert outcome.status == 0, outcome.stderr
    assert outcome.result["turns"] == 1000
    texts = texts_of_team_a(replay)
    if mode == "source":
        expected = {"threading": REFUSED, "daemon": DAEMON_REFUSED, "_thread": REFUSED}
    else:  # the hardened threading module has no Thread class at all
        expected = {"threading": "AttributeError", "daemon": "AttributeError", "_thread": REFUSED}
    assert texts[0] == f"{expected}\n{expected}\n"
