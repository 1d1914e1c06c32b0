"""The example bots on every shipped map: the starter out-mines an idle
opponent, the rusher destroys an idle opponent's core, and no unit of
either ever fails, whichever side it plays and whoever it meets."""
import collections

import pytest

from engine import IDLE_BOT, MAPS, ROOT, load_replay, play, write_bot

pytestmark = pytest.mark.sanitize

BOTS = {name: ROOT / "examples" / "bots" / name / "main.py" for name in ("starter", "rusher")}
BOTS["idle"] = IDLE_BOT
# default.map26 is a copy of crossroads.
SHIPPED_MAPS = sorted(p.stem for p in MAPS.glob("*.map26") if p.stem != "default")
STARTER_SIDES = [("starter", "idle"), ("idle", "starter")]
RUSHER_SIDES = [("rusher", "idle"), ("idle", "rusher")]
PAIRINGS = STARTER_SIDES + RUSHER_SIDES + [("starter", "rusher"), ("rusher", "starter")]
TEAM_CODE = {"A": 0, "B": 1}


class Match:
    def __init__(self, outcome, replay):
        self.status, self.stderr = outcome.status, outcome.stderr
        self.result = outcome.result if outcome.status == 0 else None
        self.built = collections.defaultdict(collections.Counter)  # team code -> kind -> entities
        self.converted = collections.Counter()                      # team code -> ammo made
        self.failed_turns = []   # (round, unit id) of turns after which the unit was gone
        seen = set()
        for index, turn in enumerate(replay.turns if replay else ()):
            removed = set()
            for event in turn.events:
                kind = event.WhichOneof("event")
                if kind == "entity_state":
                    # Also recorded when a gunner turns: count each entity once.
                    entity = event.entity_state.entity
                    if entity.id not in seen:
                        seen.add(entity.id)
                        self.built[entity.team][entity.WhichOneof("details")] += 1
                elif kind == "ammo_converted":
                    self.converted[event.ammo_converted.team] += event.ammo_converted.amount
                elif kind == "entity_removed":
                    removed.add(event.entity_removed.id)
                elif kind == "unit_output" and event.unit_output.id in removed:
                    # Removed during its own turn: its run raised (these
                    # bots never self-destruct or resign).
                    self.failed_turns.append((index, event.unit_output.id))


def play_match(map_name, bot_a, bot_b, replay_path):
    outcome = play(MAPS / f"{map_name}.map26", replay_path, player_a=bot_a, player_b=bot_b)
    replay = load_replay(replay_path) if outcome.status == 0 else None
    return Match(outcome, replay)


@pytest.fixture(scope="module")
def matches(tmp_path_factory):
    """Every pairing on every shipped map, each played once in its own process."""
    folder = tmp_path_factory.mktemp("example-bots")
    return {(map_name, a, b): play_match(map_name, BOTS[a], BOTS[b], folder / f"{map_name}-{a}-{b}.replay26")
            for map_name in SHIPPED_MAPS for a, b in PAIRINGS}


def side_of(name, a, b):
    return "A" if name == a else "B"


@pytest.mark.parametrize("map_name", SHIPPED_MAPS)
@pytest.mark.parametrize("a, b", PAIRINGS, ids=[f"{a}-{b}" for a, b in PAIRINGS])
def test_every_unit_plays_every_turn_without_failing(matches, map_name, a, b):
    match = matches[map_name, a, b]
    assert match.status == 0, match.stderr
    # Tracebacks of failed turns and "[runner] unit ..." lines land here.
    assert match.stderr == "", match.stderr
    assert match.failed_turns == []


@pytest.mark.parametrize("map_name", SHIPPED_MAPS)
@pytest.mark.parametrize("a, b", STARTER_SIDES, ids=["starter-as-A", "starter-as-B"])
def test_the_starter_out_mines_an_idle_opponent(matches, map_name, a, b):
    match = matches[map_name, a, b]
    starter = side_of("starter", a, b).lower()
    idle = side_of("idle", a, b).lower()
    result = match.result
    assert result["turns"] == 1000
    assert result[f"{starter}_titanium_collected"] > result[f"{idle}_titanium_collected"]
    assert result["winner"] == starter.upper()
    assert result["win_condition"] == "titanium_collected"


@pytest.mark.parametrize("map_name", SHIPPED_MAPS)
@pytest.mark.parametrize("a, b", STARTER_SIDES, ids=["starter-as-A", "starter-as-B"])
def test_the_starter_does_what_its_tutorial_describes(matches, map_name, a, b):
    """Builder bots, harvesters on ore, conveyor chains, a gunner, and
    ammunition made from spare titanium."""
    match = matches[map_name, a, b]
    team = TEAM_CODE[side_of("starter", a, b)]
    built = match.built[team]
    assert built["builder_bot"] >= 2
    assert built["harvester"] >= 4
    assert built["conveyor"] >= built["harvester"] // 2
    assert built["gunner"] >= 1
    assert match.converted[team] > 0


@pytest.mark.parametrize("map_name", SHIPPED_MAPS)
@pytest.mark.parametrize("a, b", RUSHER_SIDES, ids=["rusher-as-A", "rusher-as-B"])
def test_the_rusher_destroys_an_idle_core(matches, map_name, a, b):
    match = matches[map_name, a, b]
    rusher = side_of("rusher", a, b)
    result = match.result
    assert (result["winner"], result["win_condition"]) == (rusher, "core_destroyed")
    assert result["turns"] < 1000
    team = TEAM_CODE[rusher]
    built = match.built[team]
    assert built["sentinel"] + built["gunner"] >= 1
    assert built["harvester"] >= 1      # it keeps an economy going meanwhile
    assert match.converted[team] > 0


def test_a_failing_unit_is_noticed(tmp_path):
    """The checks above are not vacuous: a core whose run raises in its
    third turn is caught both on stderr and in the replay."""
    broken = write_bot(tmp_path / "broken", """
        class Player:
            def __init__(self):
                self.turns = 0

            def run(self, controller):
                self.turns += 1
                if self.turns == 3:
                    raise ValueError("broken on purpose")
        """)
    match = play_match("skirmish", BOTS["starter"], broken, tmp_path / "r.replay26")
    assert "ValueError: broken on purpose" in match.stderr
    assert match.failed_turns == [(2, 2)]
