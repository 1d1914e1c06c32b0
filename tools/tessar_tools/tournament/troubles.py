"""What went wrong for each team inside a played match, counted from its
replay: turns that timed out, and turns that raised (a unit whose turn
raises is removed in that very turn; the example bots never remove their
own units otherwise). Only the replay the engine signed is read."""

from __future__ import annotations

from dataclasses import dataclass

from google.protobuf.message import DecodeError

from tessar_tools.schema import replay_pb2

TEAMS = ("A", "B")


@dataclass(frozen=True)
class Troubles:
    timeouts: dict[str, int]
    crashes: dict[str, int]

    def as_dict(self) -> dict:
        return {"timeouts": self.timeouts, "crashes": self.crashes}


def count(replay_bytes: bytes) -> Troubles | None:
    """The counts of a replay; None when it cannot be decoded."""
    try:
        recorded = replay_pb2.Replay.FromString(replay_bytes)
    except (DecodeError, RecursionError):
        return None
    team_of = {core.id: core.team for core in recorded.map.cores}
    timeouts = {team: 0 for team in TEAMS}
    crashes = {team: 0 for team in TEAMS}
    for turn in recorded.turns:
        removed = set()
        for event in turn.events:
            kind = event.WhichOneof("event")
            if kind == "entity_state":
                team_of[event.entity_state.entity.id] = event.entity_state.entity.team
            elif kind == "entity_removed":
                removed.add(event.entity_removed.id)
            elif kind == "unit_output":
                output = event.unit_output
                team = team_of.get(output.id)
                if team not in (0, 1):
                    continue
                if output.timed_out:
                    timeouts[TEAMS[team]] += 1
                if output.id in removed:
                    crashes[TEAMS[team]] += 1
    return Troubles(timeouts, crashes)
