"""Plays one match in a child process and reads back how it went.

The engine ends its whole process when a bot fails validation or loading, or
overruns the hard time limit, so no match runs in this process. Under the
ladder's conditions (hardened) the child is ``tessar-match --precompiled``
with the bots' compiled files, and its result is the JSON of its last output
line; in source mode a child ``python -c`` calls ``run_game`` and prints its
outcome as one marked JSON line. The child's standard error is read line by
line: the engine's bot-failure lines are picked out, everything else (bot
tracebacks, "[runner] unit ..." lines) goes on to this process's standard
error unchanged.

Where the engine's Python side lives (the engine root): see ``locate``.
"""

from __future__ import annotations

import json
import re
import shutil
import signal
import subprocess
import sys
import threading
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from typing import IO, Callable

from tessar_tools import locate
from tessar_tools.locate import ENGINE_ROOT_VARIABLE
from tessar_tools.terminal import printable

BOT_MAIN_FILE = "main.py"
EXAMPLE_BOTS_DIR = Path("examples") / "bots"
MAPS_DIR = "maps"
MAP_SUFFIX = ".map26"
DEFAULT_MAP = Path(MAPS_DIR) / f"default{MAP_SUFFIX}"
REPLAY_SUFFIX = ".replay26"
DEFAULT_REPLAY_DIR = Path("replays")
MAX_ROUNDS = 1000

BOT_FAILURE_STATUSES = {10: ("A",), 11: ("B",), 12: ("A", "B")}
INTERRUPTED_STATUS = 130
# How long the match process gets to end by itself at each step of an interrupt.
CHILD_GRACE_SECONDS = 2
OUTCOME_MARKER = "tessar-outcome: "
MATCH_PROGRAM_ERROR = "tessar-match: "  # how tessar-match words an engine error
PROGRESS_LINE = re.compile(r"Completed turn (\d+)$")
ONE_BOT_FAILURE = re.compile(r"Bot ([AB]) (failed validation|failed to load): (.*)$")
BOTH_BOTS_FAILURE = re.compile(r"Both bots (failed validation|failed to load): A=(.*)$")
# B's text starts with an exception type's qualified name: that tells the
# separator apart from a ", B=" inside A's text.
SECOND_BOT_TEXT = re.compile(r", B=(?=[A-Za-z_][\w.]*: )")

CHILD_PROGRAM = f"""
import json, sys
try:
    import tessar_engine
    outcome = {{"result": tessar_engine.run_game(**json.loads(sys.argv[1]))}}
    status = 0
except BaseException as error:
    outcome = {{"error": type(error).__qualname__, "message": str(error)}}
    status = {INTERRUPTED_STATUS} if isinstance(error, KeyboardInterrupt) else 1
print({OUTCOME_MARKER!r} + json.dumps(outcome), flush=True)
sys.exit(status)
"""


class MatchError(Exception):
    """A problem with the command's inputs or the child process, reported as
    one line."""


@dataclass(frozen=True)
class Bot:
    team: str
    given: str  # as the user wrote it, for messages
    main_file: Path


@dataclass(frozen=True)
class ProcessLimits:
    """Limits an organiser puts on a match process. The engine gives each
    team an allowance below them (docs/running.md), and a team that passes
    one loses the match; here they set those allowances alone, so that a
    match plays as it would under them."""
    cpu_seconds: float | None = None
    match_timeout: float | None = None  # wall-clock seconds
    memory_mb: int | None = None

    def run_game_arguments(self) -> dict:
        given = {"cpu_seconds": self.cpu_seconds, "match_timeout": self.match_timeout,
                 "memory_mb": self.memory_mb}
        return {name: value for name, value in given.items() if value is not None}

    def match_arguments(self) -> list[str]:
        """The same limits as tessar-match's flags."""
        return [f"--{name.replace('_', '-')}={value}" for name, value in self.run_game_arguments().items()]


