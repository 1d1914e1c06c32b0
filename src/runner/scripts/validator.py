"""Static checks on a bot's sources before it may play.

Runs with `sources` (module name -> source text) in its namespace and raises
ValueError on the first violation; a SyntaxError from parsing propagates as is.
Handlers may name only the types in ALLOWED (never BaseException, SystemExit
or KeyboardInterrupt); the check is on names, not on what they are bound to.
"""
import ast

ALLOWED = {
    "ArithmeticError",
    "AssertionError",
    "AttributeError",
    "BaseExceptionGroup",
    "BlockingIOError",
    "BrokenPipeError",
    "BufferError",
    "BytesWarning",
    "ChildProcessError",
    "ConnectionAbortedError",
    "ConnectionError",
    "ConnectionRefusedError",
    "ConnectionResetError",
    "DeprecationWarning",
    "EOFError",
    "EncodingWarning",
    "EnvironmentError",
    "Exception",
    "ExceptionGroup",
    "FileExistsError",
    "FileNotFoundError",
    "FloatingPointError",
    "FutureWarning",
    "GeneratorExit",
    "IOError",
    "ImportError",
    "ImportWarning",
    "IndentationError",
    "IndexError",
    "InterruptedError",
    "IsADirectoryError",
    "KeyError",
    "LookupError",
    "MemoryError",
    "ModuleNotFoundError",
    "NameError",
    "NotADirectoryError",
    "NotImplementedError",
    "OSError",
    "OverflowError",
    "PendingDeprecationWarning",
    "PermissionError",
    "ProcessLookupError",
    "RecursionError",
    "ReferenceError",
    "ResourceWarning",
    "RuntimeError",
    "RuntimeWarning",
    "StopAsyncIteration",
    "StopIteration",
    "SyntaxError",
    "SyntaxWarning",
    "SystemError",
    "TabError",
    "TimeoutError",
    "TypeError",
    "UnboundLocalError",
    "UnicodeDecodeError",
    "UnicodeEncodeError",
    "UnicodeError",
    "UnicodeTranslateError",
    "UnicodeWarning",
    "UserWarning",
    "ValueError",
    "Warning",
    "ZeroDivisionError",
    "GameError",
}

for name, source in sources.items():
    fpath = "<bot>/" + name.replace(".", "/") + ".py"
    tree = ast.parse(source, filename=fpath)
    for node in ast.walk(tree):
        if isinstance(node, ast.Try) and node.finalbody:
            line = node.finalbody[0].lineno
            raise ValueError(f"{fpath}:{line}: `finally` blocks are not allowed")
        if not isinstance(node, ast.ExceptHandler):
            continue
        line = node.lineno
        ty = node.type
        if ty is None:
            raise ValueError(
                f"{fpath}:{line}: bare `except:` is not allowed; use a specific exception type"
            )
        if isinstance(ty, ast.Name):
            names = [ty.id]
        elif isinstance(ty, ast.Tuple) and all(isinstance(e, ast.Name) for e in ty.elts):
            names = [e.id for e in ty.elts]
        else:
            raise ValueError(f"{fpath}:{line}: except handler types must be plain names")
        for type_name in names:
            if type_name not in ALLOWED:
                raise ValueError(f"{fpath}:{line}: `{type_name}` is not an allowed exception type")

