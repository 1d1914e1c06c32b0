"""Where the engine's Python side lives: the engine root, the directory
holding ``py/tessar`` (the bot package), ``maps/`` and ``examples/bots/``.

Looked for in this order: the given directory (``--engine-root``), else the
environment variable TESSAR_ENGINE_ROOT, else the engine root installed with
this package (``engine_root/`` beside this file, in the wheel), else the
source checkout this package is part of, else the checkout holding the
running virtual environment (``make install`` puts ``.venv`` there), else the
current directory or one of its parents.

tessar-match imports this module into the interpreter it embeds, so it
imports nothing beyond ``os``, ``sys`` and ``pathlib``.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

ENGINE_ROOT_VARIABLE = "TESSAR_ENGINE_ROOT"
INSTALLED_ENGINE_ROOT = Path(__file__).resolve().parent / "engine_root"


class EngineRootError(Exception):
    """No usable engine root; the text says where to give one."""


def find_engine_root(explicit: Path | str | None = None) -> Path:
    if explicit is not None:
        return _checked(Path(explicit), "--engine-root")
    from_environment = os.environ.get(ENGINE_ROOT_VARIABLE)
    if from_environment:
        return _checked(Path(from_environment), ENGINE_ROOT_VARIABLE)
    cwd = Path.cwd().resolve()
    guesses = [
        INSTALLED_ENGINE_ROOT,
        INSTALLED_ENGINE_ROOT.parents[2],
        Path(sys.prefix).resolve().parent,
        cwd,
        *cwd.parents,
    ]
    for guess in guesses:
        if holds_bot_package(guess):
            return guess
    raise EngineRootError(
        "cannot find the engine root (the directory holding py/tessar); "
        f"give --engine-root DIR or set {ENGINE_ROOT_VARIABLE}"
    )


def holds_bot_package(directory: Path) -> bool:
    return (directory / "py" / "tessar" / "__init__.py").is_file()


def _checked(directory: Path, source: str) -> Path:
    if not holds_bot_package(directory):
        raise EngineRootError(f"engine root {directory} (from {source}) has no py/tessar package")
    return directory.resolve()