def positive_seconds(text: str) -> float:
    """An argparse type: a positive number of seconds."""
    import argparse
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 < value < 1e9:
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds: {text}")
    return value


def positive_mib(text: str) -> int:
    """An argparse type: a positive size in MiB."""
    import argparse
    value = unsigned_argument(text)
    if not 0 < value <= 1 << 40:
        raise argparse.ArgumentTypeError(f"must be a positive size in MiB: {text}")
    return value


def add_limit_arguments(parser) -> None:
    """The process limits a match may be played under, as a tournament sets them."""
    parser.add_argument("--cpu-seconds", type=positive_seconds, metavar="N",
                        help="play as under this CPU time limit on the match process: each team may use "
                             "less, and loses when it passes that (default: none)")
    parser.add_argument("--match-timeout", type=positive_seconds, metavar="SECONDS",
                        help="the same for a wall-clock limit on the match")
    parser.add_argument("--memory-mb", type=positive_mib, metavar="N",
                        help="the same for the match process's address space, in MiB")


def limits_from(args) -> ProcessLimits:
    return ProcessLimits(getattr(args, "cpu_seconds", None), getattr(args, "match_timeout", None),
                         getattr(args, "memory_mb", None))


@dataclass(frozen=True)
class MatchSetup:
    bot_a: Bot
    bot_b: Bot
    engine_root: Path
    map_path: Path
    replay: Path
    seed: int
    turn_timeout_ms: int
    log: Path | None = None  # the match log the engine appends its lines to
    limits: ProcessLimits = ProcessLimits()
    hardened: bool = False  # the bots are precompiled files, played by tessar-match

    def command(self) -> list[str]:
        """The match process's command line."""
        if not self.hardened:
            return [sys.executable, "-P", "-c", CHILD_PROGRAM, json.dumps(self.run_game_arguments())]
        log = [] if self.log is None else ["--log", str(self.log)]
        return [tessar_match_program(), "--precompiled", "--a", str(self.bot_a.main_file),
                "--b", str(self.bot_b.main_file), "--map", str(self.map_path), "--replay", str(self.replay),
                "--seed", str(self.seed), "--timeout-ms", str(self.turn_timeout_ms),
                "--engine-root", str(self.engine_root), *log, *self.limits.match_arguments()]

    def run_game_arguments(self) -> dict:
        extra = ({} if self.log is None else {"log": str(self.log)}) | self.limits.run_game_arguments()
        return extra | {
            "player_a": str(self.bot_a.main_file),
            "player_b": str(self.bot_b.main_file),
            "engine_root": str(self.engine_root),
            "map_path": str(self.map_path),
            "replay": str(self.replay),
            "seed": self.seed,
            "turn_timeout_ms": self.turn_timeout_ms,
        }


@dataclass(frozen=True)
class BotFailure:
    team: str
    stage: str  # "failed validation" or "failed to load"
    reason: str


@dataclass
class MatchOutcome:
    status: int
    result: dict | None = None
    error: str | None = None  # what run_game raised, as "Type: text"
    bot_failures: list[BotFailure] = field(default_factory=list)


def unsigned_argument(text: str) -> int:
    """An argparse type: a whole number from 0 to 2**64 - 1, as the engine takes seeds and limits."""
    import argparse
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if not 0 <= value < 2**64:
        raise argparse.ArgumentTypeError(f"must be between 0 and 2**64 - 1: {text}")
    return value


def find_engine_root(explicit: Path | None) -> Path:
    try:
        return locate.find_engine_root(explicit)
    except locate.EngineRootError as error:
        raise MatchError(str(error)) from None


def resolve_bot(team: str, given: str, engine_root: Path | None = None) -> Bot:
    """A bot is a directory holding main.py, its main file, or the bare name
    of an example bot shipped in the engine root ("idle")."""
    path = Path(given)
    shipped = _shipped_bot(given, engine_root)
    if not path.exists() and shipped is not None:
        path = shipped
    if path.is_dir():
        path = path / BOT_MAIN_FILE
        if not path.is_file():
            raise MatchError(f"bot {team} ({given}): no {BOT_MAIN_FILE} in this directory")
    elif not path.is_file():
        raise MatchError(f"bot {team} ({given}): no such file or directory")
    return Bot(team, given, path)


