"""The file schemas: generated modules are current, and messages have the
wire form the engine reads and writes."""

import pytest

from tessar_tools.schema import map_pb2, replay_pb2


def test_committed_modules_match_a_fresh_generation(repo_root, tmp_path):
    pytest.importorskip("grpc_tools", reason="regenerating needs grpcio-tools")
    from tessar_tools.schema.generate import generate

    schema_dir = repo_root / "tools" / "tessar_tools" / "schema"
    for fresh in generate(repo_root / "proto", tmp_path):
        committed = schema_dir / fresh.name
        assert committed.read_text() == fresh.read_text(), f"{fresh.name} is stale: run make proto"


def test_replay_module_reaches_map_messages_through_the_package():
    assert replay_pb2.Replay().map.__class__ is map_pb2.Map
    assert replay_pb2.DESCRIPTOR.dependencies[0] is map_pb2.DESCRIPTOR


def _pos(x, y):
    return map_pb2.Pos(x=x, y=y)


def _transfer(**fields):
    transfer = replay_pb2.Transfer(**fields)
    getattr(transfer, "from").CopyFrom(_pos(1, 2))
    return transfer


WIRE_FORMS = [
    # optional fields are written even when zero
    ("winner A", replay_pb2.Replay(winner=0), b"\x20\x00"),
    ("win condition", replay_pb2.Replay(win_condition="timeout"), b"\x32\x07timeout"),
    ("no winner", replay_pb2.Replay(), b""),
    ("resource id 0", replay_pb2.Transfer(resource_id=0), b"\x18\x00"),
    ("transfer from", _transfer(resource_id=7), b"\x0a\x04\x08\x01\x10\x02\x18\x07"),
    # negative int32 is a ten-byte two's-complement varint
    ("damage", replay_pb2.HpChanged(id=3, delta=-1), b"\x08\x03\x10" + b"\xff" * 9 + b"\x01"),
    (
        "store word",
        replay_pb2.TeamStats(stores=[4294967295, 1]),
        b"\x32\x06\xff\xff\xff\xff\x0f\x01",
    ),
    (
        "team figures",
        replay_pb2.TeamStats(titanium=1, titanium_collected=2, titanium_collected_again=3, ammo=4),
        b"\x08\x01\x18\x02\x20\x03\x38\x04",
    ),
    # empty details messages still mark the kind by their field number
    ("launcher", replay_pb2.Entity(launcher=replay_pb2.LauncherDetails()), b"\xc2\x01\x00"),
    ("barrier", replay_pb2.Entity(barrier=replay_pb2.BarrierDetails()), b"\x92\x01\x00"),
    (
        "harvester",
        replay_pb2.Entity(harvester=replay_pb2.HarvesterDetails(cooldown=4, reserved_2=1)),
        b"\x7a\x04\x08\x04\x10\x01",
    ),
    ("team stats event", replay_pb2.Event(team_stats=replay_pb2.TeamStatsPair()), b"\x32\x00"),
    (
        "built event",
        replay_pb2.Event(built=replay_pb2.Built(id=5, target=_pos(1, 2))),
        b"\x82\x01\x08\x08\x05\x12\x04\x08\x01\x10\x02",
    ),
    ("timed out", replay_pb2.UnitOutput(id=2, timed_out=True), b"\x08\x02\x20\x01"),
    ("packed row", map_pb2.TileRow(tiles=[0, 1, 2]), b"\x0a\x03\x00\x01\x02"),
    ("team B core", map_pb2.CorePosition(team=1, position=_pos(0, 0)), b"\x10\x01\x1a\x00"),
]


@pytest.mark.parametrize(
    "message, wire", [case[1:] for case in WIRE_FORMS], ids=[case[0] for case in WIRE_FORMS]
)
def test_wire_form(message, wire):
    assert message.SerializeToString() == wire
    assert type(message).FromString(wire) == message


def test_absent_optionals_are_distinguishable_from_zero():
    replay = replay_pb2.Replay.FromString(b"")
    assert not replay.HasField("winner")
    assert not replay.HasField("resign_message")
    assert replay_pb2.Replay.FromString(b"\x20\x00").HasField("winner")


def test_unpacked_tiles_decode_like_packed_ones():
    assert map_pb2.TileRow.FromString(b"\x08\x00\x08\x01\x08\x02").tiles == [0, 1, 2]


EVENT_KINDS = [
    "entity_state", "entity_moved", "entity_removed", "transfers", "hp_changed",
    "team_stats", "action_cooldown", "move_cooldown", "unit_output", "indicator_line",
    "indicator_dot", "turret_shot", "fired", "ammo_converted", "healed", "built",
]
ENTITY_DETAILS = {
    "builder_bot": 10, "conveyor": 11, "splitter": 12, "harvester": 15, "barrier": 18,
    "core": 20, "gunner": 21, "sentinel": 22, "launcher": 24,
}


def test_event_is_one_of_sixteen_kinds_numbered_in_order():
    oneof = replay_pb2.Event.DESCRIPTOR.oneofs_by_name["event"]
    assert [(f.name, f.number) for f in oneof.fields] == [
        (name, number) for number, name in enumerate(EVENT_KINDS, start=1)
    ]


def test_entity_kind_is_told_by_its_details_field():
    oneof = replay_pb2.Entity.DESCRIPTOR.oneofs_by_name["details"]
    assert {f.name: f.number for f in oneof.fields} == ENTITY_DETAILS
