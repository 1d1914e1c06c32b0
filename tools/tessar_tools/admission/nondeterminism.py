"""What in a bot's sources keeps a match from playing the same twice.

A rerun of the same bots, map, seed and time limit writes the same replay
only when the bots behave the same. Read from the sources, without running
them, these make a bot behave differently from one run to the next:

- reading a clock (``time.perf_counter()``, ``datetime.now()``, ...), in
  source mode only: under the ladder's conditions the ``time`` and
  ``datetime`` clocks are frozen, so they answer the same every time;
- the Controller's clock (``get_cpu_time_elapsed()``, ``get_time_budget()``),
  in every mode: it measures the machine, which is never the same twice;
- the ``random`` module without a call to ``seed`` anywhere in the bot (each
  unit's generator is seeded by the operating system), and the sources of
  randomness that cannot be seeded (``os.urandom``, ``secrets``, ``uuid``,
  ``random.SystemRandom``).

The check is on names, like the validator's: it can miss a clock read
through another name, and it names a read that never runs.
"""

from __future__ import annotations

import ast
from dataclasses import dataclass
from pathlib import Path

from tessar_tools.admission import compile as bot_compiler
from tessar_tools.admission import ladder

CLOCK_ATTRIBUTES = {
    "perf_counter", "perf_counter_ns", "monotonic", "monotonic_ns", "process_time", "process_time_ns",
    "thread_time", "thread_time_ns", "time_ns", "clock_gettime", "clock_gettime_ns", "now", "utcnow",
    "today", "localtime", "gmtime",
}
CONTROLLER_CLOCK = {"get_cpu_time_elapsed", "get_time_budget"}
UNSEEDABLE = {"urandom", "SystemRandom", "uuid1", "uuid4"}
UNSEEDABLE_MODULES = {"secrets", "uuid"}


@dataclass(frozen=True)
class Finding:
    path: str  # relative to the bot's folder
    line: int
    what: str

    def __str__(self) -> str:
        return f"{self.path}:{self.line}: {self.what}"


def findings(bot_dir: Path, hardened: bool) -> list[Finding]:
    """The reasons, found in the bot's sources, why two runs of it may differ."""
    found: list[Finding] = []
    random_imports: list[Finding] = []
    seeded = False
    for _, (relative, text) in sorted(bot_compiler.collect(bot_dir).items()):
        if not ladder.is_bot_code(Path(relative)):
            continue
        try:
            tree = ast.parse(text)
        except SyntaxError:
            continue
        clocks = _clock_names(tree)
        for node in ast.walk(tree):
            line = getattr(node, "lineno", 0)
            modules = _imported_modules(node)
            if "random" in modules:
                random_imports.append(Finding(relative, line, "uses the random module, never seeded"))
            if modules & UNSEEDABLE_MODULES:
                found.append(Finding(relative, line, f"imports {sorted(modules & UNSEEDABLE_MODULES)[0]} "
                                                     "(randomness that cannot be seeded)"))
            name = _called_name(node)
            if name is None:
                continue
            if name == "seed":
                seeded = True
            elif name in CONTROLLER_CLOCK:
                found.append(Finding(relative, line, f"reads the Controller's clock ({name})"))
            elif name in UNSEEDABLE:
                found.append(Finding(relative, line, f"uses {name} (randomness that cannot be seeded)"))
            elif not hardened and (name in CLOCK_ATTRIBUTES or name in clocks or _is_time_time(node)):
                found.append(Finding(relative, line, f"reads the clock ({name})"))
    if not seeded:
        found += random_imports
    return sorted(found, key=lambda finding: (finding.path, finding.line))


def _clock_names(tree: ast.AST) -> set[str]:
    """The names a module gives the time module's clocks (``from time import time``)."""
    return {alias.asname or alias.name for node in ast.walk(tree)
            if isinstance(node, ast.ImportFrom) and node.module == "time"
            for alias in node.names if alias.name in CLOCK_ATTRIBUTES | {"time"}}


def _imported_modules(node: ast.AST) -> set[str]:
    if isinstance(node, ast.Import):
        return {alias.name.partition(".")[0] for alias in node.names}
    if isinstance(node, ast.ImportFrom) and node.module and not node.level:
        return {node.module.partition(".")[0]}
    return set()


def _called_name(node: ast.AST) -> str | None:
    if not isinstance(node, ast.Call):
        return None
    if isinstance(node.func, ast.Attribute):
        return node.func.attr
    if isinstance(node.func, ast.Name):
        return node.func.id
    return None


def _is_time_time(node: ast.AST) -> bool:
    func = getattr(node, "func", None)
    return (isinstance(func, ast.Attribute) and func.attr == "time" and isinstance(func.value, ast.Name)
            and func.value.id == "time")
