"""tessar-match --team-processes: each team's units in a process of its own
(tessar-team), the engine driving both over their channels. A bot observes
nothing new, a match comes out as in one process, and a team whose process
ends loses on its own account."""
import json
import pathlib
import shutil
import subprocess
import sys

import pytest

from engine import MAPS, ROOT, Outcome, load_replay, write_bot

BIN = pathlib.Path(sys.executable).parent
BOTS = ROOT / "examples" / "bots"


def tessar_match(*args, cwd) -> Outcome:
    proc = subprocess.run([str(BIN / "tessar-match"), *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, timeout=600)
    return Outcome(proc.returncode, proc.stdout, proc.stderr)


def compiled(bot_dir: pathlib.Path, out: pathlib.Path) -> pathlib.Path:
    subprocess.run([str(BIN / "tessar-compile"), str(bot_dir), str(out)], check=True, capture_output=True)
    return out


def both_ways(tmp_path, a, b, *options) -> tuple[Outcome, Outcome]:
    """The same match in one process and with team processes, each in a
    folder of its own; the replay is "match.replay26" there."""
    outcomes = []
    for folder, extra in (("one", ()), ("three", ("--team-processes",))):
        (tmp_path / folder).mkdir()
        outcomes.append(tessar_match("--a", a, "--b", b, "--replay", "match.replay26", *options, *extra,
                                     cwd=tmp_path / folder))
    return outcomes[0], outcomes[1]


def without_turn_times(log: str) -> list[dict]:
    """The match log's events; turn times are measured, and differ run to run."""
    return [event for event in map(json.loads, log.splitlines()) if event["event"] != "turn_times"]


MATCHES = [
    pytest.param("starter", "rusher", "default.map26", 1, id="starter-rusher-default"),
    pytest.param("duel_a", "duel_b", "canyon.map26", 7, id="duel-canyon"),
]


@pytest.mark.parametrize("precompiled", [False, True], ids=["source", "precompiled"])
@pytest.mark.parametrize("a, b, map_name, seed", MATCHES)
def test_example_matches_come_out_byte_identical(tmp_path, a, b, map_name, seed, precompiled):
    if precompiled:
        bot_a, bot_b = compiled(BOTS / a, tmp_path / "a.tsc"), compiled(BOTS / b, tmp_path / "b.tsc")
        options = ("--precompiled",)
    else:
        bot_a, bot_b = BOTS / a / "main.py", BOTS / b / "main.py"
        options = ()
    one, three = both_ways(tmp_path, bot_a, bot_b, "--map", MAPS / map_name, "--seed", seed, *options)
    assert one.status == three.status == 0, three.stderr
    replay_one = (tmp_path / "one" / "match.replay26").read_bytes()
    replay_three = (tmp_path / "three" / "match.replay26").read_bytes()
    assert replay_three == replay_one
    assert len(load_replay(tmp_path / "three" / "match.replay26").turns) == one.result["turns"]
    assert three.stdout == one.stdout
    assert three.stderr == one.stderr


# Prints, writes to stderr, is refused, raises in some units' turns and runs
# past the time limit in others, then resigns: what the terminal, the replay
# and the match log keep of a bot that goes wrong.
TROUBLED = """
    import sys

    from tessar import EntityType, GameError, Position


    class Player:
        def __init__(self):
            self.turn = 0
            print("made")
            sys.stderr.write("starting\\n")

        def run(self, c):
            self.turn += 1
            me = c.get_position()
            if c.get_entity_type() == EntityType.CORE:
                if self.turn == 12:
                    c.resign("enough")
                for dx in range(-1, 3):
                    for dy in range(-1, 3):
                        spot = Position(me.x + dx, me.y + dy)
                        if c.can_spawn(spot):
                            c.spawn_builder(spot)
                            print("spawned", spot.x, spot.y)
                            return
                return
            print("turn", self.turn, c.get_id(), me)
            sys.stderr.write("note %d\\n" % self.turn)
            try:
                c.spawn_builder(me)
            except GameError as refused:
                print("refused:", refused, getattr(refused, "__notes__", None))
            if self.turn == 3 and c.get_id() % 3 == 0:
                raise KeyError("boom")
            if self.turn % 4 == 0:
                while True:
                    pass
    """


def test_a_troubled_bot_reads_the_same_on_the_terminal_the_replay_and_the_match_log(tmp_path):
    bot = write_bot(tmp_path / "troubled", TROUBLED)
    one, three = both_ways(tmp_path, BOTS / "starter" / "main.py", bot, "--map", MAPS / "canyon.map26",
                           "--timeout-ms", "100", "--log", "match.log")
    assert one.status == three.status == 0, three.stderr
    assert "timed out" in one.stderr and "raised" in one.stderr
    assert three.stderr == one.stderr
    assert three.stdout == one.stdout
    assert (tmp_path / "three" / "match.replay26").read_bytes() == (tmp_path / "one" / "match.replay26").read_bytes()
    log_one = without_turn_times((tmp_path / "one" / "match.log").read_text())
    log_three = without_turn_times((tmp_path / "three" / "match.log").read_text())
    assert {event["event"] for event in log_one} >= {"stderr", "crash", "timeout"}
    assert log_three == log_one


def test_a_bot_that_fails_to_start_reads_the_same_on_the_terminal_and_in_the_match_log(tmp_path):
    failing = write_bot(tmp_path / "failing", """
        import sys


        class Player:
            def __init__(self):
                sys.stderr.write("about to fail\\n")
                raise ValueError("no start")
        """)
    one, three = both_ways(tmp_path, BOTS / "starter" / "main.py", failing, "--map", MAPS / "default.map26",
                           "--log", "match.log")
    assert one.status == three.status == 0, three.stderr
    assert "[runner] unit 2 failed to init: ValueError: no start" in one.stderr
    assert three.stderr == one.stderr
    assert three.stdout == one.stdout
    log_one = without_turn_times((tmp_path / "one" / "match.log").read_text())
    assert any(event["event"] == "crash" and event["stage"] == "init" for event in log_one)
    assert without_turn_times((tmp_path / "three" / "match.log").read_text()) == log_one


# A bot whose code ends its own process at a chosen moment: its team's
# process with team processes.
ENDS_ITS_PROCESS = """
    import os

    {at_import}

    class Player:
        def __init__(self):
            self.turn = 0
            {at_init}

        def run(self, c):
            self.turn += 1
            if self.turn == 3:
                os._exit(0)
    """


@pytest.mark.parametrize("moment", ["turn", "init"])
@pytest.mark.parametrize("team", ["A", "B"])
def test_a_team_whose_process_ends_loses_with_the_rounds_played(tmp_path, team, moment):
    source = ENDS_ITS_PROCESS.format(at_import="", at_init="os._exit(0)" if moment == "init" else "")
    ender = write_bot(tmp_path / "ender", source)
    starter = BOTS / "starter" / "main.py"
    a, b = (ender, starter) if team == "A" else (starter, ender)
    outcome = tessar_match("--a", a, "--b", b, "--map", MAPS / "default.map26", "--replay", "match.replay26",
                           "--team-processes", cwd=tmp_path)
    assert outcome.status == (10 if team == "A" else 11), outcome.stderr
    assert f"[engine] team {team}'s process ended while" in outcome.stderr
    assert f"team {team} loses" in outcome.stderr
    replay = load_replay(tmp_path / "match.replay26")
    winner = 1 if team == "A" else 0
    assert replay.winner == winner
    assert replay.win_condition == "process_ended"
    # The rounds before the one it ended in are there, sealed.
    assert len(replay.turns) == (0 if moment == "init" else 2)


def test_a_team_whose_process_ends_while_loading_loses_before_the_match(tmp_path):
    ender = write_bot(tmp_path / "ender", ENDS_ITS_PROCESS.format(at_import="os._exit(0)", at_init=""))
    outcome = tessar_match("--a", BOTS / "starter" / "main.py", "--b", ender, "--map", MAPS / "default.map26",
                           "--replay", "match.replay26", "--team-processes", cwd=tmp_path)
    assert outcome.status == 11, outcome.stderr
    assert "[engine] team B's process ended while loading its bot; team B loses" in outcome.stderr
    assert not (tmp_path / "match.replay26").exists()


def test_the_team_process_inherits_no_descriptor_of_the_engine(tmp_path):
    """A bot's process holds its channel and its hang-up socket, and nothing
    the caller passed the engine (here the match log's descriptor)."""
    probe = write_bot(tmp_path / "probe", """
        import os


        class Player:
            def run(self, c):
                for name in os.listdir("/proc/self/fd"):
                    try:
                        print(name, os.readlink("/proc/self/fd/" + name))
                    except OSError:
                        pass
                c.self_destruct()
        """)
    log = tmp_path / "passed.log"
    with open(log, "ab") as passed:
        fd = passed.fileno()
        proc = subprocess.run([str(BIN / "tessar-match"), "--a", probe, "--b", probe, "--map",
                               MAPS / "default.map26", "--replay", tmp_path / "match.replay26", "--log-fd", str(fd),
                               "--team-processes"], capture_output=True, text=True, pass_fds=(fd,), timeout=300)
    assert proc.returncode == 0, proc.stderr
    printed = "".join(event.unit_output.text for turn in load_replay(tmp_path / "match.replay26").turns
                      for event in turn.events if event.WhichOneof("event") == "unit_output")
    links = dict(line.split(" ", 1) for line in printed.splitlines())
    assert links["3"].startswith("/memfd:"), links
    assert links["4"].startswith("socket:"), links
    assert str(log) not in links.values()
    assert log.read_text(), "the engine itself still writes the log"


# Takes the time limit's interrupt and runs on, four times its budget.
SWALLOWER = """
    import time


    class Swallow:
        def __enter__(self):
            return self

        def __exit__(self, *raised):
            return True


    class Player:
        def run(self, c):
            started = time.monotonic()
            while time.monotonic() - started < 0.25:
                with Swallow():
                    while time.monotonic() - started < 0.25:
                        pass
    """


def test_a_bot_that_runs_on_after_the_interrupt_is_destroyed_as_in_one_process(tmp_path):
    swallower = write_bot(tmp_path / "swallower", SWALLOWER)
    one, three = both_ways(tmp_path, BOTS / "idle" / "main.py", swallower, "--map", MAPS / "default.map26",
                           "--timeout-ms", "50")
    assert one.status == three.status == 0, three.stderr
    for outcome in (one, three):
        assert "(team B) ran on after the time limit interrupted it" in outcome.stderr
    assert three.result == one.result
    assert (tmp_path / "three" / "match.replay26").read_bytes() == (tmp_path / "one" / "match.replay26").read_bytes()


def test_without_tessar_team_beside_it_the_match_is_an_engine_error(tmp_path):
    """No bot code has run before a team process has read `start`: a team
    process that cannot start is the engine's failure, not a team's."""
    lone = tmp_path / "lone"
    lone.mkdir()
    shutil.copy2(BIN / "tessar-match", lone / "tessar-match")
    proc = subprocess.run([str(lone / "tessar-match"), "--team-processes", "--engine-root", ROOT,
                           "--a", BOTS / "idle" / "main.py", "--b", BOTS / "idle" / "main.py",
                           "--map", MAPS / "default.map26", "--replay", tmp_path / "match.replay26"],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 3, proc.stderr
    assert proc.stderr.startswith(f"tessar-match: team A's process ({lone / 'tessar-team'}) ")
    assert proc.stderr.rstrip().endswith("ended while starting")
    assert not (tmp_path / "match.replay26").exists()


def test_output_past_the_caps_is_dropped_the_same_way(tmp_path):
    loud = write_bot(tmp_path / "loud", """
        import sys


        class Player:
            def __init__(self):
                self.turn = 0

            def run(self, c):
                self.turn += 1
                print("x" * 20000)
                sys.stderr.write("y" * 20000 + "\\\\n")
                if self.turn == 4:
                    c.resign()
        """)
    one, three = both_ways(tmp_path, BOTS / "idle" / "main.py", loud, "--map", MAPS / "default.map26",
                           "--log", "match.log")
    assert one.status == three.status == 0, three.stderr
    assert three.stderr == one.stderr
    assert (tmp_path / "three" / "match.replay26").read_bytes() == (tmp_path / "one" / "match.replay26").read_bytes()
    printed = [event.unit_output.text for turn in load_replay(tmp_path / "three" / "match.replay26").turns
               for event in turn.events if event.WhichOneof("event") == "unit_output" and event.unit_output.text]
    assert printed and all(len(text) < 9000 for text in printed)
    assert without_turn_times((tmp_path / "three" / "match.log").read_text()) == \
        without_turn_times((tmp_path / "one" / "match.log").read_text())


@pytest.mark.parametrize("seat", ["A", "B"])
def test_a_bot_that_fails_its_trial_load_fails_the_same_way(tmp_path, seat):
    failing = write_bot(tmp_path / "failing", 'raise ImportError("nope")\n')
    starter = BOTS / "starter" / "main.py"
    a, b = (failing, starter) if seat == "A" else (starter, failing)
    one, three = both_ways(tmp_path, a, b, "--map", MAPS / "default.map26")
    assert one.status == three.status == (10 if seat == "A" else 11)
    assert three.stderr == one.stderr == f"Bot {seat} failed to load: ImportError: nope\n"
    assert three.stdout == one.stdout


# Calls every Controller method with arguments of every shape, a few methods
# a turn, and prints what each returned or raised: the binder's conversions
# and their errors, the rules' refusals and notes, the result objects.
EVERY_CALL = """
    from tessar import Direction, EntityType, Position

    ARGUMENTS = [(), (0,), (-1,), (2 ** 40,), ("x",), (None,), (1.5,), (Position(2, 2),), ((3, 4),),
                 (Direction.NORTH,), (EntityType.GUNNER,), (Position(3, 3), Direction.EAST),
                 (EntityType.CONVEYOR, Position(4, 4), Direction.SOUTH), (EntityType.BARRIER, Position(4, 5)),
                 (0, 1), ("message \\u00e9\\u20ac" * 3,)]
    ENDING = {"resign", "self_destruct"}


    class Catch:
        error = None

        def __enter__(self):
            return self

        def __exit__(self, kind, error, traceback):
            self.error = error
            return True


    class Player:
        def __init__(self):
            self.turn = 0

        def run(self, c):
            self.turn += 1
            names = sorted(name for name in dir(c) if not name.startswith("_") and name not in ENDING)
            if self.turn > len(names) // 3 + 2:
                if c.get_entity_type() == EntityType.CORE:
                    c.resign("done \\u00e9")
                return
            for name in names[(self.turn - 1) * 3:self.turn * 3]:
                for arguments in ARGUMENTS:
                    box = Catch()  # whatever the call raises, the engine's internal error too
                    value = None
                    with box:
                        value = getattr(c, name)(*arguments)
                    if box.error is not None:
                        value = (type(box.error).__name__, str(box.error), getattr(box.error, "__notes__", None))
                    if name == "get_cpu_time_elapsed" and box.error is None:
                        value = type(value).__name__  # the clock's reading differs run to run
                    print(name, len(arguments), repr(value)[:60])
            box = Catch()
            with box:
                c.spawn_builder(dx=1)
            print("keyword", box.error)
    """


def test_every_call_with_every_shape_of_argument_answers_the_same(tmp_path):
    prober = write_bot(tmp_path / "prober", EVERY_CALL)
    one, three = both_ways(tmp_path, prober, prober, "--map", MAPS / "default.map26")
    assert one.status == three.status == 0, three.stderr
    replay = load_replay(tmp_path / "one" / "match.replay26")
    printed = "".join(event.unit_output.text for turn in replay.turns for event in turn.events
                      if event.WhichOneof("event") == "unit_output")
    assert "GameError" in printed and "TypeError" in printed
    assert (tmp_path / "three" / "match.replay26").read_bytes() == (tmp_path / "one" / "match.replay26").read_bytes()
    assert three.stdout == one.stdout
    assert three.stderr == one.stderr


def test_a_turn_stuck_past_the_hard_deadline_loses_as_in_one_process(tmp_path):
    """Code no interrupt reaches: the match ends on the stuck team's account
    at the turn's hard deadline, with the same replay of the rounds played."""
    sleeper = write_bot(tmp_path / "sleeper", """
        import time


        class Player:
            def __init__(self):
                self.turn = 0

            def run(self, c):
                self.turn += 1
                if self.turn == 3:
                    time.sleep(60)
        """)
    one, three = both_ways(tmp_path, BOTS / "starter" / "main.py", sleeper, "--map", MAPS / "default.map26",
                           "--timeout-ms", "50")
    assert one.status == three.status == 11, three.stderr
    # The same line as in one process, naming the unit whose turn it was.
    stuck = [line for line in one.stderr.splitlines() if "exceeded the hard time limit" in line]
    assert stuck and stuck[0].startswith("[runner] unit ") and stuck[0] in three.stderr.splitlines()
    replay = load_replay(tmp_path / "three" / "match.replay26")
    assert replay.winner == 0 and replay.win_condition == "hard_time_limit"
    assert (tmp_path / "three" / "match.replay26").read_bytes() == (tmp_path / "one" / "match.replay26").read_bytes()


SPINNER = """
    class Player:
        def run(self, c):
            while True:
                pass
    """


def test_a_team_process_runs_under_the_callers_cpu_limit_and_alone_loses_by_it(tmp_path):
    """--cpu-seconds holds for each team's process on its own: the spinning
    team's process is ended by its CPU limit and that team loses; the other
    team's process, which only waits, is untouched."""
    spinner = write_bot(tmp_path / "spinner", SPINNER)
    outcome = tessar_match("--a", BOTS / "starter" / "main.py", "--b", spinner, "--map", MAPS / "default.map26",
                           "--replay", "match.replay26", "--team-processes", "--timeout-ms", "0",
                           "--cpu-seconds", "2", cwd=tmp_path)
    assert outcome.status == 11, outcome.stderr
    assert "[engine] team B's process ended while a unit's turn ran; team B loses" in outcome.stderr
    replay = load_replay(tmp_path / "match.replay26")
    assert (replay.winner, replay.win_condition) == (0, "process_ended")
