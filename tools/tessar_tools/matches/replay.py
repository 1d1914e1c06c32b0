"""Reads replay files: a readable summary, and the whole replay as JSON.

Rounds are numbered from 0, as a bot's `get_current_round()` counts them:
round r is the one in which `get_current_round()` returned r.
"""

from __future__ import annotations

from collections import Counter
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable

from google.protobuf import json_format
from google.protobuf.message import DecodeError

from tessar_tools.matches.matchlog import visible
from tessar_tools.safe_files import MIB, read_regular
from tessar_tools.schema import replay_pb2
from tessar_tools.terminal import printable, printable_lines

TEAM_LETTERS = {0: "A", 1: "B"}
# The result dictionary's classification: every other kind is a building.
UNIT_KINDS = {"builder_bot", "gunner", "sentinel", "launcher"}
EVENT_KINDS = [field.name for field in replay_pb2.Event.DESCRIPTOR.oneofs_by_name["event"].fields]
COMPACT_ROUND_STEP = 100
# The largest replay the tools read: far above what a match with the output
# caps writes, far below what would exhaust a laptop.
MAX_REPLAY_BYTES = 256 * MIB


@dataclass(frozen=True)
class RoundRange:
    """Rounds first to last, both included, numbered from 0; None is open."""
    first: int | None = None
    last: int | None = None

    def __contains__(self, round_number: int) -> bool:
        return ((self.first is None or round_number >= self.first)
                and (self.last is None or round_number <= self.last))

    @property
    def whole(self) -> bool:
        return self.first is None and self.last is None

    def describe(self) -> str:
        if self.first is not None and self.first == self.last:
            return f"round {self.first}"
        return f"rounds {self.first or 0} to {'the end' if self.last is None else self.last}"


class ReplayFileError(Exception):
    """A replay file that cannot be read or decoded."""


@dataclass(frozen=True)
class UnitOutput:
    round: int
    unit: int
    text: str
    timed_out: bool


def decode_replay(data: bytes) -> replay_pb2.Replay:
    """The replay in `data`; ReplayFileError when it is not one, is larger
    than MAX_REPLAY_BYTES or nests messages deeper than the runtime's limit."""
    if len(data) > MAX_REPLAY_BYTES:
        raise ReplayFileError(f"larger than {MAX_REPLAY_BYTES} bytes")
    try:
        return replay_pb2.Replay.FromString(data)
    except (DecodeError, RecursionError, ValueError) as error:
        raise ReplayFileError(str(error)) from None


def read_replay(path: Path) -> replay_pb2.Replay:
    """The replay file at `path`, read as a regular file (never through a link) of at most MAX_REPLAY_BYTES."""
    try:
        data = read_regular(path, MAX_REPLAY_BYTES)
    except OSError as error:
        raise ReplayFileError(f"{path}: {error.strerror or error}") from None
    try:
        return decode_replay(data)
    except ReplayFileError as error:
        raise ReplayFileError(f"{path}: not a replay file ({error})") from None


def to_json(replay: replay_pb2.Replay) -> str:
    """Every field is written, zeros included, so that readers need no
    schema defaults; only fields with presence are left out when unset."""
    return json_format.MessageToJson(replay, preserving_proto_field_name=True, indent=None,
                                     always_print_fields_with_no_presence=True)


def events(replay: replay_pb2.Replay,
           rounds: RoundRange = RoundRange()) -> Iterable[tuple[int, str, object]]:
    """(round number, kind, event message) of every event of the rounds, in order."""
    for round_number, turn in enumerate(replay.turns):
        if round_number not in rounds:
            continue
        for event in turn.events:
            kind = event.WhichOneof("event")
            if kind is not None:
                yield round_number, kind, getattr(event, kind)


def event_counts(replay: replay_pb2.Replay, rounds: RoundRange = RoundRange()) -> Counter[str]:
    return Counter(kind for _, kind, _ in events(replay, rounds))


def team_stats_by_round(replay: replay_pb2.Replay,
                        rounds: RoundRange = RoundRange()) -> dict[int, replay_pb2.TeamStatsPair]:
    """Each round's last team_stats: the figures at the round's end."""
    return {number: stats for number, kind, stats in events(replay, rounds) if kind == "team_stats"}


def unit_outputs(replay: replay_pb2.Replay, units: Iterable[int] | None = None,
                 rounds: RoundRange = RoundRange()) -> list[UnitOutput]:
    """What units printed, and turns that timed out; empty silent turns are left out."""
    wanted = None if units is None else set(units)
    return [
        UnitOutput(round_number, output.id, output.text, output.timed_out)
        for round_number, kind, output in events(replay, rounds)
        if kind == "unit_output"
        and (output.text or output.timed_out)
        and (wanted is None or output.id in wanted)
    ]


@dataclass
class Entities:
    teams: dict[int, int]  # every entity ever seen -> team code
    alive: dict[int, tuple[int, str]]  # id -> (team code, kind) at the end


def track_entities(replay: replay_pb2.Replay) -> Entities:
    """Cores come from the starting map; everything else from entity_state
    and entity_removed events."""
    alive = {core.id: (core.team, "core") for core in replay.map.cores}
    teams = {core.id: core.team for core in replay.map.cores}
    for _, kind, event in events(replay):
        if kind == "entity_state":
            entity = event.entity
            alive[entity.id] = (entity.team, entity.WhichOneof("details") or "unknown")
            teams[entity.id] = entity.team
        elif kind == "entity_removed":
            alive.pop(event.id, None)
    return Entities(teams, alive)


