#include "controller.hpp"

#include <new>
#include <utility>
#include <vector>

#include "../fault.hpp"
#include "binder.hpp"

namespace tessar {
namespace {

inline constexpr size_t kMethodCount = 81;

// Every method of the class, in declaration order, filled when the type is
// first made ready.
std::array<PyMethodDef, kMethodCount + 1> method_defs{};

void collect_method_table() {
    size_t count = 0;
    for (auto family : {query_methods(), action_methods(), building_methods(), combat_methods()}) {
        for (const BoundMethod& method : family) {
            if (count == kMethodCount) fault("Controller method table is longer than expected");
            method_defs[count] = {method.spec->name,
                                  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method.entry)),
                                  METH_FASTCALL | METH_KEYWORDS,
                                  text_signature_doc(*method.spec)};
            ++count;
        }
    }
    if (count != kMethodCount) fault("Controller method table is shorter than expected");
}

PyObject* controller_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", type->tp_name);
    return nullptr;
}

void controller_dealloc(PyObject* self) {
    reinterpret_cast<ControllerObject*>(self)->game.~GameHandle();
    Py_TYPE(self)->tp_free(self);
}

// One static type serves every interpreter of the process: they all share
// the main interpreter's allocator.
PyTypeObject controller_type_object = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "Controller";
    t.tp_basicsize = sizeof(ControllerObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_new = controller_new;
    t.tp_dealloc = controller_dealloc;
    return t;
}();

PyObject* internal_error = nullptr;

bool ready_types() {
    if (controller_type_object.tp_methods) return true;
    try {
        collect_method_table();
    } catch (const Fault& f) {
        PyErr_SetString(PyExc_SystemError, f.what());
        return false;
    }
    controller_type_object.tp_methods = method_defs.data();
    if (PyType_Ready(&controller_type_object) < 0) {
        controller_type_object.tp_methods = nullptr;
        return false;
    }
    internal_error = PyErr_NewException("controller_mod.InternalError", PyExc_BaseException, nullptr);
    return internal_error != nullptr;
}

PyModuleDef controller_mod_def = {
    PyModuleDef_HEAD_INIT, "controller_mod", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyTypeObject& controller_type() { return controller_type_object; }

PyObject* internal_error_type() { return internal_error; }

PyObject* make_controller_module() {
    if (!ready_types()) return nullptr;
    PyObject* module = PyModule_Create(&controller_mod_def);
    if (!module) return nullptr;
    py::Ref owned = py::Ref::steal(module);
    if (PyModule_AddObjectRef(module, "Controller", reinterpret_cast<PyObject*>(&controller_type_object)) < 0 ||
        PyModule_AddObjectRef(module, "InternalError", internal_error) < 0)
        return nullptr;
    return owned.release();
}

py::Ref new_controller(GameHandle game, EntityId unit) {
    PyObject* raw = controller_type_object.tp_alloc(&controller_type_object, 0);
    if (!raw) throw py::ErrorAlreadySet{};
    auto* self = reinterpret_cast<ControllerObject*>(raw);
    new (&self->game) GameHandle(std::move(game));
    self->unit = unit;
    self->owner_thread = PyThread_get_thread_ident();
    return py::Ref::steal(raw);
}

}  // namespace tessar
