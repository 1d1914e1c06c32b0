"""Static checks on a bot's sources before it may play.

Runs with `sources` (module name -> source text) in its namespace and raises
ValueError on the first violation; a SyntaxError from parsing propagates as is.
With `collect_all` set it raises nothing and leaves every violation in
`violations` instead: (module name, line, construct, advice) tuples, the
construct being the text the ValueError would carry after "path:line: ".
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

violations = []
collect_all = globals().get("collect_all", False)
# Sources nested deeper than this are refused before anything walks them.
MAX_NESTING = 100


def refuse(module, line, construct, advice):
    if not collect_all:
        fpath = "<bot>/" + module.replace(".", "/") + ".py"
        raise ValueError(f"{fpath}:{line}: {construct}")
    violations.append((module, line, construct, advice))


def too_deep(tree):
    stack = [(tree, 0)]
    while stack:
        node, depth = stack.pop()
        if depth > MAX_NESTING:
            return getattr(node, "lineno", 1)
        stack.extend((child, depth + 1) for child in ast.iter_child_nodes(node))
    return None


def parse(module, source):
    """The module's tree, or None when it cannot be parsed (collected as a
    violation; without collect_all the SyntaxError propagates)."""
    fpath = "<bot>/" + module.replace(".", "/") + ".py"
    try:
        tree = ast.parse(source, filename=fpath)
    except SyntaxError as error:
        if not collect_all:
            raise
        refuse(module, error.lineno or 1, f"syntax error: {error.msg}", "fix the syntax")
        return None
    except (RecursionError, MemoryError):
        tree = None
    line = too_deep(tree) if tree is not None else 1
    if line is not None:
        refuse(module, line, "source nested too deeply",
               f"keep expressions and blocks under {MAX_NESTING} levels deep")
        return None
    return tree


trees = {name: parse(name, source) for name, source in sources.items()}

for name, tree in trees.items():
    if tree is None:
        continue
    for node in ast.walk(tree):
        if isinstance(node, ast.Try) and node.finalbody:
            refuse(name, node.finalbody[0].lineno, "`finally` blocks are not allowed",
                   "do the clean-up after the `try` statement, or in a `with` block")
        if not isinstance(node, ast.ExceptHandler):
            continue
        line = node.lineno
        ty = node.type
        if ty is None:
            refuse(name, line, "bare `except:` is not allowed; use a specific exception type",
                   "write `except Exception:` or a narrower type")
            continue
        if isinstance(ty, ast.Name):
            names = [ty.id]
        elif isinstance(ty, ast.Tuple) and all(isinstance(e, ast.Name) for e in ty.elts):
            names = [e.id for e in ty.elts]
        else:
            refuse(name, line, "except handler types must be plain names",
                   "name the exception type directly, as in `except ValueError:`")
            continue
        for type_name in names:
            if type_name not in ALLOWED:
                refuse(name, line, f"`{type_name}` is not an allowed exception type",
                       "catch `Exception` or a narrower type; the engine's own exceptions "
                       "end the turn")

# Hardened mode (the compile command sets `hardened`): a language-level layer
# before the code runs. It refuses the gadgets that lead from any object to
# modules, frames or code, and imports outside the allowlist.
if globals().get("hardened"):
    import re
    import types

    re_dunder = re.compile(r"__\w+?__")
    ALLOWED_MODULES = {
        "__future__", "abc", "array", "bisect", "cmath", "collections", "copy", "dataclasses",
        "enum", "functools", "heapq", "itertools", "json", "math", "numbers", "operator",
        "random", "re", "string", "sys", "time", "typing", "tessar",
    }
    # Dunder attributes a bot may use: the ordinary protocol methods.
    ORDINARY_DUNDERS = {
        "__init__", "__new__", "__post_init__", "__repr__", "__str__", "__format__", "__hash__",
        "__bool__", "__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__", "__len__",
        "__iter__", "__next__", "__reversed__", "__contains__", "__getitem__", "__setitem__",
        "__delitem__", "__missing__", "__enter__", "__exit__", "__call__", "__copy__",
        "__deepcopy__", "__int__", "__float__", "__index__", "__round__", "__neg__", "__pos__",
        "__abs__", "__invert__", "__name__", "__qualname__", "__module__", "__doc__",
        "__slots__",
    } | {
        f"__{prefix}{op}__"
        for op in ("add", "sub", "mul", "matmul", "truediv", "floordiv", "mod", "divmod", "pow",
                   "lshift", "rshift", "and", "or", "xor")
        for prefix in ("", "r", "i")
    }
    # Names a bot may read or bind as bare names although they are dunders.
    ORDINARY_DUNDER_NAMES = {"__name__", "__doc__", "__debug__", "__slots__"}
    # Methods a bot's class may define although they are dunders: the
    # protocol methods above that are methods.
    ORDINARY_METHODS = ORDINARY_DUNDERS - {"__name__", "__qualname__", "__module__", "__doc__",
                                           "__slots__"}
    FORBIDDEN_NAMES = {
        "vars", "globals", "locals", "eval", "exec", "compile", "__import__", "breakpoint",
        "open", "input", "memoryview",
    }
    # Callables whose name argument must be a literal not starting with "_".
    NAMED_ACCESS = {"getattr": 1, "setattr": 1, "delattr": 1, "hasattr": 1,
                    "attrgetter": 0, "methodcaller": 0}
    # Standard-library names that reach attributes by run-time names.
    DYNAMIC_ACCESS = {("string", "Formatter")}
    # Classes whose patterns match the subject itself: `case int(n)` reads no
    # attribute.
    SELF_MATCHING = {"bool", "bytearray", "bytes", "dict", "float", "frozenset", "int", "list",
                     "set", "str", "tuple"}
    LITERAL_NAME_ADVICE = "pass a literal attribute name, as in `getattr(obj, \"name\")`"

    def is_dunder(name):
        return len(name) > 4 and name.startswith("__") and name.endswith("__")

    def literal_public(node):
        return (isinstance(node, ast.Constant) and isinstance(node.value, str)
                and not node.value.startswith("_"))

    def importable(name, own):
        top = name.split(".")[0]
        return top in ALLOWED_MODULES or name in own or top in own

    def allowed_module_name(name):
        return name.split(".")[0] in ALLOWED_MODULES

    def standard_module(name):
        try:
            return __import__(name, fromlist=["_"])
        except Exception:
            return None

    def reached_module(module_name, attribute):
        """The name of the module `module_name.attribute` is, when that is a
        module outside the allowlist (`dataclasses.inspect`), else None."""
        module = standard_module(module_name)
        try:
            value = getattr(module, attribute, None) if module is not None else None
        except Exception:  # a module's __getattr__ may refuse with another error (tessar.Controller)
            value = None
        if isinstance(value, types.ModuleType) and not allowed_module_name(value.__name__):
            return value.__name__
        return None

    own_modules = set()
    for name in sources:
        parts = name.split(".")
        own_modules.update(".".join(parts[:i]) for i in range(1, len(parts) + 1))

    for name, tree in trees.items():
        if tree is None:
            continue
        # local alias -> the standard module it names
        module_aliases = {}
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                for alias in node.names:
                    if alias.name.split(".")[0] in own_modules:
                        continue
                    if alias.asname:
                        module_aliases[alias.asname] = alias.name
                    else:
                        top = alias.name.split(".")[0]
                        module_aliases[top] = top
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
                        refuse(name, node.lineno, f"`{callee_name}` needs a literal name not "
                               "starting with `_` in a hardened bot", LITERAL_NAME_ADVICE)
                    checked_calls.add(id(callee))
                if (isinstance(callee, ast.Name) and callee.id == "type"
                        and (len(node.args) != 1 or node.keywords)):
                    refuse(name, node.lineno, "`type()` with more than one argument is not "
                           "allowed in a hardened bot", "define the class with a `class` statement")
        for node in ast.walk(tree):
            line = getattr(node, "lineno", 0)
            if isinstance(node, ast.Attribute):
                if is_dunder(node.attr) and node.attr not in ORDINARY_DUNDERS:
                    refuse(name, line, f"attribute `{node.attr}` is not allowed in a hardened bot",
                           "use the object's ordinary methods and attributes")
                if isinstance(node.value, ast.Name) and node.value.id in module_aliases:
                    module = module_aliases[node.value.id]
                    if node.attr.startswith("_"):
                        refuse(name, line, f"private module attribute `{node.value.id}."
                               f"{node.attr}` is not allowed in a hardened bot",
                               "use the module's public names")
                    elif (module, node.attr) in DYNAMIC_ACCESS:
                        refuse(name, line, f"`{module}.{node.attr}` is not allowed in a hardened "
                               "bot", "format with f-strings or `str.format`")
                    else:
                        reached = reached_module(module, node.attr)
                        if reached:
                            refuse(name, line, f"`{node.value.id}.{node.attr}` reaches the module "
                                   f"`{reached}`, which is not allowed in a hardened bot",
                                   "use only the allowed modules, imported by their own names")
                if node.attr in NAMED_ACCESS and id(node) not in checked_calls:
                    refuse(name, line, f"`{node.attr}` needs a literal name not starting with `_` "
                           "in a hardened bot", LITERAL_NAME_ADVICE)
            elif isinstance(node, ast.Name):
                if node.id in FORBIDDEN_NAMES:
                    refuse(name, line, f"`{node.id}` is not allowed in a hardened bot",
                           "write the code out; nothing may run text as code or reach "
                           "namespaces, files or the console")
                if is_dunder(node.id) and node.id not in ORDINARY_DUNDER_NAMES:
                    refuse(name, line, f"name `{node.id}` is not allowed in a hardened bot",
                           "use an ordinary name")
                if node.id in NAMED_ACCESS and id(node) not in checked_calls:
                    refuse(name, line, f"`{node.id}` needs a literal name not starting with `_` "
                           "in a hardened bot", LITERAL_NAME_ADVICE)
            elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                if is_dunder(node.name) and node.name not in ORDINARY_METHODS:
                    refuse(name, line, f"defining `{node.name}` is not allowed in a hardened bot",
                           "use an ordinary method name; finalizers (`__del__`) and class "
                           "hooks never run as a bot's code")
            elif isinstance(node, ast.MatchClass):
                for attr in node.kwd_attrs:
                    if attr.startswith("_"):
                        refuse(name, line, f"attribute `{attr}` is not allowed in a hardened bot",
                               "match public attributes only")
                if node.patterns and not (isinstance(node.cls, ast.Name)
                                          and node.cls.id in SELF_MATCHING):
                    refuse(name, line, "positional patterns in a class pattern are not allowed in "
                           "a hardened bot", "name the attributes: `case Point(x=x, y=y)`")
            elif isinstance(node, ast.Import):
                for alias in node.names:
                    if not importable(alias.name, own_modules):
                        refuse(name, line, f"import of `{alias.name}` is not allowed in a "
                               "hardened bot", "use the allowed standard modules, `tessar` and "
                               "the bot's own modules")
            elif isinstance(node, ast.ImportFrom):
                if node.level == 0 and not importable(node.module, own_modules):
                    refuse(name, line, f"import of `{node.module}` is not allowed in a hardened "
                           "bot", "use the allowed standard modules, `tessar` and the bot's own "
                           "modules")
                elif node.level == 0 and node.module.split(".")[0] not in own_modules:
                    for alias in node.names:
                        if alias.name.startswith("_") or alias.name == "*":
                            refuse(name, line, f"import of `{node.module}.{alias.name}` is not "
                                   "allowed in a hardened bot", "import public names one by one")
                        elif alias.name in NAMED_ACCESS and alias.asname not in (None, alias.name):
                            refuse(name, line, f"importing `{alias.name}` as `{alias.asname}` is "
                                   "not allowed in a hardened bot",
                                   f"import it as `{alias.name}` and pass literal names")
                        elif (node.module, alias.name) in DYNAMIC_ACCESS:
                            refuse(name, line, f"`{node.module}.{alias.name}` is not allowed in a "
                                   "hardened bot", "format with f-strings or `str.format`")
                        else:
                            reached = reached_module(node.module, alias.name)
                            if reached:
                                refuse(name, line, f"`{node.module}.{alias.name}` is the module "
                                       f"`{reached}`, which is not allowed in a hardened bot",
                                       "use only the allowed modules, imported by their own names")
            elif isinstance(node, ast.Constant) and isinstance(node.value, str):
                # A dunder inside a text reaches attributes through str.format,
                # attrgetter and the like.
                for word in re_dunder.findall(node.value):
                    if word not in ORDINARY_DUNDERS and word != "__main__":
                        refuse(name, line, f"text naming `{word}` is not allowed in a hardened "
                               "bot", "spell the text differently; dunder names in texts reach "
                               "attributes through formatting")
                        break
