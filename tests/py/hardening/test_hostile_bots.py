"""Bots that try to stall or void a match: threads, code run outside the
clock, interrupts. Each plays in source mode and in precompiled mode, and
the match must go on to its normal end."""
import contextlib
import json
import marshal
import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import pytest

from engine import IDLE_BOT, ONE_CORE_EACH, ROOT, Outcome, load_replay, play, unit_outputs, write_bot, write_map

BIN = pathlib.Path(sys.executable).parent
# The sanitizer build brings its own.
MATCH_PROGRAM = os.environ.get("TESSAR_MATCH_PROGRAM", str(BIN / "tessar-match"))
MODES = ["source", "precompiled"]

pytestmark = pytest.mark.sanitize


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
    proc = subprocess.run([MATCH_PROGRAM, "--precompiled", "--a", str(bot), "--b", str(idle),
                           "--map", str(map_path), "--replay", str(replay), "--timeout-ms", str(timeout_ms)],
                          capture_output=True, text=True, timeout=300)
    return Outcome(proc.returncode, proc.stdout, proc.stderr), replay


def turns_of_team_a(replay_path) -> list[tuple[str, bool]]:
    """(printed text, timed out) of each turn of team A's core."""
    replay = load_replay(replay_path)
    (core_a,) = [c.id for c in replay.map.cores if c.team == 0]
    return [(text, timed_out) for _, unit, text, timed_out in unit_outputs(replay) if unit == core_a]


def texts_of_team_a(replay_path) -> list[str]:
    return [text for text, _ in turns_of_team_a(replay_path)]


def play_to_the_end(mode, tmp_path, map_path, source, *, timeout_ms=0) -> pathlib.Path:
    """Plays the bot, asserts the match ran all its rounds, returns the replay."""
    outcome, replay = play_mode(mode, tmp_path, map_path, source, timeout_ms=timeout_ms)
    assert outcome.status == 0, outcome.stderr
    assert outcome.result["turns"] == 1000
    return replay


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
    replay = play_to_the_end(mode, tmp_path, one_core, SPINNING_THREADS)
    texts = texts_of_team_a(replay)
    if mode == "source":
        expected = {"threading": REFUSED, "daemon": DAEMON_REFUSED, "_thread": REFUSED}
    else:  # the hardened threading module has no Thread class at all
        expected = {"threading": "AttributeError", "daemon": "AttributeError", "_thread": REFUSED}
    assert texts[0] == f"{expected}\n{expected}\n"


# ------------------------------------------------------------ the clock

# Every stall below spins for good: a stall the engine does not cut hangs the
# match (or, past the hard limit, ends the process with status 10).
SPIN = """
def spin(*args):
    while True:
        pass
"""


def spinning(source: str) -> str:
    """A bot's source with `spin` defined first."""
    return SPIN + textwrap.dedent(source)

