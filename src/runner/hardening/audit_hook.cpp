#include "audit_hook.hpp"

#include <opcode.h>

#include <array>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tessar {
namespace {

// A call of compile, exec or eval inside a trusted code object: the code
// (held by the interpreter's record) and the byte offset of its CALL.
struct TrustedSite {
    PyObject* code;
    int offset;
};

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// What the engine knows of one sub-interpreter it made. Python objects in
// it belong to that interpreter and are released while it is current.
struct KnownInterpreter {
    bool sealed = false;
    std::unordered_set<std::string, TextHash, std::equal_to<>> importable;
    std::vector<py::Ref> trusted_code;  // keeps the sites' code objects alive
    std::vector<TrustedSite> sites;
};

// Every sub-interpreter the engine made and has not yet seen end, by
// interpreter. Only touched with the GIL held, by the engine's thread and
// by the hook. An interpreter's address may be reused once it has ended,
// which is why its entry goes only after Py_EndInterpreter has returned.
std::unordered_map<PyInterpreterState*, KnownInterpreter>& known() {
    static auto* table = new std::unordered_map<PyInterpreterState*, KnownInterpreter>();
    return *table;
}

// The one look-up most events repeat: the same interpreter as last time.
PyInterpreterState* last_interpreter = nullptr;
KnownInterpreter* last_record = nullptr;

KnownInterpreter* find_known(PyInterpreterState* interpreter) {
    if (interpreter == last_interpreter) return last_record;
    auto it = known().find(interpreter);
    if (it == known().end()) return nullptr;
    last_interpreter = interpreter;
    last_record = &it->second;
    return last_record;
}

void forget_known(PyInterpreterState* interpreter) {
    known().erase(interpreter);
    last_interpreter = nullptr;
    last_record = nullptr;
}

// Set while the engine's thread creates an interpreter: CPython imports in
// it before the engine can enter it in the table.
bool creating = false;
unsigned long creating_thread = 0;

// True while the engine compiles its own text (see compile_engine_code).
bool engine_compiling = false;
// True while the engine calls a function of its own (see call_as_engine).
bool engine_calling = false;

KnownInterpreter& current_record() {
    KnownInterpreter* record = find_known(PyInterpreterState_Get());
    if (!record) {
        PyErr_SetString(PyExc_RuntimeError, "the engine did not make this interpreter");
        throw py::ErrorAlreadySet{};
    }
    return *record;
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

bool is_code_builtin(PyObject* name) {
    return PyUnicode_Check(name) && (PyUnicode_CompareWithASCIIString(name, "exec") == 0 ||
                                     PyUnicode_CompareWithASCIIString(name, "eval") == 0 ||
                                     PyUnicode_CompareWithASCIIString(name, "compile") == 0);
}

// The byte offsets of the CALLs of the global names compile, exec and eval
// in a code object's own bytecode. Calls made while their arguments are
// built (an opener pushed after the name) are skipped, not trusted.
std::vector<int> code_builtin_calls(PyCodeObject* code) {
    const py::Ref bytes = py::checked(PyCode_GetCode(code));
    const auto* units = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes.get()));
    const Py_ssize_t size = PyBytes_GET_SIZE(bytes.get());
    std::vector<int> calls;
    bool pending = false;
    int nested = 0;
    unsigned extended = 0;
    for (Py_ssize_t i = 0; i + 1 < size; i += 2) {
        const int op = units[i];
        const unsigned arg = units[i + 1] | extended;
        extended = op == EXTENDED_ARG ? arg << 8 : 0;
        if (op == LOAD_GLOBAL) {
            PyObject* name = PyTuple_GetItem(code->co_names, static_cast<Py_ssize_t>(arg >> 1));
            if (!name) throw py::ErrorAlreadySet{};
            if (!pending && is_code_builtin(name)) {
                pending = true;
                nested = 0;
            } else if (pending && (arg & 1)) {
                ++nested;
            }
        } else if (pending && (op == PUSH_NULL || ((op == LOAD_ATTR || op == LOAD_SUPER_ATTR) && (arg & 1)))) {
            ++nested;
        } else if (pending && op == CALL) {
            if (nested == 0) {
                calls.push_back(static_cast<int>(i));
                pending = false;
            } else {
                --nested;
            }
        }
    }
    return calls;
}

// Adds the calls of a function (or code object) to `sites`, keeping its code.
void trust(PyObject* function, std::vector<py::Ref>& codes, std::vector<TrustedSite>& sites) {
    PyObject* code = PyFunction_Check(function) ? PyFunction_GetCode(function) : function;  // borrowed
    if (!PyCode_Check(code)) {
        PyErr_SetString(PyExc_TypeError, "only functions and code objects can be trusted");
        throw py::ErrorAlreadySet{};
    }
    for (const int offset : code_builtin_calls(reinterpret_cast<PyCodeObject*>(code)))
        sites.push_back({code, offset});
    codes.push_back(py::Ref::borrow(code));
}