def _shipped_bot(given: str, engine_root: Path | None) -> Path | None:
    if engine_root is None or not _is_bare_name(given):
        return None
    folder = engine_root / EXAMPLE_BOTS_DIR / given
    return folder if (folder / BOT_MAIN_FILE).is_file() else None


def _is_bare_name(given: str) -> bool:
    path = Path(given)
    return path.name == given and not path.suffix and given not in ("", ".", "..")


def resolve_map(given: str | None, engine_root: Path) -> Path:
    """A map file's path, or the bare name of a map shipped in the engine
    root's maps folder ("canyon")."""
    if given is None:
        path = engine_root / DEFAULT_MAP
    else:
        path = Path(given)
        shipped = engine_root / MAPS_DIR / f"{given}{MAP_SUFFIX}"
        if not path.exists() and _is_bare_name(given) and shipped.is_file():
            path = shipped
    if not path.is_file():
        problem = "not a file" if path.exists() else "no such file"
        raise MatchError(f"map {given or path}: {problem}")
    return path


def default_replay_path(
    bot_a: Bot, bot_b: Bot, seed: int, folder: Path = DEFAULT_REPLAY_DIR, now: datetime | None = None
) -> Path:
    """A new file in the folder, named after the time, both bots and the
    seed; a counter keeps earlier replays from being overwritten. The file
    is created here so that a match started at the same moment cannot pick
    the same name."""
    folder.mkdir(parents=True, exist_ok=True)
    stamp = (now or datetime.now()).strftime("%Y%m%d-%H%M%S")
    stem = f"{stamp}-{_bot_name(bot_a)}-vs-{_bot_name(bot_b)}-seed{seed}"
    counter = 1
    while True:
        path = folder / f"{stem}{'' if counter == 1 else f'-{counter}'}{REPLAY_SUFFIX}"
        try:
            path.open("x").close()
            return path
        except FileExistsError:
            counter += 1


def _bot_name(bot: Bot) -> str:
    main_file = bot.main_file.resolve()
    name = main_file.parent.name if main_file.name == BOT_MAIN_FILE else main_file.stem
    return re.sub(r"[^A-Za-z0-9_.]+", "_", name).strip("._") or "bot"


def parse_bot_failure(line: str) -> list[BotFailure]:
    """The bots named by one of the engine's bot-failure lines, or []."""
    if one := ONE_BOT_FAILURE.match(line):
        team, stage, reason = one.groups()
        return [BotFailure(team, stage, _reason(stage, reason))]
    if both := BOTH_BOTS_FAILURE.match(line):
        stage, texts = both.groups()
        parts = SECOND_BOT_TEXT.split(texts, maxsplit=1)
        if len(parts) == 2:
            return [BotFailure(team, stage, _reason(stage, text)) for team, text in zip("AB", parts)]
    return []


def _reason(stage: str, text: str) -> str:
    # The validator's complaints are all ValueErrors: the type adds nothing.
    if stage == "failed validation":
        return text.removeprefix("ValueError: ")
    return text


