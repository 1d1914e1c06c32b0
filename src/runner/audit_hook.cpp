#include "audit_hook.hpp"

#include <array>
#include <cstring>
#include <string_view>

namespace tessar {
namespace {

// Set once the first interpreter is sealed: until then the hook has nothing to
// look up. Only read and written with the GIL held.
bool any_sealed = false;

// True while the engine compiles its own text (see compile_engine_code).
bool engine_compiling = false;

// The key of the sealed state in an interpreter's state dict (interned,
// immortal, shared by all interpreters).
PyObject* state_key() {
    static PyObject* key = PyUnicode_InternFromString("tessar.sealed");
    return key;
}

// Events a hardened bot may raise. Everything else is refused, except imports
// of importable modules and compile/exec from trusted code (below).
constexpr std::array<std::string_view, 9> kAllowedEvents = {
    "builtins.id",                      // the masked id
    "sys._getframemodulename",          // a module name, asked by namedtuple and typing
    "object.__setattr__",               // assigning attributes of classes and functions
    "object.__delattr__",
    "array.__new__",
    "marshal.dumps",                    // writes nothing, builds no code
    "sys.excepthook",                   // printing a bot's traceback
    "sys.unraisablehook",               // an exception in __del__ reported
    "cpython.PyInterpreterState_Clear", // the engine ending the interpreter
};

bool allowed_event(std::string_view event) {
    for (const std::string_view allowed : kAllowedEvents)
        if (event == allowed) return true;
    return false;
}

// Whether the running Python code's globals are one of the trusted dicts.
bool called_from_trusted_code(PyFrameObject* frame, PyObject* trusted_globals) {
    const py::Ref globals = py::Ref::steal(PyFrame_GetGlobals(frame));
    const Py_ssize_t count = PyTuple_GET_SIZE(trusted_globals);
    for (Py_ssize_t i = 0; i < count; ++i)
        if (PyTuple_GET_ITEM(trusted_globals, i) == globals.get()) return true;
    return false;
}

// Attributes raising object.__getattr__ that a hardened bot may read.
constexpr std::array<const char*, 7> kReadableAttributes = {
    "__code__", "__defaults__", "__kwdefaults__", "f_code", "gi_code", "cr_code", "ag_code",
};

bool readable_attribute(PyObject* attribute) {
    for (const char* readable : kReadableAttributes)
        if (PyUnicode_CompareWithASCIIString(attribute, readable) == 0) return true;
    return false;
}

// 0 to let the event pass, -1 (with RuntimeError set) to refuse it.
int judge(const char* event, PyObject* args, PyObject* state) {
    const std::string_view name(event);
    if (allowed_event(name)) return 0;
    if (name == "import") {
        PyObject* module = PyTuple_Size(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
        if (module && PyUnicode_Check(module)) {
            const int importable = PySet_Contains(PyTuple_GET_ITEM(state, 0), module);
            if (importable < 0) return -1;
            if (importable) return 0;
            PyErr_Format(PyExc_RuntimeError, "not allowed in a hardened bot: import %U", module);
            return -1;
        }
    } else if (name == "object.__getattr__") {
        // Raised for the attributes that lead to frames and code, and for
        // defaults. Frames are refused: they lead to every namespace and can
        // be changed. Code objects and defaults are read by the standard
        // library's signature code (dataclasses); a code object is inert as
        // long as building code and functions and exec stay refused.
        PyObject* attribute = PyTuple_Size(args) > 1 ? PyTuple_GET_ITEM(args, 1) : nullptr;
        if (attribute && PyUnicode_Check(attribute)) {
            if (readable_attribute(attribute)) return 0;
            PyErr_Format(PyExc_RuntimeError, "not allowed in a hardened bot: %s %U", event, attribute);
            return -1;
        }
    } else if (name == "compile" || name == "exec") {
        // Without a Python frame the call comes from C: a bot can arrange that
        // too (a builtin as its Player class), so it is not trusted.
        PyFrameObject* frame = PyEval_GetFrame();  // borrowed
        if (frame && called_from_trusted_code(frame, PyTuple_GET_ITEM(state, 1))) return 0;
    }
    PyErr_Format(PyExc_RuntimeError, "not allowed in a hardened bot: %s", event);
    return -1;
}

int audit_hook(const char* event, PyObject* args, void*) {
    if (!any_sealed || engine_compiling) return 0;
    PyThreadState* thread = _PyThreadState_UncheckedGet();
    if (!thread) return 0;
    PyObject* interpreter_dict = PyInterpreterState_GetDict(PyThreadState_GetInterpreter(thread));
    if (!interpreter_dict) return 0;
    PyObject* state = PyDict_GetItemWithError(interpreter_dict, state_key());  // borrowed
    if (!state) return PyErr_Occurred() ? -1 : 0;
    return judge(event, args, state);
}

PyObject* refuse_file_io_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_RuntimeError, "not allowed in a hardened bot: _io.FileIO");
    return nullptr;
}

int refuse_file_io_init(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_RuntimeError, "not allowed in a hardened bot: _io.FileIO");
    return -1;
}

}  // namespace

void install_audit_hook() {
    static bool installed = false;
    if (installed) return;
    py::check_status(PySys_AddAuditHook(audit_hook, nullptr));
    installed = true;
}

py::Ref compile_engine_code(const std::string& text, const char* filename, int mode) {
    engine_compiling = true;
    PyObject* code = Py_CompileString(text.c_str(), filename, mode);
    engine_compiling = false;
    return py::checked(code);
}

void seal_interpreter(PyObject* importable, PyObject* trusted_globals) {
    if (!PyFrozenSet_Check(importable) || !PyTuple_Check(trusted_globals)) {
        PyErr_SetString(PyExc_TypeError, "sealing needs a frozenset and a tuple");
        throw py::ErrorAlreadySet{};
    }
    PyObject* interpreter_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!interpreter_dict) {
        PyErr_SetString(PyExc_RuntimeError, "interpreter has no state dict");
        throw py::ErrorAlreadySet{};
    }
    const py::Ref state = py::checked(PyTuple_Pack(2, importable, trusted_globals));
    py::check_status(PyDict_SetItem(interpreter_dict, state_key(), state.get()));
    any_sealed = true;
}

void disable_file_io(PyObject* file_io) {
    auto* type = reinterpret_cast<PyTypeObject*>(file_io);
    // Only a type of this interpreter's own may be changed: a static type
    // would be every interpreter's.
    if (!PyType_Check(file_io) || !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        PyErr_SetString(PyExc_RuntimeError, "_io.FileIO is not a per-interpreter type");
        throw py::ErrorAlreadySet{};
    }
    type->tp_new = refuse_file_io_new;
    type->tp_init = refuse_file_io_init;
    // The type's __init__ entry calls the original initialiser directly; once
    // it is gone, __init__ is looked up in the bases.
    py::check_status(PyDict_DelItemString(type->tp_dict, "__init__"));
    PyType_Modified(type);
}

}  // namespace tessar
