"""Compiles a bot into a precompiled file for the engine's precompiled mode.

    tessar-compile BOT_DIR OUT_FILE
    python -m tessar_tools.admission.compile BOT_DIR OUT_FILE

BOT_DIR is the directory holding the bot's main.py. Its .py files are
collected as the engine collects them (the whole tree, module names dotted,
a package's __init__.py under the package's name; tests beside the bot,
`test_*.py`, `*_test.py`, `conftest.py` and folders named `tests`, are left
out) and checked with the engine's own validator in its hardened form (the
rules of source mode, plus no dunder attributes beyond the ordinary protocol
methods, no dynamic attribute or code builtins, imports only from the
allowlist; see docs/hardened.md); a bot it refuses is not compiled. Nothing is
followed: a symbolic link, device or other special file where a module or a
folder of modules would be is refused, and so are files, trees and sources
past the bounds below. Each module is compiled with the display filename
"<bot>/" + its path in BOT_DIR, and OUT_FILE gets one marshalled dict from
module name to code object, "main" being the main file. Marshalled code only
loads in the Python version that wrote it: compile with the Python 3.12 the
engine runs on.

`ladder_refusals(BOT_DIR)` lists every refusal at once, each with its file,
line, construct and advice.

Exit status: 0 written, 1 refused (one line on standard error listing every
refusal with its file, line and rule), 2 bad command line.
"""

import argparse
import importlib.util
import marshal
import os
import stat
import sys
from dataclasses import dataclass
from pathlib import Path
from types import CodeType
from typing import Any

from tessar_tools.admission import compile_ledger

ENGINE_SCRIPTS = Path(__file__).resolve().parents[1] / "engine_scripts"
SOURCE_TREE_SCRIPTS = Path(__file__).resolve().parents[3] / "src" / "runner" / "scripts"


class CompileError(Exception):
    """The bot cannot be compiled; the message is the line to show."""


@dataclass(frozen=True)
class Refusal:
    """One thing the hardened compile check refuses: where (the file's path
    relative to the bot folder, posix; line 0 for the file as a whole), what,
    and what to write instead."""

    path: str
    line: int
    construct: str
    advice: str

    def __str__(self) -> str:
        return f"{self.path}:{self.line}: {self.construct}: {self.advice}"


# Bounds on what the compile step reads: a bot is a handful of small files.
MAX_FILE_BYTES = 1 << 20
MAX_TOTAL_BYTES = 8 << 20
MAX_FILES = 2000
MAX_FOLDER_DEPTH = 32


def validator_text() -> str:
    """The engine's validator script: the copy installed with this package,
    else the one in the source tree this module runs from."""
    for directory in (ENGINE_SCRIPTS, SOURCE_TREE_SCRIPTS):
        path = directory / "validator.py"
        if path.is_file():
            return path.read_text(encoding="utf-8")
    raise CompileError(f"the engine's validator script is missing (looked in {ENGINE_SCRIPTS})")


def module_name(relative: Path) -> str:
    dotted = relative.parent if relative.stem == "__init__" else relative.with_suffix("")
    return dotted.as_posix().replace("/", ".") if dotted != Path(".") else ""


def not_bot_code(name: str, is_folder: bool) -> bool:
    """Tests beside a bot are not part of it: `test_*.py`, `*_test.py`,
    `conftest.py` and folders named `tests`."""
    if is_folder:
        return name == "tests"
    return name.startswith("test_") or name.endswith("_test.py") or name == "conftest.py"


