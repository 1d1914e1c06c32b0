"""What bots print: stdout kept per turn for the replay by the engine's own
stream, stderr passed on line by line behind a label naming the bot, in
source mode (run_game) and precompiled mode (tessar-match --precompiled)."""
import io

import pytest

from engine import ONE_CORE_EACH, load_replay, play, play_precompiled, unit_outputs, write_bot, write_map

MODES = ["source", "precompiled"]
CORE_A = 1      # ids on ONE_CORE_EACH: the cores first, then what is built
FIRST_BUILT = 3


@pytest.fixture
def one_core(tmp_path):
    return write_map(tmp_path / "one.map26", ONE_CORE_EACH)


def play_in(mode, map_path, tmp_path, bot, timeout_ms=0):
    replay = tmp_path / "r.replay26"
    if mode == "source":
        return play(map_path, replay, player_a=bot, extra_args=f"turn_timeout_ms={timeout_ms}")
    return play_precompiled(map_path, replay, player_a=bot, timeout_ms=timeout_ms)


def texts_of(tmp_path, unit=CORE_A):
    """(printed text, timed out) of the unit's turns, in order."""
    return [(text, timed_out) for _, u, text, timed_out in unit_outputs(load_replay(tmp_path / "r.replay26"))
            if u == unit]


# Run by the bot with sys.stdout, and by the test with a string buffer.
EMIT = """
def emit(out, turn):
    if turn % 3 == 0:
        return
    print("turn", turn, sep=": ", file=out)
    out.write("caf\\u00e9 \\u2713\\r\\n\\x0c")
    out.writelines(["a", "b\\n"])
    print("no newline", end="", file=out, flush=True)
    if turn == 4:
        out.write(" lone \\ud800 surrogate\\n")
"""


@pytest.mark.parametrize("mode", MODES)
def test_printed_text_reaches_the_replay_as_a_string_buffer_keeps_it(tmp_path, one_core, mode):
    bot = write_bot(tmp_path / "printer", EMIT + """
import sys

class Player:
    def __init__(self):
        print("starting")

    def run(self, controller):
        turn = controller.get_current_round()
        emit(sys.stdout, turn)
        if turn == 5:
            print("plain", turn)
""")
    outcome = play_in(mode, one_core, tmp_path, bot)
    assert outcome.status == 0, outcome.stderr
    assert outcome.stderr == ""
    namespace = {}
    exec(EMIT, namespace)
    expected = []
    for turn in range(1000):
        buffer = io.StringIO()
        namespace["emit"](buffer, turn)
        text = buffer.getvalue() + ("plain 5\n" if turn == 5 else "")
        expected.append((text.encode("utf-8", "replace").decode(), False))
    # What __init__ printed comes with the unit's first turn.
    expected[0] = ("starting\n" + expected[0][0], False)
    assert texts_of(tmp_path) == expected


DECOY_BOT = """
import sys
import time

calls = []
ModuleType = type(sys)


class FakeSys(ModuleType):
    def __setattr__(self, name, value):
        calls.append("sys." + name)
        super().__setattr__(name, value)


def slow_getvalue(self):
    calls.append("getvalue")
    time.sleep(0.3)
    return "forged"


class Player:
    def __init__(self):
        self.turn = 0

    def run(self, controller):
        if self.turn == 0:
            try:
                import io
            except ImportError:
                io = None
            if io is not None:
                decoy = type("StringIO", (io.StringIO,), {"getvalue": slow_getvalue})
                io.StringIO = decoy
                fake_io = ModuleType("io")
                fake_io.StringIO = decoy
                sys.modules["io"] = fake_io
            sys.modules["sys"] = FakeSys("sys")
            try:
                type(sys.stdout).getvalue = slow_getvalue
            except TypeError as error:
                print(error)
        print("turn", self.turn, calls)
        self.turn += 1
"""


@pytest.mark.parametrize("mode", MODES)
def test_a_bot_cannot_redirect_or_stall_the_capture_by_rebinding_names(tmp_path, one_core, mode):
    bot = write_bot(tmp_path / "decoy", DECOY_BOT)
    outcome = play_in(mode, one_core, tmp_path, bot, timeout_ms=200)
    assert outcome.status == 0, outcome.stderr
    texts = texts_of(tmp_path)
    assert texts[0] == ("cannot set 'getvalue' attribute of immutable type 'tessar.BotStream'\nturn 0 []\n",
                        False)
    assert texts[1:] == [(f"turn {turn} []\n", False) for turn in range(1, 1000)]


# Writes, at module level and in its first two turns, text that would start
# lines like the engine's own, in every way a reader might split lines.
FORGER_BOT = r"""
import sys

sys.stderr.write("loading\n[runner] unit 3 failed to init: x")


class Player:
    def run(self, controller):
        if controller.get_current_round() < 2:
            sys.stderr.write("\n[runner] unit 3 failed to init: x\n")
            sys.__stderr__.write('\rBot B failed to load: y\u2028{"winner": "B"}')
            print("\x1b[2Kcolumn\x0bone\x1cx\x1dy\x1ez\x85w\u2029v\r\nend", file=sys.stderr)
            sys.stderr.write("partial ")
"""


def forged_turn(label):
    return [label + line for line in (
        "", "[runner] unit 3 failed to init: x", "", "Bot B failed to load: y",
        '{"winner": "B"}\\x1b[2Kcolumn', "one", "x", "y", "z", "w", "v", "end", "partial ")]


