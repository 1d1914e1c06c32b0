"""tessar replay summary and export, on a real replay of an idle match and on
a small hand-built replay with events of many kinds and unit output."""
from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest
from google.protobuf import json_format

from engine import IDLE_BOT, load_replay
from tessar_tools.schema import map_pb2, replay_pb2


def tessar(*args, cwd: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "tessar_tools", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def tessar_json_of(replay: replay_pb2.Replay, folder: Path) -> str:
    (folder / "other.replay26").write_bytes(replay.SerializeToString())
    return tessar("replay", "export", "other.replay26", cwd=folder).stdout


def section(text: str, heading: str) -> list[str]:
    """The lines of one blank-line-separated section, by its first line's start."""
    for block in text.split("\n\n"):
        lines = block.splitlines()
        if lines and lines[0].startswith(heading):
            return lines
    raise AssertionError(f"no section {heading!r} in:\n{text}")


@pytest.fixture(scope="module")
def idle_match(tmp_path_factory) -> tuple[Path, dict]:
    """The replay of an idle match and the result dictionary of that match."""
    folder = tmp_path_factory.mktemp("idle")
    done = tessar("run", IDLE_BOT, IDLE_BOT, "--replay", "idle.replay26", "--json", cwd=folder)
    assert done.returncode == 0, done.stderr
    return folder / "idle.replay26", json.loads(done.stdout)


def test_summary_of_an_idle_match_agrees_with_its_result(idle_match, tmp_path):
    path, result = idle_match
    done = tessar("replay", "summary", path, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    text = done.stdout
    winner = f"team {result['winner']}" if result["winner"] != "draw" else "no winner"
    assert section(text, "winner") == [
        f"winner     {winner} ({result['win_condition']})",
        "rounds     1000",
        "map        30x30, 2 cores",
    ]
    a = {key[2:]: value for key, value in result.items() if key.startswith("a_")}
    b = {key[2:]: value for key, value in result.items() if key.startswith("b_")}
    assert section(text, "final figures") == [
        "final figures (end of round 999)",
        f"  {'':<10} {'A':>8} {'B':>8}",
        f"  {'titanium':<10} {a['titanium']:>8} {b['titanium']:>8}",
        f"  {'collected':<10} {a['titanium_collected']:>8} {b['titanium_collected']:>8}",
        f"  {'ammo':<10} {0:>8} {0:>8}",
        f"  {'units':<10} {a['units']:>8} {b['units']:>8}",
        f"  {'buildings':<10} {a['buildings']:>8} {b['buildings']:>8}",
    ]
    # Two cores, each with one (silent) turn a round.
    assert section(text, "events by kind")[1:] == [
        "  team_stats           1000",
        "  unit_output          2000",
        "  total                3000",
    ]
    titanium = section(text, "titanium by round")
    assert [row.split()[0] for row in titanium[2:]] == [str(r) for r in range(0, 1000, 100)] + ["999"]
    assert titanium[2].split() == ["0", "500", "0", "500", "0"]
    assert titanium[-1].split() == ["999", str(a["titanium"]), "0", str(b["titanium"]), "0"]
    assert section(text, "unit output") == ["unit output", "  (none)"]


def test_summary_with_every_round(idle_match, tmp_path):
    path, _ = idle_match
    done = tessar("replay", "summary", path, "--rounds", cwd=tmp_path)
    rows = section(done.stdout, "titanium by round")[2:]
    assert [row.split()[0] for row in rows] == [str(r) for r in range(1000)]


def test_export_of_an_idle_match_decodes_back_to_the_same_replay(idle_match, tmp_path):
    path, _ = idle_match
    done = tessar("replay", "export", path, "--json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert json_format.Parse(done.stdout, replay_pb2.Replay()) == load_replay(path)


def pos(x: int, y: int) -> map_pb2.Pos:
    return map_pb2.Pos(x=x, y=y)


def stats(a_titanium, a_collected, b_titanium, b_collected, ammo=0) -> replay_pb2.TeamStatsPair:
    return replay_pb2.TeamStatsPair(
        a=replay_pb2.TeamStats(titanium=a_titanium, titanium_collected=a_collected, ammo=ammo),
        b=replay_pb2.TeamStats(titanium=b_titanium, titanium_collected=b_collected))


def synthetic_replay(**outcome) -> replay_pb2.Replay:
    """Three rounds: A's core (1) spawns builder bot 3, which moves, talks,
    is hit and removed; B's core (2) builds gunner 4 and times out once."""
    Event = replay_pb2.Event
    builder = replay_pb2.Entity(id=3, team=0, position=pos(2, 1), hp=30, max_hp=30,
                                builder_bot=replay_pb2.BuilderBotDetails())
    gunner = replay_pb2.Entity(id=4, team=1, position=pos(4, 0), hp=50, max_hp=50,
                               gunner=replay_pb2.GunnerDetails(direction=7))
    rounds = [
        [Event(entity_state=replay_pb2.EntityState(entity=builder)),
         Event(action_cooldown=replay_pb2.ActionCooldownSet(id=1, value=10)),
         Event(unit_output=replay_pb2.UnitOutput(id=1, text="spawned 3\n")),
         Event(unit_output=replay_pb2.UnitOutput(id=2)),
         Event(team_stats=stats(470, 0, 500, 0))],
        [Event(unit_output=replay_pb2.UnitOutput(id=1)),
         Event(built=replay_pb2.Built(id=2, target=pos(4, 0))),
         Event(entity_state=replay_pb2.EntityState(entity=gunner)),
         Event(unit_output=replay_pb2.UnitOutput(id=2, text="B here")),
         Event(entity_moved=replay_pb2.EntityMoved(id=3, position=pos(2, 2))),
         Event(move_cooldown=replay_pb2.MoveCooldownSet(id=3, value=2)),
         Event(unit_output=replay_pb2.UnitOutput(id=3, text="hello\nworld\n")),
         Event(transfers=replay_pb2.Transfers(transfers=[
             replay_pb2.Transfer(**{"from": pos(1, 1), "to": pos(0, 1), "resource_id": 5})])),
         Event(team_stats=stats(480, 10, 400, 0, ammo=6))],
        [Event(unit_output=replay_pb2.UnitOutput(id=1)),
         Event(indicator_dot=replay_pb2.IndicatorDot(id=2, pos=pos(2, 2), r=255)),
         Event(turret_shot=replay_pb2.TurretShot(**{"from": pos(4, 0), "to": pos(2, 2)})),
         Event(hp_changed=replay_pb2.HpChanged(id=3, delta=-30)),
         Event(entity_removed=replay_pb2.EntityRemoved(id=3)),
         Event(unit_output=replay_pb2.UnitOutput(id=2, timed_out=True)),
         Event(unit_output=replay_pb2.UnitOutput(id=4, text="aim\n")),
         Event(team_stats=stats(490, 20, 410, 0, ammo=5))],
    ]
    board = map_pb2.Map(width=6, height=2, rows=[map_pb2.TileRow(tiles=[0, 0, 0, 0, 0, 0])] * 2,
                        cores=[map_pb2.CorePosition(id=1, team=0, position=pos(0, 0)),
                               map_pb2.CorePosition(id=2, team=1, position=pos(2, 0))])
    return replay_pb2.Replay(map=board, turns=[replay_pb2.Turn(events=events) for events in rounds],
                             **outcome)


@pytest.fixture
def synthetic(tmp_path) -> Path:
    path = tmp_path / "small.replay26"
    path.write_bytes(synthetic_replay(winner=1, win_condition="resign",
                                      resign_message="gg").SerializeToString())
    return path


def test_summary_of_a_synthetic_replay(synthetic, tmp_path):
    done = tessar("replay", "summary", synthetic, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    text = done.stdout
    assert section(text, "winner") == [
        "winner     team B (resign)",
        "resigned   'gg'",
        "rounds     3",
        "map        6x2, 2 cores",
    ]
    assert section(text, "final figures")[1:] == [
        "                    A        B",
        "  titanium        490      410",
        "  collected        20        0",
        "  ammo              5        0",
        "  units             0        1",
        "  buildings         1        1",
    ]
    assert section(text, "events by kind")[1:] == [
        "  entity_state            2",
        "  entity_moved            1",
        "  entity_removed          1",
        "  transfers               1",
        "  hp_changed              1",
        "  team_stats              3",
        "  action_cooldown         1",
        "  move_cooldown           1",
        "  unit_output             8",
        "  indicator_dot           1",
        "  turret_shot             1",
        "  built                   1",
        "  total                  22",
    ]
    # Round 1 is neither a hundredth round (0 is one) nor the last.
    assert section(text, "titanium by round")[2:] == [
        "      0       470            0       500            0",
        "      2       490           20       410            0",
    ]
    assert section(text, "unit output") == [
        "unit output",
        "  round 0, unit 1 (A):",
        "    spawned 3",
        "  round 1, unit 2 (B):",
        "    B here",
        "  round 1, unit 3 (A):",
        "    hello",
        "    world",
        "  round 2, unit 2 (B), timed out:",
        "  round 2, unit 4 (B):",
        "    aim",
    ]


@pytest.mark.parametrize("units, expected", [
    (["3"], ["unit output (units 3)", "  round 1, unit 3 (A):", "    hello", "    world"]),
    (["4", "3"], ["unit output (units 3, 4)", "  round 1, unit 3 (A):", "    hello", "    world",
                  "  round 2, unit 4 (B):", "    aim"]),
    (["2"], ["unit output (units 2)", "  round 1, unit 2 (B):", "    B here",
             "  round 2, unit 2 (B), timed out:"]),
    (["99"], ["unit output (units 99)", "  (none)"]),
])
def test_summary_output_of_chosen_units(units, expected, synthetic, tmp_path):
    args = [arg for unit in units for arg in ("--unit", unit)]
    done = tessar("replay", "summary", synthetic, *args, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert section(done.stdout, "unit output") == expected


@pytest.mark.parametrize("args, titanium, output", [
    (["--round", "1"], ["titanium by round (round 1)", "1"],
     ["unit output (round 1)", "  round 1, unit 2 (B):", "    B here", "  round 1, unit 3 (A):",
      "    hello", "    world"]),
    (["--from", "2"], ["titanium by round (rounds 2 to the end)", "2"],
     ["unit output (rounds 2 to the end)", "  round 2, unit 2 (B), timed out:",
      "  round 2, unit 4 (B):", "    aim"]),
    (["--to", "1", "--unit", "1"], ["titanium by round (rounds 0 to 1)", "0", "1"],
     ["unit output (units 1; rounds 0 to 1)", "  round 0, unit 1 (A):", "    spawned 3"]),
    (["--from", "1", "--to", "2", "--unit", "1"], ["titanium by round (rounds 1 to 2)", "1", "2"],
     ["unit output (units 1; rounds 1 to 2)", "  (none)"]),
], ids=["one round", "from", "to, one unit", "range without output"])
def test_summary_of_chosen_rounds(args, titanium, output, synthetic, tmp_path):
    done = tessar("replay", "summary", synthetic, *args, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    rows = section(done.stdout, "titanium by round")
    assert [rows[0]] + [row.split()[0] for row in rows[2:]] == titanium
    assert section(done.stdout, "unit output") == output
    # The outcome and final figures stay those of the whole match.
    assert "rounds     3" in section(done.stdout, "winner")


@pytest.mark.parametrize("args", [["--round", "first"], ["--from", "x"], ["--round", "2", "--to", "3"]])
def test_summary_refuses_bad_rounds(args, synthetic, tmp_path):
    done = tessar("replay", "summary", synthetic, *args, cwd=tmp_path)
    assert done.returncode == 2
    assert "round" in done.stderr


@pytest.mark.parametrize("outcome, line", [
    ({"winner": 0, "win_condition": "core_destroyed"}, "winner     team A (core_destroyed)"),
    ({"win_condition": "timeout"}, "winner     no winner (timeout)"),
], ids=["team A written as 0", "no winner"])
def test_summary_outcome_line(outcome, line, tmp_path):
    (tmp_path / "r.replay26").write_bytes(synthetic_replay(**outcome).SerializeToString())
    done = tessar("replay", "summary", "r.replay26", cwd=tmp_path)
    assert section(done.stdout, "winner")[:2] == [line, "rounds     3"]


def test_export_uses_the_schema_field_names(synthetic, tmp_path):
    done = tessar("replay", "export", synthetic, "--json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    exported = json.loads(done.stdout)
    assert (exported["winner"], exported["win_condition"], exported["resign_message"]) == (1, "resign", "gg")
    round_1 = exported["turns"][1]["events"]
    # Zeros are written out, so readers need no schema defaults.
    assert round_1[6] == {"unit_output": {"id": 3, "text": "hello\nworld\n", "reserved_3": 0,
                                          "timed_out": False}}
    assert round_1[7]["transfers"]["transfers"] == [
        {"from": {"x": 1, "y": 1}, "to": {"x": 0, "y": 1}, "resource_id": 5}]
    assert round_1[8]["team_stats"]["a"] == {"titanium": 480, "titanium_collected": 10,
                                             "titanium_collected_again": 0, "stores": [], "ammo": 6}
    assert exported["turns"][2]["events"][3] == {"hp_changed": {"id": 3, "delta": -30}}
    # Fields with presence stay absent when unset.
    assert "winner" not in json.loads(tessar_json_of(synthetic_replay(win_condition="timeout"), tmp_path))
    assert json_format.Parse(done.stdout, replay_pb2.Replay()) == load_replay(synthetic)


@pytest.mark.parametrize("command", ["summary", "export"])
@pytest.mark.parametrize("content, message", [
    (None, "tessar: {path}: No such file or directory"),
    (b"\x0a\xff", "tessar: {path}: not a replay file ("),
], ids=["missing", "not a replay"])
def test_unreadable_replay_is_one_line_and_status_1(command, content, message, tmp_path):
    if content is not None:
        (tmp_path / "r.replay26").write_bytes(content)
    done = tessar("replay", command, "r.replay26", cwd=tmp_path)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith(message.format(path="r.replay26"))
    assert len(done.stderr.splitlines()) == 1
