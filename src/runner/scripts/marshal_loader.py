"""Reads a precompiled bot file: one marshalled dict from module name to code
object.

Runs in the main interpreter with `_path` (the file's path) in its namespace
and leaves `_result`, module name -> the marshalled bytes of that module's
code, for the runner to take.
"""
import marshal

with open(_path, "rb") as _f:
    _raw = marshal.load(_f)
_result = {name: marshal.dumps(code) for name, code in _raw.items()}
