"""Who plays whom: the entrants (bots and maps), which of them are played
and in what form, and the schedule of matches.

Every scheduled match has a key that names it for good (map, both bots in
their seats, game index), so a database row can say whether that very match
has been played. Games come in pairs: games 2k and 2k+1 of a pair of bots on
a map use the same seed with the seats swapped, so each bot plays both seats
equally and the seat is the only thing that differs between the two.
"""

from __future__ import annotations

import hashlib
import itertools
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

from tessar_tools.admission import compile_ledger
from tessar_tools.matches import match
from tessar_tools.safe_files import MIB, UnsafeFile, read_regular, regular_files

NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]*$")
SKIPPED_DIRECTORIES = frozenset({"__pycache__"})
# The most an entrant's files may hold: a bot (its folder, or its
# precompiled file) and a map.
BOT_LIMIT = 64 * MIB
MAP_LIMIT = 16 * MIB


class PlanError(Exception):
    """The bots, maps or settings given cannot make a tournament."""


@dataclass(frozen=True)
class Bot:
    name: str
    path: Path  # the bot's directory, or its precompiled file
    main_name: str | None  # the main file inside the directory; None for a precompiled file
    digest: str
    # Why the bot is not played and forfeits every game (a link or a special
    # file in its folder, a precompiled file nobody here compiled); None when it plays.
    refused: str | None = None

    @property
    def main_file(self) -> Path:
        return self.path / self.main_name if self.main_name else self.path


@dataclass(frozen=True)
class Map:
    name: str
    path: Path
    digest: str


@dataclass(frozen=True)
class ScheduledMatch:
    map: str
    bot_a: str
    bot_b: str
    game: int
    seed: int

    @property
    def key(self) -> str:
        return f"{self.map}/{self.bot_a}/{self.bot_b}/{self.game}"


def _split_name(given: str) -> tuple[str | None, str]:
    """NAME=PATH names an entrant explicitly; a plain PATH is named after itself."""
    name, equals, path = given.partition("=")
    if equals and NAME.match(name):
        return name, path
    return None, given


def _derived_name(path: Path) -> str:
    path = path.resolve()
    stem = path.name if path.is_dir() else path.stem
    if path.name == match.BOT_MAIN_FILE:
        stem = path.parent.name
    return re.sub(r"[^A-Za-z0-9_.-]+", "_", stem).lstrip(".-") or "bot"


def bot_files(directory: Path) -> list[Path]:
    """Every regular file of a bot directory, relative to it and in a fixed
    order; byte-code caches left by earlier runs are not part of the bot,
    and links and special files are never part of it (see `unsafe_entries`)."""
    return regular_files(directory, SKIPPED_DIRECTORIES)[0]


def unsafe_entries(directory: Path) -> list[str]:
    """What in a bot directory is neither a regular file nor a directory."""
    return [f"{relative.as_posix()} is {kind}"
            for relative, kind in regular_files(directory, SKIPPED_DIRECTORIES)[1]]


def digest_files(base: Path, relative_paths: list[Path], limit: int = BOT_LIMIT) -> str:
    """The digest of the files by relative path and content; every file is
    read without following a link, and all of them hold at most `limit` bytes."""
    digest = hashlib.sha256()
    left = limit
    for relative in relative_paths:
        content = read_regular(base / relative, left)
        left -= len(content)
        digest.update(relative.as_posix().encode() + b"\0")
        digest.update(hashlib.sha256(content).digest())
    return digest.hexdigest()


def resolve_bot(given: str, precompiled: bool, engine_root: Path | None = None) -> Bot:
    """A bot as given: its folder, its main file or, with an engine root,
    the bare name of a shipped example bot ("starter")."""
    name, path_text = _split_name(given)
    path = Path(path_text)
    if precompiled:
        if not path.is_file() and not path.is_symlink():
            raise PlanError(f"bot {given}: no such precompiled file")
        # The folder is the organiser's to name; the file in it is the player's.
        path = path.parent.resolve() / path.name
        try:
            return Bot(name or _derived_name(path), path, None, digest_files(path.parent, [Path(path.name)]))
        except OSError as error:
            return Bot(name or _derived_name(path), path, None, "", f"refused: {path.name}: {error.strerror}")
    if path.is_dir() and os.path.lexists(path / match.BOT_MAIN_FILE):
        main_file = path / match.BOT_MAIN_FILE  # even a link: it is refused below, not followed
    else:
        try:
            main_file = match.resolve_bot("?", path_text, engine_root).main_file
        except match.MatchError as error:
            raise PlanError(str(error).replace("bot ? (", f"bot {given} (", 1)) from None
    directory = main_file.parent.resolve()
    name = name or _derived_name(path)
    unsafe = unsafe_entries(directory)
    try:
        digest = digest_files(directory, bot_files(directory))
    except OSError as error:
        unsafe.append(f"{Path(error.filename).relative_to(directory).as_posix()}: {error.strerror}")
        digest = ""
    if unsafe:
        return Bot(name, directory, main_file.name, digest,
                   f"refused: a bot is regular files and folders only, and here {'; '.join(unsafe)}")
    return Bot(name, directory, main_file.name, digest)


def resolve_map(given: str, engine_root: Path) -> Map:
    name, path_text = _split_name(given)
    try:
        path = match.resolve_map(path_text, engine_root)
        path = path.parent.resolve() / path.name  # the map itself is never followed
    except match.MatchError as error:
        raise PlanError(str(error)) from None
    try:
        digest = digest_files(path.parent, [Path(path.name)], MAP_LIMIT)
    except OSError as error:
        raise PlanError(f"map {given}: {error.strerror}") from None
    return Map(name or _derived_name(path), path, digest)


