"""Keeps the tests beside a bot out of its imports, in source mode.

Runs in a unit's interpreter, in a fresh namespace holding `_bot_dir` (the
bot's directory as put on sys.path, absolute and ending in a separator),
before the bot's main file. A module named as tests are (test_*, *_test,
conftest, or anything in a package named tests) that would be found in the
bot's directory is not found, as in a compiled bot: tests beside a bot are
not its code. Only the import system's own modules are used: a bot's
interpreter imports nothing more for it.
"""
import sys
from _frozen_importlib_external import PathFinder, _path_abspath


class _NotBotCode:
    def __init__(self, directory):
        self.directory = directory

    def find_spec(self, name, path=None, target=None):
        parts = name.split(".")
        last = parts[-1]
        if not ("tests" in parts or last.startswith("test_") or last.endswith("_test")
                or last == "conftest"):
            return None
        spec = PathFinder.find_spec(name, path)
        if spec is None:
            return None
        places = [spec.origin, *(spec.submodule_search_locations or [])]
        if any(place and _path_abspath(place).startswith(self.directory) for place in places):
            raise ModuleNotFoundError(f"No module named {name!r}: tests beside a bot are not "
                                      "its code", name=name)
        return None


if not any(type(finder).__name__ == "_NotBotCode" for finder in sys.meta_path):
    sys.meta_path.insert(0, _NotBotCode(_bot_dir))
