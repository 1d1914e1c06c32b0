/*
 * Serves a bot's precompiled modules to the import system from code objects held only in C++
 * state, as a meta-path finder and loader. make_bot_importer unmarshals every entry of the code
 * map into a BotImporterState and wraps it in an instance of a type built from kSpec in the
 * current interpreter. For each import, find_spec builds a ModuleSpec whose loader is the importer
 * itself. create_module then returns None, so a default module is made, and exec_module takes that
 * module's code out of the map and runs it. Code leaves the map when it runs, so each module's
 * code runs at most once, while `names` keeps every name for package lookups.
 */
#include "bot_importer.hpp"

#include <marshal.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace tessar {
namespace {

struct BotImporterState {
    // Module name -> its code, until the module has run once.
    std::map<std::string, PyObject*> code;
    // Every module name of the map: a name is a package when another one
    // starts with it and ".".
    std::set<std::string> names;
    PyObject* module_spec = nullptr;  // the import system's ModuleSpec
};

// The Python object holds only a pointer to heap state and has methods but no members. It owns
// that state, which dealloc frees.
struct BotImporter {
    PyObject_HEAD
    BotImporterState* state;
};

// Holds for objects made by make_bot_importer, whose state pointer is set before the object is
// returned.
BotImporterState& state_of(PyObject* self) { return *reinterpret_cast<BotImporter*>(self)->state; }

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    BotImporterState* state = reinterpret_cast<BotImporter*>(self)->state;
    if (state) {
        // Codes still in the map are the ones never executed; exec_module removed the others and
        // took over their references.
        for (auto& [name, code] : state->code) Py_XDECREF(code);
        Py_XDECREF(state->module_spec);
        delete state;
    }
    type->tp_free(self);
    // A heap type's instances each hold a reference to their type, so it is dropped after the
    // memory is freed.
    Py_DECREF(type);
}

// Uses the sorted set: the first name not less than "name." is the only one that needs checking.
// For "a" with names {"a", "a.b", "ab"}, lower_bound("a.") yields "a.b", so "a" has submodules;
// "ab" sorts after "a." because '.' is below 'b'.
bool has_submodules(const BotImporterState& state, const std::string& name) {
    const std::string prefix = name + ".";
    const auto next = state.names.lower_bound(prefix);
    return next != state.names.end() && next->compare(0, prefix.size(), prefix) == 0;
}

// Makes a pseudo-path from a dotted name, e.g. "pkg.mod" becomes "<bot>/pkg/mod"; used for the
// spec's origin and search locations.
std::string slashed(std::string name) {
    for (char& c : name)
        if (c == '.') c = '/';
    return "<bot>/" + name;
}

// On failure (e.g. a str with lone surrogates) returns false with the Python error left set.
bool utf8(PyObject* text, std::string& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) return false;
    out.assign(data, static_cast<size_t>(size));
    return true;
}

// find_spec(name, path=None, target=None)
PyObject* find_spec(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3 || !PyUnicode_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "find_spec(name, path=None, target=None)");
        return nullptr;
    }
    BotImporterState& state = state_of(self);
    std::string name;
    if (!utf8(args[0], name)) return nullptr;
    // A name is found when it has code of its own, has submodules, or both. Any other name returns
    // None, so the next finder on sys.meta_path is asked.
    const bool own_code = state.names.count(name) > 0;
    const bool package = has_submodules(state, name);
    if (!own_code && !package) Py_RETURN_NONE;
    // A folder with modules but no code of its own is a namespace package.
    const std::string origin = own_code ? slashed(name) + ".py" : slashed(name);
    // ModuleSpec(name, loader, origin=..., is_package=...): the importer passes itself as the
    // loader, so the import system calls exec_module on this same object.
    const py::Ref kwargs = py::Ref::steal(Py_BuildValue("{s:s#,s:O}", "origin", origin.data(),
                                                        static_cast<Py_ssize_t>(origin.size()),
                                                        "is_package", package ? Py_True : Py_False));
    if (!kwargs) return nullptr;
    const py::Ref positional = py::Ref::steal(PyTuple_Pack(2, args[0], self));
    if (!positional) return nullptr;
    py::Ref spec = py::Ref::steal(PyObject_Call(state.module_spec, positional.get(), kwargs.get()));
    if (!spec) return nullptr;
    // Setting submodule_search_locations is what makes the spec a package for the import system;
    // its single entry is the package's pseudo-path.
    if (package) {
        const std::string location = slashed(name);
        const py::Ref locations = py::Ref::steal(
            Py_BuildValue("[s#]", location.data(), static_cast<Py_ssize_t>(location.size())));
        if (!locations || PyObject_SetAttrString(spec.get(), "submodule_search_locations", locations.get()) < 0)
            return nullptr;
    }
    return spec.release();
}

// None asks the import system for its default module object, which fresh_module later expects to
// hold only import attributes.
PyObject* create_module(PyObject*, PyObject*) { Py_RETURN_NONE; }

// Attributes the import system gives a module before it runs: a module with
// anything else is not a fresh one and gets no bot code run in it.
bool fresh_module(PyObject* dict) {
    static constexpr std::string_view kImportAttributes[] = {
        "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__path__", "__file__",
        "__cached__", "__builtins__",
    };
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        // A non-str key or any attribute outside the list makes the module not fresh. Encoding
        // errors are cleared so the caller raises its own ImportError.
        if (!PyUnicode_Check(key)) return false;
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(key, &size);
        if (!data) {
            PyErr_Clear();
            return false;
        }
        const std::string_view text(data, static_cast<size_t>(size));
        bool known = false;
        for (const std::string_view allowed : kImportAttributes) known = known || text == allowed;
        if (!known) return false;
    }
    return true;
}

