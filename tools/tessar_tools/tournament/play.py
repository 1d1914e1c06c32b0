"""Plays one match in a process of its own, on whichever machine runs this.

The match process is ``tessar-match``. What it prints and how it exits are
the bots' to forge; what counts is what the engine signed (``signed``),
read here from a pipe of its own and handed to the judge.

Files reach the match either as paths every machine shares or, for a worker
that shares none, as ``Files``: their bytes and digest, checked and written
read-only into a folder of each match's own, never shared between matches.
The replay comes back as bytes, read from a file this side opened, and only
when it is the replay the engine signed.
The engine's match log comes back the same way, as text for people: the
bots can write into it, so nothing in it is ever taken as a result.

Sandboxed, a match is three processes by default, each in a sandbox of its
own: the engine (the map, the replay, the log, the key; no bot file) and one
team process per team (``tessar-team``: the engine's bot package and its own
bot's files, nothing of the other team's), joined by the channels this side
makes. This side holds all three, kills both teams once the engine has
exited, and keeps what a team process prints behind a label of its own.
``Job.one_process`` plays the engine and both teams in one sandboxed process.
"""

from __future__ import annotations

import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import select
import tempfile
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from pathlib import Path

from tessar_tools.matches import match
from tessar_tools.safe_files import MIB, read_regular, tree_digest

from . import signed
from .isolation import channel as team_channel
from .isolation import sandbox, seccomp

REPLAY_NAME = "replay.replay26"
LOG_NAME = "match.log.jsonl"
LOG_CUT_LINE = b'{"event": "log_cut", "message": "the rest of the match log was past its size limit"}\n'
# What a match leaves in replays/ at most: its replay (a larger one is not
# kept; the signed result still counts) and its match log (whole lines up to
# this size, then a note that the rest was dropped).
REPLAY_KEPT_MB = 128
LOG_KEPT_MB = 16
STDERR_LINES_KEPT = 20
RUNNER_LINES_KEPT = 64
STDERR_LINE_CHARS = 2000  # a longer line is cut there
READ_SIZE = 1 << 16
RUNNER_LINE = re.compile(rb"(?m)^\[runner\] unit [^\n]*")
NON_EMPTY_LINE = re.compile(rb"[^\n]+")
FILES_LIMIT = 64 * MIB  # an entrant's files sent to a worker, in all


@dataclass(frozen=True)
class Files:
    """An entrant's files as bytes, for a worker that does not share paths."""
    digest: str
    contents: dict[str, bytes]  # relative POSIX path -> content
    main: str  # the file the engine is given

    @classmethod
    def read(cls, digest: str, base: Path, relative_paths: list[Path], main: str) -> "Files":
        """Reads regular files only, never through a link, at most the files' limit in all."""
        contents, left = {}, FILES_LIMIT
        for relative in relative_paths:
            contents[relative.as_posix()] = read_regular(base / relative, left)
            left -= len(contents[relative.as_posix()])
        return cls(digest, contents, main)

    def unpack(self, into: Path) -> Path:
        """Writes the files, checked against their digest, into `into` (a
        folder of the match's own) read-only, and returns the main file. Each
        match gets its own copy: nothing one match does to its files reaches
        another's."""
        if tree_digest(self.contents) != self.digest:
            raise ValueError(f"the files of {self.main} do not match their digest")
        for relative, content in self.contents.items():
            target = into / relative
            target.parent.mkdir(parents=True, exist_ok=True)
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
            with os.fdopen(os.open(target, flags, 0o444), "wb") as written:
                written.write(content)
        for folder, _, _ in os.walk(into, topdown=False):
            os.chmod(folder, 0o555)
        return into / self.main


@dataclass(frozen=True)
class Job:
    match_id: int
    seed: int
    turn_timeout_ms: int
    precompiled: bool
    limits: sandbox.Limits | None  # None: no sandbox
    wall_timeout: float | None  # seconds; the match is killed after that
    engine_root: str | None  # None: the engine root this machine finds for itself
    check: bool = False  # only validate and trial-load the bots: the pre-check of a bot against itself
    one_process: bool = False  # sandboxed: the engine and both teams in one process (else three)

    @property
    def team_processes(self) -> bool:
        return self.limits is not None and not self.one_process


