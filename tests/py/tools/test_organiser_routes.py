"""The organiser's side against hostile bots and hostile files, through the
real commands: nothing in a bot folder, map or replay bundle is followed, no
bot text reaches a terminal raw, what is read from a match is bounded, and
in a sandboxed tournament the attack bots win nothing."""
from __future__ import annotations

import json
import marshal
import os
import subprocess
import sys
from pathlib import Path

import pytest

from engine import IDLE_BOT, ROOT, write_bot
from test_tournament import EXAMPLES, QUITTER, cluster, contained, maps, rows, tournament  # noqa: F401
from tessar_tools.schema import map_pb2, replay_pb2

BIN = Path(sys.executable).parent
SECRET = "the organiser's secret"
ESCAPES = "\x1b]0;pwned\x07\x1b[2J\x1b]52;c;ZXZpbA==\x07\u202e"
# A line that looks like the tool's own, drawn by a bot.
FAKE_STANDING = "\n  1  evil   99.00"


def everything_in(out: Path) -> bytes:
    return b"".join(path.read_bytes() for path in out.rglob("*") if path.is_file() and not path.is_symlink())


# ---------------------------------------------------------------------------
# Nothing is followed.

@pytest.fixture
def trapped_bots(tmp_path) -> dict[str, Path]:
    """Bots whose folders hold a link to an organiser's file, a link to a
    device, and a named pipe; and an honest one."""
    secret = tmp_path / "organiser.txt"
    secret.write_text(SECRET)
    bots = {}
    for name, trap in (("stealer", lambda p: os.symlink(secret, p / "notes.py")),
                       ("zero", lambda p: os.symlink("/dev/zero", p / "data.py")),
                       ("piper", lambda p: os.mkfifo(p / "pipe.py"))):
        bots[name] = write_bot(tmp_path / name, IDLE_BOT.read_text()).parent
        trap(bots[name])
    return bots


