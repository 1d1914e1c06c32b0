// The only unit that reads the interpreter's own state record: CPython has
// no API to empty its codec registry or its Python audit hooks. It must see
// the record as the interpreter was built, hence the core build flag before
// any header (the engine is built against the CPython it runs in).
#define Py_BUILD_CORE 1
#define PY_SSIZE_T_CLEAN
#include <Python.h>
// C++ cannot read the C11 atomics of the internal headers; the compiler's
// builtins give the same layout.
#undef HAVE_STD_ATOMIC
#include <internal/pycore_interp.h>

#include "interpreter_registries.hpp"

namespace tessar {
namespace {

// Replaces `*slot` by `value` (a new reference or NULL); the old object is
// released last, once the interpreter holds the new one.
void replace(PyObject*& slot, PyObject* value) {
    PyObject* old = slot;
    slot = value;
    Py_XDECREF(old);
}

}  // namespace

CodecRegistry take_codec_registry() {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    CodecRegistry saved;
    // An interpreter's registry is made at its first codec look-up, which
    // its creation makes.
    if (!interpreter->codec_search_path || !interpreter->codec_error_registry) {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter has no codec registry");
        throw py::ErrorAlreadySet{};
    }
    saved.search_path = py::checked(PySequence_Tuple(interpreter->codec_search_path));
    saved.error_handlers = py::checked(PyDict_Copy(interpreter->codec_error_registry));
    return saved;
}

void reset_interpreter_registries(const CodecRegistry& saved) {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    if (saved.search_path) {
        PyObject* search_path = PySequence_List(saved.search_path.get());
        PyObject* cache = PyDict_New();
        PyObject* handlers = PyDict_Copy(saved.error_handlers.get());
        if (search_path && cache && handlers) {
            replace(interpreter->codec_search_path, search_path);
            replace(interpreter->codec_search_cache, cache);
            replace(interpreter->codec_error_registry, handlers);
        } else {
            Py_XDECREF(search_path);
            Py_XDECREF(cache);
            Py_XDECREF(handlers);
            PyErr_Clear();
        }
    }
    replace(interpreter->audit_hooks, nullptr);
    replace(interpreter->before_forkers, nullptr);
    replace(interpreter->after_forkers_parent, nullptr);
    replace(interpreter->after_forkers_child, nullptr);
    PyThreadState* thread = PyThreadState_Get();
    replace(thread->context, nullptr);
    thread->context_ver++;
    replace(thread->async_gen_firstiter, nullptr);
    replace(thread->async_gen_finalizer, nullptr);
}

}  // namespace tessar
