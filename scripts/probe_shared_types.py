"""Lists the types of the standard library that are one object for every
interpreter of a process, seen the way two bots see them.

    .venv/bin/python scripts/probe_shared_types.py [--json]

The main interpreter imports every standard module (a match's main
interpreter has pre-imported many). Then, in two sub-interpreters made as
the engine makes a unit's (shared allocator and lock), the first imports
every standard module too, subclasses every type it can and writes a marker
into each type's real dict (obtained by comparing the type's mapping proxy
with an object that keeps what it is compared with); the second looks for
those subclasses in `__subclasses__()` and for the marker in `__dict__`.
A type that shows either is shared by the interpreters: what one bot does
to it reaches the other, and its `__subclasses__()` leads to the other
bot's classes, their methods and their `__globals__`.
"""
from __future__ import annotations

import json
import sys
import textwrap

import _xxsubinterpreters as interpreters

# Modules that open windows, print on import, or take long to import.
SKIPPED = {"antigravity", "this", "idlelib", "tkinter", "turtle", "turtledemo", "__main__", "_tkinter",
           "pydoc_data", "ensurepip", "venv", "lib2to3"}

COMMON = textwrap.dedent(f"""
    import importlib, sys

    for name in sorted(sys.stdlib_module_names - {SKIPPED!r}):
        try:
            importlib.import_module(name)
        except Exception:
            pass

    HEAPTYPE, BASETYPE = 1 << 9, 1 << 10

    def static_types():
        # Types a module names, the types of what a module holds, their
        # bases and everything below object; static ones only.
        found, todo = {{}}, [object]
        for module in list(sys.modules.values()):
            for value in list(getattr(module, "__dict__", {{}}).values()):
                todo += [value, type(value)] if isinstance(value, type) else [type(value)]
        while todo:
            t = todo.pop()
            if id(t) in found:
                continue
            found[id(t)] = t
            todo += t.__mro__
            try:
                todo += type.__subclasses__(t)
            except TypeError:
                pass
        return [t for t in found.values() if not t.__flags__ & HEAPTYPE]

    def key(t):
        return f"{{getattr(t, '__module__', '?')}}.{{t.__qualname__}}"
    """)

SPOIL = COMMON + textwrap.dedent("""
    class Keeper:
        def __eq__(self, other):
            Keeper.dict = other
            return True

    kept = []
    for t in static_types():
        if t.__flags__ & BASETYPE:
            try:
                kept.append(type("ProbeSubclass", (t,), {"probe": lambda self: None}))
            except Exception:
                pass
        Keeper.dict = None
        try:
            t.__dict__ == Keeper()
        except Exception:
            pass
        if isinstance(Keeper.dict, dict):
            Keeper.dict["_probe_marker"] = True
    """)

LOOK = COMMON + textwrap.dedent("""
    import json
    shared = {}
    for t in static_types():
        subclassed = any(s.__name__ == "ProbeSubclass" for s in type.__subclasses__(t))
        marked = "_probe_marker" in t.__dict__
        if subclassed or marked:
            shared[key(t)] = {"subclasses": subclassed, "dict": marked}
    with open(OUT, "w") as out:
        json.dump(shared, out, sort_keys=True)
    """)


def main() -> int:
    import os
    import tempfile
    exec(COMMON, {})
    first = interpreters.create(isolated=False)
    second = interpreters.create(isolated=False)
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "shared.json")
        interpreters.run_string(first, SPOIL)
        interpreters.run_string(second, f"OUT = {out!r}\n" + LOOK)
        with open(out) as found:
            shared = json.load(found)
    if "--json" in sys.argv:
        print(json.dumps(shared, indent=1, sort_keys=True))
        return 0
    print(f"{'type':<48}{'subclasses':>12}{'dict':>8}")
    for name, how in shared.items():
        print(f"{name:<48}{'shared' if how['subclasses'] else '':>12}{'shared' if how['dict'] else '':>8}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
