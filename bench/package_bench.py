"""What `import tessar` costs a unit's fresh interpreter, the package as it
is against the package as it was (bench/package_baseline/tessar, kept
unchanged as the baseline), measured in the same run.

Every sample is one `import tessar` in a new sub-interpreter made as the
engine makes a unit's (shared GIL, its own modules, the collector off), on
the thread of a fresh process; the variants alternate and each keeps its
fastest sample, so other load on the machine moves all alike. The old
package's cost varies from one process to the next by up to twice its best
(the same process keeps its figure), so each way takes the fastest of
PROCESSES processes, SAMPLES samples each. Two ways of getting the modules:

- through the path finder, with `site`, as units imported them before imports
  came from memory (compiled files are cached in a temporary folder by a
  first, uncounted import);
- from memory without `site`: code objects marshalled once and served by a
  small finder, as a unit gets them once imports come from memory. What is
  left there is the modules' own execution.

Beside them, the floor for a package whose enumerations are real
`enum.Enum` classes: a package that only imports `enum` as this one does.
"""
from __future__ import annotations

import ast
import json
import marshal
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGES = {"engine": ROOT / "py", "baseline": ROOT / "bench" / "package_baseline"}
PROCESSES = 4
SAMPLES = 20
TARGET = 1 / 3

# Runs in each sub-interpreter; {setup} may install the memory finder.
SAMPLE = """
import gc, os, sys, time
gc.disable()
sys.path.insert(0, {folder!r})
{setup}
started = time.perf_counter_ns()
import tessar
os.write({fd}, b"%d\\n" % (time.perf_counter_ns() - started))
"""

MEMORY_FINDER = """
import marshal
with open({blobs!r}, "rb") as _file:
    _blobs = marshal.loads(_file.read())
_ModuleSpec = sys.modules["_frozen_importlib"].ModuleSpec

class _FromMemory:
    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name in _blobs:
            is_package, origin, _ = _blobs[name]
            spec = _ModuleSpec(name, cls, origin=origin, is_package=is_package)
            spec.has_location = True
            if is_package:
                spec.submodule_search_locations = []
            return spec

    @staticmethod
    def create_module(spec):
        return None

    @staticmethod
    def exec_module(module):
        exec(marshal.loads(_blobs[module.__spec__.name][2]), module.__dict__)

sys.meta_path.insert(0, _FromMemory)
"""

# What either package may import, directly or through enum.
STANDARD = ("enum", "types", "operator", "functools", "collections", "keyword", "reprlib", "heapq")


def marshalled(path: pathlib.Path) -> bytes:
    return marshal.dumps(compile(path.read_bytes(), str(path), "exec"))


def memory_blobs(folder: pathlib.Path, directory: pathlib.Path) -> str:
    import importlib.util

    blobs = {}
    for name in STANDARD:
        origin = pathlib.Path(importlib.util.find_spec(name).origin)
        blobs[name] = (False, str(origin), marshalled(origin))
    init = folder / "tessar" / "__init__.py"
    blobs["tessar"] = (True, str(init), marshalled(init))
    path = directory / f"{folder.parent.name}-{folder.name}.marshal"
    path.write_bytes(marshal.dumps(blobs))
    return str(path)


def enum_floor(directory: pathlib.Path) -> pathlib.Path:
    """A package that only imports enum the way the engine's package does."""
    source = (PACKAGES["engine"] / "tessar" / "__init__.py").read_text()
    function = next(node for node in ast.parse(source).body
                    if isinstance(node, ast.FunctionDef) and node.name == "_import_enum")
    folder = directory / "enum_floor"
    (folder / "tessar").mkdir(parents=True)
    (folder / "tessar" / "__init__.py").write_text(ast.get_source_segment(source, function) + "\n\n_import_enum()\n")
    return folder


def child(from_memory: bool) -> dict[str, float]:
    """Fastest import of each variant, in seconds (runs in a fresh process)."""
    import _xxsubinterpreters as interpreters

    read_end, write_end = os.pipe()
    with tempfile.TemporaryDirectory() as directory:
        folders = dict(PACKAGES, **{"enum floor": enum_floor(pathlib.Path(directory))})
        variants = {}
        for name, folder in folders.items():
            setup = MEMORY_FINDER.format(blobs=memory_blobs(folder, pathlib.Path(directory))) if from_memory else ""
            variants[name] = SAMPLE.format(folder=str(folder), setup=setup, fd=write_end)
        best = {name: float("inf") for name in variants}
        for sample in range(SAMPLES + 1):
            for name, code in variants.items():
                interpreter = interpreters.create(isolated=False)
                try:
                    interpreters.run_string(interpreter, code)
                finally:
                    interpreters.destroy(interpreter)
                seconds = int(os.read(read_end, 64)) / 1e9
                if sample:  # the first one writes the compiled files
                    best[name] = min(best[name], seconds)
    return best


def measure(from_memory: bool) -> dict[str, float]:
    """Fastest import of each variant over PROCESSES fresh processes: `site`
    and compiled-file caching are decided at a process's start."""
    best: dict[str, float] = {}
    env = {key: value for key, value in os.environ.items() if key != "PYTHONDONTWRITEBYTECODE"}
    flags = ["-S"] if from_memory else []
    for _ in range(PROCESSES):
        with tempfile.TemporaryDirectory() as cache:
            done = subprocess.run([sys.executable, *flags, "-X", f"pycache_prefix={cache}", __file__,
                                   "--child", "memory" if from_memory else "files"],
                                  env=env, capture_output=True, text=True, check=True)
        for name, seconds in json.loads(done.stdout).items():
            best[name] = min(best.get(name, seconds), seconds)
    return best


def main() -> None:
    ways = {"through the path finder, with site": measure(False), "from memory, no site": measure(True)}
    figures = {}
    print(f"{'measure':<52}{'engine':>11}{'baseline':>11}{'ratio':>8}{'target':>8}")
    for way, best in ways.items():
        rows = ((f"import tessar, {way}", best["engine"], TARGET),
                (f"enum alone (the floor), {way}", best["enum floor"], None))
        for name, seconds, target in rows:
            ratio = seconds / best["baseline"]
            figures[name] = {"engine_s": seconds, "baseline_s": best["baseline"], "ratio": ratio}
            print(f"{name:<52} {seconds * 1e3:>8.3f}ms {best['baseline'] * 1e3:>8.3f}ms{ratio:>8.2f}"
                  + (f"{target:>8.2f}" if target else ""))
    print(json.dumps(figures))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        print(json.dumps(child(sys.argv[2] == "memory")))
    else:
        main()