@dataclass
class Report:
    """What the match process did: what the engine signed, and what the
    process showed besides, which only ever colours a reason."""
    status: int  # exit status; -N when killed by signal N
    evidence: signed.Evidence = field(default_factory=signed.Evidence)
    runner_lines: list[str] = field(default_factory=list)  # "[runner] unit ..." lines
    stderr_tail: list[str] = field(default_factory=list)
    timed_out: bool = False
    duration: float = 0.0
    worker: str = ""
    replay_bytes: bytes | None = None  # only when they match the signed digest
    log_bytes: bytes = b""  # the engine's match log, whole lines, bot-influenced
    # Three processes: the last lines each team process printed, behind the
    # label this side adds ("team A: "), and how each ended: its status when
    # it had ended by itself before the engine exited, else None (killed here).
    team_lines: list[str] = field(default_factory=list)
    team_status: dict[str, int | None] = field(default_factory=dict)

    @property
    def result(self) -> dict | None:
        return self.evidence.result


# Match processes of this process that are still running, so that an
# interrupted tournament can end them.
_running: set[subprocess.Popen] = set()
_running_lock = threading.Lock()


def stop_all() -> None:
    with _running_lock:
        for process in _running:
            process.kill()


def run_job(job: Job, bot_a: Path | Files, bot_b: Path | Files, map_file: Path | Files) -> Report:
    """Plays the match; the entrants are given by their main file's path or
    as Files. This is the task a worker runs."""
    engine_root = Path(job.engine_root) if job.engine_root else match.find_engine_root(None)
    replay_limit = REPLAY_KEPT_MB * sandbox.MIB
    # The replay comes back in a file this side made and holds open; the
    # match process gets the descriptor, never a path this side will read.
    with tempfile.TemporaryDirectory(prefix="tessar-match-") as private:
        paths = [item.unpack(Path(private) / f"entrant-{index}") if isinstance(item, Files) else Path(item)
                 for index, item in enumerate((bot_a, bot_b, map_file))]
        flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
        replay_fd = os.open(Path(private) / REPLAY_NAME, flags, 0o600)
        log_fd = os.open(Path(private) / LOG_NAME, flags, 0o600)
        channel = signed.Channel()
        launches: list[Launch] = []  # the teams', then the engine's
        try:
            outputs = (replay_fd, log_fd)
            if job.team_processes:
                engine, teams = _launch_three(job, *paths, engine_root, outputs, channel, Path(private))
            else:
                engine, teams = _launch(job, *paths, engine_root, outputs, channel, Path(private)), []
            launches = [*teams, engine]
            report = _run(engine, channel, job.wall_timeout, in_sandbox=job.limits is not None, teams=teams)
            report.replay_bytes = _verified_replay(replay_fd, replay_limit, report.evidence)
            report.log_bytes = _log_lines(log_fd, LOG_KEPT_MB * sandbox.MIB)
        finally:
            channel.close()
            for launch in launches:  # what a process that could not be started would have held
                _close(launch.owned_fds)
            os.close(replay_fd)
            os.close(log_fd)
    return report


def _verified_replay(fd: int, limit: int, evidence: signed.Evidence) -> bytes | None:
    """The replay, when it is the one the engine signed; at most `limit` bytes are read."""
    if evidence.replay_sha256 is None:
        return None
    content = _read_at_most(fd, limit + 1)
    if len(content) > limit or hashlib.sha256(content).hexdigest() != evidence.replay_sha256:
        return None
    return content


def _log_lines(fd: int, limit: int) -> bytes:
    """The match log's whole lines within its first `limit` bytes, and a
    line saying so when there was more."""
    content = _read_at_most(fd, limit + 1)
    if len(content) <= limit:
        return content[:content.rfind(b"\n") + 1]
    content = content[:limit]
    return content[:content.rfind(b"\n") + 1] + LOG_CUT_LINE


def _read_at_most(fd: int, limit: int) -> bytes:
    chunks, size = [], 0
    while size < limit:
        chunk = os.pread(fd, min(1 << 20, limit - size), size)
        if not chunk:
            break
        chunks.append(chunk)
        size += len(chunk)
    return b"".join(chunks)


@dataclass
class Launch:
    command: list[str]
    pass_fds: tuple[int, ...]
    cwd: Path
    env: dict[str, str] | None = None
    owned_fds: tuple[int, ...] = ()  # closed here once the process has started


