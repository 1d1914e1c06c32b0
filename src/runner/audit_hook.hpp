// The process's audit hook, which refuses what a hardened bot may not do.
//
// Installed once per process (a native hook cannot be removed from Python).
// It only acts in interpreters the engine has sealed: from the moment the
// engine hands control to a hardened bot's code, every audit event outside a
// short allowlist raises RuntimeError "not allowed in a hardened bot: <event>".
// Everywhere else it returns at once.
#pragma once

#include <string>

#include "../bindings/py_ref.hpp"

namespace tessar {

// Adds the hook to the process, the first time only.
void install_audit_hook();

// Compiles the engine's own text (Py_CompileString) with the hook standing
// aside: compiling raises an audit event, and a sealed interpreter refuses it
// to everyone else. Compiling constant text runs no bot code.
py::Ref compile_engine_code(const std::string& text, const char* filename, int mode);

// Seals the current interpreter: from now on the hook refuses for it.
// `importable` (a frozenset of str) are the module names an import may still
// find; `trusted_globals` (a tuple of dicts) are the globals of the only code
// allowed to compile or exec (the bot loader, standard modules that build
// functions from text). Both are kept in the interpreter's own state dict,
// which no Python code can reach and which ends with the interpreter.
// Throws py::ErrorAlreadySet.
void seal_interpreter(PyObject* importable, PyObject* trusted_globals);

// Makes the current interpreter's _io.FileIO type (`file_io`) refuse to be created or
// re-initialised: a file object made from a bare descriptor number needs no
// audit event. Throws py::ErrorAlreadySet.
void disable_file_io(PyObject* file_io);

}  // namespace tessar
