#include "bot_code.hpp"

#include <marshal.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

namespace tessar {
namespace {

struct CompiledFile {
    std::string text;  // the file's bytes the code was made from
    std::string code;  // marshalled
};

// By the path the loader reads. Only touched with the GIL held.
std::map<std::string, CompiledFile>& compiled_files() {
    static auto* files = new std::map<std::string, CompiledFile>();
    return *files;
}

std::optional<std::string> file_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) return std::nullopt;
    return bytes;
}

// The file's code: unmarshalled from the process's bytes when its text is
// the one they were made from, else the loader's, then kept.
py::Ref code_of(PyObject* loader, PyObject* module) {
    const py::Ref path_object = py::attr(loader, "path");
    const py::Ref encoded = py::checked(PyUnicode_EncodeFSDefault(path_object.get()));
    const std::string path(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
    const std::optional<std::string> text = file_bytes(path);
    auto& files = compiled_files();
    if (const auto found = files.find(path); text && found != files.end() && found->second.text == *text)
        return py::checked(PyMarshal_ReadObjectFromString(found->second.code.data(),
                                                          static_cast<Py_ssize_t>(found->second.code.size())));
    const py::Ref name = py::attr(module, "__name__");
    py::Ref code = py::checked(PyObject_CallMethod(loader, "get_code", "O", name.get()));
    if (!PyCode_Check(code.get())) {
        PyErr_Format(PyExc_ImportError, "cannot load module %R when get_code() returns None", name.get());
        throw py::ErrorAlreadySet{};
    }
    // Kept only when the file did not change while the loader read it.
    if (text && file_bytes(path) == text) {
        const py::Ref bytes = py::checked(PyMarshal_WriteObjectToString(code.get(), Py_MARSHAL_VERSION));
        files.insert_or_assign(path, CompiledFile{*text, std::string(PyBytes_AS_STRING(bytes.get()),
                                                                     static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())))});
    }
    return code;
}

}  // namespace

void exec_bot_main_file(PyObject* loader, PyObject* module) {
    const py::Ref code = code_of(loader, module);
    // As the loader runs it, with exec(): the namespace gets __builtins__ first.
    PyObject* names = PyModule_GetDict(module);  // borrowed
    if (!names) throw py::ErrorAlreadySet{};
    const int has_builtins = PyDict_Contains(names, py::str("__builtins__").get());
    py::check_status(has_builtins);
    if (!has_builtins) py::check_status(PyDict_SetItemString(names, "__builtins__", PyEval_GetBuiltins()));
    py::checked(PyEval_EvalCode(code.get(), names, names));
}

}  // namespace tessar
