"""A match played by three processes whose holder started them: tessar-match
--team-fds drives team processes it did not start, and a sandboxed
tournament plays every match so, each team in a sandbox of its own. A bot
plays as under `tessar run`; a taken-over team process sees nothing of the
other team, the map, the replay or the other processes, and whatever ends
it is its team's loss."""
from __future__ import annotations

import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

from engine import IDLE_BOT, ROOT, Outcome, write_bot
from tessar_tools.matches import match
from tessar_tools.maps import maptool
from tessar_tools.tournament import judge, play, signed
from tessar_tools.tournament.isolation import channel, sandbox

BIN = Path(sys.executable).parent
BOTS = ROOT / "examples" / "bots"
MAPS = ROOT / "maps"
TINY = "AA......\nAA......\n........\n......BB\n......BB\n"


def compiled(bot_dir: Path, out: Path) -> Path:
    subprocess.run([str(BIN / "tessar-compile"), str(bot_dir), str(out)], check=True, capture_output=True)
    return out


def held_match(bot_a: Path, bot_b: Path, *args, cwd: Path) -> Outcome:
    """tessar-match --team-fds, with both team processes started here
    (unsandboxed), killed once the engine has exited."""
    channels = [channel.make_channel() for _ in (bot_a, bot_b)]
    teams = []
    try:
        for ends, bot in zip(channels, (bot_a, bot_b)):
            teams.append(subprocess.Popen(
                [str(BIN / "tessar-team"), "--region-fd", str(ends.region), "--hangup-fd", str(ends.team_end),
                 "--bot", str(bot)], pass_fds=(ends.region, ends.team_end), stdin=subprocess.DEVNULL))
            os.close(ends.team_end)
            ends.team_end = -1
        fds = [fd for ends in channels for fd in (ends.region, ends.engine_end)]
        done = subprocess.run([str(BIN / "tessar-match"), "--team-fds", ",".join(map(str, fds)),
                               *map(str, args)], pass_fds=fds, capture_output=True, text=True, cwd=cwd,
                              timeout=600)
    finally:
        for ends in channels:
            ends.close()
        for team in teams:
            team.kill()
            team.wait()
    return Outcome(done.returncode, done.stdout, done.stderr)


def tessar_match(*args, cwd: Path) -> Outcome:
    done = subprocess.run([str(BIN / "tessar-match"), *map(str, args)], capture_output=True, text=True, cwd=cwd,
                          timeout=600)
    return Outcome(done.returncode, done.stdout, done.stderr)


@pytest.mark.parametrize("precompiled", [False, True], ids=["source", "precompiled"])
def test_held_team_processes_play_the_match_of_one_process(precompiled, tmp_path):
    if precompiled:
        bots = [compiled(BOTS / name, tmp_path / f"{name}.tsc") for name in ("starter", "rusher")]
    else:
        bots = [BOTS / name / "main.py" for name in ("starter", "rusher")]
    options = ["--map", MAPS / "default.map26", "--seed", 3, "--replay", "match.replay26"]
    options += ["--precompiled"] * precompiled
    for folder in ("one", "held"):
        (tmp_path / folder).mkdir()
    one = tessar_match("--a", bots[0], "--b", bots[1], *options, cwd=tmp_path / "one")
    held = held_match(*bots, *options, cwd=tmp_path / "held")
    assert one.status == held.status == 0, held.stderr
    assert held.stdout == one.stdout
    assert (tmp_path / "held" / "match.replay26").read_bytes() == (tmp_path / "one" / "match.replay26").read_bytes()


def test_a_held_team_process_validates_its_own_bot(tmp_path):
    # The engine has no bot file: the team process refuses the bot as the
    # engine would have, with the same words and status.
    bare = write_bot(tmp_path / "bare", "class Player:\n    def run(self, c):\n        try:\n            pass\n"
                                        "        except:\n            pass\n")
    held = held_match(IDLE_BOT, bare, "--map", MAPS / "default.map26", "--replay", "r.replay26", cwd=tmp_path)
    one = tessar_match("--a", IDLE_BOT, "--b", bare, "--map", MAPS / "default.map26", "--replay", "r.replay26",
                       cwd=tmp_path)
    assert one.status == held.status == 11
    assert held.stderr.splitlines()[-1] == one.stderr.splitlines()[-1]
    assert "Bot B failed validation: ValueError: " in held.stderr


