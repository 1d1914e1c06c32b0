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
