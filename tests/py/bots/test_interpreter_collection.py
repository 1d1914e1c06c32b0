"""What a unit's interpreter holds before its bot's code runs is frozen out
of the collector's way, and nothing of that changes what a bot's own garbage
does: its cycles are collected when it asks, and whatever it froze itself is
released when its interpreter ends, like everything else it leaves."""
from engine import ONE_CORE_EACH, ROOT, load_replay, play, run_python, unit_outputs, write_bot, write_map

COLLECTED = """
import gc

finalized = []


class Cycle:
    def __init__(self):
        self.me = self

    def __del__(self):
        finalized.append("dropped")


class Player:
    def run(self, c):
        if c.get_current_round() == 0:
            Cycle()
            gc.collect()
            print(finalized)
"""

# 64 MiB held only by a cycle the bot froze, in each of its interpreters
# (the trial load's and every unit's).
FROZEN = """
import gc


class Cycle:
    def __init__(self):
        self.me = self
        self.load = bytearray(64 << 20)


Cycle()
gc.freeze()


class Player:
    def run(self, c):
        pass
"""


def test_a_bots_cycles_are_collected_when_it_asks(tmp_path):
    bot = write_bot(tmp_path / "bot", COLLECTED)
    map_path = write_map(tmp_path / "one.map26", ONE_CORE_EACH)
    outcome = play(map_path, tmp_path / "r.replay26", player_a=bot)
    assert outcome.status == 0, outcome.stderr
    texts = [text for r, _, text, _ in unit_outputs(load_replay(tmp_path / "r.replay26")) if r == 0 and text]
    assert texts == ["['dropped']\n"]


def test_what_a_bot_froze_is_released_when_its_interpreter_ends(tmp_path):
    bot = write_bot(tmp_path / "bot", FROZEN)
    map_path = write_map(tmp_path / "one.map26", ONE_CORE_EACH)
    outcome = run_python(f"""
        import tessar_engine

        def resident_mib():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) >> 10

        before = resident_mib()
        for _ in range(3):
            tessar_engine.run_game({str(bot)!r}, {str(bot)!r}, {str(ROOT)!r}, {str(map_path)!r},
                                   replay={str(tmp_path / "r.replay26")!r})
        print(resident_mib() - before)
        """)
    assert outcome.status == 0, outcome.stderr
    # Twelve interpreters froze 64 MiB each: kept, they would hold 768 MiB.
    assert int(outcome.stdout.split()[-1]) < 128