def check_unique(kind: str, entrants: list) -> None:
    seen: dict[str, object] = {}
    for entrant in entrants:
        if entrant.name in seen:
            raise PlanError(f"two {kind}s are named {entrant.name!r}; "
                            f"name one explicitly as NAME=PATH")
        seen[entrant.name] = entrant


def derive_seed(tournament_seed: int, bots: tuple[str, str], map_name: str, game_pair: int) -> int:
    """The seed of one game pair: a hash of the tournament seed, the two bots
    (in either order), the map and the pair's index, cut to 63 bits so that
    it fits an SQLite integer."""
    text = json.dumps([tournament_seed, sorted(bots), map_name, game_pair])
    return int.from_bytes(hashlib.sha256(text.encode()).digest()[:8], "big") >> 1


def schedule(bots: list[Bot], maps: list[Map], games: int, tournament_seed: int) -> list[ScheduledMatch]:
    """Round-robin, one game of every pairing on every map before the next
    game of any, so standings taken part-way are fair to every bot."""
    if games < 2 or games % 2:
        raise PlanError("the number of games must be even (each pair plays both seats equally)")
    if len(bots) < 2:
        raise PlanError("a tournament needs at least two bots")
    planned = []
    for game in range(games):
        for map_ in maps:
            for first, second in itertools.combinations(bots, 2):
                seed = derive_seed(tournament_seed, (first.name, second.name), map_.name, game // 2)
                a, b = (first, second) if game % 2 == 0 else (second, first)
                planned.append(ScheduledMatch(map_.name, a.name, b.name, game, seed))
    return planned


# Which bots are played, and in what form. A bot folder holding a link or a
# special file is refused (`resolve_bot`). In a sandboxed tournament, source
# bots are compiled here by the hardened compile step, each in a process of
# its own bounded in time and memory, so that no source can take the
# tournament down; a bot that does not compile forfeits. Precompiled files
# from players are never played in the sandbox: a file plays only when this
# machine's compile step wrote it (`compile_ledger`).

def admitted(bots: list[Bot], sandboxed: bool, precompiled: bool,
             compiled_directory: Path) -> tuple[list[Bot], dict[str, str]]:
    """The bots as they are played, and the reasons of those that forfeit every game."""
    played, failing = (_compiled(bots, compiled_directory) if sandboxed and not precompiled else (bots, {}))
    failing |= {bot.name: bot.refused for bot in bots if bot.refused is not None}
    if sandboxed and precompiled:
        failing |= _not_compiled_here(bot for bot in bots if bot.name not in failing)
    return played, failing


def _compiled(bots: list[Bot], directory: Path) -> tuple[list[Bot], dict[str, str]]:
    """The bots compiled into precompiled files, as the sandbox plays them,
    and the reasons of those that cannot be compiled."""
    directory.mkdir(exist_ok=True)
    compiled, failing = [], {}
    for bot in bots:
        if bot.refused is not None:
            compiled.append(bot)  # never played
            continue
        target = directory / f"{bot.name}.bin"
        reason = _compile_apart(bot.path, target)
        if reason is not None:
            failing[bot.name] = reason
            compiled.append(bot)  # never played
            continue
        compiled.append(Bot(bot.name, target, None, digest_files(directory, [Path(target.name)])))
    return compiled, failing


def _not_compiled_here(bots) -> dict[str, str]:
    """The precompiled files the sandbox does not play: those this machine's
    compile step did not write, with the reason."""
    refused = {}
    for bot in bots:
        try:
            content = read_regular(bot.path, BOT_LIMIT)
        except OSError as error:
            refused[bot.name] = f"refused: {error.strerror}"
            continue
        if not compile_ledger.compiled_here(content):
            refused[bot.name] = ("refused: the sandbox plays only precompiled files that tessar-compile wrote "
                                 "on this machine; give the bot's source folder instead")
    return refused


COMPILE_SECONDS = 120
COMPILE_MEMORY = 2048 * MIB
COMPILE_FILE = 256 * MIB
COMPILE_MESSAGE_BYTES = 4096  # the end of what it printed, which names the cause


def _compile_apart(source: Path, target: Path) -> str | None:
    """Compiles a bot with the compile step in a process of its own, bounded
    in time and memory, so that no source can take this process down; the
    file replaces `target` only when it was written. Why it failed, or None."""
    fd, staging = tempfile.mkstemp(dir=target.parent, prefix=".writing-")
    os.close(fd)
    try:
        with tempfile.TemporaryFile() as messages:
            try:
                done = subprocess.run([sys.executable, "-P", "-m", "tessar_tools.admission.compile", str(source), staging],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=messages,
                                      timeout=COMPILE_SECONDS, preexec_fn=_compile_limits)
            except subprocess.TimeoutExpired:
                return f"failed to compile: the compile step took more than {COMPILE_SECONDS} s"
            messages.seek(max(0, messages.seek(0, os.SEEK_END) - COMPILE_MESSAGE_BYTES))
            text = messages.read().decode("utf-8", errors="replace").strip()
        if done.returncode != 0:
            line = text.splitlines()[-1] if text else f"the compile step ended with status {done.returncode}"
            return line.removeprefix(f"{source}: ")
        os.replace(staging, target)
        return None
    finally:
        if os.path.lexists(staging):
            os.unlink(staging)


def _compile_limits() -> None:
    resource.setrlimit(resource.RLIMIT_AS, (COMPILE_MEMORY, COMPILE_MEMORY))
    resource.setrlimit(resource.RLIMIT_CPU, (COMPILE_SECONDS, COMPILE_SECONDS))
    resource.setrlimit(resource.RLIMIT_FSIZE, (COMPILE_FILE, COMPILE_FILE))
