"""Plays one match in a process of its own, on whichever machine runs this.

The match process speaks the protocol of ``tessar_tools.match``: in source
mode it is that module's child program, printing its outcome as one marked
line; in precompiled mode it is ``tessar-match``, printing the result on its
last line. Either may end with the engine's bot-failure statuses and lines,
which are gathered here for the judge.

Files reach the match either as paths every machine shares or, for a worker
that shares none, as ``Files``: their bytes, unpacked once per worker into a
cache keyed by their digest. The replay comes back the same way: left at a
shared path, or returned as bytes.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from tessar_tools import match

from . import sandbox

REPLAY_NAME = "replay.replay26"
STDERR_LINES_KEPT = 20
ENGINE_ERROR_PREFIX = "tessar-match: "


@dataclass(frozen=True)
class Files:
    """An entrant's files as bytes, for a worker that does not share paths."""
    digest: str
    contents: dict[str, bytes]  # relative POSIX path -> content
    main: str  # the file the engine is given

    @classmethod
    def read(cls, digest: str, base: Path, relative_paths: list[Path], main: str) -> "Files":
        return cls(digest, {p.as_posix(): (base / p).read_bytes() for p in relative_paths}, main)

    def unpack(self) -> Path:
        """The main file, in this machine's cache of unpacked entrants."""
        cache = _cache_directory() / "tessar-files"
        home = cache / self.digest
        if not home.is_dir():
            cache.mkdir(parents=True, exist_ok=True)
            staging = Path(tempfile.mkdtemp(dir=cache, prefix=".unpacking-"))
            for relative, content in self.contents.items():
                target = staging / relative
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(content)
            try:
                staging.rename(home)
            except OSError:  # another task unpacked the same files first
                shutil.rmtree(staging, ignore_errors=True)
        return home / self.main


def _cache_directory() -> Path:
    """A Dask worker's own scratch space, which goes when the worker does;
    the temporary directory elsewhere."""
    try:
        from distributed import get_worker
        return Path(get_worker().local_directory)
    except (ImportError, ValueError):
        return Path(tempfile.gettempdir())


@dataclass(frozen=True)
class Job:
    match_id: int
    seed: int
    turn_timeout_ms: int
    precompiled: bool
    limits: sandbox.Limits | None  # None: no sandbox
    wall_timeout: float | None  # seconds; the match is killed after that
    scratch: str | None  # shared directory for the replay; None: a private one, replay returned as bytes
    engine_root: str | None  # None: the engine root this machine finds for itself


@dataclass
class Report:
    """What the match process did, as raw as the judge needs it."""
    status: int  # exit status; -N when killed by signal N
    result: dict | None = None
    error: str | None = None  # what run_game raised, or tessar-match's error line
    bot_failures: list[match.BotFailure] = field(default_factory=list)
    runner_lines: list[str] = field(default_factory=list)  # "[runner] unit ..." lines
    stderr_tail: list[str] = field(default_factory=list)
    timed_out: bool = False
    duration: float = 0.0
    worker: str = ""
    replay_bytes: bytes | None = None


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
    paths = [item.unpack() if isinstance(item, Files) else Path(item) for item in (bot_a, bot_b, map_file)]
    engine_root = Path(job.engine_root) if job.engine_root else match.find_engine_root(None)
    private = job.scratch is None
    scratch = Path(tempfile.mkdtemp(prefix="tessar-match-")) if private else Path(job.scratch)
    try:
        command = _command(job, *paths, engine_root, scratch)
        report = _run(command, scratch, job.wall_timeout, in_sandbox=job.limits is not None)
        if private and (scratch / REPLAY_NAME).is_file():
            report.replay_bytes = (scratch / REPLAY_NAME).read_bytes()
    finally:
        if private:
            shutil.rmtree(scratch, ignore_errors=True)
    return report


