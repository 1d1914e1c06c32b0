"""Imports a precompiled bot from its code map and leaves its Player class in
`_Player`.

Runs with `_bytecodes` (module name -> marshalled code) in its namespace. A
name is a package when another name starts with it and "."; a dotted name
whose parent has no code of its own makes that parent a namespace package.
Once "main" is imported the bytecode is dropped everywhere, so the bot
cannot read its own code back and nothing is imported from the map later.
"""
import sys
import types
import importlib.abc
import importlib.machinery
import marshal


def _slashed(name):
    return "<bot>/" + name.replace(".", "/")


class _BytecodeFinder(importlib.abc.MetaPathFinder):
    def __init__(self, bytecodes):
        self.bytecodes = bytecodes

    def _has_submodules(self, name):
        prefix = name + "."
        return any(key.startswith(prefix) for key in self.bytecodes)

    def find_spec(self, name, path, target=None):
        if name in self.bytecodes:
            is_pkg = self._has_submodules(name)
            spec = importlib.machinery.ModuleSpec(
                name,
                _BytecodeLoader(self.bytecodes[name], name),
                origin=_slashed(name) + ".py",
                is_package=is_pkg,
            )
            if is_pkg:
                spec.submodule_search_locations = [_slashed(name)]
            return spec
        if self._has_submodules(name):
            spec = importlib.machinery.ModuleSpec(
                name, _NamespaceLoader(), origin=_slashed(name), is_package=True
            )
            spec.submodule_search_locations = [_slashed(name)]
            return spec
        return None


class _NamespaceLoader(importlib.abc.Loader):
    def create_module(self, spec):
        return None

    def exec_module(self, module):
        pass


class _BytecodeLoader(importlib.abc.Loader):
    def __init__(self, bytecode, name):
        self.bytecode = bytecode
        self.name = name

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        exec(marshal.loads(self.bytecode), module.__dict__)


_finder = _BytecodeFinder(_bytecodes)
sys.meta_path.insert(0, _finder)

import importlib

_player_mod = importlib.import_module("main")
_Player = _player_mod.Player

for _mod in list(sys.modules.values()):
    _spec = getattr(_mod, "__spec__", None)
    if _spec is not None and hasattr(_spec.loader, "bytecode"):
        _spec.loader.bytecode = None
_finder.bytecodes = {}
del _bytecodes, _mod, _spec
