"""Imports the precompiled bot's "main" module, in the bytecode loader's
namespace, and leaves its Player class in `_Player`.

Once "main" is imported the code is dropped everywhere, so the bot cannot
read it back and nothing is imported from the map later.
"""
if "main" not in _finder.bytecodes:
    raise ModuleNotFoundError("No module named 'main'", name="main")
_Player = __import__("main").Player
for _loader in _finder.loaders:
    _loader.bytecode = None
_finder.bytecodes = {}
_finder.loaders = []
del _loader
