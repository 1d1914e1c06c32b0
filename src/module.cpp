// The extension module tessar_engine and its one function, run_game; the
// same shared object also initialises controller_mod.
#include <atomic>
#include <string>

#include "bindings/controller.hpp"
#include "bindings/py_ref.hpp"
#include "fault.hpp"
#include "runner/bot_output.hpp"
#include "runner/runner.hpp"

namespace tessar {
namespace {

std::string utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) throw py::ErrorAlreadySet{};
    return std::string(data, static_cast<size_t>(size));
}

uint64_t unsigned_64(PyObject* number) {
    if (!PyLong_Check(number)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer",
                     Py_TYPE(number)->tp_name);
        throw py::ErrorAlreadySet{};
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(number);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::ErrorAlreadySet{};
    return value;
}

// Set while a match runs in this process. A second match may not start
// then: the engine keeps per-thread state for the match that runs.
std::atomic<bool> match_running{false};

class MatchRunning {
public:
    MatchRunning() { match_running = true; }
    ~MatchRunning() { match_running = false; }
    MatchRunning(const MatchRunning&) = delete;
    MatchRunning& operator=(const MatchRunning&) = delete;
};

// A bot may import this module and call run_game: from its own interpreter,
// or while a match is in progress, the call is refused before it does anything.
bool may_start_match() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_RuntimeError,
                        "run_game cannot be called from a bot: only the main interpreter may start a match");
        return false;
    }
    if (match_running) {
        PyErr_SetString(PyExc_RuntimeError,
                        "run_game cannot be called while a match is in progress in this process");
        return false;
    }
    return true;
}

PyObject* run_game(PyObject*, PyObject* args, PyObject* kwargs) {
    if (!may_start_match()) return nullptr;
    static const char* keywords[] = {"player_a", "player_b", "engine_root", "map_path",
                                     "replay", "seed", "turn_timeout_ms", "log", nullptr};
    PyObject *player_a, *player_b, *engine_root, *map_path;
    PyObject* replay = nullptr;
    PyObject* seed = nullptr;
    PyObject* turn_timeout_ms = nullptr;
    PyObject* log = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UUUU|UOO$O:run_game", const_cast<char**>(keywords),
                                     &player_a, &player_b, &engine_root, &map_path, &replay, &seed,
                                     &turn_timeout_ms, &log))
        return nullptr;
    try {
        MatchConfig config;
        config.player_a = utf8(player_a);
        config.player_b = utf8(player_b);
        config.engine_root = utf8(engine_root);
        config.map_path = utf8(map_path);
        if (replay) config.replay = utf8(replay);
        if (seed) config.seed = unsigned_64(seed);
        if (turn_timeout_ms) config.turn_timeout_ms = unsigned_64(turn_timeout_ms);
        if (log != Py_None) {
            if (!PyUnicode_Check(log)) {
                PyErr_Format(PyExc_TypeError, "run_game() argument 'log' must be str or None, not %.200s",
                             Py_TYPE(log)->tp_name);
                return nullptr;
            }
            config.log_path = utf8(log);
        }
        const MatchRunning running;
        return run_match(config).release();
    } catch (const py::ErrorAlreadySet&) {
        return nullptr;
    } catch (const Fault& fault) {
        PyErr_SetString(PyExc_RuntimeError, fault.what());
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

PyMethodDef engine_methods[] = {
    {"run_game", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_game)),
     METH_VARARGS | METH_KEYWORDS,
     "run_game(player_a, player_b, engine_root, map_path, replay=\"replay.replay26\", seed=1, "
     "turn_timeout_ms=0, *, log=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The output limits, for tools that tell players what a match keeps.
int add_output_limits(PyObject* module) {
    if (PyModule_AddIntConstant(module, "TURN_OUTPUT_LIMIT", static_cast<long>(kTurnOutputLimit)) < 0) return -1;
    return PyModule_AddIntConstant(module, "TEAM_OUTPUT_LIMIT", static_cast<long>(kTeamOutputLimit));
}

// Made anew by each import in each interpreter: a module object, or its
// function's __self__, is never one interpreter's object seen by another.
PyModuleDef_Slot engine_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(add_output_limits)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
    {0, nullptr},
};

PyModuleDef engine_module_def = {
    PyModuleDef_HEAD_INIT, "tessar_engine", nullptr, 0, engine_methods,
    engine_module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tessar

PyMODINIT_FUNC PyInit_tessar_engine() { return PyModuleDef_Init(&tessar::engine_module_def); }

PyMODINIT_FUNC PyInit_controller_mod() { return PyModuleDef_Init(&tessar::controller_module_def()); }
