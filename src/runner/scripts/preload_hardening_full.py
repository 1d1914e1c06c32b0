"""Hardens a unit's interpreter before the bot's code is loaded.

Object identities are masked, so `id` no longer shows real addresses (the
mapping stays one-to-one), and the introspection entry points that reach
other objects or frames are removed. Runs in the interpreter's __main__
namespace. preload_hardening_compact does the same for trial loads.
"""
import builtins, gc, sys
import os as _os

_xor_mask = int.from_bytes(_os.urandom(8), "little")
_real_id = builtins.id


# Bound as defaults: the helper names are deleted below.
def _masked_id(obj, _real_id=_real_id, _xor_mask=_xor_mask):
    return _real_id(obj) ^ _xor_mask


builtins.id = _masked_id

for _a in ("get_objects", "get_referrers", "get_referents"):
    if hasattr(gc, _a):
        delattr(gc, _a)

for _a in ("_getframe", "_current_frames", "_current_exceptions"):
    if hasattr(sys, _a):
        delattr(sys, _a)

del _real_id, _xor_mask, _os, _a, sys, _masked_id
