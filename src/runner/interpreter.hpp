// Creating, preparing and ending the sub-interpreters bot code runs in.
#pragma once

#include <filesystem>
#include <string>

#include "../vocab.hpp"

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

// In a new sub-interpreter, where the configuration already refuses threads:
// makes starting one raise RuntimeError in words a bot's author understands.
// (A bot that re-imports `_thread` gets CPython's own RuntimeError.)
void word_thread_refusal();

// Ends the current sub-interpreter, whose thread state `thread` is (its
// objects must already be released; nothing is current afterwards).
void end_sub_interpreter(PyThreadState* thread);

}  // namespace tessar
