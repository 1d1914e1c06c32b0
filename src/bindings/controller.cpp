#include "controller.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "../fault.hpp"
#include "../calls/call_table.hpp"
#include "binder.hpp"
#include "python/py_convert.hpp"

namespace tessar {
namespace {

inline constexpr size_t kMethodCount = kCallCount;

// Every method of the class, in declaration order, as the binder's tables
// give them: the template each interpreter's class copies its own method
// table from (CPython writes nothing into a PyMethodDef, but a method
// descriptor points into its table, so no table is shared between
// interpreters). Filled when the first class is made, then read only.
std::array<PyMethodDef, kMethodCount + 1> method_defs{};

// Static and reachable from bot code, and why that is safe: the module
// definitions of tessar_engine and controller_mod (CPython wants one per
// extension; no Python code reads or changes them), this template and the
// text signatures (C data only C reads: what Python sees are str objects
// made from them), and interned names (immortal, immutable str objects,
// shared by CPython itself). Everything a bot can hold or change is made
// per interpreter: modules, classes, method tables, error classes, streams.

void collect_method_table() {
    size_t count = 0;
    for (auto family : {query_methods(), action_methods(), building_methods(), combat_methods()}) {
        for (const BoundMethod& method : family) {
            if (count == kMethodCount) fault("Controller method table is longer than expected");
            // A call's number is its row in the call table, on both sides of a call.
            if (std::strcmp(method.signature.name, kCalls[count].name) != 0)
                fault("Controller methods are not in the call table's order");
            method_defs[count] = {method.signature.name,
                                  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method.entry)),
                                  METH_FASTCALL | METH_KEYWORDS,
                                  text_signature_doc(method.signature)};
            ++count;
        }
    }
    if (count != kMethodCount) fault("Controller method table is shorter than expected");
}

bool method_table_ready() {
    if (method_defs[0].ml_name) return true;
    try {
        collect_method_table();
        return true;
    } catch (const Fault& f) {
        method_defs[0] = {};
        PyErr_SetString(PyExc_SystemError, f.what());
        return false;
    }
}

PyObject* controller_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined for Controller");
    return nullptr;
}

void controller_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<ControllerObject*>(self)->game.~GameHandle();
    type->tp_free(self);
    Py_DECREF(type);
}

// What a controller_mod module keeps for its Controller class, which finds
// it through the class's module: the internal error class and the class's
// own copy of the method table (the class keeps its module, so the table
// lives as long as the class and its method descriptors).
struct ModuleState {
    PyObject* internal_error;
    PyMethodDef* methods;
};

