// Running the engine's embedded Python scripts (src/runner/scripts/*.py,
// compiled into the module as tessar::scripts::<stem>).
#pragma once

#include <string_view>

#include "../../bindings/python/py_ref.hpp"
#include "embedded_scripts.hpp"

namespace tessar {

// Runs `source` in file mode, under `filename` in tracebacks, with
// `namespace_dict` as both globals and locals. A namespace without
// "__builtins__" gets the interpreter's builtins module under that key first.
// Throws py::ErrorAlreadySet when the script raises.
void run_script(std::string_view source, const char* filename, PyObject* namespace_dict);

}  // namespace tessar
