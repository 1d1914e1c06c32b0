"""Hardens a bot's interpreter before any of the bot's code runs.

Runs in a fresh namespace of its own, after the thread stand-ins, the bot's
importer and the engine's native stand-ins for `id` and the clocks, with
`_named` (every name and string of the bot's code) when the engine gives it,
and leaves for the engine `_importable` (the module names an import may still
find) and `_trusted` (the standard functions whose own calls of compile and
exec may build code from text). The engine then seals the interpreter: its
audit hook refuses everything else.

What stays is what a bot needs to compute: the allowed standard modules its
code names (imported here, so nothing has to be found later: the bot's code
can import no other module, as an import names its module), `tessar`, and stripped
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
import posix
import sys

# Pure standard modules a bot may import; each checked with two interpreters
# to expose no type shared between interpreters.
ALLOWED_MODULES = (
    "__future__", "abc", "array", "bisect", "cmath", "collections", "collections.abc", "copy",
    "dataclasses", "enum", "functools", "heapq", "itertools", "json", "math", "numbers",
    "operator", "random", "re", "string", "time", "typing", "tessar",
)
# What the allowed modules (and what they import) import inside their
# functions: present too. copyreg's is for copying a union type (`int | None`);
# `types.coroutine`'s (functools) is reached only through modules that
# import functools themselves or through copy, which brings copyreg.
_IMPORTED_LATER = {"collections": ("heapq", "copy"), "copyreg": ("functools", "operator")}
_named = globals().get("_named")
_wanted = ["tessar"]
for _name in ALLOWED_MODULES:
    # `collections.abc` is also named by `collections.abc.Mapping`.
    if _named is None or _name in _named or _name.rpartition(".")[2] in _named:
        _wanted.append(_name)
if _named is not None:
    _wanted += sorted(name for name in _named if "." in name and name.split(".")[0] in ALLOWED_MODULES)
for _name in _wanted:
    try:
        __import__(_name)
    except ImportError:  # a dotted name that is no module
        if "." not in _name:
            raise
_done = set()
while _pending := [name for name in _IMPORTED_LATER if name in sys.modules and name not in _done]:
    for _name in _pending:
        _done.add(_name)
        for _later in _IMPORTED_LATER[_name]:
            __import__(_later)


def _keep_only(module, names):
    for name in list(vars(module)):
        if name not in names and not (name.startswith("__") and name.endswith("__")):
            delattr(module, name)


def _delete(module, names):
    for name in names:
        if hasattr(module, name):
            delattr(module, name)


# os and posix: path names and constants only; no files, descriptors,
# processes, signals, environment, users or exits. os is stripped when an
# allowed module loaded it; otherwise no module holds it, and after the seal
# nothing can import it.
_OS_KEPT = {
    "name", "sep", "altsep", "extsep", "pathsep", "curdir", "pardir", "defpath", "linesep",
    "devnull", "path", "fspath", "PathLike", "urandom", "error", "_path_normpath",
}
if "os" in sys.modules:
    _keep_only(sys.modules["os"], _OS_KEPT)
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

# sys: what a bot may read of its interpreter (streams, version, sizes and
# the import system's own entries). No frames, tracing, hooks, limits, host
# paths, or process-wide counters and tables (allocated blocks, reference
# counts, interned strings) through which two interpreters could signal.
_SYS_KEPT = {
    "stdout", "stderr", "stdin", "__stdout__", "__stderr__", "__stdin__", "excepthook",
    "__excepthook__", "unraisablehook", "__unraisablehook__", "displayhook", "__displayhook__",
    "exc_info", "exception", "exit", "argv", "orig_argv", "maxsize", "maxunicode", "byteorder",
    "version", "version_info", "hexversion", "api_version", "implementation", "platform",
    "float_info", "float_repr_style", "int_info", "hash_info", "flags", "getsizeof",
    "getrecursionlimit", "get_int_max_str_digits", "getdefaultencoding", "getfilesystemencoding",
    "getfilesystemencodeerrors", "_getframemodulename", "intern", "modules", "meta_path", "path",
    "path_hooks", "path_importer_cache", "dont_write_bytecode", "pycache_prefix", "warnoptions",
    "_xoptions",
}
_keep_only(sys, _SYS_KEPT)
_delete(sys, ("__breakpointhook__", "__interactivehook__"))
sys.stdin = sys.__stdin__ = None
sys.argv = []
sys.orig_argv = []
sys.path = []

# builtins: no files, console, debugger or site helpers. compile, eval and
# exec stay: the audit hook lets only trusted code use them.
_delete(builtins, ("open", "input", "breakpoint", "help", "exit", "quit", "copyright", "credits",
                   "license", "memoryview"))


# time: the engine has replaced every clock by a stand-in that reads the fake
# epoch or 0 elapsed, and `id` by a masked one; the setters go.
_delete(sys.modules["time"], ("clock_settime", "clock_settime_ns", "tzset", "pthread_getcpuclockid"))

# Standard code that kept a removed function as a default or a global
# before it was removed: the stale reference goes too.
_refuse_open = io.open
if "tokenize" in sys.modules:
    sys.modules["tokenize"]._builtin_open = _refuse_open
if "tempfile" in sys.modules:
    _closer = sys.modules["tempfile"]._TemporaryFileCloser
    _closer.cleanup.__defaults__ = _closer.cleanup.__defaults__[:-1] + (_refuse_open,)
if "json.encoder" in sys.modules:  # the real id, kept as a fast local
    _encode = sys.modules["json.encoder"]._make_iterencode
    _encode.__kwdefaults__ = None
    _encode.__defaults__ = tuple(builtins.id if getattr(value, "__name__", None) == "id" else value
                                 for value in _encode.__defaults__)
if "importlib.resources._common" in sys.modules:
    _common = sys.modules["importlib.resources._common"]
    _common._tempfile.__kwdefaults__ = {"_os_remove": _refuse_open}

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
_trusted = []
if "collections" in sys.modules:
    _trusted.append(sys.modules["collections"].namedtuple)
if "dataclasses" in sys.modules:
    _trusted.append(sys.modules["dataclasses"]._create_fn)
if "typing" in sys.modules:
    _trusted.append(sys.modules["typing"].ForwardRef.__init__)