def read_regular_file(path: str) -> bytes | str:
    """The file's bytes, or why it is not read. Opened without following a
    link and without blocking (a FIFO named *.py), checked to be a regular
    file on the descriptor itself, and read no further than the bound."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        return f"cannot be read ({error.strerror})"
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            return "not a regular file"
        if info.st_size > MAX_FILE_BYTES:
            return f"larger than {MAX_FILE_BYTES} bytes"
        chunks, size = [], 0
        while size <= MAX_FILE_BYTES:
            chunk = os.read(fd, MAX_FILE_BYTES + 1 - size)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        if size > MAX_FILE_BYTES:
            return f"larger than {MAX_FILE_BYTES} bytes"
        return b"".join(chunks)
    except OSError as error:
        return f"cannot be read ({error.strerror})"
    finally:
        os.close(fd)


def collect(bot_dir: Path, refusals: list[Refusal] | None = None) -> dict[str, tuple[str, str]]:
    """Module name -> (path relative to bot_dir, source text), found as the
    engine finds them. Nothing is followed: a link, device or other special
    file where a module or a folder of modules would be is refused (added to
    `refusals`), and so is a file or tree past the bounds."""
    found: dict[str, tuple[str, str]] = {}
    refused = refusals if refusals is not None else []
    total = 0

    def refuse(relative: Path, construct: str, advice: str) -> None:
        refused.append(Refusal(relative.as_posix(), 0, construct, advice))

    def walk(directory: Path, relative: Path, depth: int) -> None:
        nonlocal total
        try:
            entries = sorted(os.scandir(directory), key=lambda entry: entry.name)
        except OSError:
            entries = []
        for entry in entries:
            rel = relative / entry.name
            is_module = entry.name.endswith(".py")
            if entry.is_symlink():
                if is_module or entry.is_dir(follow_symlinks=True):
                    refuse(rel, "symbolic link, not followed",
                           "copy the file or folder into the bot folder")
                continue
            if entry.is_dir(follow_symlinks=False):
                if not_bot_code(entry.name, True):
                    continue
                if depth >= MAX_FOLDER_DEPTH:
                    refuse(rel, "folders nested too deeply",
                           f"keep the bot's modules within {MAX_FOLDER_DEPTH} folders")
                    continue
                walk(Path(entry.path), rel, depth + 1)
                continue
            if not is_module or not_bot_code(entry.name, False):
                continue
            if not entry.is_file(follow_symlinks=False):
                refuse(rel, "not a regular file", "make the module an ordinary file")
                continue
            if len(found) >= MAX_FILES:
                refuse(rel, f"more than {MAX_FILES} modules", "keep the bot smaller")
                return
            content = read_regular_file(entry.path)
            if isinstance(content, str):
                refuse(rel, content, "make the module an ordinary file of bot code")
                continue
            total += len(content)
            if total > MAX_TOTAL_BYTES:
                refuse(rel, f"the bot's modules pass {MAX_TOTAL_BYTES} bytes in all",
                       "keep the bot smaller")
                return
            try:
                text = importlib.util.decode_source(content)
            except (SyntaxError, UnicodeDecodeError) as error:
                refuse(rel, f"cannot be decoded ({error})", "save the file as UTF-8")
                continue
            found[module_name(rel)] = (rel.as_posix(), text)

    walk(bot_dir, Path(), 0)
    return found


def validation_refusals(modules: dict[str, tuple[str, str]]) -> list[Refusal]:
    """Every refusal of the engine's validator in its hardened form."""
    namespace: dict[str, Any] = {"sources": {name: text for name, (_, text) in modules.items()},
                                 "hardened": True, "collect_all": True}
    exec(compile(validator_text(), "<validator>", "exec"), namespace)
    paths = {name: relative for name, (relative, _) in modules.items()}
    return sorted((Refusal(paths[module], line, construct, advice)
                   for module, line, construct, advice in namespace["violations"]),
                  key=lambda refusal: (refusal.path, refusal.line))


def compile_refusals(modules: dict[str, tuple[str, str]]) -> tuple[dict[str, CodeType], list[Refusal]]:
    codes: dict[str, CodeType] = {}
    refusals: list[Refusal] = []
    for name, (relative, text) in modules.items():
        try:
            codes[name] = compile(text, "<bot>/" + relative, "exec", dont_inherit=True)
        except SyntaxError as error:
            refusals.append(Refusal(relative, error.lineno or 0, f"syntax error: {error.msg}",
                                    "fix the syntax"))
        except (RecursionError, MemoryError):
            refusals.append(Refusal(relative, 0, "source nested too deeply",
                                    "keep expressions and blocks less deeply nested"))
    return codes, refusals


def _check(bot_dir: Path) -> tuple[list[Refusal], dict[str, CodeType], bool]:
    """(every refusal sorted by file and line, the code objects when there is
    none, whether the refusals are the compiler's alone)."""
    if not bot_dir.is_dir():
        return [Refusal(".", 0, "not a directory", "give the folder holding the bot's main.py")], {}, False
    refusals: list[Refusal] = []
    modules = collect(bot_dir, refusals)
    if "main" not in modules and not any(r.path == "main.py" for r in refusals):
        refusals.append(Refusal("main.py", 0, "no main.py", "put the bot's Player class in main.py"))
    refusals += validation_refusals(modules)
    codes: dict[str, CodeType] = {}
    compiler_only = False
    if not refusals:
        codes, refusals = compile_refusals(modules)
        compiler_only = bool(refusals)
    return sorted(refusals, key=lambda refusal: (refusal.path, refusal.line)), codes, compiler_only


def ladder_refusals(bot_dir: Path) -> list[Refusal]:
    """Every refusal of the hardened compile check for the bot in bot_dir,
    at once: its files, the validator's rules and the compiler's errors."""
    return _check(bot_dir)[0]


def one_line(refusals: list[Refusal]) -> str:
    return "; ".join(f"<bot>/{r.path}:{r.line}: {r.construct}" for r in refusals)


def compile_bot(bot_dir: Path) -> bytes:
    """The precompiled file's content for the bot in bot_dir; CompileError
    listing every refusal on one line when there is any."""
    refusals, codes, compiler_only = _check(bot_dir)
    if refusals:
        if refusals[0].construct == "not a directory":
            raise CompileError("not a directory")
        if [r.construct for r in refusals] == ["no main.py"]:
            raise CompileError("no main.py")
        stage = "failed to compile" if compiler_only else "failed validation"
        raise CompileError(f"{stage}: {one_line(refusals)}")
    return marshal.dumps(codes)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="tessar-compile", description=__doc__.splitlines()[0])
    parser.add_argument("bot_dir", type=Path, help="the directory holding the bot's main.py")
    parser.add_argument("out_file", type=Path, help="the precompiled file to write")
    args = parser.parse_args(argv)
    try:
        content = compile_bot(args.bot_dir)
    except CompileError as error:
        print(f"{args.bot_dir}: {error}", file=sys.stderr)
        return 1
    try:
        args.out_file.write_bytes(content)
        compile_ledger.record(content)
    except OSError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
