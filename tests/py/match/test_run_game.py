"""run_game as a caller sees it: arguments, map and replay errors, the round
loop, the result dictionary and the replay of a match between idle bots."""
import inspect

import pytest

from engine import IDLE_BOT, MAPS, ONE_CORE_EACH, ROOT, load_replay, play, run_python, write_map
from tessar_tools.maps import maptool
from tessar_tools.schema import map_pb2

RESULT_KEYS = ["replay", "winner", "turns", "win_condition", "resign_message", "a_titanium",
               "a_titanium_collected", "b_titanium", "b_titanium_collected", "a_units",
               "a_buildings", "b_units", "b_buildings"]




def test_signature_shows_the_seven_parameters_and_the_keywords():
    import tessar_engine
    signature = inspect.signature(tessar_engine.run_game)
    assert str(signature) == ("(player_a, player_b, engine_root, map_path, "
                              "replay='replay.replay26', seed=1, turn_timeout_ms=0, *, log=None, "
                              "cpu_seconds=None, match_timeout=None, memory_mb=None)")


@pytest.mark.parametrize("call, error", [
    ("run_game('a', 'b', 'c')", TypeError),
    ("run_game('a', 'b', 'c', 'd', colour=1)", TypeError),
    ("run_game('a', 'b', 'c', 'd', player_a='x')", TypeError),
    ("run_game(1, 'b', 'c', 'd')", TypeError),
    ("run_game('a', 'b', 'c', 'd', seed='1')", TypeError),
    ("run_game('a', 'b', 'c', 'd', log=3)", TypeError),
    ("run_game('a', 'b', 'c', 'd', 'r', 1, 0, 'x.log')", TypeError),
    ("run_game('a', 'b', 'c', 'd', seed=-1)", OverflowError),
    ("run_game('a', 'b', 'c', 'd', seed=2**64)", OverflowError),
    ("run_game('a', 'b', 'c', 'd', turn_timeout_ms=-5)", OverflowError),
])
def test_bad_arguments_fail_before_anything_happens(call, error, tmp_path):
    outcome = run_python(f"""
        import tessar_engine
        from tessar_engine import run_game
        try:
            {call}
        except BaseException as e:
            print(type(e).__name__)
        """, cwd=tmp_path)
    assert outcome.stdout.strip() == error.__name__
    assert not (tmp_path / "replay.replay26").exists()


def last_line(outcome) -> str:
    return outcome.stdout.strip().splitlines()[-1]


@pytest.mark.parametrize("content, expected", [
    (None, "OSError: failed to load map {path}: No such file or directory"),
    (b"", "OSError: failed to load map {path}: map must have a core for each team"),
    (map_pb2.Map(rows=[map_pb2.TileRow(tiles=[0, 3])]).SerializeToString(),
     "RuntimeError: unknown environment value: 3"),
    # A tile row cut off in the middle of its packed tiles.
    (bytes([0x1A, 0x04, 0x0A, 0x05, 0x00, 0x00]),
     "OSError: failed to load map {path}: failed to decode Protobuf message: "
     "TileRow.tiles: Map.rows: "),
    # Field 1 (width) sent as a length-delimited field.
    (bytes([0x0A, 0x01, 0x00]),
     "OSError: failed to load map {path}: failed to decode Protobuf message: Map.width: "),
])
def test_map_errors(content, expected, tmp_path):
    path = tmp_path / "board.map26"
    if content is not None:
        path.write_bytes(content)
    outcome = play(path, tmp_path / "r.replay26")
    assert last_line(outcome).startswith("EXC " + expected.format(path=path))
    assert not (tmp_path / "r.replay26").exists()


def _group(number: int, body: bytes = b"") -> bytes:
    """An unknown group field: its start key, the body, its end key."""
    return bytes([number << 3 | 3]) + body + bytes([number << 3 | 4])


@pytest.mark.parametrize("content, expected", [
    # A well-formed group, nested in another, is skipped: the map then lacks cores.
    (_group(9, _group(10, bytes([0x08, 0x01]))) + bytes([0x1A, 0x00]),
     "map must have a core for each team"),
    (_group(9, bytes([10 << 3 | 3])),
     "failed to decode Protobuf message: end-group of field 9 inside the group of field 10"),
    (bytes([9 << 3 | 4]), "failed to decode Protobuf message: end-group of field 9 outside any group"),
])
def test_unknown_group_fields(content, expected, tmp_path):
    path = tmp_path / "board.map26"
    path.write_bytes(content)
    outcome = play(path, tmp_path / "r.replay26")
    assert last_line(outcome) == f"EXC OSError: failed to load map {path}: {expected}"