def _launch(job: Job, bot_a: Path, bot_b: Path, map_file: Path, engine_root: Path, outputs: tuple[int, int],
            channel: signed.Channel, private: Path) -> Launch:
    descriptors = [*channel.child_fds, *outputs]
    if job.limits is None:
        inner = _match_command(job, bot_a, bot_b, map_file, engine_root, outputs, channel)
        setpriv = shutil.which("setpriv")
        # A match outlives neither the tournament nor the worker that started it.
        command = [setpriv, "--pdeathsig", "KILL", "--", *inner] if setpriv else inner
        return Launch(command, tuple(descriptors), private)
    inside = sandbox.INSIDE
    bot_mounts, mains = _bot_mounts(job, bot_a, bot_b)
    mounts = [sandbox.Mount(engine_root / "py", inside / "engine" / "py"), *bot_mounts]
    map_inside = inside / "map" / map_file.name
    mounts.append(sandbox.Mount(map_file, map_inside))
    inner = _match_command(job, *mains, map_inside, inside / "engine", outputs, channel)
    wrapped = sandbox.wrap(inner, mounts, Path("/tmp"), job.limits, seccomp.filter_program())
    return Launch(wrapped.command, (*descriptors, *wrapped.pass_fds), private, sandbox.HOST_ENVIRONMENT,
                  wrapped.pass_fds)


def _bot_mounts(job: Job, bot_a: Path, bot_b: Path) -> tuple[list[sandbox.Mount], list[Path]]:
    """Each team's bot, read-only, and its main file's path inside: a bot
    in source mode is its whole directory; a precompiled one, its file."""
    mounts, mains = [], []
    for team, bot in (("a", bot_a), ("b", bot_b)):
        main_inside = sandbox.INSIDE / team / bot.name
        mounts.append(sandbox.Mount(bot, main_inside) if job.precompiled
                      else sandbox.Mount(bot.parent, sandbox.INSIDE / team))
        mains.append(main_inside)
    return mounts, mains


def _launch_three(job: Job, bot_a: Path, bot_b: Path, map_file: Path, engine_root: Path,
                  outputs: tuple[int, int], channel: signed.Channel,
                  private: Path) -> tuple[Launch, list[Launch]]:
    """The engine's sandbox and each team's, joined by a channel per team.
    The engine gets both channels' engine ends and no bot file; a team gets
    its own channel's team end, the engine's bot package and its own bot's
    files, read-only, and the team process's tighter filter and limits."""
    inside = sandbox.INSIDE
    engine_py = sandbox.Mount(engine_root / "py", inside / "engine" / "py")
    bot_mounts, mains = _bot_mounts(job, bot_a, bot_b)
    channels: list[team_channel.Channel] = []
    teams: list[Launch] = []
    try:
        for mount, main in zip(bot_mounts, mains):
            ends = team_channel.make_channel()
            channels.append(ends)
            command = [_beside_python("tessar-team"), "--region-fd", str(ends.region), "--hangup-fd",
                       str(ends.team_end), "--bot", str(main)]
            wrapped = team_sandbox(command, engine_root, mount, job.limits)
            # The team end is this side's to close once the team has started:
            # the engine sees the team's hang-up only when no other copy is open.
            teams.append(Launch(wrapped.command, (ends.region, ends.team_end, *wrapped.pass_fds), private,
                                sandbox.HOST_ENVIRONMENT, (ends.team_end, *wrapped.pass_fds)))
        map_inside = inside / "map" / map_file.name
        ends = [fd for pair in channels for fd in (pair.region, pair.engine_end)]
        inner = _match_command(job, None, None, map_inside, inside / "engine", outputs, channel,
                               team_fds=ends)
        wrapped = sandbox.wrap(inner, [engine_py, sandbox.Mount(map_file, map_inside)], Path("/tmp"), job.limits,
                               seccomp.filter_program())
        engine = Launch(wrapped.command, (*channel.child_fds, *outputs, *ends, *wrapped.pass_fds), private,
                        sandbox.HOST_ENVIRONMENT, (*ends, *wrapped.pass_fds))
    except BaseException:
        for pair in channels:
            pair.close()
        for team in teams:
            _close(team.owned_fds[1:])
        raise
    # Each descriptor is closed once, by the last process started that holds it.
    for pair in channels:
        pair.region = pair.engine_end = pair.team_end = -1
    return engine, teams


