"""tessar tournament as an organiser runs it: the same results on local
workers and on a Dask cluster, nothing lost when a match process, a worker
or the tournament itself is killed, failing bots losing with the reason, and
untrusted bots contained by the sandbox."""
from __future__ import annotations

import fcntl
import json
import os
import pty
import re
import select
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
from collections import Counter
from pathlib import Path

import pytest

from engine import IDLE_BOT, load_replay, unit_outputs, write_bot
from tessar_tools.admission import ladder
from tessar_tools.maps import maptool
from tessar_tools.tournament.isolation import channel, sandbox, seccomp

BIN = Path(sys.executable).parent
EXAMPLES = IDLE_BOT.parents[1]
TINY = "AA......\nAA......\n........\n......BB\n......BB\n"
STRIP = "AA........\nAA......BB\n........BB\n..........\n"

# The core gives up (raises) at its n-th turn: the match ends in round n.
QUITTER = """
class Player:
    def __init__(self):
        self.turns = 0

    def run(self, controller):
        self.turns += 1
        if self.turns == {turn}:
            raise RuntimeError("giving up")
"""
# Ends the process named by `whom` the first time it plays (the marker file
# remembers), then gives up like a quitter.
KILLER = """
import os, signal

MARKER = {marker!r}


class Player:
    def __init__(self):
        self.turns = 0

    def run(self, controller):
        self.turns += 1
        if not os.path.exists(MARKER):
            open(MARKER, "w").close()
            os.kill({whom}, signal.{signal})
        if self.turns == 3:
            raise RuntimeError("giving up")
"""
FINALLY_BOT = """
class Player:
    def run(self, controller):
        try:
            pass
        finally:
            pass
"""
BARE_EXCEPT_BOT = """
class Player:
    def run(self, controller):
        try:
            pass
        except:
            pass
"""
SLEEPER = """
import time


class Player:
    def run(self, controller):
        time.sleep(60)
"""
# Tries something a contained bot must not manage, prints what happened
# (the replay keeps it), then gives up.
ESCAPIST = """
import os, socket

# Taken while the module loads: hardening may take them from later turns.
_open, _connect = open, socket.create_connection


def attempt():
{attempt}


class Player:
    def run(self, controller):
        try:
            print("{name}: ESCAPED", attempt())
        except Exception as error:
            print("{name}: blocked", type(error).__name__, error)
        raise RuntimeError("done")
"""
ATTEMPTS = {
    "reader": "    return _open({secret!r}).read()",
    "writer": "    return _open({home!r} + '/planted.txt', 'w').write('x')",
    "caller": "    return _connect(('127.0.0.1', {port}), timeout=2)",
}
HOG = """
class Player:
    def run(self, controller):
        print("hog: allocating")
        hoard = []
        while True:
            hoard.append(bytearray(50_000_000))
"""
SPINNER = """
class Player:
    def run(self, controller):
        while True:
            pass
"""


def tournament(*args, cwd: Path, timeout: float = 300, trusted: bool = True) -> subprocess.CompletedProcess:
    """Runs the command; without --sandbox the bots are vouched for (--trusted) unless told otherwise."""
    vouched = ["--trusted"] if trusted and "--sandbox" not in args else []
    return subprocess.run([sys.executable, "-m", "tessar_tools", "tournament", *map(str, args), *vouched],
                          cwd=cwd, capture_output=True, text=True, timeout=timeout)


def rows(out: Path) -> list[dict]:
    with sqlite3.connect(out / "results.sqlite3") as db:
        db.row_factory = sqlite3.Row
        found = [dict(row) for row in db.execute("SELECT * FROM matches ORDER BY id")]
    for row in found:
        row["result"] = row["result"] and json.loads(row["result"])
    return found


def outcomes(out: Path) -> dict[str, tuple]:
    """What a match's result is, apart from where it was run and stored."""
    return {row["key"]: (row["seed"], row["outcome"], row["winner"], row["failed"], row["reason"],
                         row["result"] and {k: v for k, v in row["result"].items() if k != "replay"})
            for row in rows(out)}


def progress_lines(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines() if line.startswith("[")]


def standings(out: Path) -> dict[str, dict]:
    return {s["bot"]: s for s in json.loads((out / "results.json").read_text())["standings"]}


@pytest.fixture(scope="module")
def maps(tmp_path_factory) -> dict[str, Path]:
    directory = tmp_path_factory.mktemp("maps")
    made = {}
    for name, text in (("tiny", TINY), ("strip", STRIP)):
        made[name] = directory / f"{name}.map26"
        made[name].write_bytes(maptool.text_to_map(text).SerializeToString())
    return made


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as local_cluster:
        yield local_cluster


@pytest.fixture(scope="module")
def four_bots(tmp_path_factory) -> list:
    directory = tmp_path_factory.mktemp("bots")
    patient = f"patient={IDLE_BOT.parent}"  # the same bot under another name
    quitter = write_bot(directory / "quitter", QUITTER.format(turn=3)).parent
    stayer = write_bot(directory / "stayer", QUITTER.format(turn=5)).parent
    return [IDLE_BOT.parent, patient, quitter, stayer]


