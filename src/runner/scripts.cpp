/*
 * Runs engine source text in a caller-supplied namespace dict, first putting the builtins module
 * under __builtins__ if the dict lacks it.
 */
#include "scripts.hpp"

#include "audit_hook.hpp"

#include <string>

namespace tessar {

void run_script(std::string_view source, const char* filename, PyObject* namespace_dict) {
    const int has_builtins = PyDict_Contains(namespace_dict, py::str("__builtins__").get());
    // PyDict_Contains returns -1 on error, which becomes an exception here before the result is
    // read as a flag.
    py::check_status(has_builtins);
    if (!has_builtins) {
        const py::Ref builtins = py::import("builtins");
        py::check_status(PyDict_SetItemString(namespace_dict, "__builtins__", builtins.get()));
    }
    const py::Ref code = compile_engine_code(std::string(source), filename, Py_file_input);
    py::checked(PyEval_EvalCode(code.get(), namespace_dict, namespace_dict));
}

}  // namespace tessar