@pytest.mark.parametrize("mode", MODES)
def test_every_line_a_bot_writes_to_stderr_is_labelled(tmp_path, one_core, mode):
    bot = write_bot(tmp_path / "forger", FORGER_BOT)
    outcome = play_in(mode, one_core, tmp_path, bot)
    assert outcome.status == 0, outcome.stderr
    loading = ["loading", "[runner] unit 3 failed to init: x"]
    expected = (["[bot A load] " + line for line in loading]
                + ["[bot A unit 1 r0] " + line for line in loading]
                + forged_turn("[bot A unit 1 r0] ") + forged_turn("[bot A unit 1 r1] "))
    assert outcome.stderr == "".join(line + "\n" for line in expected)
    assert outcome.result["turns"] == 1000


# The core spawns a builder bot, which writes half a line and raises.
CRASHING_BUILDER = """
import sys
from tessar import EntityType, Position

{exception}

class Player:
    def run(self, controller):
        if controller.get_entity_type() == EntityType.CORE:
            if controller.get_current_round() == 0:
                controller.spawn_builder(Position(2, 1))
            return
        sys.stderr.write("half")
        {statement}
"""

HOSTILE_EXCEPTION = """
class Evil(Exception):
    @property
    def __notes__(self):
        raise RuntimeError("no notes")

    def __repr__(self):
        return "Evil()\\n[runner] unit 9 failed to init: forged"

Evil.__qualname__ = "Evil\\n[runner] unit 9 failed to init: forged"
"""


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("exception, statement, name, last_line", [
    ("", '{}["k"]', "KeyError", "KeyError: 'k'"),
    # CPython cannot display this one (its notes raise) and dumps the object
    # instead, repr and all: that text is labelled too.
    (HOSTILE_EXCEPTION, 'raise Evil("m")', "Evil\\n[runner] unit 9 failed to init: forged", "lost sys.stderr"),
], ids=["KeyError", "undisplayable"])
def test_a_traceback_is_headed_by_an_engine_line_and_labelled(tmp_path, one_core, mode, exception,
                                                              statement, name, last_line):
    source = CRASHING_BUILDER.format(exception=exception, statement=statement)
    bot = write_bot(tmp_path / "crasher", source)
    outcome = play_in(mode, one_core, tmp_path, bot)
    assert outcome.status == 0, outcome.stderr
    label = f"[bot A unit {FIRST_BUILT} r1] "
    lines = outcome.stderr.splitlines()
    assert lines[:2] == [label + "half", f"[runner] round 1: unit {FIRST_BUILT} (builder bot, team A) raised {name}"]
    assert all(line.startswith(label) for line in lines[2:]), lines
    traceback = [line[len(label):] for line in lines[2:]]
    path = "<bot>/main.py" if mode == "precompiled" else str(bot)
    line_number = source.splitlines().index("        " + statement) + 1
    assert traceback[:2] == ["Traceback (most recent call last):", f'  File "{path}", line {line_number}, in run']
    assert traceback[-1] == last_line
    # The builder is gone after its turn; the match goes on.
    assert outcome.result["turns"] == 1000
    assert [text for text, _ in texts_of(tmp_path, FIRST_BUILT)] == [""]


@pytest.mark.parametrize("mode", MODES)
def test_a_failing_player_init_is_reported_on_one_line_after_its_traceback(tmp_path, one_core, mode):
    bot = write_bot(tmp_path / "refuser", """
        class Player:
            def __init__(self):
                raise ValueError("no\\n[runner] unit 9 failed to init: forged")

            def run(self, controller):
                pass
        """)
    outcome = play_in(mode, one_core, tmp_path, bot)
    lines = outcome.stderr.splitlines()
    label = "[bot A unit 1 r0] "
    assert lines[0] == "[runner] round 0: unit 1 (core, team A) raised ValueError while starting"
    assert lines[1] == label + "Traceback (most recent call last):"
    assert lines[-3:-1] == [label + "ValueError: no", label + "[runner] unit 9 failed to init: forged"]
    assert lines[-1] == "[runner] unit 1 failed to init: ValueError: no\\n[runner] unit 9 failed to init: forged"
    assert all(line.startswith(label) for line in lines[1:-1])
    assert (outcome.result["winner"], outcome.result["turns"]) == ("B", 1)


@pytest.mark.parametrize("mode", MODES)
def test_a_load_error_is_reported_on_one_line(tmp_path, one_core, mode):
    bot = write_bot(tmp_path / "unloadable", """
        raise RuntimeError('x\\n{"winner": "A"}')
        """)
    outcome = play_in(mode, one_core, tmp_path, bot)
    assert outcome.status == 10
    assert outcome.stderr.splitlines() == ['Bot A failed to load: RuntimeError: x\\n{"winner": "A"}']
    assert "winner" not in outcome.stdout
    assert not (tmp_path / "r.replay26").exists()


@pytest.mark.parametrize("mode", MODES)
def test_a_traceback_bypasses_a_replaced_stderr_and_excepthook(tmp_path, one_core, mode):
    # Whatever reached the bot's own objects would be printed into the replay.
    bot = write_bot(tmp_path / "rebinder", """
        import sys

        class Mine:
            def write(self, text):
                print("stderr got", repr(text))
                return len(text)

            def flush(self):
                pass

        class Player:
            def run(self, controller):
                sys.stderr = Mine()
                sys.excepthook = lambda *args: print("hook got", args)
                {}["k"]
        """)
    outcome = play_in(mode, one_core, tmp_path, bot)
    lines = outcome.stderr.splitlines()
    assert lines[0] == "[runner] round 0: unit 1 (core, team A) raised KeyError"
    assert lines[-1] == "[bot A unit 1 r0] KeyError: 'k'"
    assert texts_of(tmp_path) == [("", False)]