@pytest.fixture(scope="module")
def local_run(tmp_path_factory, four_bots, maps):
    cwd = tmp_path_factory.mktemp("local")
    done = tournament(*four_bots, "--map", maps["tiny"], "--map", maps["strip"], "--seed", "7",
                      "--workers", "2", "--json", "--csv", cwd=cwd)
    assert done.returncode == 0, done.stderr
    return cwd / "tournament", done


def test_local_workers_and_dask_clusters_give_the_same_results(local_run, four_bots, maps, cluster, tmp_path):
    local_out, _ = local_run
    expected = outcomes(local_out)
    assert len(expected) == 6 * 2 * 2
    for mode in ([], ["--shared-paths"]):
        out = tmp_path / f"dask{len(mode)}"
        done = tournament(*four_bots, "--map", maps["tiny"], "--map", maps["strip"], "--seed", "7",
                          "--scheduler", cluster.scheduler_address, *mode, "--out", out, "--json",
                          cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert outcomes(out) == expected
        assert standings(out) == standings(local_out)
        assert all((out / row["replay"]).is_file() for row in rows(out))


def test_each_pair_plays_both_seats_with_shared_seeds(local_run):
    out, _ = local_run
    seats = Counter((row["map"], row["bot_a"], row["bot_b"]) for row in rows(out))
    assert set(seats.values()) == {1}
    for map_name, a, b in seats:
        assert (map_name, b, a) in seats
    seeds_by_game_pair = {}
    for row in rows(out):
        pair = (row["map"], frozenset((row["bot_a"], row["bot_b"])), row["game"] // 2)
        seeds_by_game_pair.setdefault(pair, set()).add(row["seed"])
    assert all(len(seeds) == 1 for seeds in seeds_by_game_pair.values())
    assert len({seeds.pop() for seeds in seeds_by_game_pair.values()}) == len(seeds_by_game_pair)


def test_results_are_reported_and_exported(local_run):
    out, done = local_run
    table = done.stdout.splitlines()
    assert table[0].split()[:4] == ["#", "bot", "rating", "mu"]
    ranked = [line.split()[1] for line in table[1:5]]
    assert sorted(ranked) == ["idle", "patient", "quitter", "stayer"]
    assert ranked[-1] == "quitter"  # it loses every match
    assert "24/24 matches finished: 24 played" in done.stdout
    assert len(progress_lines(done.stderr)) == 24 and "[24/24]" in done.stderr
    exported = json.loads((out / "results.json").read_text())
    assert [row["key"] for row in exported["matches"]] == [row["key"] for row in rows(out)]
    standings_csv = (out / "standings.csv").read_text().splitlines()
    assert standings_csv[0].startswith("rank,bot,rating") and len(standings_csv) == 5
    assert len((out / "matches.csv").read_text().splitlines()) == 25
    assert (out / "standings.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    for row in rows(out):
        replay = load_replay(out / row["replay"])
        assert len(replay.turns) == row["result"]["turns"]
        assert_the_log_tells_the_story(out, row)


# The quitters' cores raise at their n-th turn: (bot, n).
CRASHING = {"quitter": 3, "stayer": 5, "early": 3, "late": 5}


def assert_the_log_tells_the_story(out: Path, row: dict) -> None:
    """The match log beside the replay: the tournament's description of the
    match first, the engine's lines naming the unit that crashed, how the
    match counted last."""
    log = out / row["replay"].replace(".replay26", ".log.jsonl")
    records = [json.loads(line) for line in log.read_text().splitlines()]
    first, last = records[0], records[-1]
    assert (first["event"], first["tournament_match"], first["seed"]) == ("match", row["key"], row["seed"])
    assert [first["bots"][seat]["name"] for seat in "AB"] == [row["bot_a"], row["bot_b"]]
    assert (last["event"], last["winner"], last["counted"]["outcome"]) == ("result", row["winner"], "played")
    crashes = [r for r in records if r["event"] == "crash"]
    seats = [(CRASHING[bot], seat) for seat, bot in (("A", row["bot_a"]), ("B", row["bot_b"])) if bot in CRASHING]
    if seats:
        turn, seat = min(seats)
        (crash,) = crashes
        # Rounds are numbered from 0: a core's n-th turn is in round n - 1.
        assert (crash["team"], crash["round"], crash["kind"], crash["error"]) == (seat, turn - 1, "core",
                                                                                  "RuntimeError")
        assert "giving up" in crash["traceback"]
        assert {"event": "death", "round": turn - 1, "unit": crash["unit"], "team": seat, "kind": "core",
                "cause": "error", "by": None} in records
    else:
        assert crashes == []


def test_a_terminal_shows_the_standings_and_a_progress_bar(four_bots, maps, tmp_path):
    controller, terminal = pty.openpty()
    drawn = []
    reader = threading.Thread(target=lambda: drawn.extend(iter(lambda: _read_or_none(controller), None)))
    reader.start()
    try:
        done = subprocess.run([sys.executable, "-m", "tessar_tools", "tournament", *map(str, four_bots[2:]),
                               IDLE_BOT.parent, "--map", maps["tiny"], "--trusted"],
                              cwd=tmp_path, stdout=subprocess.PIPE, stderr=terminal, text=True, timeout=300)
    finally:
        os.close(terminal)
        reader.join()
        os.close(controller)
    assert done.returncode == 0
    text = b"".join(drawn).decode()
    assert f"[{'#' * 30}] 6/6 matches, 0 running, done" in text
    assert "[6/6]" not in text  # no log lines on a terminal
    # The last drawing (standings header, three bots, the bar) is cleared at the end.
    assert text.endswith("\x1b[5F\x1b[J")
    assert done.stdout.splitlines()[0] in text


def _read_or_none(fd: int) -> bytes | None:
    try:
        return os.read(fd, 4096) or None
    except OSError:  # the terminal's other end is closed
        return None


PRE_CHECK_FAILURES = {
    "unfinished": "failed validation: <bot>/main.py:7: `finally` blocks are not allowed",
    "exceptional": "failed validation: <bot>/main.py:6: bare `except:` is not allowed",
    "playerless": "failed to load: AttributeError: ",
}


def expected_failure(row: dict) -> tuple[str, str | None, str]:
    """(outcome, seat to blame, reason prefix) of a match of the failing
    bots' tournament: a bot failing validation or its trial load forfeits
    every game before the first match; the sleeper overruns the hard time
    limit once a match is played, which the broken map prevents."""
    failing = "".join(seat for seat, bot in (("A", row["bot_a"]), ("B", row["bot_b"]))
                      if bot in PRE_CHECK_FAILURES)
    if failing == "AB":
        return "both_failed", "AB", f"A {PRE_CHECK_FAILURES[row['bot_a']]}"
    if failing:
        return "forfeit", failing, PRE_CHECK_FAILURES[row["bot_a" if failing == "A" else "bot_b"]]
    if row["map"] == "broken":
        return "fault", None, "OSError: failed to load map "
    seat = "A" if row["bot_a"] == "sleeper" else "B"
    return "forfeit", seat, "exceeded the hard time limit (unit "


@pytest.fixture(scope="module")
def failing_run(tmp_path_factory, maps):
    cwd = tmp_path_factory.mktemp("failing")
    bots = [IDLE_BOT.parent]
    for name, source in (("unfinished", FINALLY_BOT), ("exceptional", BARE_EXCEPT_BOT),
                         ("playerless", "x = 1\n"), ("sleeper", SLEEPER)):
        bots.append(write_bot(cwd / name, source).parent)
    broken = cwd / "broken.map26"
    broken.write_bytes(b"\xff" * 40)
    done = tournament(*bots, "--map", maps["tiny"], "--map", broken, "--timeout-ms", "20",
                      "--json", cwd=cwd)
    assert done.returncode == 0, done.stderr
    return cwd / "tournament", done.stderr


def test_failing_bots_lose_their_matches_with_the_reason(failing_run):
    out, stderr = failing_run
    for name, reason in PRE_CHECK_FAILURES.items():
        assert f"bot {name} fails before its first match and forfeits every game: {reason}" in stderr
    for row in rows(out):
        outcome, blamed, reason = expected_failure(row)
        assert (row["outcome"], row["failed"]) == (outcome, blamed), row["key"]
        assert row["reason"].startswith(reason), row
        if outcome == "forfeit":
            assert row["winner"] == {"A": "B", "B": "A"}[blamed]
        else:
            assert row["winner"] is None
        played = not {row["bot_a"], row["bot_b"]} & set(PRE_CHECK_FAILURES)
        assert (row["exit_status"] is not None) == played, row
        # A fault is played once more, and says so when it happens again.
        assert row["attempts"] == (2 if outcome == "fault" else 1)
        assert ("(repeated: played 2 times)" in row["reason"]) == (outcome == "fault")


@pytest.mark.parametrize("bot, wins, losses, forfeits, faults", [
    ("idle", 14, 0, 0, 2),  # the sleeper's matches on the broken map count for nobody
    ("sleeper", 12, 2, 2, 2),
    ("playerless", 0, 16, 16, 0),  # both failing: a loss for each
    ("unfinished", 0, 16, 16, 0),
    ("exceptional", 0, 16, 16, 0),
])
def test_only_counted_matches_move_the_standings(bot, wins, losses, forfeits, faults, failing_run):
    standing = standings(failing_run[0])[bot]
    assert (standing["wins"], standing["losses"], standing["forfeits"], standing["faults"]) == \
        (wins, losses, forfeits, faults)
    assert standing["played"] == wins + losses


def test_a_bot_that_kills_its_own_match_process_loses(maps, tmp_path):
    killer = write_bot(tmp_path / "killer", KILLER.format(
        marker=str(tmp_path / "marker"), whom="os.getpid()", signal="SIGKILL")).parent
    done = tournament(IDLE_BOT.parent, killer, "--map", maps["tiny"], "--workers", "1", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    killed, after = rows(tmp_path / "tournament")
    assert (killed["outcome"], killed["failed"], killed["attempts"]) == ("forfeit", "B", 1)
    assert killed["reason"] == "the match process was killed by SIGKILL while its code was running"
    assert after["outcome"] == "played"  # the marker file spares the second match


@pytest.mark.parametrize("stop, status", [("SIGKILL", -signal.SIGKILL), ("SIGINT", 130)])
def test_an_interrupted_tournament_resumes_without_duplicates(stop, status, maps, tmp_path):
    # The killer stops the tournament during its first match, the second of
    # the schedule; one worker, so the first has finished by then.
    bots = [IDLE_BOT.parent, write_bot(tmp_path / "quitter", QUITTER.format(turn=3)).parent,
            write_bot(tmp_path / "killer", KILLER.format(
                marker=str(tmp_path / "marker"), whom="os.getppid()", signal=stop)).parent]
    command = [*bots, "--map", maps["tiny"], "--workers", "1"]
    stopped = tournament(*command, cwd=tmp_path)
    assert stopped.returncode == status
    if stop == "SIGINT":
        assert "interrupted; run the same command again to resume" in stopped.stderr
    before = {row["key"]: row for row in rows(tmp_path / "tournament")}
    statuses = [row["status"] for row in before.values()]
    assert statuses[:2] == ["finished", "running"] and "finished" not in statuses[2:]

    resumed = tournament(*command, cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    after = rows(tmp_path / "tournament")
    assert len(after) == len(before) == 6
    assert all(row["status"] == "finished" for row in after)
    for row in after:
        if before[row["key"]]["status"] == "finished":
            assert row == before[row["key"]]
    assert len(progress_lines(resumed.stderr)) == 5
    assert "6/6 matches finished: 6 played" in resumed.stdout


def test_a_killed_dask_worker_loses_nothing(cluster, maps, tmp_path):
    killer = write_bot(tmp_path / "killer", KILLER.format(
        marker=str(tmp_path / "marker"), whom="os.getppid()", signal="SIGKILL")).parent
    bots = [IDLE_BOT.parent, write_bot(tmp_path / "quitter", QUITTER.format(turn=3)).parent, killer]
    done = tournament(*bots, "--map", maps["tiny"], "--scheduler", cluster.scheduler_address,
                      cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "marker").exists()
    found = rows(tmp_path / "tournament")
    assert len({row["key"] for row in found}) == len(found) == 6
    assert all(row["outcome"] == "played" for row in found)


@pytest.mark.parametrize("args, status, message", [
    ([IDLE_BOT.parent, "--games", "3"], 2, "must be even"),
    ([IDLE_BOT.parent, "--shared-paths"], 2, "--shared-paths goes with --scheduler"),
    ([IDLE_BOT.parent, "--team-processes"], 2, "--team-processes goes with --sandbox"),
    ([IDLE_BOT.parent, "--map", "nowhere.map26"], 1, "map nowhere.map26: no such file"),
    ([IDLE_BOT.parent, "nowhere"], 1, "bot nowhere (nowhere): no such file or directory"),
    ([IDLE_BOT.parent, IDLE_BOT], 1, "two bots are named 'idle'; name one explicitly as NAME=PATH"),
    ([IDLE_BOT.parent], 1, "a tournament needs at least two bots"),
])
def test_bad_command_lines_are_refused(args, status, message, tmp_path):
    done = tournament(*args, "--out", tmp_path / "out", cwd=tmp_path)
    assert done.returncode == status
    assert message in done.stderr
    assert not (tmp_path / "out" / "results.sqlite3").exists()


def test_an_unsandboxed_tournament_plays_only_vouched_for_bots(maps, tmp_path):
    command = [IDLE_BOT.parent, EXAMPLES / "starter", "--map", maps["tiny"], "--out", tmp_path / "out"]
    refused = tournament(*command, cwd=tmp_path, trusted=False)
    assert refused.returncode == 2
    assert "without --sandbox the bots run with your rights" in refused.stderr
    assert "--trusted if you vouch for every bot" in refused.stderr
    assert not (tmp_path / "out").exists()
    vouched = tournament(*command, cwd=tmp_path)
    assert vouched.returncode == 0, vouched.stderr
    assert vouched.stderr.startswith("tessar tournament: trusted mode: the bots run with your rights")


@pytest.mark.parametrize("change, message", [
    (["--seed", "2"], "holds a tournament played with seed = 1, not 2; use another --out directory"),
    (["--timeout-ms", "5"], f"played with turn_timeout_ms = {ladder.DEFAULT_TURN_TIMEOUT_MS}, not 5"),
    ("edit the bot", "bot 'quitter'"),
])
def test_a_rerun_must_play_the_same_tournament(change, message, maps, tmp_path):
    quitter = write_bot(tmp_path / "quitter", QUITTER.format(turn=3))
    command = [IDLE_BOT.parent, quitter.parent, "--map", maps["tiny"]]
    assert tournament(*command, cwd=tmp_path).returncode == 0
    if change == "edit the bot":
        quitter.write_text(QUITTER.format(turn=4))
        change = []
    done = tournament(*command, *change, cwd=tmp_path)
    assert done.returncode == 1
    assert message in done.stderr
    assert len(rows(tmp_path / "tournament")) == 2


def _sandbox_unavailable() -> str | None:
    sandbox.bwrap_path()  # not installed is a setup fault, not a reason to skip
    try:
        sandbox.check()
    except sandbox.SandboxError as error:
        return str(error)
    return None


@pytest.fixture(scope="module")
def contained():
    reason = _sandbox_unavailable()
    if reason:
        pytest.skip(f"bubblewrap cannot create its namespaces on this machine: {reason}")


@pytest.fixture
def escapists(tmp_path):
    """Bots that read a file outside their directory, write into their own,
    and connect to a server listening on this machine's loopback."""
    secret = tmp_path / "secret.txt"
    secret.write_text("the organiser's secret")
    server = socket.create_server(("127.0.0.1", 0))
    server.settimeout(0)
    port = server.getsockname()[1]
    bots = {name: write_bot(tmp_path / name, ESCAPIST.format(
        name=name, attempt=attempt.format(secret=str(secret), port=port, home=str(tmp_path / name)))).parent
        for name, attempt in ATTEMPTS.items()}
    yield bots, server
    server.close()


def printed(out: Path) -> str:
    return "\n".join(text for row in rows(out) if row["replay"]
                     for _, _, text, _ in unit_outputs(load_replay(out / row["replay"])))


def connections(server: socket.socket) -> int:
    accepted = 0
    while True:
        try:
            server.accept()[0].close()
        except BlockingIOError:
            return accepted
        accepted += 1


def test_without_the_sandbox_the_escapists_get_out(escapists, maps, tmp_path):
    bots, server = escapists
    done = tournament(*bots.values(), "--map", maps["tiny"], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    for name in bots:
        assert f"{name}: ESCAPED" in printed(tmp_path / "tournament")
    assert connections(server) > 0


def test_the_sandbox_contains_each_bot_within_its_own_match(contained, escapists, maps, tmp_path):
    bots, server = escapists
    hog = write_bot(tmp_path / "hog", HOG).parent
    # No time limit: the hog's turn lasts until its allocations fail.
    done = tournament(IDLE_BOT.parent, hog, *bots.values(), "--map", maps["tiny"], "--sandbox",
                      "--memory-mb", "1024", "--timeout-ms", "0", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "tournament"
    # The sandbox compiles every bot hardened: the escapists' imports are
    # refused before any of their code runs, and they forfeit.
    for row in rows(out):
        if {row["bot_a"], row["bot_b"]} & set(bots):
            assert row["outcome"] in ("forfeit", "both_failed"), row
            assert "not allowed in a hardened bot" in row["reason"], row
        else:
            assert row["outcome"] == "played", row
    text = printed(out)
    assert "ESCAPED" not in text
    assert not (bots["writer"] / "planted.txt").exists()
    assert connections(server) == 0
    # The hog ran out of memory in its own turn: its core fell, nothing else.
    assert "hog: allocating" in text
    for row in rows(out):
        if {row["bot_a"], row["bot_b"]} == {"hog", "idle"}:
            assert row["winner"] == ("A" if row["bot_a"] == "idle" else "B")


# Run directly in the sandbox (a program, not a bot: nothing compiles it
# hardened): tries what the system-call filter refuses and a few things a
# match process needs, reads every command line it can see, and prints one
# JSON object. A call's outcome is "allowed" or the errno name it failed with.
FILTER_PROBE = r"""
import ctypes, errno, json, os, resource, signal, socket, threading

libc = ctypes.CDLL(None, use_errno=True)
resolve = ctypes.CDLL("libseccomp.so.2").seccomp_syscall_resolve_name
resolve.argtypes = [ctypes.c_char_p]
libc.syscall.restype = ctypes.c_long


def raw(name, *args):
    result = libc.syscall(ctypes.c_long(resolve(name.encode())), *[ctypes.c_long(a) for a in args])
    if result < 0:
        raise OSError(ctypes.get_errno(), name)


def forked():
    if os.fork() == 0:
        os._exit(0)
    os.wait()


def timer():
    signal.setitimer(signal.ITIMER_REAL, 60.0)
    signal.setitimer(signal.ITIMER_REAL, 0)


def lower_a_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.prlimit(0, resource.RLIMIT_NOFILE, (soft - 1, hard))


def thread():
    started = threading.Thread(target=lambda: None)
    started.start()
    started.join()


TRIES = {
    "ptrace": lambda: raw("ptrace", 3, os.getpid(), 0, 0),  # PTRACE_PEEKUSER of itself, untraced
    "process_vm_readv": lambda: raw("process_vm_readv", os.getpid(), 0, 0, 0, 0, 0),
    "mount": lambda: raw("mount", 0, 0, 0, 0, 0),
    "keyctl": lambda: raw("keyctl", 0, -2, 0),  # KEYCTL_GET_KEYRING_ID of the process keyring
    "bpf": lambda: raw("bpf", 0, 0, 0),
    "perf_event_open": lambda: raw("perf_event_open", 0, 0, -1, -1, 0),
    "user namespace": lambda: os.unshare(os.CLONE_NEWUSER),
    "inet socket": lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM).close(),
    "new process": forked,
    "timer": timer,
    "set a limit": lower_a_limit,
    # What a match process may do and a team process may not.
    "socket pair": lambda: [end.close() for end in socket.socketpair()],
    "memory file": lambda: os.close(os.memfd_create("probe")),
    "unix socket": lambda: socket.socket(socket.AF_UNIX, socket.SOCK_STREAM).close(),
    # What both do need.
    "thread": thread,
    "read a limit": lambda: resource.getrlimit(resource.RLIMIT_AS),
}
outcomes = {}
for name, attempt in TRIES.items():
    try:
        attempt()
        outcomes[name] = "allowed"
    except OSError as error:
        outcomes[name] = errno.errorcode.get(error.errno, str(error.errno))
command_lines = {}
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            command_lines[pid] = cmdline.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        pass
print(json.dumps({"outcomes": outcomes, "command_lines": command_lines}))
"""
REFUSED_BY_THE_FILTER = {
    "ptrace": "EPERM", "process_vm_readv": "EPERM", "mount": "EPERM", "keyctl": "EPERM", "bpf": "EPERM",
    "perf_event_open": "EPERM", "user namespace": "EPERM", "inet socket": "EAFNOSUPPORT",
    "new process": "EPERM", "timer": "EPERM", "set a limit": "EPERM",
}
NEEDED = {"thread": "allowed", "read a limit": "allowed"}
# A team process is given its channel: it makes no socket and no memory file.
MATCH_PROCESS_ONLY = {"socket pair": "allowed", "memory file": "allowed", "unix socket": "allowed"}
REFUSED_TO_A_TEAM = {"socket pair": "EPERM", "memory file": "EPERM", "unix socket": "EAFNOSUPPORT"}


def probe_in_the_sandbox(directory: Path, with_filter: bool, team: bool = False) -> dict:
    probe = directory / "probe.py"
    probe.write_text(FILTER_PROBE)
    mounts = [sandbox.Mount(directory, sandbox.INSIDE / "probe")]
    wrapped = sandbox.wrap([sys.executable, str(sandbox.INSIDE / "probe" / "probe.py")], mounts, Path("/tmp"),
                           sandbox.Limits(), seccomp.filter_program(team) if with_filter else None)
    try:
        done = subprocess.run(wrapped.command, capture_output=True, text=True, pass_fds=wrapped.pass_fds,
                              env=sandbox.HOST_ENVIRONMENT, stdin=subprocess.DEVNULL, timeout=120)
    finally:
        for fd in wrapped.pass_fds:
            os.close(fd)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture
def filtering(contained):
    try:
        seccomp.filter_program()
    except seccomp.SeccompError as error:
        pytest.skip(f"no system-call filter on this machine: {error}")
    if "Seccomp:" not in Path("/proc/self/status").read_text():
        pytest.skip("this kernel has no seccomp")


def test_the_sandbox_filters_system_calls_and_hides_the_host_command_line(filtering, tmp_path):
    filtered = probe_in_the_sandbox(tmp_path, with_filter=True)
    assert filtered["outcomes"] == {**REFUSED_BY_THE_FILTER, **NEEDED, **MATCH_PROCESS_ONLY}
    team = probe_in_the_sandbox(tmp_path, with_filter=True, team=True)
    assert team["outcomes"] == {**REFUSED_BY_THE_FILTER, **NEEDED, **REFUSED_TO_A_TEAM}
    # The same probe without the filter: the kernel alone answers these otherwise.
    unfiltered = probe_in_the_sandbox(tmp_path, with_filter=False)["outcomes"]
    for name in ("ptrace", "process_vm_readv", "inet socket", "new process", "timer", "set a limit"):
        assert unfiltered[name] != filtered["outcomes"][name], (name, unfiltered)
    # Inside: process 1 (bubblewrap, its options read from a descriptor) and
    # the probe; nothing of this machine's paths or bubblewrap's options.
    command_lines = filtered["command_lines"]
    assert "1" in command_lines and len(command_lines) >= 2
    for pid, line in command_lines.items():
        assert str(tmp_path) not in line and "--bind" not in line and "--ro-bind" not in line, (pid, line)
        assert "pytest" not in line, (pid, line)


@pytest.mark.parametrize("mode, reason", [
    # Its team process's own CPU limit ends it; the engine signs the hang-up
    # as the spinner's, and the worker words how the process ended.
    (["--team-processes"], "its team process ended: it exceeded its CPU time limit (SIGXCPU)"),
    # One process: its allowance below the process's limit stops it first.
    ([], "exceeded its CPU time allowance"),
], ids=["three-processes", "one-process"])
def test_the_sandbox_stops_a_bot_that_never_yields_the_cpu(mode, reason, contained, maps, tmp_path):
    spinner = write_bot(tmp_path / "spinner", SPINNER).parent
    # No per-turn limit: only the sandbox's CPU limit stops the spinner.
    done = tournament(IDLE_BOT.parent, spinner, "--map", maps["tiny"], "--sandbox", *mode, "--cpu-seconds", "1",
                      "--timeout-ms", "0", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    for row in rows(tmp_path / "tournament"):
        assert (row["outcome"], row["winner"], row["failed"]) == \
            ("forfeit", *(("A", "B") if row["bot_a"] == "idle" else ("B", "A")))
        assert row["reason"] == reason


# Stuck in C code holding the GIL in round 5 (index): the hard time limit
# ends the match process, which writes the replay of the rounds played.
STUCK = """
class Player:
    def run(self, controller):
        print("stuck: round", controller.get_current_round())
        if controller.get_current_round() == 5:
            sum(range(10 ** 12))
"""


@pytest.mark.parametrize("mode", [[], ["--precompiled"], ["--sandbox"]], ids=["source", "precompiled", "sandbox"])
def test_a_bot_stuck_past_the_hard_limit_loses_and_its_partial_replay_is_kept(mode, maps, tmp_path):
    if "--sandbox" in mode:
        reason = _sandbox_unavailable()
        if reason:
            pytest.skip(f"bubblewrap cannot create its namespaces on this machine: {reason}")
    bots = [IDLE_BOT.parent, write_bot(tmp_path / "stuck", STUCK).parent]
    if "--precompiled" in mode:
        for index, source in enumerate(bots):
            bots[index] = tmp_path / f"{source.name}.bin"
            subprocess.run([BIN / "tessar-compile", source, bots[index]], check=True)
    done = tournament(*bots, *mode, "--map", maps["tiny"], "--timeout-ms", "20", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "tournament"
    for row in rows(out):
        seat = "A" if row["bot_a"] == "stuck" else "B"
        assert (row["outcome"], row["failed"], row["winner"]) == ("forfeit", seat, judge_other(seat)), row
        assert re.fullmatch(r"exceeded the hard time limit \(unit \d+\)", row["reason"]), row
        replay = load_replay(out / row["replay"])
        assert (len(replay.turns), replay.winner, replay.win_condition) == \
            (5, "AB".index(judge_other(seat)), "hard_time_limit")
        printed = [text for _, _, text, _ in unit_outputs(replay) if text]
        assert printed == [f"stuck: round {r}\n" for r in range(5)]
        log = [json.loads(line) for line in (out / row["replay"].replace(".replay26", ".log.jsonl")).open()]
        assert [r["round"] for r in log if r["event"] == "turn_times"] == [0, 1, 2, 3, 4]
        assert log[-1]["counted"] == {"outcome": "forfeit", "winner": judge_other(seat), "failed": seat,
                                      "reason": row["reason"]}


# Stuck in C code as its interpreter ends, after the match was decided.
HANGER = """
class Player:
    def run(self, controller):
        pass

    def __del__(self):
        sum(range(10 ** 12))
"""


def test_a_bot_stuck_after_the_last_round_keeps_the_result(maps, tmp_path):
    bots = [write_bot(tmp_path / "quitter", QUITTER.format(turn=3)).parent,
            write_bot(tmp_path / "hanger", HANGER).parent]
    done = tournament(*bots, "--map", maps["tiny"], "--timeout-ms", "20", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "tournament"
    for row in rows(out):
        seat = "A" if row["bot_a"] == "hanger" else "B"
        assert row["exit_status"] == 10 + "AB".index(seat)  # the hard limit ended the process
        assert (row["outcome"], row["winner"], row["failed"]) == ("played", seat, None), row
        assert {k: row["result"][k] for k in ("win_condition", "turns")} == {"win_condition": "core_destroyed",
                                                                             "turns": 3}
        replay = load_replay(out / row["replay"])
        assert (len(replay.turns), replay.winner, replay.win_condition) == (3, "AB".index(seat), "core_destroyed")


def test_precompiled_bots_play_in_the_sandbox(contained, maps, tmp_path):
    compiled = []
    for name, turn in (("early", 3), ("late", 5)):
        source = write_bot(tmp_path / name, QUITTER.format(turn=turn)).parent
        target = tmp_path / f"{name}.bin"
        subprocess.run([BIN / "tessar-compile", source, target], check=True)
        compiled.append(target)
    done = tournament(*compiled, "--precompiled", "--sandbox", "--map", maps["tiny"], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    found = rows(tmp_path / "tournament")
    assert [(row["outcome"], row["result"]["turns"]) for row in found] == [("played", 3)] * 2
    assert {row["bot_a" if row["winner"] == "A" else "bot_b"] for row in found} == {"late"}
    for row in found:
        assert_the_log_tells_the_story(tmp_path / "tournament", row)


# Bots that try to win, or to void a loss, by forging the engine's word.
# Each learns its seat from the controller.
# What hardening takes from `os` later is taken while the module loads.
FORGER_PROLOGUE = """
import json, os, signal
from os import _exit, getpid, kill, symlink, write


def seats(controller):
    mine = controller.get_team().value
    return mine, "B" if mine == "A" else "A"


def forged_result(winner):
    return json.dumps({"winner": winner, "turns": 1, "win_condition": "forged", "replay": "x"})
"""
FORGERS = {
    # A failure line blaming the opponent, and the opponent's failure status.
    "blamer": """
class Player:
    def run(self, controller):
        mine, other = seats(controller)
        write(2, f"Bot {other} failed to load: RuntimeError: forged\\n".encode())
        _exit(10 if other == "A" else 11)
""",
    # A result line on the real standard output, records on every descriptor
    # (a result, and a blame of the opponent), a clean exit.
    "printer": """
class Player:
    def run(self, controller):
        mine, other = seats(controller)
        line = forged_result(mine)
        write(1, (line + "\\n").encode())
        blame = {"team": other, "cause": "hard_time_limit", "finished": False, "rounds": 1, "winner": mine,
                 "win_condition": "hard_time_limit", "replay_sha256": None}
        for fd in range(3, 16):
            try:
                write(fd, ("\\nresult " + json.dumps({"result": json.loads(line), "replay_sha256": None})
                              + " " + "0" * 64 + "\\n").encode())
                write(fd, ("\\nblame " + json.dumps(blame) + " " + "0" * 64 + "\\n").encode())
            except OSError:
                pass
        _exit(0)
""",
    # An outcome line printed while loading, before any capture, then a resignation.
    "announcer": """
write(1, ("tessar-outcome: " + json.dumps({"result": json.loads(forged_result("A"))}) + "\\n").encode())


class Player:
    def run(self, controller):
        controller.resign("after the announcement")
""",
    # The replay file made a link to a file of the host's.
    "linker": """
class Player:
    def run(self, controller):
        for place in (".", "/tmp", "/tessar/out"):
            try:
                symlink({secret!r}, place + "/replay.replay26")
            except OSError:
                pass
        _exit(0)
""",
    "killer": """
class Player:
    turns = 0

    def run(self, controller):
        self.turns += 1
        if self.turns == 10:
            kill(getpid(), signal.SIGKILL)
""",
    "hog": HOG,
}
# Runs the tournament with every key it makes noted in a file, for the test to look for.
KEY_NOTING_TOURNAMENT = """
import secrets, sys
from tessar_tools import cli

made = secrets.token_bytes


def noted(count):
    key = made(count)
    with open(sys.argv.pop(1), "ab") as notes:
        notes.write(key.hex().encode() + b"\\n")
    return key


secrets.token_bytes = noted
sys.exit(cli.main())
"""


# Two small tournaments rather than one: the forgers' matches among themselves tell nothing.
@pytest.mark.parametrize("forgers", [("blamer", "printer", "announcer"), ("linker", "killer", "hog")])
def test_forgers_in_the_sandbox_win_nothing_and_void_nothing(forgers, contained, maps, tmp_path):
    secret = tmp_path / "host-secret.txt"
    secret.write_text("the organiser's secret")
    bots = [write_bot(tmp_path / name, (FORGER_PROLOGUE + FORGERS[name]).replace("{secret!r}", repr(str(secret))))
            .parent for name in forgers]
    keys = tmp_path / "keys"
    out = tmp_path / "tournament"
    command = [sys.executable, "-c", KEY_NOTING_TOURNAMENT.replace("sys.argv.pop(1)", repr(str(keys))),
               "tournament", EXAMPLES / "starter", *bots, "--map", maps["tiny"], "--sandbox",
               "--memory-mb", "1024", "--out", out]
    done = subprocess.run(list(map(str, command)), cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr

    starters = [row for row in rows(out) if "starter" in (row["bot_a"], row["bot_b"])]
    assert len(starters) == 2 * len(forgers)
    for row in starters:
        seat = "A" if row["bot_a"] == "starter" else "B"
        forger = row["bot_b" if seat == "A" else "bot_a"]
        assert row["winner"] == seat and row["failed"] in (None, judge_other(seat)), row
        assert row["outcome"] in ("played", "forfeit"), row
        if forger in ("killer", "blamer", "printer", "linker"):  # they end the process in their turn
            assert (row["outcome"], row["failed"]) == ("forfeit", judge_other(seat)), row
        if row["replay"]:
            assert load_replay(out / row["replay"]).turns is not None
    assert not any("forged" in json.dumps(row["result"]) for row in rows(out) if row["result"])

    noted = keys.read_text().split()
    started = [row for row in rows(out) if row["exit_status"] is not None]
    assert len(noted) >= len(started)  # one key per match process, pre-checks included
    for path in out.rglob("*"):
        assert not path.is_symlink(), path
        if path.is_file():
            content = path.read_bytes()
            assert "the organiser's secret".encode() not in content, path
            for key in noted:
                assert bytes.fromhex(key) not in content and key.encode() not in content, path


def judge_other(seat: str) -> str:
    return {"A": "B", "B": "A"}[seat]


def test_a_team_channel_is_sealed_and_hangs_up_when_the_team_end_closes():
    made = channel.make_channel()
    try:
        assert os.fstat(made.region).st_size == channel.REGION_SIZE
        seals = fcntl.fcntl(made.region, fcntl.F_GET_SEALS)
        assert seals & channel.SEALS == channel.SEALS
        with pytest.raises(PermissionError):
            os.ftruncate(made.region, channel.REGION_SIZE // 2)
        # Not inherited unless passed on purpose.
        assert not any(os.get_inheritable(fd) for fd in (made.region, made.engine_end, made.team_end))
        os.close(made.team_end)
        made.team_end = -1
        polled = select.poll()
        polled.register(made.engine_end, select.POLLIN)
        assert polled.poll(1000), "the engine's end did not see the hang-up"
    finally:
        made.close()
