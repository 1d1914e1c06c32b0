"""Whole matches between the two duel bots on every shipped map: the economy
runs (harvesters, conveyor chains, titanium reaching the cores), ammunition
is made and turrets fire, and matches end the way the replay says."""
import collections
import time

import pytest

from engine import MAPS, ROOT, load_replay, play

RAIDER = ROOT / "examples" / "bots" / "duel_a" / "main.py"
WARDEN = ROOT / "examples" / "bots" / "duel_b" / "main.py"
SHIPPED_MAPS = sorted(MAPS.glob("*.map26"))
PAIRINGS = {"raider-warden": (RAIDER, WARDEN), "warden-raider": (WARDEN, RAIDER)}


class Match:
    def __init__(self, result, replay, seconds):
        self.result, self.replay, self.seconds = result, replay, seconds
        self.events = collections.Counter()
        self.built = collections.defaultdict(set)  # team -> kinds of entity it had
        self.conversions = collections.Counter()   # team -> ammo conversions
        for turn in replay.turns:
            for event in turn.events:
                kind = event.WhichOneof("event")
                self.events[kind] += 1
                if kind == "entity_state":
                    entity = event.entity_state.entity
                    self.built[entity.team].add(entity.WhichOneof("details"))
                elif kind == "ammo_converted":
                    self.conversions[event.ammo_converted.team] += 1


@pytest.fixture(scope="module")
def matches(tmp_path_factory):
    """Every pairing on every shipped map, each played once in its own process."""
    root = tmp_path_factory.mktemp("whole")
    played = {}
    for map_path in SHIPPED_MAPS:
        for name, (player_a, player_b) in PAIRINGS.items():
            replay_path = root / f"{map_path.stem}-{name}.replay26"
            started = time.monotonic()
            outcome = play(map_path, replay_path, player_a=player_a, player_b=player_b)
            seconds = time.monotonic() - started
            assert outcome.status == 0, outcome.stderr
            # Neither bot raised: every failure of a unit's turn is reported on stderr.
            assert outcome.stderr == "", outcome.stderr
            played[map_path.stem, name] = Match(outcome.result, load_replay(replay_path), seconds)
    return played


CASES = [(m.stem, name) for m in SHIPPED_MAPS for name in PAIRINGS]


@pytest.mark.parametrize("map_name, pairing", CASES)
def test_both_economies_deliver_titanium(matches, map_name, pairing):
    match = matches[map_name, pairing]
    assert match.result["a_titanium_collected"] > 0
    assert match.result["b_titanium_collected"] > 0
    assert match.events["transfers"] > 0
    for team in (0, 1):
        assert {"builder_bot", "harvester", "conveyor"} <= match.built[team]


@pytest.mark.parametrize("map_name, pairing", CASES)
def test_both_sides_arm_and_turrets_fire(matches, map_name, pairing):
    match = matches[map_name, pairing]
    assert match.events["turret_shot"] > 0
    assert match.events["hp_changed"] > 0
    for team in (0, 1):
        assert match.conversions[team] > 0
        assert {"gunner", "sentinel"} & match.built[team]


@pytest.mark.parametrize("map_name, pairing", CASES)
def test_the_replay_tells_how_the_match_ended(matches, map_name, pairing):
    match = matches[map_name, pairing]
    result, replay = match.result, match.replay
    assert replay.win_condition == result["win_condition"]
    assert replay.winner == {"A": 0, "B": 1}[result["winner"]]
    assert len(replay.turns) == result["turns"]
    if result["win_condition"] == "core_destroyed":
        loser = 1 - replay.winner
        removed = {event.entity_removed.id for turn in replay.turns for event in turn.events
                   if event.WhichOneof("event") == "entity_removed"}
        assert {core.id for core in replay.map.cores if core.team == loser} <= removed


def test_the_raider_destroys_a_core(matches):
    endings = {key: m.result["win_condition"] for key, m in matches.items()}
    assert "core_destroyed" in endings.values(), endings


def test_a_full_length_match_takes_seconds(tmp_path):
    """Two wardens never attack, so the match runs all 1000 rounds with both
    economies busy throughout; it must stay quick."""
    started = time.monotonic()
    outcome = play(MAPS / "default.map26", tmp_path / "r.replay26", player_a=WARDEN, player_b=WARDEN)
    seconds = time.monotonic() - started
    assert outcome.status == 0 and outcome.stderr == "", outcome.stderr
    result = outcome.result
    assert result["turns"] == 1000
    assert result["win_condition"] in ("titanium_collected", "harvesters", "titanium_stored", "coinflip")
    assert result["a_titanium_collected"] > 0 and result["b_titanium_collected"] > 0
    assert seconds < 60, f"a 1000-round match took {seconds:.1f} s"
