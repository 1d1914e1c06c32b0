#include "precompiled.hpp"

#include "../../fault.hpp"
#include "../hardening/audit_hook.hpp"
#include "../hardening/bot_importer.hpp"
#include "../hardening/stand_ins.hpp"
#include "../interpreters/module_cache.hpp"
#include "../interpreters/scripts.hpp"

#include <cstdio>
#include <random>

namespace tessar {
namespace {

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

    PyObject* result = PyDict_GetItemString(namespace_dict.get(), "_result");  // borrowed
    if (!result || !PyDict_Check(result)) fault("marshal loader left no _result dict");
    CodeMap code_map;
    Py_ssize_t position = 0;
    PyObject* name;
    PyObject* code;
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
        code_map.insert_or_assign(utf8_of(name), bytes_of(code));
    }
    return code_map;
}

namespace {

// Every module name of the map with all its parent packages.
py::Ref bot_module_names(const CodeMap& code_map) {
    const py::Ref names = py::checked(PySet_New(nullptr));
    for (const auto& [name, code] : code_map) {
        for (size_t end = name.find('.'); end != std::string::npos; end = name.find('.', end + 1))
            py::check_status(PySet_Add(names.get(), py::str(name.substr(0, end)).get()));
        py::check_status(PySet_Add(names.get(), py::str(name).get()));
    }
    return names;
}

// A name the hardening script left in its namespace.
py::Ref take(PyObject* namespace_dict, const char* name) {
    PyObject* value = PyDict_GetItemString(namespace_dict, name);  // borrowed
    if (!value) fault(std::string("hardening left no ") + name);
    return py::Ref::borrow(value);
}

}  // namespace

py::Ref load_hardened_player(const CodeMap& code_map) {
    run_script(scripts::threading_stubs, "<threading_stubs>", main_namespace());

    // The bot's code is made into code objects now, before the seal, and
    // served from C++ for the life of the interpreter.
    const py::Ref importer = make_bot_importer(code_map);
    const py::Ref meta_path = py::attr(py::import("sys").get(), "meta_path");
    py::check_status(PyList_Insert(meta_path.get(), 0, importer.get()));

    // Taken first: the hardening removes it from _io and _io from sys.modules.
    const py::Ref file_io = py::attr(py::import("_io").get(), "FileIO");
    const py::Ref hardening_namespace = py::checked(PyDict_New());
    // Only the allowed modules the bot's code names are imported before the
    // seal (the old way: all of them).
    if (!legacy_interpreters())
        py::check_status(PyDict_SetItemString(hardening_namespace.get(), "_named", bot_code_names(importer.get()).get()));
    install_stand_ins();
    run_script(scripts::harden_interpreter, "<harden_interpreter>", hardening_namespace.get());
    disable_file_io(file_io.get());
    const py::Ref importable = py::checked(PySet_New(take(hardening_namespace.get(), "_importable").get()));
    py::checked(PyNumber_InPlaceOr(importable.get(), bot_module_names(code_map).get()));
    const py::Ref frozen = py::checked(PyFrozenSet_New(importable.get()));
    const py::Ref trusted = py::checked(PySequence_Tuple(take(hardening_namespace.get(), "_trusted").get()));
    // Nothing of the hardening stays reachable: its functions need no globals.
    PyDict_Clear(hardening_namespace.get());
    // What a bot may import is loaded now; the cache serves nothing after the seal.
    close_module_cache();
    seal_interpreter(frozen.get(), trusted.get());

    // From here on the bot's code runs.
    if (code_map.count("main") == 0) {
        const py::Ref name = py::str("main");
        PyErr_SetImportErrorSubclass(PyExc_ModuleNotFoundError, py::str("No module named 'main'").get(),
                                     name.get(), nullptr);
        throw py::ErrorAlreadySet{};
    }
    const py::Ref main_module = py::import("main");
    return py::attr(main_module.get(), "Player");
}

void randomise_class_name(PyObject* player_class) {
    std::random_device device;
    char hex[33];
    for (int i = 0; i < 16; i += 4) {
        const uint32_t word = device();
        std::snprintf(hex + 2 * i, 9, "%08x", word);
    }
    const py::Ref name = py::checked(PyUnicode_FromStringAndSize(hex, 32));
    py::check_status(PyObject_SetAttrString(player_class, "__name__", name.get()));
    py::check_status(PyObject_SetAttrString(player_class, "__qualname__", name.get()));
}

}  // namespace tessar