ModuleState& module_state(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

int module_traverse(PyObject* module, visitproc visit, void* arg) {
    if (auto* state = static_cast<ModuleState*>(PyModule_GetState(module))) Py_VISIT(state->internal_error);
    return 0;
}

int module_clear(PyObject* module) {
    if (auto* state = static_cast<ModuleState*>(PyModule_GetState(module))) Py_CLEAR(state->internal_error);
    return 0;
}

void module_free(void* module) {
    module_clear(static_cast<PyObject*>(module));
    if (auto* state = static_cast<ModuleState*>(PyModule_GetState(static_cast<PyObject*>(module)))) {
        PyMem_Free(state->methods);
        state->methods = nullptr;
    }
}

// A copy of the method table for one class (NULL with MemoryError set).
PyMethodDef* copy_method_table() {
    auto* methods = static_cast<PyMethodDef*>(PyMem_Calloc(method_defs.size(), sizeof(PyMethodDef)));
    if (!methods) {
        PyErr_NoMemory();
        return nullptr;
    }
    std::copy(method_defs.begin(), method_defs.end(), methods);
    return methods;
}

// Fills a new controller_mod with a Controller class and an internal error
// class of the current interpreter. The class is immutable: its
// attributes cannot be set or deleted from Python.
int controller_mod_exec(PyObject* module) {
    if (!method_table_ready()) return -1;
    ModuleState& state = module_state(module);
    state.methods = copy_method_table();
    if (!state.methods) return -1;
    state.internal_error = PyErr_NewException("controller_mod.InternalError", PyExc_BaseException, nullptr);
    if (!state.internal_error) return -1;
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(controller_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(controller_dealloc)},
        {Py_tp_methods, state.methods},
        {0, nullptr},
    };
    PyType_Spec spec = {"controller_mod.Controller", sizeof(ControllerObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    PyObject* controller = PyType_FromModuleAndSpec(module, &spec, nullptr);
    if (!controller) return -1;
    // The spec's dotted name gives the class its __module__; messages that
    // CPython words from the type name keep the bare "Controller". The type
    // keeps its own copy of the spec's name and frees that, not tp_name.
    reinterpret_cast<PyTypeObject*>(controller)->tp_name = "Controller";
    const int added = PyModule_AddObjectRef(module, "Controller", controller);
    Py_DECREF(controller);
    if (added < 0) return -1;
    return PyModule_AddObjectRef(module, "InternalError", state.internal_error);
}

PyModuleDef_Slot controller_mod_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(controller_mod_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
    {0, nullptr},
};

PyModuleDef controller_mod_def = {
    PyModuleDef_HEAD_INIT, "controller_mod", nullptr, sizeof(ModuleState), nullptr,
    controller_mod_slots, module_traverse, module_clear, module_free,
};

}  // namespace

PyModuleDef& controller_module_def() { return controller_mod_def; }

PyObject* make_controller_module() {
    // The module is made from its definition the way an import makes it;
    // the spec only names it. ModuleSpec is the import system's own class,
    // loaded in every interpreter: `importlib` itself (and the `warnings` it
    // imports) is not loaded for it.
    const py::Ref machinery = py::import("_frozen_importlib");
    const py::Ref name = py::str("controller_mod");
    const py::Ref spec = py::checked(
        PyObject_CallMethod(machinery.get(), "ModuleSpec", "OO", name.get(), Py_None));
    py::Ref module = py::checked(PyModule_FromDefAndSpec(&controller_mod_def, spec.get()));
    py::check_status(PyModule_ExecDef(module.get(), &controller_mod_def));
    return module.release();
}

void install_controller_class() {
    const py::Ref module = py::checked(make_controller_module());
    py::Ref controller = py::attr(module.get(), "Controller");
    const py::Ref tessar = py::import("tessar");
    py::check_status(PyObject_SetAttrString(tessar.get(), "Controller", controller.get()));
    PyTypeCacheEntry entry = build_type_cache();
    entry.controller_type = std::move(controller);
    register_type_cache(std::move(entry));
}

PyObject* internal_error_type(const ControllerObject& controller) {
    auto* type = Py_TYPE(reinterpret_cast<PyObject*>(const_cast<ControllerObject*>(&controller)));
    PyObject* module = reinterpret_cast<PyHeapTypeObject*>(type)->ht_module;
    return module ? module_state(module).internal_error : nullptr;
}

py::Ref new_controller(GameHandle game, EntityId unit) {
    PyObject* controller_class = registered_controller_type();
    if (!controller_class) fault("no Controller class registered for the active interpreter");
    auto* type = reinterpret_cast<PyTypeObject*>(controller_class);
    PyObject* raw = type->tp_alloc(type, 0);
    if (!raw) throw py::ErrorAlreadySet{};
    auto* self = reinterpret_cast<ControllerObject*>(raw);
    new (&self->game) GameHandle(std::move(game));
    self->unit = unit;
    self->owner_thread = PyThread_get_thread_ident();
    self->remote = nullptr;
    return py::Ref::steal(raw);
}

py::Ref new_remote_controller(RemoteLink& link, EntityId unit) {
    py::Ref controller = new_controller(GameHandle(), unit);
    reinterpret_cast<ControllerObject*>(controller.get())->remote = &link;
    return controller;
}

}  // namespace tessar