def team_sandbox(command: list[str], engine_root: Path, bot: sandbox.Mount,
                 limits: sandbox.Limits) -> sandbox.Wrapped:
    """A team process's sandbox: the engine's bot package and its own bot,
    read-only, a private /tmp, the team filter (no socket, no memory file),
    the match's address-space and CPU limits on this process alone, and no
    file written (size 0) and no core."""
    engine_py = sandbox.Mount(engine_root / "py", sandbox.INSIDE / "engine" / "py")
    team_limits = sandbox.Limits(memory_mb=limits.memory_mb, cpu_seconds=limits.cpu_seconds, file_mb=0,
                                 tmp_mb=limits.tmp_mb)
    return sandbox.wrap(command, [engine_py, bot], Path("/tmp"), team_limits, seccomp.filter_program(team=True))


def _close(fds) -> None:
    for fd in fds:
        try:
            os.close(fd)
        except OSError:
            pass


def _match_command(job: Job, bot_a: Path | None, bot_b: Path | None, map_file: Path, engine_root: Path,
                   outputs: tuple[int, int], channel: signed.Channel,
                   team_fds: list[int] | None = None) -> list[str]:
    key_fd, report_fd = channel.child_fds
    replay_fd, log_fd = outputs
    bots = (["--team-fds", ",".join(map(str, team_fds))] if team_fds is not None
            else ["--a", str(bot_a), "--b", str(bot_b)])
    command = [_tessar_match(), *bots, "--map", str(map_file),
               "--seed", str(job.seed), "--timeout-ms", str(job.turn_timeout_ms),
               "--engine-root", str(engine_root), "--key-fd", str(key_fd), "--report-fd", str(report_fd),
               "--replay-fd", str(replay_fd), "--log-fd", str(log_fd)]
    # The limits this side puts on the process: the engine keeps each team
    # below them, so that only the engine itself can meet them.
    if job.limits is not None:
        command += ["--cpu-seconds", str(job.limits.cpu_seconds), "--memory-mb", str(job.limits.memory_mb)]
    if job.wall_timeout is not None:
        command += ["--match-timeout", str(job.wall_timeout)]
    return command + ["--precompiled"] * job.precompiled + ["--check"] * job.check


def _tessar_match() -> str:
    return _beside_python("tessar-match")


def _beside_python(program: str) -> str:
    beside = Path(sys.executable).parent / program
    found = str(beside) if beside.is_file() else shutil.which(program)
    if found is None:
        raise FileNotFoundError(f"{program} is not installed beside this Python or on PATH")
    return found


def _start(launch: Launch, output) -> subprocess.Popen:
    """Starts the process and closes the descriptors only it holds now."""
    try:
        return subprocess.Popen(launch.command, cwd=launch.cwd, env=launch.env, pass_fds=launch.pass_fds,
                                stdin=subprocess.DEVNULL, stdout=output,
                                stderr=subprocess.STDOUT if output == subprocess.PIPE else subprocess.PIPE)
    finally:
        owned, launch.owned_fds = launch.owned_fds, ()
        _close(owned)