class ProgressBar:
    """Rounds played, on standard error: a bar redrawn in place on a
    terminal, the engine's own progress lines elsewhere. Other lines written
    through ``line`` are kept clear of the bar."""

    WIDTH = 30

    def __init__(self, stream: IO[str]) -> None:
        self._stream = stream
        self._on_terminal = stream.isatty()
        self._shown = ""
        self._lock = threading.Lock()

    def rounds_done(self, rounds: int, engine_line: str) -> None:
        with self._lock:
            if not self._on_terminal:
                self._stream.write(engine_line + "\n")
            else:
                filled = self.WIDTH * min(rounds, MAX_ROUNDS) // MAX_ROUNDS
                bar = "#" * filled + "-" * (self.WIDTH - filled)
                self._shown = f"round {rounds:>4}/{MAX_ROUNDS} [{bar}]"
                self._stream.write("\r" + self._shown)
            self._stream.flush()

    def line(self, text: str) -> None:
        """Shows one line of the match process's (the bots') output, escaped."""
        with self._lock:
            self._clear()
            self._stream.write(printable(text.removesuffix("\n")) + "\n")
            if self._shown:
                self._stream.write(self._shown)
            self._stream.flush()

    def finish(self) -> None:
        with self._lock:
            self._clear()
            self._shown = ""
            self._stream.flush()

    def _clear(self) -> None:
        if self._shown:
            self._stream.write("\r\x1b[K")


def tessar_match_program() -> str:
    """tessar-match, installed beside this Python or on the PATH."""
    beside = Path(sys.executable).parent / "tessar-match"
    found = str(beside) if beside.is_file() else shutil.which("tessar-match")
    if found is None:
        raise MatchError("tessar-match is not installed beside this Python or on PATH "
                         "(needed for the ladder's conditions; --source plays without it)")
    return found


def play(setup: MatchSetup, progress: ProgressBar) -> MatchOutcome:
    child = subprocess.Popen(
        setup.command(),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        errors="replace",
    )
    outcome = MatchOutcome(status=0)
    engine_errors: list[str] = []
    stderr_reader = threading.Thread(
        target=_read_stderr, args=(child.stderr, progress, outcome.bot_failures.extend, engine_errors)
    )
    stderr_reader.start()
    try:
        found = _read_stdout(child.stdout, progress, setup.hardened)
        outcome.status = child.wait()
    finally:
        # Interrupted (or failing) here: the match process must not outlive this one.
        if child.poll() is None:
            _end_match_process(child)
        stderr_reader.join()
        progress.finish()
    if found is not None:
        outcome.result = found.get("result")
        if "error" in found:
            outcome.error = f"{found['error']}: {found['message']}"
    if setup.hardened and outcome.status != 0:
        outcome.result = None
        if engine_errors:
            outcome.error = engine_errors[-1]
    return outcome


def _end_match_process(child: subprocess.Popen) -> None:
    """Ends the match process: an interrupt from a terminal reached it too and
    ends the match by itself; an interrupt of this process alone is passed
    on; a process that still runs after that is killed."""
    try:
        for signal_to_send in (None, signal.SIGINT):
            if signal_to_send is not None:
                child.send_signal(signal_to_send)
            try:
                child.wait(timeout=CHILD_GRACE_SECONDS)
                return
            except subprocess.TimeoutExpired:
                pass
    except KeyboardInterrupt:
        pass  # interrupted again: no more waiting
    child.kill()
    child.wait()


def _read_stdout(stream: IO[str], progress: ProgressBar, hardened: bool) -> dict | None:
    found = None
    for line in stream:
        line = line.rstrip("\n")
        if hardened and line.startswith("{"):
            # tessar-match's result: the last line, printed as the process ends.
            try:
                found = {"result": json.loads(line)}
            except json.JSONDecodeError:
                progress.line(line + "\n")
        elif line.startswith(OUTCOME_MARKER):
            found = json.loads(line.removeprefix(OUTCOME_MARKER))
        elif progress_line := PROGRESS_LINE.match(line):
            progress.rounds_done(int(progress_line.group(1)) + 1, line)
        else:
            progress.line(line + "\n")
    return found


def _read_stderr(
    stream: IO[str], progress: ProgressBar, record: Callable[[list[BotFailure]], None],
    engine_errors: list[str],
) -> None:
    for line in stream:
        failures = parse_bot_failure(line.rstrip("\n"))
        if failures:
            record(failures)
        elif line.startswith(MATCH_PROGRAM_ERROR):
            engine_errors.append(line.rstrip("\n").removeprefix(MATCH_PROGRAM_ERROR))
        else:
            progress.line(line)
