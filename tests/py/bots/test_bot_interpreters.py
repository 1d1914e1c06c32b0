"""Each unit runs its team's bot in an interpreter of its own: loading,
turns, output capture, failures, and what a bot can see of that."""
import pytest

from engine import IDLE_BOT, ONE_CORE_EACH, load_replay, play, unit_outputs, write_bot, write_map

# Two cores per team give two units per team without any building.
TWO_CORES_EACH = """\
AA....BB
AA....BB
........
AA....BB
AA....BB
"""


@pytest.fixture
def two_cores(tmp_path):
    return write_map(tmp_path / "two.map26", TWO_CORES_EACH)


@pytest.fixture
def one_core(tmp_path):
    return write_map(tmp_path / "one.map26", ONE_CORE_EACH)


def core_ids(replay, team):
    return [c.id for c in replay.map.cores if c.team == team]


def test_print_goes_to_the_replay_and_stderr_to_the_process(tmp_path, one_core):
    bot = write_bot(tmp_path / "talker", """
        import sys

        class Player:
            def __init__(self):
                self.turn = 0

            def run(self, controller):
                print("bot turn", self.turn)
                if self.turn == 0:
                    print("to stderr", file=sys.stderr)
                self.turn += 1
        """)
    replay_path = tmp_path / "r.replay26"
    outcome = play(one_core, replay_path, player_a=bot)
    assert "bot turn" not in outcome.stdout
    assert outcome.stderr.count("to stderr") == 1
    replay = load_replay(replay_path)
    (core_a,) = core_ids(replay, 0)
    texts = [(r, text) for r, unit, text, _ in unit_outputs(replay) if unit == core_a]
    assert texts[:3] == [(0, "bot turn 0\n"), (1, "bot turn 1\n"), (2, "bot turn 2\n")]
    assert len(texts) == 1000
    # Each round: A's core, then B's, then team_stats.
    kinds = [e.WhichOneof("event") for e in replay.turns[0].events]
    assert kinds == ["unit_output", "unit_output", "team_stats"]


def test_units_of_one_team_keep_separate_module_state(tmp_path, two_cores):
    bot = write_bot(tmp_path / "counter", """
        count = 0

        class Player:
            def run(self, controller):
                global count
                count += 1
                print(count)
        """)
    replay_path = tmp_path / "r.replay26"
    play(two_cores, replay_path, player_a=bot, player_b=bot)
    replay = load_replay(replay_path)
    round_two = [text for r, _, text, _ in unit_outputs(replay) if r == 2]
    assert round_two == ["3\n"] * 4


# A lone surrogate has no UTF-8 form: the line shows it escaped, and nothing is left pending.
@pytest.mark.parametrize("message, shown", [("no thanks", "no thanks"),
                                            ("no \\udc80 thanks", "no \\udc80 thanks")])
def test_init_failure_destroys_the_unit_before_it_acts(tmp_path, one_core, message, shown):
    bot = write_bot(tmp_path / "broken", f"""
        class Player:
            def __init__(self):
                raise ValueError("{message}")

            def run(self, controller):
                print("acted")
        """)
    replay_path = tmp_path / "r.replay26"
    outcome = play(one_core, replay_path, player_b=bot)
    result = outcome.result
    replay = load_replay(replay_path)
    (core_b,) = core_ids(replay, 1)
    assert f"[runner] unit {core_b} failed to init: ValueError: {shown}" in outcome.stderr.splitlines()
    assert "UnicodeEncodeError" not in outcome.stderr
    assert (result["winner"], result["win_condition"], result["turns"]) == ("A", "core_destroyed", 1)
    events = [e.WhichOneof("event") for e in replay.turns[0].events]
    assert events == ["unit_output", "entity_removed", "team_stats"]
    assert all(unit != core_b for _, unit, _, _ in unit_outputs(replay))