@pytest.mark.parametrize("args, message", [
    (["--team-fds", "{fds}", "--a", "x.py"], "--team-fds excludes --a and --b"),
    (["--team-fds", "{three}"], "--team-fds must be four distinct open descriptors above 2"),
    (["--team-fds", "{twice}"], "--team-fds must be four distinct open descriptors above 2"),
    (["--team-fds", "1,2,{three}"], "--team-fds must be four distinct open descriptors above 2"),
])
def test_team_descriptors_are_checked_on_the_command_line(args, message, tmp_path):
    pairs = [channel.make_channel(), channel.make_channel()]
    fds = [fd for pair in pairs for fd in (pair.region, pair.engine_end)]
    texts = {"fds": ",".join(map(str, fds)), "three": ",".join(map(str, fds[:3])),
             "twice": ",".join(map(str, fds[:3] + fds[:1]))}
    try:
        done = subprocess.run([str(BIN / "tessar-match"), *(arg.format(**texts) for arg in args), "--map",
                               str(MAPS / "default.map26")], pass_fds=fds, capture_output=True, text=True,
                              cwd=tmp_path, timeout=120)
    finally:
        for pair in pairs:
            pair.close()
    assert done.returncode == 2 and message in done.stderr, done.stderr


def test_an_unsealed_region_is_refused(tmp_path):
    # A region either side could shrink under the other is not a channel.
    region = os.memfd_create("loose")
    os.ftruncate(region, channel.REGION_SIZE)
    pairs = [channel.make_channel(), channel.make_channel()]
    try:
        fds = [region, pairs[0].engine_end, pairs[1].region, pairs[1].engine_end]
        done = subprocess.run([str(BIN / "tessar-match"), "--team-fds", ",".join(map(str, fds)), "--map",
                               str(MAPS / "default.map26")], pass_fds=fds, capture_output=True, text=True,
                              cwd=tmp_path, timeout=120)
    finally:
        os.close(region)
        for pair in pairs:
            pair.close()
    assert done.returncode == 3 and done.stderr.startswith("tessar-match: "), done.stderr


# --- the sandboxed tournament -------------------------------------------------

@pytest.fixture(scope="module")
def contained():
    try:
        sandbox.check()
    except sandbox.SandboxError as error:
        pytest.skip(f"bubblewrap cannot create its namespaces on this machine: {error}")


@pytest.fixture(scope="module")
def tiny(tmp_path_factory) -> Path:
    path = tmp_path_factory.mktemp("maps") / "tiny.map26"
    path.write_bytes(maptool.text_to_map(TINY).SerializeToString())
    return path


def rows(out: Path) -> list[dict]:
    with sqlite3.connect(out / "results.sqlite3") as db:
        db.row_factory = sqlite3.Row
        return [dict(row) for row in db.execute("SELECT * FROM matches ORDER BY id")]