def summary(replay: replay_pb2.Replay, units: Iterable[int] | None = None,
            every_round: bool = False, rounds: RoundRange = RoundRange(),
            timeout_places: dict[tuple[int, int], str] | None = None) -> str:
    """The outcome and final figures of the whole match; events, titanium and
    output of the chosen rounds (every round of a chosen range is listed).
    `timeout_places` says where timed-out turns were cut short, by (round,
    unit), as the match log records it."""
    entities = track_entities(replay)
    sections = [
        _outcome(replay),
        _final_figures(replay, entities),
        _event_section(replay, rounds),
        _titanium_section(replay, every_round or not rounds.whole, rounds),
        _output_section(replay, units, entities, rounds, timeout_places or {}),
    ]
    return "\n".join(sections)


def _outcome(replay: replay_pb2.Replay) -> str:
    winner = f"team {_letter(replay.winner)}" if replay.HasField("winner") else "no winner"
    rows = replay.map.rows
    width = len(rows[0].tiles) if rows else 0
    condition = printable(replay.win_condition) or "no condition recorded"
    lines = [f"winner     {winner} ({condition})"]
    if replay.HasField("resign_message"):
        lines.append(f"resigned   {printable(repr(replay.resign_message))}")
    lines += [
        f"rounds     {len(replay.turns)}",
        f"map        {width}x{len(rows)}, {len(replay.map.cores)} cores",
    ]
    return "\n".join(lines) + "\n"


def _final_figures(replay: replay_pb2.Replay, entities: Entities) -> str:
    by_round = team_stats_by_round(replay)
    if not by_round:
        return "final figures: no team_stats recorded\n"
    last_round = max(by_round)
    stats = by_round[last_round]
    rows = [
        ("titanium", stats.a.titanium, stats.b.titanium),
        ("collected", stats.a.titanium_collected, stats.b.titanium_collected),
        ("ammo", stats.a.ammo, stats.b.ammo),
    ]
    for label, is_unit in (("units", True), ("buildings", False)):
        counts = Counter(team for team, kind in entities.alive.values() if (kind in UNIT_KINDS) == is_unit)
        rows.append((label, counts[0], counts[1]))
    lines = [f"final figures (end of round {last_round})", f"  {'':<10} {'A':>8} {'B':>8}"]
    lines += [f"  {label:<10} {a:>8} {b:>8}" for label, a, b in rows]
    return "\n".join(lines) + "\n"


def _event_section(replay: replay_pb2.Replay, rounds: RoundRange) -> str:
    counts = event_counts(replay, rounds)
    lines = ["events by kind" + ("" if rounds.whole else f" ({rounds.describe()})")]
    lines += [f"  {kind:<16} {counts[kind]:>8}" for kind in EVENT_KINDS if counts[kind]]
    lines.append(f"  {'total':<16} {sum(counts.values()):>8}")
    return "\n".join(lines) + "\n"


def _titanium_section(replay: replay_pb2.Replay, every_round: bool, rounds: RoundRange) -> str:
    by_round = team_stats_by_round(replay, rounds)
    last_round = max(by_round, default=None)
    shown = [
        number for number in sorted(by_round)
        if every_round or number % COMPACT_ROUND_STEP == 0 or number == last_round
    ]
    if not rounds.whole:
        heading = f"titanium by round ({rounds.describe()})"
    elif every_round:
        heading = "titanium by round"
    else:
        heading = (f"titanium by round (0, {COMPACT_ROUND_STEP}, {2 * COMPACT_ROUND_STEP}, ... and the last; "
                   "--rounds for all)")
    lines = [heading, f"  {'round':>5} {'A stored':>9} {'A collected':>12} {'B stored':>9} {'B collected':>12}"]
    for number in shown:
        a, b = by_round[number].a, by_round[number].b
        lines.append(f"  {number:>5} {a.titanium:>9} {a.titanium_collected:>12} "
                     f"{b.titanium:>9} {b.titanium_collected:>12}")
    return "\n".join(lines) + "\n"


def _output_section(replay: replay_pb2.Replay, units: Iterable[int] | None,
                    entities: Entities, rounds: RoundRange, timeout_places: dict[tuple[int, int], str]) -> str:
    wanted = None if units is None else sorted(set(units))
    chosen = ([] if wanted is None else [f"units {', '.join(map(str, wanted))}"])
    chosen += [] if rounds.whole else [rounds.describe()]
    heading = "unit output" + (f" ({'; '.join(chosen)})" if chosen else "")
    lines = [heading]
    outputs = unit_outputs(replay, wanted, rounds)
    for output in outputs:
        team = entities.teams.get(output.unit)
        owner = "" if team is None else f" ({_letter(team)})"
        late = ", timed out" if output.timed_out else ""
        if output.timed_out and (output.round, output.unit) in timeout_places:
            late += " at " + visible(timeout_places[output.round, output.unit])
        lines.append(f"  round {output.round}, unit {output.unit}{owner}{late}:")
        lines += [f"    {text}" for text in printable_lines(output.text)]
    if not outputs:
        lines.append("  (none)")
    return "\n".join(lines) + "\n"


def _letter(team: int) -> str:
    return TEAM_LETTERS.get(team, str(team))