// exec_module(module): runs the module's code once, in a fresh module.
PyObject* exec_module(PyObject* self, PyObject* module) {
    BotImporterState& state = state_of(self);
    // A module subclass is refused here before anything else is read from it.
    if (!PyModule_CheckExact(module)) {
        PyErr_SetString(PyExc_ImportError, "a bot module runs only in a new module object");
        return nullptr;
    }
    const py::Ref name_object = py::Ref::steal(PyModule_GetNameObject(module));
    std::string name;
    if (!name_object || !utf8(name_object.get(), name)) return nullptr;
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    const auto found = state.code.find(name);
    // No code in the map has two causes. It is a namespace package (no code of its own but
    // submodules), which needs nothing run. Or an earlier exec_module already took the code, e.g.
    // when importlib.reload calls exec_module again; that is refused.
    if (found == state.code.end()) {
        if (state.names.count(name) == 0 && has_submodules(state, name)) Py_RETURN_NONE;  // namespace package
        PyErr_Format(PyExc_ImportError, "bot module %s has already run", name.c_str());
        return nullptr;
    }
    // Checked before the code leaves the map, so after a refusal the module can still be loaded
    // later into a fresh module.
    if (!fresh_module(dict)) {
        PyErr_Format(PyExc_ImportError, "bot module %s runs only in a new module object", name.c_str());
        return nullptr;
    }
    py::Ref code = py::Ref::steal(found->second);  // the map lets go of it: it runs once
    state.code.erase(found);
    // The code's lookups of builtins go through the namespace's __builtins__.
    if (PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()) < 0) return nullptr;
    // Globals and locals are the same dict, as at a module's top level. If the module raises, its
    // code is already out of the map, so a failed module cannot be run again through this
    // importer.
    const py::Ref result = py::Ref::steal(PyEval_EvalCode(code.get(), dict, dict));
    if (!result) return nullptr;
    Py_RETURN_NONE;
}

// find_spec is a fastcall function, so its pointer is cast through a plain function type to fit
// PyCFunction; METH_FASTCALL tells CPython its real signature.
PyMethodDef kMethods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find_spec)), METH_FASTCALL,
     nullptr},
    {"create_module", create_module, METH_O, nullptr},
    {"exec_module", exec_module, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION stops Python code from calling the type, so instances come only from
// make_bot_importer. IMMUTABLETYPE stops attributes of the type from being set.
PyType_Spec kSpec = {
    "_BotImporter", sizeof(BotImporter), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, kSlots,
};

// Adds the strings of `object` (a str, or a code object's names and
// constants, or a tuple or frozenset of constants) to `names`.
void add_names(PyObject* object, PyObject* names, int depth) {
    // Recursion stops after 200 levels of nesting; anything deeper is not searched.
    if (depth > 200) return;
    if (PyUnicode_CheckExact(object)) {
        py::check_status(PySet_Add(names, object));
    } else if (PyCode_Check(object)) {
        auto* code = reinterpret_cast<PyCodeObject*>(object);
        add_names(code->co_names, names, depth + 1);
        add_names(code->co_consts, names, depth + 1);
    } else if (PyTuple_CheckExact(object)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(object); ++i) add_names(PyTuple_GET_ITEM(object, i), names, depth + 1);
    } else if (PyFrozenSet_CheckExact(object)) {
        // A frozenset is turned into a tuple so the tuple branch walks it.
        const py::Ref items = py::checked(PySequence_Tuple(object));
        add_names(items.get(), names, depth + 1);
    }
}

}  // namespace

// Only codes still in the map are searched, so the names of modules that have already run are not
// included.
py::Ref bot_code_names(PyObject* importer) {
    const py::Ref names = py::checked(PySet_New(nullptr));
    for (const auto& [name, code] : state_of(importer).code) add_names(code, names.get(), 0);
    return names;
}

// release_all drops only the code references; if an exception escapes, the unique_ptr still
// deletes the state struct itself.
py::Ref make_bot_importer(const CodeMap& code_map) {
    auto state = std::make_unique<BotImporterState>();
    const auto release_all = [&] {
        for (auto& [name, code] : state->code) Py_XDECREF(code);
        state->code.clear();
    };
    for (const auto& [name, bytes] : code_map) {
        PyObject* code = PyMarshal_ReadObjectFromString(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
        // A null result leaves marshal's own error set; an object that is not code is released and
        // replaced by a TypeError.
        if (!code || !PyCode_Check(code)) {
            if (code) {
                Py_DECREF(code);
                PyErr_Format(PyExc_TypeError, "precompiled module %s is not code", name.c_str());
            }
            release_all();
            throw py::ErrorAlreadySet{};
        }
        state->code.emplace(name, code);
        state->names.insert(name);
    }
    try {
        // Each interpreter gets a type of its own: nothing of it is shared.
        const py::Ref type = py::checked(PyType_FromSpec(&kSpec));
        // ModuleSpec comes from _frozen_importlib, the import system's bootstrap module.
        state->module_spec = py::attr(py::import("_frozen_importlib").get(), "ModuleSpec").release();
        auto* importer = PyObject_New(BotImporter, reinterpret_cast<PyTypeObject*>(type.get()));
        if (!importer) throw py::ErrorAlreadySet{};
        // From here the importer owns the state, and dealloc frees it.
        importer->state = state.release();
        return py::Ref::steal(reinterpret_cast<PyObject*>(importer));
    } catch (...) {
        release_all();
        // module_spec is still null when the failure came before it was set; Py_XDECREF accepts
        // that.
        Py_XDECREF(state->module_spec);
        throw;
    }
}

}  // namespace tessar