def _run(launch: Launch, channel: signed.Channel, wall_timeout: float | None, in_sandbox: bool,
         teams: list[Launch] = ()) -> Report:
    started = time.monotonic()
    team_processes: list[subprocess.Popen] = []
    try:
        # The teams first: the engine's launch holds the last copies of the
        # channels' regions, which the teams need too.
        for team in teams:
            team_processes.append(_start(team, subprocess.PIPE))
            with _running_lock:
                _running.add(team_processes[-1])
        process = _start(launch, subprocess.DEVNULL)
    except BaseException:
        _end_teams(team_processes)
        raise
    channel.started()
    with _running_lock:
        _running.add(process)
    done = threading.Event()
    team_output = [StderrLines() for _ in team_processes]
    readers = [threading.Thread(target=_drain, args=(team.stdout, lines, done), name="team-output", daemon=True)
               for team, lines in zip(team_processes, team_output)]
    for reader in readers:
        reader.start()
    stderr = StderrLines()
    reader = threading.Thread(target=_drain, args=(process.stderr, stderr, done), name="match-stderr", daemon=True)
    reader.start()
    timed_out = False
    try:
        try:
            process.wait(timeout=wall_timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            timed_out = True
    finally:
        with _running_lock:
            _running.discard(process)
        # Whatever a team did before the engine exited is settled: how it
        # ended, if it had, only ever words a reason.
        team_status = {label: _status(team.poll(), in_sandbox) for label, team in zip("AB", team_processes)}
        _end_teams(team_processes)
        done.set()
        reader.join()
        process.stderr.close()
        for team, reader_thread in zip(team_processes, readers):
            reader_thread.join()
            team.stdout.close()
        channel.close()
    # A team's lines behind the label this side adds: nothing a team prints
    # can pass for a line of the engine's, nor for the other team's.
    team_lines = [f"team {label}: {line}" for label, lines in zip("AB", team_output) for line in lines.tail]
    return Report(status=_status(process.returncode, in_sandbox), evidence=channel.evidence,
                  runner_lines=list(stderr.runner), stderr_tail=list(stderr.tail), timed_out=timed_out,
                  duration=time.monotonic() - started, worker=f"{socket.gethostname()}:{os.getpid()}",
                  team_lines=team_lines, team_status=team_status)


def _status(returncode: int | None, in_sandbox: bool) -> int | None:
    if returncode is not None and in_sandbox and returncode > 128:
        return -(returncode - 128)  # bubblewrap reports a signal as 128 + its number
    return returncode


def _end_teams(processes: list[subprocess.Popen]) -> None:
    """Kills the team sandboxes (their processes die with the sandbox) and reaps them."""
    for process in processes:
        process.kill()
    for process in processes:
        process.wait()
        with _running_lock:
            _running.discard(process)


class StderrLines:
    """What is kept of a match process's standard error, however much it
    writes: the last engine lines naming a unit, and the last non-empty
    lines, each cut at STDERR_LINE_CHARS."""

    def __init__(self) -> None:
        self.runner: deque[str] = deque(maxlen=RUNNER_LINES_KEPT)
        self.tail: deque[str] = deque(maxlen=STDERR_LINES_KEPT)
        self._pending = bytearray()
        self._cut = False  # the pending line is past its length already

    def feed(self, chunk: bytes) -> None:
        first = chunk.find(b"\n")
        if first < 0:
            self._add(chunk)
            return
        self._add(chunk[:first])
        self._take()
        last = chunk.rfind(b"\n")
        # The whole lines between: found in bulk, since only the last few
        # count, and millions of them must cost no more than their bytes.
        middle = chunk[first + 1:last + 1]
        for line in RUNNER_LINE.findall(middle)[-RUNNER_LINES_KEPT:]:
            self.runner.append(self._cut_line(line))
        for line in NON_EMPTY_LINE.findall(middle)[-STDERR_LINES_KEPT:]:
            self.tail.append(self._cut_line(line))
        self._add(chunk[last + 1:])

    @staticmethod
    def _cut_line(line: bytes) -> str:
        text = line[:STDERR_LINE_CHARS].decode("utf-8", errors="replace")
        return text + (" [cut]" if len(line) > STDERR_LINE_CHARS else "")

    def finish(self) -> None:
        if self._pending:
            self._take()

    def _add(self, piece: bytes) -> None:
        room = STDERR_LINE_CHARS - len(self._pending)
        if len(piece) > room:
            self._cut = True
        self._pending += piece[:max(room, 0)]

    def _take(self) -> None:
        line = self._pending.decode("utf-8", errors="replace") + (" [cut]" if self._cut else "")
        self._pending.clear()
        self._cut = False
        if not line:
            return
        if line.startswith("[runner] unit "):
            self.runner.append(line)
        self.tail.append(line)


def _drain(stream, lines: StderrLines, done: threading.Event) -> None:
    """Reads the stream until its end, or until `done` and nothing more is
    waiting: a process the match left behind may hold the pipe open."""
    fd = stream.fileno()
    while True:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if not ready:
            if done.is_set():
                break
            continue
        chunk = os.read(fd, READ_SIZE)
        if not chunk:
            break
        lines.feed(chunk)
    lines.finish()


def signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"