bool at_site(const std::vector<TrustedSite>& sites, PyObject* code, int offset) {
    for (const TrustedSite& site : sites)
        if (site.code == code && site.offset == offset) return true;
    return false;
}

// Whether the running Python code is a trusted code object at one of its
// own calls of compile, exec or eval. Without a Python frame the call comes
// from C: a bot can arrange that too (a builtin as its Player class), so it
// is not trusted; nor is a trusted frame that is calling anything else (a
// bot's callable given to it, say).
bool called_from_trusted_site(const KnownInterpreter& record) {
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (!frame) {
        PyErr_Clear();
        return false;
    }
    const int offset = PyFrame_GetLasti(frame);
    const py::Ref code = py::Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    return at_site(record.sites, code.get(), offset);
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

int refuse(const char* event) {
    PyErr_Format(PyExc_RuntimeError, "not allowed in a hardened bot: %s", event);
    return -1;
}

// 0 to let the event pass, -1 (with RuntimeError set) to refuse it.
int judge(const char* event, PyObject* args, const KnownInterpreter& record) {
    const std::string_view name(event);
    if (allowed_event(name)) return 0;
    if (name == "import") {
        PyObject* module = PyTuple_Size(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
        if (module && PyUnicode_Check(module)) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(module, &size);
            if (!text) return -1;
            if (record.importable.contains(std::string_view(text, static_cast<size_t>(size)))) return 0;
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
        if (called_from_trusted_site(record)) return 0;
    }
    return refuse(event);
}

int audit_hook(const char* event, PyObject* args, void*) {
    if (engine_calling) return 0;
    PyThreadState* thread = _PyThreadState_UncheckedGet();
    if (!thread) return 0;
    PyInterpreterState* interpreter = PyThreadState_GetInterpreter(thread);
    if (interpreter == PyInterpreterState_Main()) return 0;
    const KnownInterpreter* record = find_known(interpreter);
    if (!record) {
        if (creating && PyThread_get_thread_ident() == creating_thread) return 0;
        PyErr_Format(PyExc_RuntimeError, "not allowed in an interpreter the engine did not make: %s", event);
        return -1;
    }
    if (!record->sealed) return 0;
    if (engine_compiling && std::strcmp(event, "compile") == 0) return 0;
    return judge(event, args, *record);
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

py::Ref call_as_engine(PyObject* function) {
    engine_calling = true;
    PyObject* result = PyObject_CallNoArgs(function);
    engine_calling = false;
    return py::Ref::steal(result);
}

PyThreadState* new_known_interpreter(const PyInterpreterConfig& config) {
    creating = true;
    creating_thread = PyThread_get_thread_ident();
    PyThreadState* thread = nullptr;
    const PyStatus status = Py_NewInterpreterFromConfig(&thread, &config);
    creating = false;
    if (PyStatus_Exception(status) || !thread) return nullptr;
    known()[PyThreadState_GetInterpreter(thread)];
    last_interpreter = nullptr;
    return thread;
}

void end_known_interpreter(PyThreadState* thread) {
    PyInterpreterState* interpreter = PyThreadState_GetInterpreter(thread);
    withdraw_trust();
    Py_EndInterpreter(thread);
    forget_known(interpreter);
}

void seal_interpreter(PyObject* importable, PyObject* trusted) {
    if (!PyFrozenSet_Check(importable) || !PyTuple_Check(trusted)) {
        PyErr_SetString(PyExc_TypeError, "sealing needs a frozenset and a tuple");
        throw py::ErrorAlreadySet{};
    }
    KnownInterpreter& record = current_record();
    KnownInterpreter sealed;
    const py::Ref names = py::checked(PyObject_GetIter(importable));
    while (const py::Ref name = py::Ref::steal(PyIter_Next(names.get()))) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
        if (!text) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "importable module names must be str");
            throw py::ErrorAlreadySet{};
        }
        sealed.importable.emplace(text, static_cast<size_t>(size));
    }
    if (PyErr_Occurred()) throw py::ErrorAlreadySet{};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(trusted); ++i)
        trust(PyTuple_GET_ITEM(trusted, i), sealed.trusted_code, sealed.sites);
    sealed.sealed = true;
    record = std::move(sealed);
}

void withdraw_trust() {
    KnownInterpreter* record = find_known(PyInterpreterState_Get());
    if (!record) return;
    record->sites.clear();
    record->trusted_code.clear();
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
