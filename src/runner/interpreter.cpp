/*
 * Creates, prepares and ends the sub-interpreters that bot code runs in. new_sub_interpreter calls
 * try_new_sub_interpreter up to three times. Between attempts it makes the main thread state
 * current and runs gc.collect there. put_engine_dirs_on_path and word_thread_refusal act on
 * whichever interpreter is current, and end_sub_interpreter ends one.
 */
#include "interpreter.hpp"

#include <cstdio>

namespace tessar {

PyThreadState* try_new_sub_interpreter() {
    PyInterpreterConfig config = {};
    config.use_main_obmalloc = 1;
    // Forking and exec of new programs are refused inside the interpreter.
    config.allow_fork = 0;
    config.allow_exec = 0;
    // A thread of bot code would share the GIL with the engine's thread and,
    // spinning in another interpreter, could keep it for good: bots get none.
    config.allow_threads = 0;
    config.allow_daemon_threads = 0;
    // Extension modules without multi-interpreter support may still be imported.
    config.check_multi_interp_extensions = 0;
    config.gil = PyInterpreterConfig_SHARED_GIL;
    PyThreadState* thread = nullptr;
    const PyStatus status = Py_NewInterpreterFromConfig(&thread, &config);
    // The status's details are dropped; callers see only nullptr.
    if (PyStatus_Exception(status)) return nullptr;
    return thread;
}

PyThreadState* new_sub_interpreter(PyThreadState* main_thread, PyObject* main_gc) {
    for (int attempt = 1;; ++attempt) {
        if (PyThreadState* thread = try_new_sub_interpreter()) return thread;
        // The third attempt either returns or breaks, so at most two collections run.
        if (attempt == 3) break;
        std::fprintf(stderr, "[engine] Py_NewInterpreterFromConfig failed (attempt %d), running GC and retrying\n",
                     attempt);
        // A failed attempt leaves the current thread state unspecified, so the main one is made
        // current before its collector is called.
        PyThreadState_Swap(main_thread);
        // A failing collection is ignored so the next attempt still happens.
        if (py::Ref result = py::Ref::steal(PyObject_CallMethod(main_gc, "collect", nullptr)); !result)
            PyErr_Clear();
    }
    std::fprintf(stderr,
                 "[engine] Py_NewInterpreterFromConfig failed after 3 attempts — ending game (engine "
                 "fault, not bot fault)\n");
    PyThreadState_Swap(main_thread);
    PyErr_SetString(PyExc_RuntimeError, "Py_NewInterpreterFromConfig failed: engine resource exhaustion");
    throw py::ErrorAlreadySet{};
}

void put_engine_dirs_on_path(const std::filesystem::path& engine_root) {
    const py::Ref sys = py::import("sys");
    const py::Ref path = py::attr(sys.get(), "path");
    const py::Ref py_dir = py::str((engine_root / "py").string());
    const py::Ref root_dir = py::str(engine_root.string());
    // Inserting at 0 and then 1 puts the py directory first and the root second, ahead of every
    // existing entry.
    py::checked(PyObject_CallMethod(path.get(), "insert", "nO", Py_ssize_t{0}, py_dir.get()));
    py::checked(PyObject_CallMethod(path.get(), "insert", "nO", Py_ssize_t{1}, root_dir.get()));
}

namespace {

PyObject* refuse_thread(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_RuntimeError,
                    "bots cannot start threads: a unit's code runs only during its turn, on the engine's thread");
    return nullptr;
}

// The cast is needed because a function taking keywords has three parameters.
PyMethodDef refuse_thread_def = {"start_new_thread", reinterpret_cast<PyCFunction>(refuse_thread),
                                 METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace

void word_thread_refusal() {
    const py::Ref thread_module = py::import("_thread");
    const py::Ref refuse = py::checked(PyCFunction_NewEx(&refuse_thread_def, nullptr, nullptr));
    py::check_status(PyObject_SetAttrString(thread_module.get(), "start_new_thread", refuse.get()));
    // start_new is replaced too, so neither name in _thread starts a thread.
    py::check_status(PyObject_SetAttrString(thread_module.get(), "start_new", refuse.get()));
}

void end_sub_interpreter(PyThreadState* thread) { Py_EndInterpreter(thread); }

}  // namespace tessar