def test_a_raising_run_destroys_the_unit_after_its_turn(tmp_path, two_cores):
    bot = write_bot(tmp_path / "crasher", """
        class Player:
            def run(self, controller):
                print("last words")
                [][1]
        """)
    replay_path = tmp_path / "r.replay26"
    outcome = play(two_cores, replay_path, player_b=bot)
    assert outcome.result["win_condition"] == "core_destroyed"
    assert outcome.result["turns"] == 1
    assert outcome.stderr.count("IndexError: list index out of range") == 2
    assert outcome.stderr.count("Traceback (most recent call last)") == 2
    replay = load_replay(replay_path)
    b_cores = core_ids(replay, 1)
    kinds = [(e.WhichOneof("event"), getattr(e, e.WhichOneof("event")).id)
             for e in replay.turns[0].events if e.WhichOneof("event") != "team_stats"]
    for core in b_cores:
        i = kinds.index(("entity_removed", core))
        assert kinds[i + 1] == ("unit_output", core)
    outputs = {unit: (text, timed_out) for _, unit, text, timed_out in unit_outputs(replay)}
    assert all(outputs[core] == ("last words\n", False) for core in b_cores)


@pytest.mark.parametrize("timeout_ms, marked", [(0, False), (1000, True)])
def test_sys_exit_keeps_the_unit_and_marks_the_turn_only_with_a_limit(tmp_path, one_core, timeout_ms, marked):
    bot = write_bot(tmp_path / "quitter", """
        import sys

        class Player:
            def run(self, controller):
                sys.exit()
        """)
    replay_path = tmp_path / "r.replay26"
    outcome = play(one_core, replay_path, player_a=bot, extra_args=f"turn_timeout_ms={timeout_ms}")
    assert outcome.result["turns"] == 1000
    replay = load_replay(replay_path)
    (core_a,) = core_ids(replay, 0)
    flags = {timed_out for _, unit, _, timed_out in unit_outputs(replay) if unit == core_a}
    assert flags == {marked}
    assert {t for _, unit, _, t in unit_outputs(replay) if unit != core_a} == {False}


def test_controller_cannot_be_built_and_is_fresh_each_turn(tmp_path, one_core):
    bot = write_bot(tmp_path / "curious", """
        import tessar

        class Player:
            def __init__(self):
                self.kept = None

            def run(self, controller):
                if self.kept is None:
                    try:
                        tessar.Controller()
                    except TypeError as e:
                        print(e)
                    try:
                        tessar.Controller.extra = 1
                    except TypeError as e:
                        print(e)
                    print(type(controller) is tessar.Controller)
                    self.kept = controller
                elif self.kept is not False:
                    # A controller kept from the last turn still acts for its unit.
                    print(self.kept is not controller, self.kept.get_id() == controller.get_id(),
                          self.kept.get_current_round(), self.kept.get_hp())
                    self.kept = False
        """)
    replay_path = tmp_path / "r.replay26"
    play(one_core, replay_path, player_a=bot)
    replay = load_replay(replay_path)
    (core_a,) = core_ids(replay, 0)
    texts = [text for _, unit, text, _ in unit_outputs(replay) if unit == core_a]
    assert texts[0] == ("No constructor defined for Controller\n"
                        "cannot set 'extra' attribute of immutable type 'Controller'\nTrue\n")
    assert texts[1] == "True True 1 500\n"


@pytest.mark.parametrize("team, status", [("A", 10), ("B", 11)])
def test_a_bot_without_player_fails_its_trial_load(tmp_path, team, status):
    bot = write_bot(tmp_path / "empty", """
        class Helper:
            pass
        """)
    kwargs = {"player_a": bot} if team == "A" else {"player_b": bot}
    outcome = play(tmp_path / "no-such.map26", tmp_path / "r.replay26", **kwargs)
    assert outcome.status == status
    lines = outcome.stderr.splitlines()
    assert lines == [f"Bot {team} failed to load: AttributeError: module 'player_mod' has no attribute 'Player'"]
    assert not (tmp_path / "r.replay26").exists()


def test_both_bots_failing_to_load(tmp_path):
    bot = write_bot(tmp_path / "raiser", """
        raise RuntimeError("module code fails")
        """)
    outcome = play(tmp_path / "no-such.map26", player_a=bot, player_b=bot)
    assert outcome.status == 12
    assert outcome.stderr.splitlines() == [
        "Both bots failed to load: A=RuntimeError: module code fails, B=RuntimeError: module code fails"]
