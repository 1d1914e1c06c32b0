// Creating, preparing and ending the sub-interpreters bot code runs in.
#pragma once

#include <filesystem>
#include <string>

#include "../../vocab.hpp"

#include "../../bindings/python/py_ref.hpp"
#include "interpreter_registries.hpp"

namespace tessar {

// One attempt at a new sub-interpreter with the engine's configuration
// (shared allocator and GIL), made without `site` processing and with the
// codecs it imports served from memory (module_cache.hpp). On success the new thread state is current;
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

// What the engine uses of a bot interpreter, taken in it before any bot code
// ran there: nothing a bot rebinds (sys.modules entries, module attributes,
// __main__) can redirect or stall these.
struct EngineHandles {
    py::Ref drain_code;     // `None`, evaluated to deliver pending exceptions
    py::Ref drain_globals;  // a namespace of the engine's own to evaluate it in
    py::Ref collect;        // gc.collect
    py::Ref run_exit_functions;    // atexit._run_exitfuncs
    py::Ref clear_exit_functions;  // atexit._clear
    py::Ref collector_callbacks;   // the list gc.callbacks
    py::Ref collector_garbage;     // the list gc.garbage
    py::Ref all_objects;           // gc.get_objects, which the hardening takes from bots
    py::Ref unfreeze;              // gc.unfreeze
    CodecRegistry codecs;          // the codec registry then
    py::Ref engine_modules;      // names in sys.modules before the bot's code loaded
    py::Ref engine_finders;      // sys.meta_path then, as a tuple
};

// In the current interpreter, before bot code runs there. Its objects are
// then frozen (gc.freeze): no collection before the end looks at them again,
// and the end's wipe unfreezes everything first. Throws py::ErrorAlreadySet.
EngineHandles take_engine_handles();

// Evaluates `None` until nothing is pending (at most 100 times); returns how
// many evaluations raised. Delivers an interrupt that arrived late.
int drain_pending(const EngineHandles& handles);

// gc.collect() in the current interpreter; whatever it raises is dropped.
void collect_garbage(const EngineHandles& handles);

// Ending a bot interpreter runs bot code (its exit callbacks, the finalizers
// and weak reference callbacks of everything it leaves), and Py_EndInterpreter
// can be neither timed nor interrupted. So all of that runs before it, in
// these phases, each of which the caller times and may interrupt; whatever
// they raise is dropped. Afterwards nothing of the bot's is left for
// Py_EndInterpreter to release.
//
//   exit callbacks  the atexit callbacks, run then cleared;
//   bot modules     the modules the bot loaded (and the finders that loaded
//                   them) leave the module table, then a collection;
//   wipe            every object is unfrozen (the engine's, and whatever a
//                   bot froze), then every place a bot can leave an object
//                   that outlives its modules is emptied, then a collection,
//                   until nothing more
//                   is found: the state CPython keeps for the interpreter
//                   (warnings filters, once registry and default action,
//                   collector callbacks and garbage, exit callbacks, the
//                   codec registry, audit hooks, fork callbacks, the thread's
//                   dict, context variables, async generator hooks, trace and
//                   profile functions) and the
//                   namespace of every module left, engine modules included
//                   (sys and builtins too: nothing runs Python code after it
//                   but the bot's own finalizers).
void run_bot_exit_callbacks(const EngineHandles& handles);
void release_bot_modules(const EngineHandles& handles);
void wipe_interpreter(const EngineHandles& handles);

// Ends the current sub-interpreter, whose thread state `thread` is (its
// objects must already be released; nothing is current afterwards).
void end_sub_interpreter(PyThreadState* thread);

}  // namespace tessar
