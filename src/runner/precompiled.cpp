/*
 * Reads precompiled bot files into code maps, imports a bot from such a map, and runs hardening
 * scripts in the current interpreter. Each loader builds a new dict holding one input name, runs
 * an embedded script in it through run_script, then reads back the name the script leaves there
 * (_result, _Player). The threading stubs and both hardening steps instead run in the __main__
 * module's dict, so what they define or change is seen by all code later run there.
 */
#include "precompiled.hpp"

#include "../fault.hpp"
#include "scripts.hpp"

namespace tessar {
namespace {

// Each script gets a dict of its own holding only its input, so its working names never reach
// __main__ or another script's dict.
py::Ref fresh_namespace(const char* name, PyObject* value) {
    py::Ref namespace_dict = py::checked(PyDict_New());
    py::check_status(PyDict_SetItemString(namespace_dict.get(), name, value));
    return namespace_dict;
}

// The __main__ module's dict of the current interpreter (borrowed from it).
PyObject* main_namespace() {
    PyObject* main = PyImport_AddModule("__main__");  // borrowed
    if (!main) throw py::ErrorAlreadySet{};
    return PyModule_GetDict(main);
}

std::string bytes_of(PyObject* bytes) {
    return std::string(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

std::string utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) throw py::ErrorAlreadySet{};
    return std::string(data, static_cast<size_t>(size));
}

}  // namespace

CodeMap load_precompiled_file(const std::filesystem::path& path) {
    // Decoded as the file system does, so any path the OS accepts reaches open().
    const py::Ref path_text = py::checked(PyUnicode_DecodeFSDefault(path.c_str()));
    const py::Ref namespace_dict = fresh_namespace("_path", path_text.get());
    run_script(scripts::marshal_loader, "<marshal_loader>", namespace_dict.get());

    // Borrowed from namespace_dict, which lives until the function returns, so result and the
    // items PyDict_Next yields stay valid through the loop.
    PyObject* result = PyDict_GetItemString(namespace_dict.get(), "_result");  // borrowed
    if (!result || !PyDict_Check(result)) fault("marshal loader left no _result dict");
    CodeMap code_map;
    Py_ssize_t position = 0;
    PyObject* name;
    PyObject* code;
    // Each entry is type-checked before conversion; the first bad entry raises a TypeError naming
    // the file and the module, and nothing of the map is returned.
    while (PyDict_Next(result, &position, &name, &code)) {
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "precompiled file %U: module name %R is not a str",
                         path_text.get(), name);
            throw py::ErrorAlreadySet{};
        }
        if (!PyBytes_Check(code)) {
            PyErr_Format(PyExc_TypeError, "precompiled file %U: code of module %R is not bytes",
                         path_text.get(), name);
            throw py::ErrorAlreadySet{};
        }
        // utf8_of throws if a name holds lone surrogates, since those have no UTF-8 form.
        code_map.insert_or_assign(utf8_of(name), bytes_of(code));
    }
    return code_map;
}

py::Ref load_player_from_bytecode(const CodeMap& code_map) {
    const py::Ref bytecodes = py::checked(PyDict_New());
    for (const auto& [name, code] : code_map) {
        const py::Ref code_bytes = py::checked(
            PyBytes_FromStringAndSize(code.data(), static_cast<Py_ssize_t>(code.size())));
        py::check_status(PyDict_SetItem(bytecodes.get(), py::str(name).get(), code_bytes.get()));
    }
    const py::Ref namespace_dict = fresh_namespace("_bytecodes", bytecodes.get());
    run_script(scripts::bytecode_loader, "<bytecode_loader>", namespace_dict.get());
    // The reference is borrowed from namespace_dict, which is destroyed on return; borrow takes a
    // reference of its own so the class outlives the dict.
    PyObject* player_class = PyDict_GetItemString(namespace_dict.get(), "_Player");  // borrowed
    if (!player_class) fault("Player class not found");
    return py::Ref::borrow(player_class);
}

void install_threading_stubs() {
    run_script(scripts::threading_stubs, "<threading_stubs>", main_namespace());
}

void harden_before_load(PreloadHardening text) {
    if (text == PreloadHardening::FULL)
        run_script(scripts::preload_hardening_full, "<preload_hardening>", main_namespace());
    else
        run_script(scripts::preload_hardening_compact, "<preload_hardening>", main_namespace());
}

void harden_after_load() {
    run_script(scripts::postload_hardening, "<postload_hardening>", main_namespace());
}

void randomise_class_name(PyObject* player_class) {
    // The class is bound as _cls in a dict of its own, and the script changes the class object
    // itself.
    const py::Ref namespace_dict = fresh_namespace("_cls", player_class);
    run_script(scripts::class_name_randomiser, "<class_name_randomiser>", namespace_dict.get());
}

}  // namespace tessar
