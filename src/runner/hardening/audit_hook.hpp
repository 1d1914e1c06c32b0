// The process's audit hook, which refuses what a hardened bot may not do.
//
// Installed once per process (a native hook cannot be removed from Python).
// The engine keeps its own table of the sub-interpreters it made, keyed by
// the interpreter itself, from their creation until after they have ended:
// nothing an interpreter holds (its state dict, its modules) decides what the
// hook does. For the main interpreter the hook returns at once; for a bot
// interpreter the engine has not sealed, too; in a sealed one every audit
// event outside a short allowlist raises RuntimeError "not allowed in a
// hardened bot: <event>", whatever state the interpreter is in (ending
// included); and every event of a sub-interpreter the engine does not know
// is refused the same way.
#pragma once

#include <string>

#include "../../bindings/python/py_ref.hpp"

namespace tessar {

// Adds the hook to the process, the first time only.
void install_audit_hook();

// Compiles the engine's own text (Py_CompileString) with the hook standing
// aside for the compile event: a sealed interpreter refuses it to everyone
// else. Compiling constant text runs no bot code.
py::Ref compile_engine_code(const std::string& text, const char* filename, int mode);

// Calls `function` (no arguments) with the hook standing aside: for the
// engine's own calls of functions that run no bot code (listing the
// collector's objects, say). NULL with an exception set on failure.
py::Ref call_as_engine(PyObject* function);

// Creates a sub-interpreter with `config` and enters it in the engine's
// table (events raised while CPython builds it pass). nullptr on failure.
PyThreadState* new_known_interpreter(const PyInterpreterConfig& config);

// Ends the current sub-interpreter, whose thread state `thread` is, and
// takes it out of the table only once it is gone: what runs while it ends
// is judged as it was before. Nothing is current afterwards.
void end_known_interpreter(PyThreadState* thread);

// Seals the current interpreter: from now on the hook refuses for it.
// `importable` (a frozenset of str) are the module names an import may still
// find; `trusted` (a tuple of functions) are the only code allowed to compile
// or exec, and only at its own calls of compile, exec or eval: trust belongs
// to those code objects and call sites, never to a frame's globals. Kept in
// the engine's table, not in the interpreter. Throws py::ErrorAlreadySet.
void seal_interpreter(PyObject* importable, PyObject* trusted);

// Withdraws every trust of the current interpreter (and releases the code
// objects it held) before the interpreter's objects go: from then on it
// compiles and execs nothing.
void withdraw_trust();

// Makes the current interpreter's _io.FileIO type (`file_io`) refuse to be created or
// re-initialised: a file object made from a bare descriptor number needs no
// audit event. Throws py::ErrorAlreadySet.
void disable_file_io(PyObject* file_io);

}  // namespace tessar
