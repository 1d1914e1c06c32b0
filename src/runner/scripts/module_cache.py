"""Reads, once per process, the modules every bot interpreter imports.

Runs in the main interpreter, in a fresh namespace holding `_engine_py` (the
engine root's "py" directory). Leaves `_modules`: one tuple per module found,
(name, origin, package directory or None, marshalled code or None for an
extension module). The engine serves them to its bot interpreters from
memory, each interpreter executing the code in module objects of its own,
instead of every interpreter finding and reading the same files again.

The list is what a unit interpreter imports before a bot's code runs (the
codecs while the interpreter is made, the engine's own loader, `tessar`) and the standard modules a hardened bot may
import, with everything those import in turn. A module missing from it is
still found on the file system as before, only not from memory.
"""
import marshal
import os
import sys
from importlib._bootstrap_external import _classify_pyc, _validate_timestamp_pyc, cache_from_source
from importlib.machinery import ExtensionFileLoader, PathFinder, SourceFileLoader

STANDARD_MODULES = (
    # What a new interpreter imports while it is made (the codecs).
    "encodings", "encodings.aliases", "encodings.utf_8",
    # What the engine's loader and `tessar` import.
    "collections", "enum", "functools", "importlib", "importlib._abc", "keyword", "operator",
    "reprlib", "types", "warnings",
    # The standard modules a hardened bot may import, and what they import.
    "__future__", "_weakrefset", "ast", "bisect", "collections.abc", "contextlib", "copy", "copyreg",
    "dataclasses", "dis", "heapq", "inspect", "json", "json.decoder", "json.encoder",
    "json.scanner", "linecache", "numbers", "opcode", "random", "re", "re._casefix",
    "re._compiler", "re._constants", "re._parser", "string", "token", "tokenize", "typing",
    "weakref",
    # Their extension modules: found here, loaded from their files as always.
    "_bisect", "_heapq", "_json", "_opcode", "_random", "_sha2", "array", "cmath", "math",
)


def _standard_paths():
    home = sys._stdlib_dir
    return [home, os.path.join(home, "lib-dynload")]


def _code_bytes(loader, name, origin):
    """The module's marshalled code: its bytecode cache as it is when that is
    current and was made from this very file, else what the import system
    would compile."""
    try:
        data = loader.get_data(cache_from_source(origin))
        if _classify_pyc(data, name, {}) == 0 and os.fsencode(origin) in data:
            stats = loader.path_stats(origin)
            _validate_timestamp_pyc(data, int(stats["mtime"]), stats["size"], name, {})
            return data[16:]
    except (ImportError, OSError, EOFError, ValueError):
        pass
    return marshal.dumps(loader.get_code(name))


def _entry(name, search_path):
    spec = PathFinder.find_spec(name, search_path)
    if spec is None:
        return None
    locations = spec.submodule_search_locations
    package_dir = locations[0] if locations else None
    if isinstance(spec.loader, SourceFileLoader):
        return (name, spec.origin, package_dir, _code_bytes(spec.loader, name, spec.origin))
    if isinstance(spec.loader, ExtensionFileLoader):
        return (name, spec.origin, None, None)
    return None


def _collect():
    found = {}
    standard = _standard_paths()
    for name in STANDARD_MODULES:
        parent, _, _ = name.rpartition(".")
        if parent:
            if parent not in found or found[parent][2] is None:
                continue
            search_path = [found[parent][2]]
        else:
            search_path = standard
        entry = _entry(name, search_path)
        if entry is not None:
            found[name] = entry
    # The bot-facing package, with every module of its own folder: from the
    # engine root, else where the main interpreter finds it (an installed kit).
    tessar = _entry("tessar", [_engine_py]) or _entry("tessar", None)
    if tessar is not None:
        found["tessar"] = tessar
        folder = tessar[2]
        for file_name in sorted(os.listdir(folder)) if folder else ():
            stem, extension = os.path.splitext(file_name)
            if extension == ".py" and stem != "__init__" and stem.isidentifier():
                entry = _entry("tessar." + stem, [folder])
                if entry is not None:
                    found[entry[0]] = entry
    return list(found.values())


_modules = _collect()
del _collect, _entry, _code_bytes, _standard_paths
