"""Refusals keep their fixed message and carry one note with the concrete
reason; argument conversion errors get a note naming the parameter."""
from __future__ import annotations

import json

import pytest

from engine import IDLE_BOT, load_replay, play, unit_outputs, write_bot, write_map
# A's core at (1, 1) with ore at (3, 0); B's core at (5, 4).
from test_controller_building import BOARD

# Each turn a unit runs the step named "{role}_{round}". note() prints the
# refusal's class, message and notes as one JSON line.
BOT = """
import json
from tessar import Direction, EntityType, GameError, Position, Team


def note(label, call):
    try:
        call()
        value = "no error"
    except (GameError, TypeError, ValueError, AttributeError) as e:
        value = [type(e).__name__, str(e), getattr(e, "__notes__", [])]
    print(json.dumps([label, value]))


def core_0(c):
    note("spawn on the core", lambda: c.spawn_builder(Position(1, 1)))
    note("spawn away from the core", lambda: c.spawn_builder(Position(6, 3)))
    note("core moves", lambda: c.move(Direction.NORTH))
    note("look off the map", lambda: c.get_tile_env(Position(40, 40)))
    note("unknown id", lambda: c.get_hp(999))
    c.spawn_builder(Position(3, 1))
    note("spawn twice", lambda: c.spawn_builder(Position(3, 2)))


def bot_1(c):
    note("move by a text", lambda: c.move("north"))
    note("position of the wrong type", lambda: c.build_barrier(3.5))
    note("build far away", lambda: c.build_conveyor(Position(6, 1), Direction.EAST))
    note("conveyor facing a diagonal", lambda: c.build_conveyor(Position(4, 1), Direction.NORTHEAST))
    note("harvester without ore", lambda: c.build_harvester(Position(4, 1)))
    note("generic build without ore", lambda: c.build(EntityType.HARVESTER, Position(4, 1)))
    note("build on a wall of the core", lambda: c.build_barrier(Position(2, 1)))
    note("move into the core", lambda: c.move(Direction.WEST))
    note("fire at open ground", lambda: c.fire(Position(3, 2)))
    note("heal open ground", lambda: c.heal(Position(3, 2)))
    note("destroy open ground", lambda: c.destroy(Position(3, 2)))
    c.build_launcher(Position(4, 1))
    note("build while cooling down", lambda: c.build_barrier(Position(3, 2)))


def launcher_2(c):
    note("launch from afar", lambda: c.launch(Position(7, 5), Position(5, 1)))
    note("launch an empty tile", lambda: c.launch(Position(4, 2), Position(5, 1)))
    note("launch beyond reach", lambda: c.launch(Position(3, 1), Position(40, 1)))


class Player:
    def __init__(self):
        self.role = None

    def run(self, c):
        if self.role is None:
            kind = c.get_entity_type()
            self.role = {EntityType.CORE: "core", EntityType.LAUNCHER: "launcher"}.get(kind, "bot")
        step = globals().get(self.role + "_" + str(c.get_current_round()))
        if step is not None:
            step(c)
"""


@pytest.fixture(scope="module")
def notes(tmp_path_factory) -> dict:
    root = tmp_path_factory.mktemp("notes")
    map_path = write_map(root / "board.map26", BOARD)
    bot = write_bot(root / "bot", BOT)
    outcome = play(map_path, root / "match.replay26", player_a=bot, player_b=IDLE_BOT)
    assert outcome.status == 0, outcome.stderr
    seen = {}
    for _, _, text, _ in unit_outputs(load_replay(root / "match.replay26")):
        for line in text.splitlines():
            label, value = json.loads(line)
            seen[label] = value
    return seen


GAME_ERRORS = [
    ("spawn on the core", "Cannot spawn", "target (1, 1) is a tile of the core itself"),
    ("spawn away from the core", "Cannot spawn",
     "target (6, 3) is not next to the core's block at (1, 1); builder bots spawn on the tiles around it"),
    ("spawn twice", "Cannot spawn", "the core's action cooldown is 1; a core spawns once a round"),
    ("core moves", "Cannot move", "only builder bots move; this unit is a core"),
    ("look off the map", "Position out of vision range",
     "(40, 40) is at squared distance 2888 from the core at (1, 1); it sees up to squared distance 36"),
    ("unknown id", "Unknown id", "no entity has id 999 now; it may have been destroyed"),
    ("build far away", "Cannot build conveyor",
     "target (6, 1) is 3 tiles from the builder bot at (3, 1); builds reach the four edge-adjacent tiles only"),
    ("conveyor facing a diagonal", "Cannot build conveyor",
     "a conveyor cannot face northeast; it faces north, east, south or west"),
    ("harvester without ore", "Cannot build harvester", "tile (4, 1) has no ore; harvesters stand on titanium ore"),
    # The generic build wraps the message and keeps the note.
    ("generic build without ore", "GameError: Cannot build harvester",
     "tile (4, 1) has no ore; harvesters stand on titanium ore"),
    ("build on a wall of the core", "Cannot build barrier", "tile (2, 1) holds a core (id 1)"),
    ("build while cooling down", "Cannot build barrier",
     "the builder bot's action cooldown is 1 and its move cooldown 0; building needs both at 0"),
    ("move into the core", "Cannot move", "tile (2, 1) to the west holds a core (id 1)"),
    ("fire at open ground", "Cannot fire", "tile (3, 2) has no building to hit"),
    ("heal open ground", "Cannot heal", "nothing of team A on tile (3, 2) is damaged (the tile holds nothing)"),
    ("destroy open ground", "Cannot destroy", "tile (3, 2) has no building"),
    ("launch from afar", "Cannot launch",
     "bot_pos (7, 5) is not the launcher's tile (4, 1) or one of its eight neighbours"),
    ("launch an empty tile", "Cannot launch", "no builder bot stands on (4, 2)"),
    ("launch beyond reach", "Cannot launch", "target (40, 1) is out of the launcher's reach from (4, 1)"),
]


@pytest.mark.parametrize("label, message, note", GAME_ERRORS, ids=[case[0] for case in GAME_ERRORS])
def test_refusal_keeps_its_message_and_explains_itself(notes, label, message, note):
    assert notes[label] == ["GameError", message, [note]]


@pytest.mark.parametrize("label, error, parameter", [
    ("move by a text", ["AttributeError", "'str' object has no attribute 'value'"],
     "parameter 'direction' of Controller.move() got a value of type str; it takes a Direction"),
    ("position of the wrong type",
     ["TypeError", "argument 'position': 'float' object cannot be converted to 'PyTuple'"],
     "parameter 'position' of Controller.build_barrier() got a value of type float; "
     "it takes a Position or an (x, y) tuple of ints"),
])
def test_conversion_error_names_the_parameter(notes, label, error, parameter):
    assert notes[label] == [*error, [parameter]]
