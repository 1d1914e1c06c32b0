"""Hardens a bot's interpreter before any of the bot's code runs.

Runs in a fresh namespace of its own, after the thread stand-ins and the
bytecode loader's preparation, and leaves for the engine `_importable` (the
module names an import may still find) and `_trusted` (the standard
functions whose own calls of compile and exec may build code from text). The
engine then seals the interpreter: its audit hook refuses everything else.

What stays is what a bot needs to compute: the allowed standard modules
(imported here, so no file has to be read later), `tessar`, and stripped
module objects for the engine's own use. File, process, signal, environment,
exit, frame and tracing entry points are deleted from the per-interpreter
module objects that hold them, so a route through another module's globals
(`random._os`, `typing.sys`) finds them gone too.
"""
import _imp
import _io
import builtins
import gc
import io
import os
import posix
import sys

# Pure standard modules a bot may import; each checked with two interpreters
# to expose no type shared between interpreters.
ALLOWED_MODULES = (
    "__future__", "abc", "array", "bisect", "cmath", "collections", "collections.abc", "copy",
    "dataclasses", "enum", "functools", "heapq", "itertools", "json", "math", "numbers",
    "operator", "random", "re", "string", "time", "typing", "tessar",
)
for _name in ALLOWED_MODULES:
    __import__(_name)


def _keep_only(module, names):
    for name in list(vars(module)):
        if name not in names and not (name.startswith("__") and name.endswith("__")):
            delattr(module, name)


def _delete(module, names):
    for name in names:
        if hasattr(module, name):
            delattr(module, name)


# os and posix: path names and constants only; no files, descriptors,
# processes, signals, environment, users or exits.
_OS_KEPT = {
    "name", "sep", "altsep", "extsep", "pathsep", "curdir", "pardir", "defpath", "linesep",
    "devnull", "path", "fspath", "PathLike", "urandom", "error",
}
_keep_only(os, _OS_KEPT)
_keep_only(posix, _OS_KEPT)

# _io and io: in-memory streams only; no opening, no file objects over a
# descriptor (the FileIO type itself is disabled by the engine). `open` stays
# as a function that refuses: the interpreter's traceback printer calls
# io.open without checking that it exists.
def open(*args, **kwargs):
    raise RuntimeError("not allowed in a hardened bot: open")


for _module in (_io, io):
    _delete(_module, ("FileIO", "text_encoding"))
    _module.open = _module.open_code = open
del open

# _imp: no building of built-in, frozen or extension modules afresh.
_delete(_imp, (
    "create_builtin", "exec_builtin", "create_dynamic", "exec_dynamic", "init_frozen",
    "get_frozen_object", "find_frozen", "is_frozen_package", "_fix_co_filename",
    "_override_frozen_modules_for_tests", "_override_multi_interp_extensions_check",
))

# The real _thread (kept by the import system): no interrupting the engine's
# thread. Starting a thread is refused by the interpreter's configuration.
_delete(sys.modules["_frozen_importlib"]._thread, ("interrupt_main", "stack_size"))

# gc: the engine collects; a bot sees no objects, callbacks or settings.
_keep_only(gc, {"collect", "isenabled", "get_count", "get_threshold", "is_tracked",
                                "is_finalized"})

# sys: no frames, tracing, audit hooks, stack limits or standard input.
_delete(sys, (
    "_getframe", "_current_frames", "_current_exceptions", "settrace", "setprofile",
    "addaudithook", "setrecursionlimit", "setswitchinterval", "activate_stack_trampoline",
    "deactivate_stack_trampoline", "_clear_type_cache", "_debugmallocstats", "setdlopenflags",
    "monitoring", "call_tracing", "set_asyncgen_hooks", "set_coroutine_origin_tracking_depth",
    "_stats_on", "_stats_off", "_stats_clear", "_stats_dump",
))
sys.stdin = sys.__stdin__ = None
sys.argv = []
sys.orig_argv = []

# builtins: no files, console, debugger or site helpers. compile, eval and
# exec stay: the audit hook lets only trusted code use them.
_delete(builtins, ("open", "input", "breakpoint", "help", "exit", "quit", "copyright", "credits",
                   "license", "memoryview"))


def _masked_id_function():
    """`id` with real addresses hidden: XOR with a random mask keeps it
    one-to-one. The real id and the mask live in the closure only."""
    real_id = builtins.id
    mask = int.from_bytes(os.urandom(8), "little")

    def id(obj):
        return real_id(obj) ^ mask

    return id


builtins.id = _masked_id_function()


def _freeze_time(time_module):
    """Every clock of `time` reads the fake epoch (2076-03-16 14:00:00 UTC) or
    0 elapsed; sleeping returns at once; the system clock cannot be set."""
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

    def sleep(secs):
        return None

    time_module.time = time
    time_module.time_ns = time_ns
    for name in ("monotonic", "perf_counter", "process_time", "thread_time"):
        setattr(time_module, name, elapsed)
        setattr(time_module, name + "_ns", elapsed_ns)
    time_module.clock_gettime = clock_gettime
    time_module.clock_gettime_ns = clock_gettime_ns
    time_module.localtime = localtime
    time_module.gmtime = gmtime
    time_module.strftime = strftime
    time_module.sleep = sleep
    _delete(time_module, ("clock_settime", "clock_settime_ns", "tzset", "pthread_getcpuclockid"))


_freeze_time(sys.modules["time"])

# What import may still find: the allowed modules and their submodules. The
# engine adds the bot's own module names.
_importable = frozenset(
    name for name in sys.modules
    if name in ALLOWED_MODULES or any(name.startswith(p + ".") for p in ALLOWED_MODULES)
)

# Everything else leaves sys.modules, so importing it raises the audit event
# the hook refuses. sys, builtins, io and gc stay (stripped above) for the
# engine's own look-ups, the thread stand-ins stay in place of the real ones.
for _name in list(sys.modules):
    if _name not in _importable and _name not in (
        "sys", "builtins", "__main__", "io", "gc", "_thread", "threading",
    ):
        del sys.modules[_name]

# Standard code that builds functions from text it writes itself (namedtuple,
# dataclass methods) may exec it, and string annotations may be compiled (not
# evaluated): the engine trusts these functions' own calls of compile and
# exec, never other code that shares their globals.
_trusted = (
    sys.modules["collections"].namedtuple,
    sys.modules["dataclasses"]._create_fn,
    sys.modules["typing"].ForwardRef.__init__,
)