def _command(job: Job, bot_a: Path, bot_b: Path, map_file: Path, engine_root: Path, scratch: Path) -> list[str]:
    if job.limits is None:
        inner = _match_command(job, bot_a, bot_b, map_file, engine_root, scratch / REPLAY_NAME)
        setpriv = shutil.which("setpriv")
        # A match outlives neither the tournament nor the worker that started it.
        return [setpriv, "--pdeathsig", "KILL", "--", *inner] if setpriv else inner
    inside = sandbox.INSIDE
    mounts = [sandbox.Mount(engine_root / "py", inside / "engine" / "py"),
              sandbox.Mount(scratch, inside / "out", writable=True)]
    mains = []
    for team, bot in (("a", bot_a), ("b", bot_b)):
        # A bot in source mode is its whole directory; a precompiled one, its file.
        main_inside = inside / team / bot.name
        mounts.append(sandbox.Mount(bot, main_inside) if job.precompiled
                      else sandbox.Mount(bot.parent, inside / team))
        mains.append(main_inside)
    map_inside = inside / "map" / map_file.name
    mounts.append(sandbox.Mount(map_file, map_inside))
    inner = _match_command(job, *mains, map_inside, inside / "engine", Path(REPLAY_NAME))
    return sandbox.wrap(inner, mounts, inside / "out", job.limits)


def _match_command(job: Job, bot_a: Path, bot_b: Path, map_file: Path, engine_root: Path,
                   replay: Path) -> list[str]:
    if job.precompiled:
        return [_tessar_match(), "--a", str(bot_a), "--b", str(bot_b), "--map", str(map_file),
                "--replay", str(replay), "--seed", str(job.seed), "--timeout-ms", str(job.turn_timeout_ms),
                "--engine-root", str(engine_root), "--precompiled"]
    setup = match.MatchSetup(match.Bot("A", str(bot_a), bot_a), match.Bot("B", str(bot_b), bot_b),
                             engine_root, map_file, replay, job.seed, job.turn_timeout_ms)
    return [sys.executable, "-P", "-c", match.CHILD_PROGRAM, json.dumps(setup.run_game_arguments())]


def _tessar_match() -> str:
    beside = Path(sys.executable).parent / "tessar-match"
    found = str(beside) if beside.is_file() else shutil.which("tessar-match")
    if found is None:
        raise FileNotFoundError("tessar-match is not installed beside this Python or on PATH")
    return found


def _run(command: list[str], cwd: Path, wall_timeout: float | None, in_sandbox: bool) -> Report:
    started = time.monotonic()
    process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, errors="replace")
    with _running_lock:
        _running.add(process)
    timed_out = False
    try:
        try:
            stdout, stderr = process.communicate(timeout=wall_timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            stdout, stderr = process.communicate()
            timed_out = True
    finally:
        with _running_lock:
            _running.discard(process)
    status = process.returncode
    if in_sandbox and status > 128:  # bubblewrap reports a signal as 128 + its number
        status = -(status - 128)
    report = Report(status=status, timed_out=timed_out, duration=time.monotonic() - started,
                    worker=f"{socket.gethostname()}:{os.getpid()}")
    _read_stdout(stdout, report)
    _read_stderr(stderr, report)
    return report


def _read_stdout(text: str, report: Report) -> None:
    lines = text.splitlines()
    for line in lines:
        if line.startswith(match.OUTCOME_MARKER):
            outcome = json.loads(line.removeprefix(match.OUTCOME_MARKER))
            report.result = outcome.get("result")
            if "error" in outcome:
                report.error = f"{outcome['error']}: {outcome['message']}"
            return
    if report.status == 0 and lines and lines[-1].startswith("{"):
        try:  # tessar-match's result line
            report.result = json.loads(lines[-1])
        except ValueError:
            pass


def _read_stderr(text: str, report: Report) -> None:
    lines = text.splitlines()
    for line in lines:
        if failures := match.parse_bot_failure(line):
            report.bot_failures += failures
        elif line.startswith("[runner] unit "):
            report.runner_lines.append(line)
        elif line.startswith(ENGINE_ERROR_PREFIX):
            report.error = line.removeprefix(ENGINE_ERROR_PREFIX)
    report.stderr_tail = lines[-STDERR_LINES_KEPT:]


def signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"
