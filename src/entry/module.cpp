// The extension module tessar_engine and its one function, run_game; the
// same shared object also initialises controller_mod.
#include <algorithm>
#include <iterator>
#include <atomic>
#include <string>

#include "../bindings/controller.hpp"
#include "../bindings/python/py_ref.hpp"
#include "../bindings/rule_shapes.hpp"
#include "../fault.hpp"
#include "../runner/records/bot_output.hpp"
#include "../runner/runner.hpp"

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

// A limit the caller puts on the process, in seconds: None, or a positive number.
bool process_limit(PyObject* value, const char* name, std::optional<double>& limit) {
    if (value == Py_None) return true;
    const double seconds = PyFloat_AsDouble(value);
    if (seconds == -1.0 && PyErr_Occurred()) return false;
    if (!(seconds > 0 && seconds < 1e9)) {
        PyErr_Format(PyExc_ValueError, "run_game() argument '%s' must be a positive number of seconds", name);
        return false;
    }
    limit = seconds;
    return true;
}

PyObject* run_game(PyObject*, PyObject* args, PyObject* kwargs) {
    if (!may_start_match()) return nullptr;
    static const char* keywords[] = {"player_a", "player_b", "engine_root", "map_path",
                                     "replay", "seed", "turn_timeout_ms", "log", "cpu_seconds",
                                     "match_timeout", "memory_mb", nullptr};
    PyObject *player_a, *player_b, *engine_root, *map_path;
    PyObject* replay = nullptr;
    PyObject* seed = nullptr;
    PyObject* turn_timeout_ms = nullptr;
    PyObject* log = Py_None;
    PyObject* cpu_seconds = Py_None;
    PyObject* match_timeout = Py_None;
    PyObject* memory_mb = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UUUU|UOO$OOOO:run_game", const_cast<char**>(keywords),
                                     &player_a, &player_b, &engine_root, &map_path, &replay, &seed,
                                     &turn_timeout_ms, &log, &cpu_seconds, &match_timeout, &memory_mb))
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
        if (!process_limit(cpu_seconds, "cpu_seconds", config.process_limits.cpu_seconds) ||
            !process_limit(match_timeout, "match_timeout", config.process_limits.wall_seconds))
            return nullptr;
        if (memory_mb != Py_None) {
            const uint64_t mib = unsigned_64(memory_mb);
            if (mib == 0 || mib > (uint64_t{1} << 40)) {
                PyErr_SetString(PyExc_ValueError, "run_game() argument 'memory_mb' must be a positive size in MiB");
                return nullptr;
            }
            config.process_limits.memory_bytes = mib << 20;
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

// The module's functions, as every interpreter's module copies them: a
// function object points into its table, so no table is shared between
// interpreters.
const PyMethodDef engine_methods[] = {
    {"run_game", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_game)),
     METH_VARARGS | METH_KEYWORDS,
     "run_game(player_a, player_b, engine_root, map_path, replay=\"replay.replay26\", seed=1, "
     "turn_timeout_ms=0, *, log=None, cpu_seconds=None, match_timeout=None, memory_mb=None)\n--\n\n"},
    {"rule_shapes", rule_shapes, METH_NOARGS,
     "rule_shapes()\n--\n\nEach turret kind's reach by facing and each unit kind's vision, as tile offsets."},
    {nullptr, nullptr, 0, nullptr},
};

// The output limits, for tools that tell players what a match keeps.
int add_output_limits(PyObject* module) {
    if (PyModule_AddIntConstant(module, "TURN_OUTPUT_LIMIT", static_cast<long>(kTurnOutputLimit)) < 0) return -1;
    return PyModule_AddIntConstant(module, "TEAM_OUTPUT_LIMIT", static_cast<long>(kTeamOutputLimit));
}

// Each module keeps its own copy of the table, freed with the module (which
// its functions keep alive).
struct EngineModuleState {
    PyMethodDef* methods;
};

void engine_module_free(void* module) {
    if (auto* state = static_cast<EngineModuleState*>(PyModule_GetState(static_cast<PyObject*>(module)))) {
        PyMem_Free(state->methods);
        state->methods = nullptr;
    }
}

int engine_module_exec(PyObject* module) {
    auto* state = static_cast<EngineModuleState*>(PyModule_GetState(module));
    state->methods = static_cast<PyMethodDef*>(PyMem_Calloc(std::size(engine_methods), sizeof(PyMethodDef)));
    if (!state->methods) {
        PyErr_NoMemory();
        return -1;
    }
    std::copy(std::begin(engine_methods), std::end(engine_methods), state->methods);
    if (PyModule_AddFunctions(module, state->methods) < 0) return -1;
    return add_output_limits(module);
}

// Made anew by each import in each interpreter: a module object, or its
// function's __self__, is never one interpreter's object seen by another.
PyModuleDef_Slot engine_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(engine_module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
    {0, nullptr},
};

PyModuleDef engine_module_def = {
    PyModuleDef_HEAD_INIT, "tessar_engine", nullptr, sizeof(EngineModuleState), nullptr,
    engine_module_slots, nullptr, nullptr, engine_module_free,
};

}  // namespace
}  // namespace tessar

PyMODINIT_FUNC PyInit_tessar_engine() { return PyModuleDef_Init(&tessar::engine_module_def); }

PyMODINIT_FUNC PyInit_controller_mod() { return PyModuleDef_Init(&tessar::controller_module_def()); }