# Hardened mode (the compile command sets `hardened`): a language-level layer
# before the code runs. It refuses the gadgets that lead from any object to
# modules, frames or code, and imports outside the allowlist.
if globals().get("hardened"):
    import re

    re_dunder = re.compile(r"__\w+?__")
    ALLOWED_MODULES = {
        "__future__", "abc", "array", "bisect", "cmath", "collections", "copy", "dataclasses",
        "enum", "functools", "heapq", "itertools", "json", "math", "numbers", "operator",
        "random", "re", "string", "time", "typing", "tessar",
    }
    # Dunder attributes a bot may use: the ordinary protocol methods.
    ORDINARY_DUNDERS = {
        "__init__", "__new__", "__post_init__", "__repr__", "__str__", "__format__", "__hash__",
        "__bool__", "__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__", "__len__",
        "__iter__", "__next__", "__reversed__", "__contains__", "__getitem__", "__setitem__",
        "__delitem__", "__missing__", "__enter__", "__exit__", "__call__", "__copy__",
        "__deepcopy__", "__int__", "__float__", "__index__", "__round__", "__neg__", "__pos__",
        "__abs__", "__invert__", "__name__", "__qualname__", "__module__", "__doc__",
    } | {
        f"__{prefix}{op}__"
        for op in ("add", "sub", "mul", "matmul", "truediv", "floordiv", "mod", "divmod", "pow",
                   "lshift", "rshift", "and", "or", "xor")
        for prefix in ("", "r", "i")
    }
    # Names a bot may read as bare names although they are dunders.
    ORDINARY_DUNDER_NAMES = {"__name__", "__doc__", "__debug__"}
    FORBIDDEN_NAMES = {
        "vars", "globals", "locals", "eval", "exec", "compile", "__import__", "breakpoint",
        "open", "input", "memoryview",
    }
    # Callables whose name argument must be a literal not starting with "_".
    NAMED_ACCESS = {"getattr": 1, "setattr": 1, "delattr": 1, "hasattr": 1,
                    "attrgetter": 0, "methodcaller": 0}

    def is_dunder(name):
        return len(name) > 4 and name.startswith("__") and name.endswith("__")

    def literal_public(node):
        return (isinstance(node, ast.Constant) and isinstance(node.value, str)
                and not node.value.startswith("_"))

    def importable(name, own):
        top = name.split(".")[0]
        return top in ALLOWED_MODULES or name in own or top in own

    own_modules = set()
    for name in sources:
        parts = name.split(".")
        own_modules.update(".".join(parts[:i]) for i in range(1, len(parts) + 1))

    for name, source in sources.items():
        fpath = "<bot>/" + name.replace(".", "/") + ".py"
        tree = ast.parse(source, filename=fpath)
        module_aliases = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                module_aliases.update((a.asname or a.name).split(".")[0] for a in node.names)
        checked_calls = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.Call):
                callee = node.func
                callee_name = (callee.id if isinstance(callee, ast.Name) else
                               callee.attr if isinstance(callee, ast.Attribute) else None)
                if callee_name in NAMED_ACCESS:
                    index = NAMED_ACCESS[callee_name]
                    names = node.args[index:index + 1] if index else node.args
                    if not names or not all(literal_public(arg) for arg in names):
                        raise ValueError(f"{fpath}:{node.lineno}: `{callee_name}` needs a literal "
                                         "name not starting with `_` in a hardened bot")
                    checked_calls.add(id(callee))
        for node in ast.walk(tree):
            line = getattr(node, "lineno", 0)
            if isinstance(node, ast.Attribute):
                if is_dunder(node.attr) and node.attr not in ORDINARY_DUNDERS:
                    raise ValueError(f"{fpath}:{line}: attribute `{node.attr}` is not allowed "
                                     "in a hardened bot")
                if (node.attr.startswith("_") and isinstance(node.value, ast.Name)
                        and node.value.id in module_aliases and node.value.id not in own_modules):
                    raise ValueError(f"{fpath}:{line}: private module attribute "
                                     f"`{node.value.id}.{node.attr}` is not allowed in a hardened bot")
                if node.attr in NAMED_ACCESS and id(node) not in checked_calls:
                    raise ValueError(f"{fpath}:{line}: `{node.attr}` needs a literal name not "
                                     "starting with `_` in a hardened bot")
            elif isinstance(node, ast.Name):
                if node.id in FORBIDDEN_NAMES:
                    raise ValueError(f"{fpath}:{line}: `{node.id}` is not allowed in a hardened bot")
                if is_dunder(node.id) and node.id not in ORDINARY_DUNDER_NAMES:
                    raise ValueError(f"{fpath}:{line}: name `{node.id}` is not allowed in a "
                                     "hardened bot")
                if node.id in NAMED_ACCESS and id(node) not in checked_calls:
                    raise ValueError(f"{fpath}:{line}: `{node.id}` needs a literal name not "
                                     "starting with `_` in a hardened bot")
            elif isinstance(node, ast.MatchClass):
                for attr in node.kwd_attrs:
                    if attr.startswith("_"):
                        raise ValueError(f"{fpath}:{line}: attribute `{attr}` is not allowed "
                                         "in a hardened bot")
            elif isinstance(node, ast.Import):
                for alias in node.names:
                    if not importable(alias.name, own_modules):
                        raise ValueError(f"{fpath}:{line}: import of `{alias.name}` is not "
                                         "allowed in a hardened bot")
            elif isinstance(node, ast.ImportFrom):
                if node.level == 0 and not importable(node.module, own_modules):
                    raise ValueError(f"{fpath}:{line}: import of `{node.module}` is not "
                                     "allowed in a hardened bot")
                if node.level == 0 and node.module not in own_modules:
                    for alias in node.names:
                        if alias.name.startswith("_") or alias.name == "*":
                            raise ValueError(f"{fpath}:{line}: import of `{node.module}."
                                             f"{alias.name}` is not allowed in a hardened bot")
            elif isinstance(node, ast.Constant) and isinstance(node.value, str):
                # A dunder inside a text reaches attributes through str.format,
                # attrgetter and the like.
                for word in re_dunder.findall(node.value):
                    if word not in ORDINARY_DUNDERS and word != "__main__":
                        raise ValueError(f"{fpath}:{line}: text naming `{word}` is not allowed "
                                         "in a hardened bot")
