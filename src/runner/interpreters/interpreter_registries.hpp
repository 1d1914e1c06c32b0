// What CPython keeps for an interpreter outside its modules, where a bot's
// objects could outlive its modules and be released only inside
// Py_EndInterpreter: the codec registry (search functions, the cache of
// what they found, error handlers), Python audit hooks and fork callbacks
// (source mode only: hardened bots cannot reach them), and the thread's
// context variables and async generator hooks.
#pragma once

#include "../../bindings/python/py_ref.hpp"

namespace tessar {

// The codec registry as it was before any bot code ran.
struct CodecRegistry {
    py::Ref search_path;     // a tuple
    py::Ref error_handlers;  // a dict
};

// In the current interpreter, before bot code runs there. Throws py::ErrorAlreadySet.
CodecRegistry take_codec_registry();

// In the current interpreter: the codec registry back to `saved` with an
// empty cache, no Python audit hooks or fork callbacks, and the current
// thread without context variables or async generator hooks. What is
// dropped is released now (its finalizers run now). Never fails.
void reset_interpreter_registries(const CodecRegistry& saved);

}  // namespace tessar
