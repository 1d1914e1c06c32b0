"""Bots that probe the Controller from inside a real match and print what
they saw, and the plumbing to play them and read the reports back.

A probing bot calls ``probe(name, call)``: the call's result (or the
exception it raised, of any class) is printed as one ``repr`` line, lands in
the replay's unit_output events and comes back here as ``Match.reports``.
"""
from __future__ import annotations

import ast
import pathlib
import textwrap
from dataclasses import dataclass, field

from engine import IDLE_BOT, load_replay, play, unit_outputs, write_bot, write_map

PRELUDE = '''
from tessar import Direction, EntityType, Environment, GameError, Position, ResourceType, Team


class Catch:
    """Swallows whatever the block raises, SystemExit and engine faults included."""

    error = None

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        self.error = error
        return True


def plain(value):
    if isinstance(value, Position):
        return ("Position", value.x, value.y)
    if isinstance(value, (Direction, EntityType, Environment, ResourceType, Team)):
        return type(value).__name__ + "." + value.name
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def report(name, value):
    print(repr((name, value)))


def probe(name, call):
    """Reports call()'s result, or ("raised", class name, message)."""
    box = Catch()
    value = None
    with box:
        value = call()
    if box.error is not None:
        report(name, ("raised", type(box.error).__name__, str(box.error)))
        return None
    report(name, plain(value))
    return value
'''


def raised(kind: str, message: str) -> tuple:
    return ("raised", kind, message)


def game_error(message: str) -> tuple:
    return raised("GameError", message)


def pos(x: int, y: int) -> tuple:
    return ("Position", x, y)


@dataclass
class Match:
    result: dict
    replay: object
    stderr: str
    reports: dict = field(default_factory=dict)

    def events(self, kind: str) -> list[tuple[int, object]]:
        """(round index, event body) of every event of one kind, in order."""
        return [(r, getattr(e, kind)) for r, turn in enumerate(self.replay.turns)
                for e in turn.events if e.WhichOneof("event") == kind]

    def kinds(self, round_index: int) -> list[str]:
        """The kinds of one round's events, in order."""
        return [e.WhichOneof("event") for e in self.replay.turns[round_index].events]


def play_probes(tmp_path: pathlib.Path, grid: str, bot_a: str, bot_b: str | None = None) -> Match:
    """Plays one match in a fresh process with probing bots (team B idles
    when bot_b is None) and collects every report; a name reported twice is
    a fault of the scenario."""
    map_path = write_map(tmp_path / "board.map26", grid)
    player_a = write_bot(tmp_path / "bot_a", PRELUDE + textwrap.dedent(bot_a))
    player_b = IDLE_BOT if bot_b is None else write_bot(tmp_path / "bot_b", PRELUDE + textwrap.dedent(bot_b))
    replay_path = tmp_path / "match.replay26"
    outcome = play(map_path, replay_path, player_a=player_a, player_b=player_b)
    assert outcome.status == 0, outcome.stdout + outcome.stderr
    assert not outcome.stdout.strip().splitlines()[-1].startswith("EXC"), outcome.stdout + outcome.stderr
    replay = load_replay(replay_path)
    match = Match(outcome.result, replay, outcome.stderr)
    for _, _, text, _ in unit_outputs(replay):
        for line in text.splitlines():
            name, value = ast.literal_eval(line)
            assert name not in match.reports, f"{name} reported twice"
            match.reports[name] = value
    return match
