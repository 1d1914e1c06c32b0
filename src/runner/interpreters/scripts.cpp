#include "scripts.hpp"

#include <marshal.h>

#include <string>
#include <unordered_map>

#include "../hardening/audit_hook.hpp"
#include "module_cache.hpp"

namespace tessar {
namespace {

// The engine's scripts are the same for every interpreter: each is compiled
// once per process and kept as marshalled code (bytes only; every
// interpreter makes its own code object from them). Keyed by the script's
// text, which lives as long as the process.
std::unordered_map<const char*, std::string>& compiled_scripts() {
    static auto* scripts = new std::unordered_map<const char*, std::string>();
    return *scripts;
}

py::Ref script_code(std::string_view source, const char* filename) {
    if (legacy_interpreters()) return compile_engine_code(std::string(source), filename, Py_file_input);
    auto& scripts = compiled_scripts();
    if (const auto found = scripts.find(source.data()); found != scripts.end())
        return py::checked(PyMarshal_ReadObjectFromString(found->second.data(),
                                                          static_cast<Py_ssize_t>(found->second.size())));
    py::Ref code = compile_engine_code(std::string(source), filename, Py_file_input);
    const py::Ref bytes = py::checked(PyMarshal_WriteObjectToString(code.get(), Py_MARSHAL_VERSION));
    scripts.emplace(source.data(), std::string(PyBytes_AS_STRING(bytes.get()),
                                               static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))));
    return code;
}

}  // namespace

void run_script(std::string_view source, const char* filename, PyObject* namespace_dict) {
    const int has_builtins = PyDict_Contains(namespace_dict, py::str("__builtins__").get());
    py::check_status(has_builtins);
    if (!has_builtins) {
        const py::Ref builtins = py::import("builtins");
        py::check_status(PyDict_SetItemString(namespace_dict, "__builtins__", builtins.get()));
    }
    const py::Ref code = script_code(source, filename);
    py::checked(PyEval_EvalCode(code.get(), namespace_dict, namespace_dict));
}

}  // namespace tessar