OUTSIDE_THE_TURN = {
    "stderr while a traceback prints": """
        import sys

        class Spinning:
            write = spin

            def flush(self):
                pass

        class Player:
            def run(self, controller):
                sys.stderr = Spinning()
                raise ValueError("printed through a spinning stderr")
        """,
    "excepthook": """
        import sys

        class Player:
            def run(self, controller):
                sys.excepthook = spin
                raise ValueError("printed without the hook")
        """,
    "excepthook that exits": """
        import sys

        def leave(*args):
            sys.exit(3)

        class Player:
            def run(self, controller):
                sys.excepthook = leave
                raise ValueError("printed without the hook")
        """,
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("route", OUTSIDE_THE_TURN)
def test_a_traceback_is_printed_under_the_clock(tmp_path, one_core, mode, route):
    source = spinning(OUTSIDE_THE_TURN[route])
    outcome, replay = play_mode(mode, tmp_path, one_core, source, timeout_ms=50)
    # The unit raised, so it is destroyed: team A loses its core in round 0.
    assert outcome.status == 0, outcome.stderr
    assert (outcome.result["winner"], outcome.result["turns"]) == ("B", 1)
    if route != "stderr while a traceback prints":
        assert "ValueError: printed without the hook" in outcome.stderr


HOUSEKEEPING = {
    # gc.collect runs in every unit interpreter every 200 rounds.
    "finalizer in a collection": """
        collected = 0

        class Cycle:
            def __init__(self):
                self.me = self

            def __del__(self):
                global collected
                collected += 1
                spin()

        class Player:
            def run(self, controller):
                if controller.get_current_round() % 200 == 0:
                    Cycle()
                print(collected)
        """,
    "finalizer of the instance at the end": """
        class Player:
            def run(self, controller):
                pass

            def __del__(self):
                spin()
        """,
    "finalizer of a module global at the end": """
        class Spinner:
            __del__ = spin

        KEPT = Spinner()

        class Player:
            def run(self, controller):
                pass
        """,
    "atexit callback": """
        import atexit

        atexit.register(spin)

        class Player:
            def run(self, controller):
                pass
        """,
    "weak reference callback at the end": """
        import sys
        import weakref

        class Node:
            pass

        TARGET = Node()
        TARGET.me = TARGET
        sys.kept_reference = weakref.ref(TARGET, spin)

        class Player:
            def run(self, controller):
                pass
        """,
}


# Routes whose module a hardened bot may not import.
REFUSED_WHEN_HARDENED = {"atexit callback": "atexit", "weak reference callback at the end": "weakref"}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("route", HOUSEKEEPING)
def test_bot_code_run_while_an_interpreter_is_collected_or_ended_is_cut(tmp_path, one_core, mode, route):
    refused = REFUSED_WHEN_HARDENED.get(route)
    if mode == "precompiled" and refused:
        # A hardened bot cannot import what this route needs: it fails to load.
        outcome, _ = play_mode(mode, tmp_path, one_core, spinning(HOUSEKEEPING[route]), timeout_ms=50)
        assert outcome.status == 10
        assert outcome.stderr == f"Bot A failed to load: RuntimeError: not allowed in a hardened bot: import {refused}\n"
        return
    replay = play_to_the_end(mode, tmp_path, one_core, spinning(HOUSEKEEPING[route]), timeout_ms=50)
    texts = texts_of_team_a(replay)
    if route == "finalizer in a collection":
        # Each cycle made in rounds 0, 200, ... is finalized after rounds 199, 399, ...
        assert [texts[r] for r in (199, 200, 399, 400, 999)] == ["0\n", "1\n", "1\n", "2\n", "4\n"]


IN_THE_TURN = {
    # The interrupt of a slow argument property must reach the bot, not turn
    # into the argument's TypeError.
    "property of a position argument": """
        class Position:
            x = property(spin)
            y = 0

        class Player:
            def run(self, controller):
                if controller.get_current_round() < 3:
                    try:
                        controller.is_in_vision(Position())
                    except TypeError:
                        print("cleared")
                    spin()
        """,
    "stdout the bot replaced": """
        import sys

        class Spinning:
            write = spin

        class Player:
            def run(self, controller):
                if controller.get_current_round() < 3:
                    print("before")
                    sys.stdout = Spinning()
                    print("spins")
        """,
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("route", IN_THE_TURN)
def test_a_stalled_turn_is_cut_and_marked(tmp_path, one_core, mode, route):
    replay = play_to_the_end(mode, tmp_path, one_core, spinning(IN_THE_TURN[route]), timeout_ms=50)
    turns = turns_of_team_a(replay)
    # The replaced stdout stays the bot's: later turns spin at their first print.
    first = "before\n" if route == "stdout the bot replaced" else ""
    assert turns[:4] == [(first, True)] + [("", True)] * 2 + [("", False)]


# One SystemExit is swallowed by __exit__: the interrupt comes again, and the
# time the bot ran on is paid for.
SWALLOWING = """
    class Swallow:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return True

    class Player:
        def run(self, controller):
            if controller.get_current_round() < 3:
                with Swallow():
                    spin()
                spin()
    """


@pytest.mark.parametrize("mode", MODES)
def test_a_turn_that_swallows_the_interrupt_is_cut_and_pays_for_it(tmp_path, one_core, mode):
    outcome, replay = play_mode(mode, tmp_path, one_core, spinning(SWALLOWING), timeout_ms=50)
    assert outcome.status == 0, outcome.stderr
    turns = turns_of_team_a(replay)
    swallowing, rest = turns[:3], turns[3:]
    assert swallowing and set(swallowing) == {("", True)}
    # It ran on past its budget: debt shortens the next turns (or sits them
    # out), and past twice its budget the core is destroyed.
    if "(team A) ran on after the time limit interrupted it" in outcome.stderr:
        assert not rest and outcome.result["winner"] == "B"
    else:
        assert len(swallowing) == 3 and ("", False) in rest


def test_the_engine_sets_stdout_on_the_real_sys(tmp_path, one_core):
    outcome, replay = play_mode("source", tmp_path, one_core, """
        import sys
        import types

        class Player:
            def run(self, controller):
                if controller.get_current_round() == 0:
                    sys.modules["sys"] = types.SimpleNamespace()
                print("turn", controller.get_current_round())
        """)
    assert outcome.status == 0, outcome.stderr
    assert texts_of_team_a(replay)[:2] == ["turn 0\n", "turn 1\n"]


# ------------------------------------------------------------ interrupts

@pytest.mark.parametrize("mode", MODES)
def test_a_keyboard_interrupt_a_bot_raises_is_its_own_exception(tmp_path, one_core, mode):
    outcome, replay = play_mode(mode, tmp_path, one_core, """
        class Player:
            def run(self, controller):
                raise KeyboardInterrupt("from the bot")
        """)
    assert outcome.status == 0, outcome.stderr
    assert (outcome.result["winner"], outcome.result["turns"]) == ("B", 1)
    assert "KeyboardInterrupt: from the bot" in outcome.stderr


# Spins with no time limit from its second turn on: only a real interrupt stops it.
SPINS_FROM_ROUND_ONE = spinning("""
    class Player:
        def run(self, controller):
            if controller.get_current_round() >= 1:
                spin()
    """)


def wait_for_line(stream, wanted: str) -> None:
    for line in stream:
        if line.strip() == wanted:
            return
    raise AssertionError(f"no line {wanted!r}")


def test_an_interrupt_stops_a_spinning_bot_and_the_process_can_play_again(tmp_path, one_core):
    bot = write_bot(tmp_path / "spinner", SPINS_FROM_ROUND_ONE)
    script = textwrap.dedent(f"""
        import tessar_engine
        args = ({str(bot)!r}, {str(IDLE_BOT)!r}, {str(ROOT)!r}, {str(one_core)!r})
        try:
            tessar_engine.run_game(*args, replay={str(tmp_path / 'r.replay26')!r})
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        again = tessar_engine.run_game({str(IDLE_BOT)!r}, *args[1:], replay={str(tmp_path / 'again.replay26')!r})
        print(again["turns"], flush=True)
        """)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        wait_for_line(child.stdout, "Completed turn 0")
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, stderr
    assert [line for line in stdout.splitlines() if not line.startswith("Completed")] == ["interrupted", "1000"]
    # The round played before the interrupt is kept, without a winner, and
    # the terminal names the unit whose code was running and where.
    assert INTERRUPT_LINES in stderr
    kept = load_replay(tmp_path / "r.replay26")
    assert (len(kept.turns), kept.HasField("winner"), kept.win_condition) == (1, False, "interrupted")


INTERRUPT_LINES = ("[runner] interrupted in round 1 while unit 1 (core, team A) was running, at main.py:3 in spin\n"
                   "[runner] replay of 1 rounds written; no winner (interrupted)\n")


def test_an_interrupt_of_a_bot_stuck_in_c_code_still_keeps_the_rounds_played(tmp_path, one_core):
    bot = write_bot(tmp_path / "stuck", """
        class Player:
            def run(self, controller):
                if controller.get_current_round() >= 1:
                    sum(range(10 ** 13))
        """)
    script = (f"import tessar_engine; tessar_engine.run_game({str(bot)!r}, {str(IDLE_BOT)!r}, {str(ROOT)!r}, "
              f"{str(one_core)!r}, replay={str(tmp_path / 'r.replay26')!r})")
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        wait_for_line(child.stdout, "Completed turn 0")
        child.send_signal(signal.SIGINT)
        _, stderr = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 130, stderr
    assert ("[runner] interrupted while unit 1 (core, team A) was running, and the bot code does not return; "
            "ending the process\n[runner] replay of 1 rounds written; no winner (interrupted)\n") in stderr
    kept = load_replay(tmp_path / "r.replay26")
    assert (len(kept.turns), kept.win_condition) == (1, "interrupted")


def children_of(pid: int) -> list[int]:
    return [int(p) for p in pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]


def alive(pid: int) -> bool:
    """Running, or stopped: not gone and not a zombie waiting to be reaped."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


@pytest.mark.parametrize("whom", ["command", "process group"])
def test_an_interrupt_ends_tessar_run_and_its_match_process(tmp_path, one_core, whom):
    write_bot(tmp_path / "spinner", SPINS_FROM_ROUND_ONE)
    command = subprocess.Popen([str(BIN / "tessar"), "run", str(tmp_path / "spinner"), str(IDLE_BOT.parent),
                                "--map", str(one_core), "--replay", str(tmp_path / "r.replay26"),
                                "--timeout-ms", "0"],  # no limit: only the interrupt ends the spin
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        wait_for_line(command.stderr, "Completed turn 0")
        (match_process,) = children_of(command.pid)
        if whom == "command":
            command.send_signal(signal.SIGINT)
        else:  # as Ctrl-C in a terminal does
            os.killpg(command.pid, signal.SIGINT)
        _, stderr = command.communicate(timeout=60)
        match_left_running = alive(match_process)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(command.pid, signal.SIGKILL)
    assert command.returncode == 130, stderr
    assert INTERRUPT_LINES in stderr
    assert f"tessar: interrupted; nobody wins (interrupted) after 1 rounds; replay {tmp_path / 'r.replay26'}" \
        in stderr.splitlines()
    assert not match_left_running
    log = [json.loads(line) for line in (tmp_path / "r.log.jsonl").read_text().splitlines()]
    assert {k: log[-2].get(k) for k in ("event", "round", "unit", "where")} == \
        {"event": "interrupted", "round": 1, "unit": 1, "where": "main.py:3 in spin"}
    assert (log[-1]["event"], log[-1]["status"]) == ("failure", 130)
