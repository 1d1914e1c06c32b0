"""Gives the bot's Player class (`_cls`) a random name of 32 lowercase
hexadecimal digits, once its instance exists."""
import os

_rand = os.urandom(16).hex()
_cls.__name__ = _rand
_cls.__qualname__ = _rand
del _rand, _cls, os
