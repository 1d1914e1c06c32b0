"""Helpers for driving the real run_game, one match per fresh process."""
from __future__ import annotations

import json
import pathlib
import subprocess
import sys
import textwrap
from dataclasses import dataclass

ROOT = pathlib.Path(__file__).resolve().parents[2]
IDLE_BOT = ROOT / "examples" / "bots" / "idle" / "main.py"
MAPS = ROOT / "maps"
# The smallest useful board: one core a side, in opposite corners.
ONE_CORE_EACH = """\
AA......
AA......
........
......BB
......BB
"""

# Both cores a step in from opposite corners, with room around them.
CORES_APART = """\
........
.AA.....
.AA.....
........
.....BB.
.....BB.
"""


@dataclass
class Outcome:
    status: int
    stdout: str
    stderr: str

    @property
    def result(self) -> dict:
        """The result dictionary printed by the match script as its last line."""
        return json.loads(self.stdout.strip().splitlines()[-1])


def run_python(code: str, cwd: pathlib.Path | None = None, timeout: float = 300) -> Outcome:
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, cwd=cwd, timeout=timeout)
    return Outcome(proc.returncode, proc.stdout, proc.stderr)


def play(map_path, replay=None, *, player_a=IDLE_BOT, player_b=IDLE_BOT, seed=None,
         cwd: pathlib.Path | None = None, extra_args: str = "") -> Outcome:
    """Runs one match in a fresh process; prints the result as JSON, or the
    exception as 'EXC <type>: <text>' on the last line of stdout."""
    kwargs = []
    if replay is not None:
        kwargs.append(f"replay={str(replay)!r}")
    if seed is not None:
        kwargs.append(f"seed={seed!r}")
    call_args = ", ".join([repr(str(player_a)), repr(str(player_b)), repr(str(ROOT)),
                           repr(str(map_path))] + kwargs + ([extra_args] if extra_args else []))
    return run_python(f"""
        import json, tessar_engine
        try:
            result = tessar_engine.run_game({call_args})
        except BaseException as e:
            print("EXC " + type(e).__qualname__ + ": " + str(e))
        else:
            print(json.dumps(result))
        """, cwd=cwd)


def write_code_map(path: pathlib.Path, sources: dict) -> pathlib.Path:
    """A precompiled file made by hand: module name -> source, compiled as is."""
    import marshal
    codes = {name: compile(textwrap.dedent(text), f"<bot>/{name}.py", "exec")
             for name, text in sources.items()}
    path.write_bytes(marshal.dumps(codes))
    return path


def play_precompiled(map_path, replay, *, player_a=IDLE_BOT, player_b=IDLE_BOT, timeout_ms=0) -> Outcome:
    """Runs one match with tessar-match --precompiled, each bot's main file
    compiled as it is into a precompiled file beside the replay."""
    folder = pathlib.Path(replay).parent
    files = [write_code_map(folder / f"{team}.tsc", {"main": pathlib.Path(player).read_text()})
             for team, player in (("a", player_a), ("b", player_b))]
    proc = subprocess.run([str(pathlib.Path(sys.executable).parent / "tessar-match"), "--precompiled",
                           "--a", str(files[0]), "--b", str(files[1]), "--map", str(map_path),
                           "--replay", str(replay), "--timeout-ms", str(timeout_ms)],
                          capture_output=True, text=True, timeout=300)
    return Outcome(proc.returncode, proc.stdout, proc.stderr)


def load_replay(path) -> "replay_pb2.Replay":
    """Decodes a replay file with the official protobuf runtime."""
    from tessar_tools.schema import replay_pb2
    replay = replay_pb2.Replay()
    replay.ParseFromString(pathlib.Path(path).read_bytes())
    return replay


def unit_outputs(replay) -> list[tuple[int, int, str, bool]]:
    """(round index, unit id, printed text, timed out) of every unit_output event."""
    found = []
    for round_index, turn in enumerate(replay.turns):
        for event in turn.events:
            if event.WhichOneof("event") == "unit_output":
                out = event.unit_output
                found.append((round_index, out.id, out.text, out.timed_out))
    return found


def write_bot(directory: pathlib.Path, source: str, name: str = "main.py") -> pathlib.Path:
    """Writes a bot's main file (dedented) and returns its path."""
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / name
    path.write_text(textwrap.dedent(source))
    return path


def raised(kind, message):
    """What a probe records for a call that raised."""
    return {"raised": kind, "message": message}


def reports_of(replay) -> dict:
    """Every (label, value) a probe bot printed as one JSON line each."""
    import json
    seen = {}
    for _, _, text, _ in unit_outputs(replay):
        for line in text.splitlines():
            label, value = json.loads(line)
            assert label not in seen, label
            seen[label] = value
    return seen


def events_of(replay, round_index):
    """(kind, message) of every event of one round but the bots' output."""
    found = []
    for event in replay.turns[round_index].events:
        kind = event.WhichOneof("event")
        if kind != "unit_output":
            found.append((kind, getattr(event, kind)))
    return found


def write_map(path, text):
    """Writes a map drawn in the map tool's text form (indentation removed)."""
    from tessar_tools.maps import maptool
    path.write_bytes(maptool.text_to_map(textwrap.dedent(text)).SerializeToString())
    return path


# The frame of a scripted bot. report(label, call) prints one JSON line
# [label, value], the value being what the call returned (positions as
# [x, y], enum members by name) or {"raised": class, "message": text};
# reports_of reads them back. Each turn, Player runs the script's function
# named "{role}_{round}", if there is one, role_of(c) naming the unit.
SCRIPTED_BOT = """
import json
from tessar import Direction, EntityType, GameError, Position, Team


def show(value):
    if isinstance(value, Position):
        return [value.x, value.y]
    if isinstance(value, list):
        return [show(v) for v in value]
    if isinstance(value, (Direction, EntityType)):
        return value.name
    return value


def report(label, call):
    try:
        value = show(call())
    except (GameError, TypeError, ValueError, AttributeError, OverflowError) as e:
        value = {"raised": type(e).__name__, "message": str(e)}
    print(json.dumps([label, value]))


class Player:
    def __init__(self):
        self.role = None

    def run(self, c):
        if self.role is None:
            self.role = role_of(c)
        step = globals().get(self.role + "_" + str(c.get_current_round()))
        if step is not None:
            step(c)
"""


def play_scripted(root: pathlib.Path, board: str, script: str, *, both_teams: bool) -> tuple[dict, object]:
    """Plays a scripted bot (SCRIPTED_BOT + script) for team A, and for team
    B too when both_teams, else the idle bot; returns (reports, replay) after
    checking that the match ran cleanly."""
    map_path = write_map(root / "board.map26", board)
    bot = write_bot(root / "scripted", SCRIPTED_BOT + script)
    outcome = play(map_path, root / "match.replay26", player_a=bot, player_b=bot if both_teams else IDLE_BOT)
    assert outcome.status == 0, outcome.stderr
    assert outcome.stderr == ""
    replay = load_replay(root / "match.replay26")
    return reports_of(replay), replay