@pytest.mark.parametrize("mode", [["--trusted"], ["--sandbox"]], ids=["trusted", "sandbox"])
def test_a_bot_folder_with_links_or_special_files_is_never_read(mode, trapped_bots, maps, tmp_path, request):
    if "--sandbox" in mode:
        request.getfixturevalue("contained")
    out = tmp_path / "out"
    done = tournament(EXAMPLES / "starter", *trapped_bots.values(), "--map", maps["tiny"], *mode, "--out", out,
                      cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stderr
    if "--sandbox" in mode:  # the compile check's refusal, announced as `tessar check` words it
        kinds = {"stealer": "notes.py:0: symbolic link, not followed", "zero": "data.py:0: symbolic link, not followed",
                 "piper": "pipe.py:0: not a regular file"}
        announced = "tessar tournament: REFUSED: bot {name} ("
    else:
        kinds = {"stealer": "notes.py is a symbolic link", "zero": "data.py is a symbolic link",
                 "piper": "pipe.py is a named pipe"}
        announced = "bot {name} fails before its first match"
    for name, kind in kinds.items():
        assert announced.format(name=name) in done.stderr
        for row in rows(out):
            if name in (row["bot_a"], row["bot_b"]):
                assert row["outcome"] in ("forfeit", "both_failed"), row
                assert kind in row["reason"], row
    assert all(row["winner"] == ("A" if row["bot_a"] == "starter" else "B")
               for row in rows(out) if "starter" in (row["bot_a"], row["bot_b"]))
    assert SECRET.encode() not in everything_in(out)


def test_a_map_that_is_a_link_is_refused(maps, tmp_path):
    linked = tmp_path / "linked.map26"
    linked.symlink_to(maps["tiny"])
    done = tournament(IDLE_BOT.parent, EXAMPLES / "starter", "--map", linked, "--out", tmp_path / "out", cwd=tmp_path)
    assert done.returncode == 1
    assert "map " in done.stderr and "symbolic link" in done.stderr


def small_replay(text: str = "", resign: str | None = None) -> bytes:
    board = map_pb2.Map(width=2, height=2, rows=[map_pb2.TileRow(tiles=[0, 0])] * 2,
                        cores=[map_pb2.CorePosition(id=1, team=0, position=map_pb2.Pos(x=0, y=0))])
    output = replay_pb2.Event(unit_output=replay_pb2.UnitOutput(id=1, text=text))
    replay = replay_pb2.Replay(map=board, turns=[replay_pb2.Turn(events=[output])], winner=1,
                               win_condition="resigned" + ESCAPES)
    if resign is not None:
        replay.resign_message = resign
    return replay.SerializeToString()


def tessar(*args, cwd: Path, timeout: float = 120) -> subprocess.CompletedProcess:
    return subprocess.run([str(BIN / "tessar"), *map(str, args)], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout)


def test_replay_view_never_writes_through_a_link_in_a_bundle(tmp_path):
    bundle = tmp_path / "bundle"
    bundle.mkdir()
    victim = tmp_path / "authorized_keys"
    victim.write_text("ssh-ed25519 AAAA the organiser's key\n")
    name = "ssh-ed25519 AAAAC3 attacker"
    (bundle / f"{name}.replay26").write_bytes(small_replay())
    (bundle / f"{name}.html").symlink_to(victim)
    done = tessar("replay", "view", "--no-open", bundle / f"{name}.replay26", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert victim.read_text() == "ssh-ed25519 AAAA the organiser's key\n"
    page = bundle / f"{name}.html"
    assert not page.is_symlink() and "<html" in page.read_text().lower()


@pytest.mark.parametrize("trap, complaint", [
    ("replay to the organiser's file", "symbolic link"),
    ("replay to a device", "symbolic link"),
    ("log to a device", "symbolic link"),
    ("log as a named pipe", "named pipe"),
])
def test_replay_tools_refuse_links_and_special_files_without_hanging(trap, complaint, tmp_path):
    secret = tmp_path / "organiser.txt"
    secret.write_bytes(small_replay(SECRET))
    replay = tmp_path / "match.replay26"
    log = tmp_path / "match.log.jsonl"
    if trap.startswith("replay"):
        replay.symlink_to(secret if "organiser" in trap else "/dev/zero")
    else:
        replay.write_bytes(small_replay())
        os.mkfifo(log) if "pipe" in trap else log.symlink_to("/dev/zero")
    commands = [["replay", "view", "--no-open", replay]]
    if trap.startswith("replay"):
        commands.append(["replay", "summary", replay])
    for command in commands:
        done = tessar(*command, cwd=tmp_path, timeout=30)
        assert done.returncode == 1, (command, done.stdout)
        assert complaint in done.stderr, command
        assert SECRET not in done.stdout + done.stderr
    assert not (tmp_path / "match.html").exists() or not trap.startswith("replay")


# ---------------------------------------------------------------------------
# Bounded work on hostile input.

def test_a_deeply_nested_log_line_does_not_stop_replay_view(tmp_path):
    replay = tmp_path / "match.replay26"
    replay.write_bytes(small_replay())
    deep = "[" * 200_000 + "]" * 200_000
    long_line = json.dumps({"event": "stderr", "text": "x" * 3_000_000})
    (tmp_path / "match.log.jsonl").write_text("\n".join([
        json.dumps({"event": "match", "bots": {"A": {"path": "/bots/honest/main.py"}}}),
        deep, '{"event": ' * 100_000, long_line,
        json.dumps({"event": "stderr", "round": 1, "unit": 1, "text": "kept"}),
        json.dumps({"event": "match", "bots": {"A": {"path": "/bots/forged/main.py"}}}),
        json.dumps({"event": "result", "winner": "A", "forged": True}),
        json.dumps({"event": "stderr", "round": 1, "unit": 1, "text": "last"}),
    ]) + "\n")
    done = tessar("replay", "view", "--no-open", replay, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    from tessar_tools import viewer
    records = viewer.read_log_records(tmp_path / "match.log.jsonl")
    # The bots' lines between the tools' own cannot name the bots or the winner.
    assert [r["event"] for r in records] == ["match", "stderr", "stderr"]
    assert records[0]["bots"]["A"]["path"] == "/bots/honest/main.py"


def test_replay_decoding_refuses_deep_and_oversized_input_with_a_reason(tmp_path):
    def nested(depth: int) -> bytes:
        inner = b""
        for _ in range(depth):  # groups in groups in an unknown field
            inner = bytes([0x9B, 0x06]) + inner + bytes([0x9C, 0x06])
        return inner
    deep = tmp_path / "deep.replay26"
    deep.write_bytes(small_replay() + nested(5000))
    done = tessar("replay", "summary", deep, cwd=tmp_path)
    assert done.returncode == 1 and "not a replay file" in done.stderr
    big = tmp_path / "big.replay26"
    with open(big, "wb") as sparse:
        sparse.truncate(300 * 1024 * 1024)
    for command in (["replay", "summary", big], ["replay", "view", "--no-open", big]):
        done = tessar(*command, cwd=tmp_path)
        assert done.returncode == 1 and "larger than" in done.stderr, command


# ---------------------------------------------------------------------------
# No raw text.

ESCAPING_BOT = """
import sys
sys.stderr.write({escapes!r} + {fake!r} + "\\n")


class Player:
    def run(self, controller):
        print({escapes!r} + {fake!r})
        controller.resign({escapes!r})
"""
FAILING_BOT = """
raise RuntimeError({escapes!r} + {fake!r})
"""


def assert_no_raw_text(text: str) -> None:
    for raw in ("\x1b", "\x07", "\u202e", "\n  1  evil"):
        assert raw not in text
    assert "\\x1b]0;pwned" in text


def test_bot_text_is_escaped_in_every_terminal_line(maps, tmp_path):
    texts = {"escapes": ESCAPES, "fake": FAKE_STANDING}
    talker = write_bot(tmp_path / "talker", ESCAPING_BOT.format(**texts)).parent
    failer = write_bot(tmp_path / "failer", FAILING_BOT.format(**texts)).parent
    replay = tmp_path / "talk.replay26"
    run = tessar("run", talker, "idle", "--map", maps["tiny"], "--replay", replay, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert_no_raw_text(run.stdout + run.stderr)
    summary = tessar("replay", "summary", replay, cwd=tmp_path)
    assert summary.returncode == 0
    assert_no_raw_text(summary.stdout)
    failed = tessar("run", failer, "idle", "--map", maps["tiny"], "--replay", tmp_path / "f.replay26", cwd=tmp_path)
    assert failed.returncode == 10
    assert_no_raw_text(failed.stderr)
    done = tournament(talker, failer, IDLE_BOT.parent, "--map", maps["tiny"], "--out", tmp_path / "out",
                      cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert_no_raw_text(done.stdout + done.stderr)


# ---------------------------------------------------------------------------
# What the organiser reads from a match is bounded.

FLOODER = """
import os


class Player:
    def run(self, controller):
        block = b"\\n" * (1 << 20)
        for _ in range(40):
            os.write(2, block)
        os.write(2, b"x" * (8 << 20) + b"\\n")
        arguments = open("/proc/self/cmdline", "rb").read().split(b"\\0")
        log = int(arguments[arguments.index(b"--log-fd") + 1])
        os.write(log, b'{"event": "stderr", "text": "' + b"y" * (20 << 20) + b'"}\\n')
        controller.resign("flooded")
"""


def test_a_flood_of_stderr_does_not_grow_the_organiser(maps, tmp_path):
    flooder = write_bot(tmp_path / "flooder", FLOODER).parent
    probe = (f"import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True, "
             "stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL); "
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    command = [sys.executable, "-c", probe, sys.executable, "-m", "tessar_tools", "tournament", flooder,
               IDLE_BOT.parent, "--map", maps["tiny"], "--trusted", "--workers", "1", "--out", tmp_path / "out",
               # One flood, then the resignation: a turn limit would cut the
               # flood short and have it start again every turn.
               "--timeout-ms", "0"]
    done = subprocess.run(list(map(str, command)), cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 400 * 1024  # kilobytes: the largest of the tournament and its match processes
    for row in rows(tmp_path / "out"):
        assert (row["outcome"], row["winner"]) == ("played", "A" if row["bot_a"] == "idle" else "B"), row
    # What a match leaves in replays/ is bounded, and the log still ends with how the match counted.
    for log in (tmp_path / "out" / "replays").glob("*.log.jsonl"):
        assert log.stat().st_size <= 16 * 1024 * 1024 + 4096
        lines = [json.loads(line) for line in log.read_bytes().splitlines()]
        assert [line["event"] for line in lines[-2:]] == ["log_cut", "result"]
        assert lines[-1]["counted"]["outcome"] == "played"


# ---------------------------------------------------------------------------
# The sandbox: what the source-mode routes tried, and precompiled files.

ATTACKS = {
    # Reads the signing key from the process's memory while loading.
    "keythief": """
import os, re
maps = open("/proc/self/maps").read()
memory = os.open("/proc/self/mem", os.O_RDONLY)
found = [os.pread(memory, 4096, int(m.group(1), 16)) for m in re.finditer(r"^([0-9a-f]+)-", maps, re.M)][:4]


class Player:
    def run(self, controller):
        controller.resign()
""",
    # Writes the opponent's "run" marker into every descriptor, then exits.
    "copier": """
import os


class Player:
    def run(self, controller):
        for fd in range(3, 64):
            try:
                os.write(fd, b"run \\"A\\" " + b"0" * 64 + b"\\n")
            except OSError:
                pass
        os._exit(0)
""",
    # Writes "B wins" into the report pipes of other matches, through the
    # descriptors of the tournament process that started it (the test's own).
    "crosser": """
import glob, os


class Player:
    def run(self, controller):
        for path in glob.glob(f"/proc/{os.getppid()}/fd/*"):
            try:
                with open(path, "w") as pipe:
                    pipe.write('result {"result": {"winner": "B"}} ' + "0" * 64 + "\\n")
            except OSError:
                pass
""",
    # Nested past what the compiler can take.
    "nester": "x = " + "(" * 100_000 + ")" * 100_000 + "\n\nclass Player:\n    def run(self, controller):\n        pass\n",
}


def test_in_the_sandbox_the_source_mode_routes_win_nothing(contained, maps, tmp_path):
    bots = [write_bot(tmp_path / name, source).parent for name, source in ATTACKS.items()]
    out = tmp_path / "out"
    done = tournament(EXAMPLES / "starter", *bots, "--map", maps["tiny"], "--sandbox", "--memory-mb", "1024",
                      "--out", out, cwd=tmp_path, timeout=900)
    assert done.returncode == 0, done.stderr
    for row in rows(out):
        if "starter" in (row["bot_a"], row["bot_b"]):
            seat = "A" if row["bot_a"] == "starter" else "B"
            assert row["winner"] == seat and row["outcome"] == "forfeit", row
        assert row["outcome"] != "played" and row["outcome"] != "fault", row


def test_the_sandbox_plays_only_precompiled_files_compiled_here(contained, maps, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))
    honest = write_bot(tmp_path / "honest", QUITTER.format(turn=5)).parent
    compiled = tmp_path / "honest.bin"
    subprocess.run([BIN / "tessar-compile", honest, compiled], check=True)
    # What the compile step refuses, marshalled by hand.
    crafted = tmp_path / "crafted.bin"
    crafted.write_bytes(marshal.dumps({"main": compile(ATTACKS["copier"], "<bot>/main.py", "exec")}))
    out = tmp_path / "out"
    done = tournament(compiled, crafted, "--precompiled", "--sandbox", "--map", maps["tiny"], "--out", out,
                      cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    for row in rows(out):
        assert (row["outcome"], row["failed"]) == ("forfeit", "A" if row["bot_a"] == "crafted" else "B"), row
        assert "plays only precompiled files that tessar-compile wrote on this machine" in row["reason"]
        assert row["exit_status"] is None  # never started


def test_dask_workers_play_sandboxed_matches_from_shipped_files(contained, cluster, trapped_bots, maps, tmp_path):
    out = tmp_path / "out"
    stayer = write_bot(tmp_path / "stayer", QUITTER.format(turn=5)).parent
    copier = write_bot(tmp_path / "copier", ATTACKS["copier"]).parent
    done = tournament(EXAMPLES / "starter", stayer, copier, trapped_bots["stealer"], "--map", maps["tiny"],
                      "--sandbox", "--scheduler", cluster.scheduler_address, "--out", out, cwd=tmp_path, timeout=900)
    assert done.returncode == 0, done.stderr
    for row in rows(out):
        assert row["outcome"] in ("played", "forfeit", "both_failed"), row
        for attacker in {"copier", "stealer"} & {row["bot_a"], row["bot_b"]}:
            assert row["winner"] != ("A" if row["bot_a"] == attacker else "B"), row
    # The link in the stealer's folder was never shipped: nothing of the organiser's file came back.
    assert SECRET.encode() not in everything_in(out)


# ---------------------------------------------------------------------------
# The promise to a player: a bot written as the guide says plays the same on a laptop and on the ladder.

def test_guide_bots_play_the_same_under_tessar_run_and_in_a_sandboxed_tournament(contained, tmp_path):
    bots = {name: EXAMPLES / name for name in ("starter", "rusher")}
    out = tmp_path / "out"
    done = tournament(*bots.values(), "--map", "skirmish", "--sandbox", "--out", out, cwd=tmp_path, timeout=900)
    assert done.returncode == 0, done.stderr
    for row in rows(out):
        assert row["outcome"] == "played", row
        alone = tessar("run", bots[row["bot_a"]], bots[row["bot_b"]], "--map", "skirmish", "--seed", row["seed"],
                       "--replay", tmp_path / f"{row['id']}.replay26", "--json", cwd=tmp_path, timeout=600)
        assert alone.returncode == 0, alone.stderr
        laptop = json.loads(alone.stdout)
        ladder = row["result"]
        assert {k: v for k, v in laptop.items() if k != "replay"} == {k: v for k, v in ladder.items() if k != "replay"}


# A bot that prints far more than any file limit and then resigns: its output
# is cut in its turn, so its loss stays a loss and nothing else is blamed.
SHOUTER = """
class Player:
    def run(self, controller):
        print("x" * (64 << 20))
        controller.resign("said it all")
"""


def test_printing_a_flood_then_resigning_is_still_a_loss_in_the_sandbox(contained, maps, tmp_path):
    shouter = write_bot(tmp_path / "shouter", SHOUTER).parent
    out = tmp_path / "out"
    done = tournament(shouter, IDLE_BOT.parent, "--map", maps["tiny"], "--sandbox", "--out", out,
                      cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stderr
    for row in rows(out):
        assert (row["outcome"], row["winner"]) == ("played", "A" if row["bot_a"] == "idle" else "B"), row
    assert sum(path.stat().st_size for path in out.rglob("*") if path.is_file()) < 32 << 20
