#include "interpreter.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace tessar {

PyThreadState* try_new_sub_interpreter() {
    PyInterpreterConfig config = {};
    config.use_main_obmalloc = 1;
    config.allow_fork = 0;
    config.allow_exec = 0;
    config.allow_threads = 1;
    config.allow_daemon_threads = 1;
    config.check_multi_interp_extensions = 0;
    config.gil = PyInterpreterConfig_SHARED_GIL;
    PyThreadState* thread = nullptr;
    const PyStatus status = Py_NewInterpreterFromConfig(&thread, &config);
    if (PyStatus_Exception(status)) return nullptr;
    return thread;
}

PyThreadState* new_sub_interpreter(PyThreadState* main_thread, PyObject* main_gc) {
    for (int attempt = 1;; ++attempt) {
        if (PyThreadState* thread = try_new_sub_interpreter()) return thread;
        if (attempt == 3) break;
        std::fprintf(stderr, "[engine] Py_NewInterpreterFromConfig failed (attempt %d), running GC and retrying\n",
                     attempt);
        PyThreadState_Swap(main_thread);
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
    py::checked(PyObject_CallMethod(path.get(), "insert", "nO", Py_ssize_t{0}, py_dir.get()));
    py::checked(PyObject_CallMethod(path.get(), "insert", "nO", Py_ssize_t{1}, root_dir.get()));
}

namespace {

// The thread identifiers of the interpreter's other thread states. With the
// GIL held the list cannot change under us.
std::vector<unsigned long> other_threads(PyThreadState* own) {
    std::vector<unsigned long> ids;
    for (PyThreadState* t = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(own)); t;
         t = PyThreadState_Next(t))
        if (t != own) ids.push_back(t->thread_id);
    return ids;
}

// Asks every other thread to end with SystemExit and lets them run, until
// none is left or the time is up.
bool stop_other_threads(PyThreadState* own) {
    using namespace std::chrono;
    const auto give_up = steady_clock::now() + seconds(2);
    for (;;) {
        const std::vector<unsigned long> ids = other_threads(own);
        if (ids.empty()) return true;
        if (steady_clock::now() > give_up) return false;
        for (const unsigned long id : ids) PyThreadState_SetAsyncExc(id, PyExc_SystemExit);
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(milliseconds(2));
        Py_END_ALLOW_THREADS
    }
}

}  // namespace

void end_sub_interpreter(PyThreadState* thread, const std::string& owner, Team team) {
    if (!stop_other_threads(thread)) {
        std::fprintf(stderr, "[runner] %s left a thread running that could not be stopped; ending the match\n",
                     owner.c_str());
        std::fflush(stdout);
        std::_Exit(team == Team::A ? 10 : 11);
    }
    Py_EndInterpreter(thread);
}

}  // namespace tessar
