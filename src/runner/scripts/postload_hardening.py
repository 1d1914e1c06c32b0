"""Hardens a unit's interpreter after the bot's code is loaded and before it
first runs.

The thread stand-ins can no longer be swapped out through sys.modules or
re-imported from the real built-in, process and file system entry points are
removed, time is frozen at a fixed instant (the fake epoch, 2076-03-16
14:00:00 UTC) and frame introspection answers None. Runs in the
interpreter's __main__ namespace. None of this makes a module unavailable
for good: removing it from sys.modules only forces a fresh import.
"""
import sys, os, builtins
import time as _time
import datetime as _dt


class _ProtectedModules(dict):
    """sys.modules with the thread stand-ins pinned.

    Changes are mirrored into the interpreter's own module table (bound as a
    default), which imports made from C consult first: without that, a module
    imported from now on would be missing there, and what is removed here
    would still be found there.
    """

    _locked = frozenset({"_thread", "threading"})

    def __delitem__(self, key, _table=sys.modules):
        if key in self._locked:
            return
        dict.__delitem__(self, key)
        _table.pop(key, None)

    def __setitem__(self, key, value, _table=sys.modules):
        if key in self._locked:
            return
        dict.__setitem__(self, key, value)
        _table[key] = value

    def pop(self, key, *args, _table=sys.modules):
        if key in self._locked:
            return self.get(key)
        _table.pop(key, None)
        return dict.pop(self, key, *args)


sys.modules = _ProtectedModules(sys.modules)

import importlib as _il

if hasattr(_il, "reload"):
    del _il.reload

import importlib.machinery as _im

_bi_orig = _im.BuiltinImporter.find_spec


# The originals are bound as defaults: the helper names are deleted below.
def _bi_safe(cls, name, path=None, target=None, _orig=_bi_orig):
    if name == "_thread":
        return None
    return _orig(name, path, target)


_im.BuiltinImporter.find_spec = classmethod(_bi_safe)

import _imp as _imp_mod

_imp_orig = _imp_mod.create_builtin


def _imp_safe(spec, _orig=_imp_orig):
    if spec.name == "_thread":
        raise ImportError("_thread is blocked")
    return _orig(spec)


_imp_mod.create_builtin = _imp_safe

sys.argv = []

# Loaded while `open` still exists: tokenize, which inspect imports, binds it
# at import time.
import inspect

# The import system reads cached bytecode through memoryview; it keeps its
# own binding so that modules can still be imported once the builtin is gone.
import importlib._bootstrap_external as _ibe

_ibe.memoryview = memoryview

for _a in ("open", "memoryview"):
    if hasattr(builtins, _a):
        delattr(builtins, _a)

if not hasattr(builtins.id, "__wrapped__"):

    def _masked_id(obj, _inner_id=builtins.id, _xor_mask=int.from_bytes(os.urandom(8), "little")):
        return _inner_id(obj) ^ _xor_mask

    _masked_id.__wrapped__ = True
    builtins.id = _masked_id
    del _masked_id


def _freeze_time(time_module, datetime_module):
    """Makes every clock of `time` and `datetime` read the fake epoch."""
    fake_epoch = 3351592800.0
    fake_epoch_ns = 3351592800000000000
    real_localtime = time_module.localtime
    real_gmtime = time_module.gmtime
    real_strftime = time_module.strftime

    def time():
        return fake_epoch

    def time_ns():
        return fake_epoch_ns

    def elapsed():
        return 0.0

    def elapsed_ns():
        return 0

    def clock_gettime(clock_id):
        return fake_epoch

    def clock_gettime_ns(clock_id):
        return fake_epoch_ns

    def localtime(secs=None):
        return real_localtime(fake_epoch)

    def gmtime(secs=None):
        return real_gmtime(fake_epoch)

    def strftime(format, t=None):
        return real_strftime(format, real_localtime(fake_epoch))

    time_module.time = time
    time_module.time_ns = time_ns
    for name in ("monotonic", "perf_counter", "process_time", "thread_time"):
        setattr(time_module, name, elapsed)
        setattr(time_module, name + "_ns", elapsed_ns)
    if hasattr(time_module, "clock_gettime"):
        time_module.clock_gettime = clock_gettime
    if hasattr(time_module, "clock_gettime_ns"):
        time_module.clock_gettime_ns = clock_gettime_ns
    time_module.localtime = localtime
    time_module.gmtime = gmtime
    time_module.strftime = strftime

    real_datetime = datetime_module.datetime
    real_date = datetime_module.date

    class datetime(real_datetime):
        @classmethod
        def now(cls, tz=None):
            return real_datetime.__new__(cls, 2076, 3, 16, 14, 0, 0, tzinfo=tz)

        @classmethod
        def utcnow(cls):
            return real_datetime.__new__(cls, 2076, 3, 16, 14, 0, 0)

        @classmethod
        def today(cls):
            return real_datetime.__new__(cls, 2076, 3, 16, 14, 0, 0)

    class date(real_date):
        @classmethod
        def today(cls):
            return real_date.__new__(cls, 2076, 3, 16)

    datetime_module.datetime = datetime
    datetime_module.date = date


_freeze_time(_time, _dt)

for _a in (
    "system", "popen", "exec", "execl", "execle", "execlp", "execlpe", "execv", "execve",
    "execvp", "execvpe", "fork", "forkpty", "spawn", "spawnl", "spawnle", "spawnlp", "spawnlpe",
    "spawnv", "spawnve", "spawnvp", "spawnvpe", "kill", "killpg", "open", "read", "write",
    "fdopen", "listdir", "scandir", "walk", "symlink", "link", "rename", "replace", "remove",
    "unlink", "rmdir", "chmod", "chown", "lchown", "mkdir", "makedirs",
):
    if hasattr(os, _a):
        delattr(os, _a)

import gc

for _a in ("get_objects", "get_referrers", "get_referents"):
    if hasattr(gc, _a):
        delattr(gc, _a)

for _m in (
    "subprocess", "socket", "signal", "_posixsubprocess", "ctypes", "_ctypes",
    "_multiprocessing", "multiprocessing", "_posixshmem", "_socket", "_ssl", "ssl", "mmap",
    "fcntl", "resource", "select", "readline", "termios", "syslog", "grp", "tracemalloc",
    "_tracemalloc",
):
    sys.modules.pop(_m, None)


def _answers_none(*args, **kwargs):
    return None


for _a in ("currentframe", "stack", "trace", "getframeinfo", "getouterframes", "getinnerframes"):
    if hasattr(inspect, _a):
        setattr(inspect, _a, _answers_none)

del _a, _m, _ProtectedModules, _il, _im, _ibe, _bi_orig, _bi_safe, _imp_mod, _imp_orig, _imp_safe
del _time, _dt, _freeze_time, _answers_none
