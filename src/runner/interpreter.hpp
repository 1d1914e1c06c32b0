// Creating, preparing and ending the sub-interpreters bot code runs in.
#pragma once

#include <filesystem>

#include "../bindings/py_ref.hpp"

namespace tessar {

// One attempt at a new sub-interpreter with the engine's configuration
// (shared allocator and GIL). On success the new thread state is current;
// on failure returns nullptr and the current thread state is unspecified.
PyThreadState* try_new_sub_interpreter();

// Up to three attempts, collecting garbage in the main interpreter between
// them. After the third failure: the "[engine]" line, main thread state
// current, and RuntimeError "Py_NewInterpreterFromConfig failed: engine
// resource exhaustion" set (throws py::ErrorAlreadySet).
PyThreadState* new_sub_interpreter(PyThreadState* main_thread, PyObject* main_gc);

// In the current interpreter: the engine root's "py" directory at index 0
// and the root itself at index 1 of sys.path.
void put_engine_dirs_on_path(const std::filesystem::path& engine_root);

// Ends the interpreter of `thread` (its objects must already be released)
// and makes `return_to` current again.
void end_sub_interpreter(PyThreadState* thread, PyThreadState* return_to);

}  // namespace tessar
