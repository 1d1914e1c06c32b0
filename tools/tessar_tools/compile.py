"""Compiles a bot into a precompiled file for the engine's precompiled mode.

    tessar-compile BOT_DIR OUT_FILE
    python -m tessar_tools.compile BOT_DIR OUT_FILE

BOT_DIR is the directory holding the bot's main.py. Its .py files are
collected as the engine collects them (the whole tree, module names dotted,
a package's __init__.py under the package's name) and checked with the
engine's own validator in its hardened form (the rules of source mode, plus no
dunder attributes beyond the ordinary protocol methods, no dynamic attribute
or code builtins, imports only from the allowlist; see docs/running.md); a bot
it refuses is not compiled. Each module is
compiled with the display filename "<bot>/" + its path in BOT_DIR, and
OUT_FILE gets one marshalled dict from module name to code object, "main"
being the main file. Marshalled code only loads in the Python version that
wrote it: compile with the Python 3.12 the engine runs on.

Exit status: 0 written, 1 refused (with one line on standard error naming
the file, the line and the rule), 2 bad command line.
"""

import argparse
import importlib.util
import marshal
import os
import sys
from pathlib import Path

from tessar_tools import compile_ledger

ENGINE_SCRIPTS = Path(__file__).resolve().with_name("engine_scripts")
SOURCE_TREE_SCRIPTS = Path(__file__).resolve().parents[2] / "src" / "runner" / "scripts"


class CompileError(Exception):
    """The bot cannot be compiled; the message is the line to show."""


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


def collect(bot_dir: Path) -> dict[str, tuple[str, str]]:
    """Module name -> (path relative to bot_dir, source text), found as the
    engine finds them; files that cannot be read or decoded are skipped."""
    found: dict[str, tuple[str, str]] = {}
    walking: list[str] = []

    def walk(directory: Path, relative: Path) -> None:
        real = os.path.realpath(directory)
        if real in walking:  # a link back into its own ancestry
            return
        walking.append(real)
        try:
            entries = sorted(os.scandir(directory), key=lambda entry: entry.name)
        except OSError:
            entries = []
        for entry in entries:
            path, rel = Path(entry.path), relative / entry.name
            if path.is_dir():
                walk(path, rel)
            elif path.is_file() and path.suffix == ".py":
                try:
                    text = importlib.util.decode_source(path.read_bytes())
                except (OSError, SyntaxError, UnicodeDecodeError):
                    continue
                found[module_name(rel)] = (rel.as_posix(), text)
        walking.pop()

    walk(bot_dir, Path())
    return found


def describe(error: BaseException) -> str:
    # A SyntaxError's str() names the file by its last component only.
    if isinstance(error, SyntaxError):
        return f"{type(error).__qualname__}: {error.filename}:{error.lineno}: {error.msg}"
    return f"{type(error).__qualname__}: {error}"


def validate(modules: dict[str, tuple[str, str]]) -> None:
    namespace = {"sources": {name: text for name, (_, text) in modules.items()}, "hardened": True}
    try:
        exec(compile(validator_text(), "<validator>", "exec"), namespace)
    except (ValueError, SyntaxError) as error:
        raise CompileError(f"failed validation: {describe(error)}") from None


def compile_bot(bot_dir: Path) -> bytes:
    """The precompiled file's content for the bot in bot_dir."""
    if not bot_dir.is_dir():
        raise CompileError("not a directory")
    modules = collect(bot_dir)
    if "main" not in modules:
        raise CompileError("no main.py")
    validate(modules)
    codes = {}
    for name, (relative, text) in modules.items():
        try:
            codes[name] = compile(text, "<bot>/" + relative, "exec", dont_inherit=True)
        except SyntaxError as error:
            raise CompileError(f"failed to compile: {describe(error)}") from None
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
