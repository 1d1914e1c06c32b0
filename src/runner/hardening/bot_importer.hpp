// The importer of a precompiled bot's own modules.
//
// A meta-path finder and loader whose state lives in C++ only: the bot's code
// objects (made from the code map before the interpreter is sealed) are
// neither attributes nor reachable through any Python object, and executing a
// module needs no `exec`. It stays on sys.meta_path for the whole life of the
// interpreter, so a bot may import its own modules at any time.
#pragma once

#include "../../bindings/python/py_ref.hpp"
#include "../match_config.hpp"

namespace tessar {

// In the current interpreter: a new importer for the code map. Every module's
// code is unmarshalled here; anything that is not a code object is refused
// with TypeError. Throws py::ErrorAlreadySet.
py::Ref make_bot_importer(const CodeMap& code_map);

// Every name the bot's code uses (the names of its code objects, nested ones
// included, and the strings among their constants), as a set of str: what
// it may import is among them. Throws py::ErrorAlreadySet.
py::Ref bot_code_names(PyObject* importer);

}  // namespace tessar