def test_overlapping_cores_are_refused_as_the_map_tool_refuses_them(tmp_path, capsys):
    board = map_pb2.Map(width=4, height=4, rows=[map_pb2.TileRow(tiles=[0] * 4)] * 4, cores=[
        map_pb2.CorePosition(team=0, position=map_pb2.Pos(x=1, y=1)),
        map_pb2.CorePosition(team=1, position=map_pb2.Pos(x=2, y=2))])
    path = tmp_path / "overlap.map26"
    path.write_bytes(board.SerializeToString())
    message = "core 2 (team B) at (2, 2) overlaps core 1 (team A) at (1, 1) on tile (2, 2)"
    outcome = play(path, tmp_path / "r.replay26")
    assert last_line(outcome) == f"EXC OSError: failed to load map {path}: {message}"
    assert not (tmp_path / "r.replay26").exists()
    assert maptool.main(["validate", str(path)]) == 1
    assert capsys.readouterr().err == f"{path}: error: {message}\n"


def test_core_off_the_board_fails_game_creation(tmp_path):
    board = map_pb2.Map(rows=[map_pb2.TileRow(tiles=[0, 0, 0])] * 3, cores=[
        map_pb2.CorePosition(team=0, position=map_pb2.Pos(x=0, y=0)),
        map_pb2.CorePosition(team=1, position=map_pb2.Pos(x=2, y=0))])
    path = tmp_path / "edge.map26"
    path.write_bytes(board.SerializeToString())
    outcome = play(path, tmp_path / "r.replay26")
    assert last_line(outcome) == "EXC RuntimeError: assertion failed: game.game_map.in_bounds(p)"


def test_replay_in_a_missing_directory(tmp_path):
    replay = tmp_path / "missing" / "r.replay26"
    outcome = play(write_map(tmp_path / "m.map26", ONE_CORE_EACH), replay)
    assert last_line(outcome) == f"EXC OSError: failed to write replay {replay}: No such file or directory"


def test_defaults_write_replay_in_the_current_directory(tmp_path):
    outcome = play(MAPS / "default.map26", cwd=tmp_path)
    result = outcome.result
    assert result["replay"] == "replay.replay26"
    assert (tmp_path / "replay.replay26").exists()


@pytest.mark.parametrize("map_name", sorted(p.stem for p in MAPS.glob("*.map26")))
def test_idle_match_runs_a_thousand_rounds_to_a_coin_flip(map_name, tmp_path):
    replay_path = tmp_path / "r.replay26"
    outcome = play(MAPS / f"{map_name}.map26", replay_path, seed=7)
    result = outcome.result
    assert list(result) == RESULT_KEYS
    assert result["turns"] == 1000
    assert result["win_condition"] == "coinflip"
    assert result["winner"] in ("A", "B")
    assert result["resign_message"] is None
    # Passive income only: 10 titanium after every fourth round.
    assert result["a_titanium"] == result["b_titanium"] == 500 + 250 * 10
    assert result["a_titanium_collected"] == result["b_titanium_collected"] == 0
    assert (result["a_units"], result["a_buildings"], result["b_units"], result["b_buildings"]) == (0, 1, 0, 1)
    progress = [line for line in outcome.stdout.splitlines() if line.startswith("Completed turn")]
    assert progress == [f"Completed turn {r}" for r in range(0, 1000, 100)]

    replay = load_replay(replay_path)
    assert len(replay.turns) == 1000
    for turn in replay.turns:
        assert turn.events[-1].WhichOneof("event") == "team_stats"
    assert replay.HasField("win_condition") and replay.win_condition == "coinflip"
    assert replay.HasField("winner") and replay.winner == (0 if result["winner"] == "A" else 1)
    assert not replay.HasField("resign_message")
    source = maptool.text_to_map((MAPS / f"{map_name}.txt").read_text())
    assert list(replay.map.rows) == list(source.rows)
    assert [c.id for c in replay.map.cores] == list(range(1, len(source.cores) + 1))
    assert [(c.team, c.position.x, c.position.y) for c in replay.map.cores] == \
        [(c.team, c.position.x, c.position.y) for c in source.cores]


def test_the_winner_is_a_function_of_the_seed(tmp_path):
    winners = {}
    for seed in range(1, 9):
        first = play(MAPS / "skirmish.map26", tmp_path / f"{seed}a.replay26", seed=seed)
        winners[seed] = first.result["winner"]
    again = play(MAPS / "skirmish.map26", tmp_path / "3b.replay26", seed=3)
    assert again.result["winner"] == winners[3]
    assert (tmp_path / "3a.replay26").read_bytes() == (tmp_path / "3b.replay26").read_bytes()
    assert set(winners.values()) == {"A", "B"}


def test_a_second_call_in_one_process_plays_again(tmp_path):
    path = write_map(tmp_path / "m.map26", ONE_CORE_EACH)
    outcome = run_python(f"""
        import tessar_engine
        for seed in (1, 2):
            r = tessar_engine.run_game({str(IDLE_BOT)!r}, {str(IDLE_BOT)!r}, {str(ROOT)!r},
                                       {str(path)!r}, replay={str(tmp_path / 'x.replay26')!r}, seed=seed)
            print(r["turns"])
        """)
    turns = [line for line in outcome.stdout.splitlines() if line.isdigit()]
    assert turns == ["1000", "1000"], outcome.stderr
