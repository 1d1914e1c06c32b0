#include "controller.hpp"

namespace tessar {
namespace {

struct ControllerObject {
    PyObject_HEAD
};

PyObject* controller_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", type->tp_name);
    return nullptr;
}

// One static type serves every interpreter of the process: they all share
// the main interpreter's allocator.
PyTypeObject controller_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "Controller";
    t.tp_basicsize = sizeof(ControllerObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_new = controller_new;
    return t;
}();

PyModuleDef controller_mod_def = {
    PyModuleDef_HEAD_INIT, "controller_mod", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyObject* make_controller_module() {
    if (PyType_Ready(&controller_type) < 0) return nullptr;
    PyObject* module = PyModule_Create(&controller_mod_def);
    if (!module) return nullptr;
    if (PyModule_AddObjectRef(module, "Controller", reinterpret_cast<PyObject*>(&controller_type)) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

}  // namespace tessar
