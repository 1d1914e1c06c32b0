"""Prepares the import of a precompiled bot from its code map.

Runs with `_bytecodes` (module name -> marshalled code) in its namespace,
before the interpreter is hardened: the code objects are made here, and the
finder that serves them is put first on sys.meta_path. import_main.py, run in
the same namespace once the interpreter is sealed, imports the bot. A name is
a package when another name starts with it and "."; a dotted name whose parent
has no code of its own makes that parent a namespace package.
"""
import sys
import importlib.abc
import marshal
from importlib.machinery import ModuleSpec as _ModuleSpec


def _slashed(name):
    return "<bot>/" + name.replace(".", "/")


class _BytecodeFinder(importlib.abc.MetaPathFinder):
    def __init__(self, bytecodes):
        self.bytecodes = bytecodes
        self.loaders = []

    def _has_submodules(self, name):
        prefix = name + "."
        return any(key.startswith(prefix) for key in self.bytecodes)

    def find_spec(self, name, path, target=None):
        if name in self.bytecodes:
            is_pkg = self._has_submodules(name)
            loader = _BytecodeLoader(self.bytecodes[name], name)
            self.loaders.append(loader)
            spec = _ModuleSpec(
                name, loader, origin=_slashed(name) + ".py", is_package=is_pkg
            )
            if is_pkg:
                spec.submodule_search_locations = [_slashed(name)]
            return spec
        if self._has_submodules(name):
            spec = _ModuleSpec(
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
        exec(self.bytecode, module.__dict__)


_finder = _BytecodeFinder({name: marshal.loads(code) for name, code in _bytecodes.items()})
sys.meta_path.insert(0, _finder)
del _bytecodes, sys, importlib, marshal