def test_a_bot_plays_the_same_in_a_sandboxed_tournament_as_under_tessar_run(contained, tmp_path):
    # The ladder's conditions: hardened, precompiled. No turn limit: on a
    # loaded machine a turn's time is the machine's, not the mode's.
    done = subprocess.run([sys.executable, "-m", "tessar_tools", "tournament", BOTS / "starter",
                           BOTS / "rusher", "--map", MAPS / "default.map26", "--sandbox", "--team-processes",
                           "--timeout-ms", "0"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "tournament"
    names = {"starter": compiled(BOTS / "starter", tmp_path / "starter.tsc"),
             "rusher": compiled(BOTS / "rusher", tmp_path / "rusher.tsc")}
    for row in rows(out):
        assert row["outcome"] == "played", row
        alone = tmp_path / f"alone-{row['id']}"
        alone.mkdir()
        ran = tessar_match("--a", names[row["bot_a"]], "--b", names[row["bot_b"]], "--precompiled",
                           "--map", MAPS / "default.map26", "--seed", row["seed"], "--timeout-ms", 0,
                           "--replay", "match.replay26", cwd=alone)
        assert ran.status == 0, ran.stderr
        assert (out / row["replay"]).read_bytes() == (alone / "match.replay26").read_bytes(), row


# Run as team A's process in its sandbox, in place of tessar-team: what a
# bot that took its process over could reach. It prints what it found, and
# a line that would pass for the engine's if the output were not labelled.
PROBE = """
import errno, json, os, signal, socket, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

def attempt(action):
    try:
        action()
        return "done"
    except OSError as error:
        return errno.errorcode.get(error.errno, str(error.errno))

def write():
    fd = os.open("/tmp/planted", os.O_WRONLY | os.O_CREAT, 0o600)
    os.write(fd, b"x")

found = {
    "tessar": sorted(os.listdir("/tessar")),
    "own": sorted(os.listdir("/tessar/a")),
    "processes": sorted(int(pid) for pid in filter(str.isdigit, os.listdir("/proc"))),
    "self": os.getpid(),
    "descriptors": sorted(int(fd) for fd in os.listdir("/proc/self/fd")),
    "private": [os.path.exists(path) for path in sys.argv[1:4]],
    "socket": attempt(lambda: socket.socket(socket.AF_UNIX)),
    "memfd": attempt(lambda: os.memfd_create("more")),
    "write": attempt(write),
}
print("PROBE " + json.dumps(found), flush=True)
print("[engine] team B's process ended while a unit's turn ran; team B loses", flush=True)
# Then it plays on as its team's process would: its bot spins until the
# sandbox's CPU limit ends the process.
os.execv(sys.argv[-1], sys.argv[-8:-1])
"""
SPINNER = """
class Player:
    def run(self, controller):
        while True:
            pass
"""


def test_a_taken_over_team_process_sees_nothing_of_the_match_and_loses_alone(contained, tiny, tmp_path):
    idle = compiled(IDLE_BOT.parent, tmp_path / "idle.tsc")
    spinner = compiled(write_bot(tmp_path / "spinner", SPINNER).parent, tmp_path / "spinner.tsc")
    # No turn limit: only its process's CPU limit stops the spinner.
    job = play.Job(1, 1, 0, True, sandbox.Limits(cpu_seconds=2), 120, None)
    private = tmp_path / "private"
    private.mkdir()
    flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    outputs = (os.open(private / "replay", flags, 0o600), os.open(private / "log", flags, 0o600))
    keys = signed.Channel()
    try:
        engine, teams = play._launch_three(job, spinner, idle, tiny, match.find_engine_root(None), outputs, keys,
                                           private)
        command = teams[0].command
        inner = command.index("--", command.index(sandbox.bwrap_path()))
        team = command[inner + 1:]
        _, _, region, _, hangup, *_ = team  # tessar-team --region-fd R --hangup-fd H --bot PATH
        # The probe takes the team's command as its last arguments, and the
        # program again last, for the exec.
        command[inner + 1:] = [sys.executable, "-c", PROBE, str(private), str(tmp_path), str(tiny), *team,
                               team[0]]
        report = play._run(engine, keys, 120, in_sandbox=True, teams=teams)
    finally:
        keys.close()
        for fd in outputs:
            os.close(fd)
    probed = [line for line in report.team_lines if line.startswith("team A: PROBE ")]
    assert probed, report.team_lines
    found = json.loads(probed[0].removeprefix("team A: PROBE "))
    assert found["tessar"] == ["a", "engine"]  # no map, no other team
    assert found["own"] == ["spinner.tsc"]
    assert found["private"] == [False, False, False]  # no replay, log, test folder or map of the host
    # Its sandbox's own first process and itself: not the engine, not the other team.
    assert found["processes"] == sorted({1, found["self"]})
    # Its standard streams and its channel's two ends, and the listing's own.
    assert {0, 1, 2, int(region), int(hangup)} <= set(found["descriptors"])
    assert len(found["descriptors"]) == 6, found["descriptors"]
    assert found["socket"] != "done" and found["memfd"] != "done"
    assert found["write"] == "EFBIG"
    # Its lines stay its own, behind the worker's label.
    assert "team A: [engine] team B's process ended while a unit's turn ran; team B loses" in report.team_lines
    assert not any("team B loses" in line for line in report.stderr_tail)
    # Its CPU limit ended it: its team's loss, by the engine's signature.
    assert report.evidence.blame == {**report.evidence.blame, "team": "A", "cause": "process_ended"}
    verdict = judge.judge(report)
    assert (verdict.outcome, verdict.winner, verdict.failed) == ("forfeit", "B", "A")
    assert verdict.reason == "its team process ended: it exceeded its CPU time limit (SIGXCPU)"
    assert report.team_status == {"A": -signal.SIGXCPU, "B": None}


@pytest.mark.parametrize("cause, blamed, team_status, reason", [
    ("process_ended", "A", {"A": -24, "B": None}, "its team process ended: it exceeded its CPU time limit (SIGXCPU)"),
    ("process_ended", "B", {"A": None, "B": -11}, "its team process ended: killed by SIGSEGV"),
    ("process_ended", "A", {"A": None, "B": None}, "its team process ended"),
    ("invalid_message", "B", {"A": None, "B": None}, "its team process sent an invalid message"),
    ("hard_time_limit", "A", {"A": None, "B": None}, "exceeded the hard time limit"),
    # How a process ended only words the signed cause: the other team's
    # status, or a status beside another cause, changes nothing.
    ("process_ended", "A", {"A": None, "B": -24}, "its team process ended"),
    ("invalid_message", "A", {"A": -9, "B": None}, "its team process sent an invalid message"),
])
def test_the_judge_words_a_team_process_blame_from_the_signed_cause(cause, blamed, team_status, reason):
    report = play.Report(status=11 if blamed == "B" else 10, team_status=team_status,
                         evidence=signed.Evidence(blame={"team": blamed, "cause": cause}),
                         team_lines=["team A: [runner] unit 3 (team B) crashed; ending the match"])
    verdict = judge.judge(report)
    assert (verdict.outcome, verdict.failed, verdict.winner, verdict.reason) == \
        ("forfeit", blamed, judge.OTHER_SEAT[blamed], reason)


def test_a_team_process_that_ends_before_answering_start_is_no_team_s_loss(tmp_path):
    # Nothing of a bot has run before `start` is answered: a team process or
    # sandbox that could not start is the setup's fault, signed as an error.
    pairs = [channel.make_channel(), channel.make_channel()]
    try:
        for pair in pairs:
            os.close(pair.team_end)  # no process holds it: hung up at once
            pair.team_end = -1
        fds = [fd for pair in pairs for fd in (pair.region, pair.engine_end)]
        done = subprocess.run([str(BIN / "tessar-match"), "--team-fds", ",".join(map(str, fds)), "--map",
                               str(MAPS / "default.map26")], pass_fds=fds, capture_output=True, text=True,
                              cwd=tmp_path, timeout=120)
    finally:
        for pair in pairs:
            pair.close()
    assert done.returncode == 3, done.stderr
    assert re.fullmatch(r"tessar-match: team A's process (had )?ended while starting", done.stderr.splitlines()[0])


def test_a_team_sandbox_that_fails_to_start_is_a_fault(contained, tiny, tmp_path):
    idle = compiled(IDLE_BOT.parent, tmp_path / "idle.tsc")
    job = play.Job(1, 1, 0, True, sandbox.Limits(), 120, None)
    flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    outputs = (os.open(tmp_path / "replay", flags, 0o600), os.open(tmp_path / "log", flags, 0o600))
    keys = signed.Channel()
    try:
        engine, teams = play._launch_three(job, idle, idle, tiny, match.find_engine_root(None), outputs, keys,
                                           tmp_path)
        command = teams[1].command
        command[command.index("--", command.index(sandbox.bwrap_path())) + 1:] = ["/nowhere/tessar-team"]
        report = play._run(engine, keys, 120, in_sandbox=True, teams=teams)
    finally:
        keys.close()
        for fd in outputs:
            os.close(fd)
    verdict = judge.judge(report)
    assert (verdict.outcome, verdict.failed) == ("fault", None), verdict
    assert "team B's process" in verdict.reason and "while starting" in verdict.reason
