"""Pre-load hardening of a trial load, written compactly: masks `id` and
removes the object and frame introspection of gc and sys, exactly as
preload_hardening_full does. Runs in the interpreter's __main__ namespace."""
import builtins, gc, sys, os as _os
_real_id, _xor_mask = builtins.id, int.from_bytes(_os.urandom(8), "little")
builtins.id = lambda obj, _real_id=_real_id, _xor_mask=_xor_mask: _real_id(obj) ^ _xor_mask
for _a in ("get_objects", "get_referrers", "get_referents"):
    if hasattr(gc, _a): delattr(gc, _a)
for _a in ("_getframe", "_current_frames", "_current_exceptions"):
    if hasattr(sys, _a): delattr(sys, _a)
del _real_id, _xor_mask, _os, _a, sys
