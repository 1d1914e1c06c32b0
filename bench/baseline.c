/* Bare baselines for the engine's benchmarks: the prescribed Python
 * operations of a unit turn and of a unit interpreter's life, written
 * plainly against the C API with nothing cached. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

static PyThreadState *new_interpreter(void) {
    PyInterpreterConfig config = {
        .use_main_obmalloc = 1, .allow_fork = 0, .allow_exec = 0, .allow_threads = 1,
        .allow_daemon_threads = 1, .check_multi_interp_extensions = 0,
        .gil = PyInterpreterConfig_SHARED_GIL};
    PyThreadState *thread = NULL;
    PyStatus status = Py_NewInterpreterFromConfig(&thread, &config);
    return PyStatus_Exception(status) ? NULL : thread;
}

/* Resident memory of this process in kilobytes, from /proc/self/statm. */
static long rss_kb(void) {
    long size = 0, resident = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (!statm) return -1;
    if (fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = -1;
    fclose(statm);
    return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* Loads the bot's Player class the way the engine's file loader does, in an
 * interpreter whose cyclic collector is off, as a unit's always is. */
static PyObject *load_player(const char *engine_root, const char *bot_path) {
    PyObject *globals = PyDict_New();
    if (!globals) return NULL;
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject *root = PyUnicode_FromString(engine_root), *path = PyUnicode_FromString(bot_path);
    PyDict_SetItemString(globals, "_root", root);
    PyDict_SetItemString(globals, "_path", path);
    Py_DECREF(root);
    Py_DECREF(path);
    PyObject *result = PyRun_String(
        "import gc\n"
        "gc.disable()\n"
        "import sys, os, importlib.util\n"
        "sys.path.insert(0, os.path.join(_root, 'py'))\n"
        "sys.path.insert(1, _root)\n"
        "import tessar\n"
        "_dir = os.path.dirname(_path)\n"
        "if _dir not in sys.path: sys.path.insert(0, _dir)\n"
        "_spec = importlib.util.spec_from_file_location('player_mod', _path)\n"
        "_mod = importlib.util.module_from_spec(_spec)\n"
        "_spec.loader.exec_module(_mod)\n"
        "_player = _mod.Player\n",
        Py_file_input, globals, globals);
    PyObject *player = NULL;
    if (result) {
        player = PyDict_GetItemString(globals, "_player");
        Py_XINCREF(player);
        Py_DECREF(result);
    }
    Py_DECREF(globals);
    return player;
}

/* A new interpreter, left current, with the bot's Player instantiated in it:
 * *player is NULL, the error printed, when loading failed. NULL when no
 * interpreter could be made. */
static PyThreadState *new_unit(const char *engine_root, const char *bot_path, PyObject **player) {
    PyThreadState *thread = new_interpreter();
    if (!thread) return NULL;
    PyObject *player_class = load_player(engine_root, bot_path);
    *player = player_class ? PyObject_CallNoArgs(player_class) : NULL;
    Py_XDECREF(player_class);
    if (!*player) PyErr_Print();
    return thread;
}

static int one_turn(PyObject *player, PyObject *main_dict, PyObject *none_code) {
    PyObject *r = PyEval_EvalCode(none_code, main_dict, main_dict);
    if (!r) return -1;
    Py_DECREF(r);
    PyObject *io = PyImport_ImportModule("io");
    if (!io) return -1;
    PyObject *buffer = PyObject_CallMethod(io, "StringIO", NULL);
    Py_DECREF(io);
    if (!buffer) return -1;
    PyObject *sys = PyImport_ImportModule("sys");
    if (!sys || PyObject_SetAttrString(sys, "stdout", buffer) < 0) return -1;
    Py_DECREF(sys);
    r = PyObject_CallMethod(player, "run", "O", Py_None);
    if (!r) return -1;
    Py_DECREF(r);
    r = PyEval_EvalCode(none_code, main_dict, main_dict);
    if (!r) return -1;
    Py_DECREF(r);
    PyObject *text = PyObject_CallMethod(buffer, "getvalue", NULL);
    Py_DECREF(buffer);
    if (!text) return -1;
    Py_DECREF(text);
    return 0;
}

/* turn_ns(engine_root, bot_path, turns, chunk=turns) -> nanoseconds per bare
 * turn: the turns are timed in runs of `chunk`, and the fastest run counts,
 * as the shortest round of a match does on the engine's side. */
static PyObject *turn_ns(PyObject *self, PyObject *args) {
    const char *engine_root, *bot_path;
    long turns, chunk = 0;
    if (!PyArg_ParseTuple(args, "ssl|l", &engine_root, &bot_path, &turns, &chunk)) return NULL;
    if (chunk <= 0 || chunk > turns) chunk = turns;
    PyThreadState *main_thread = PyThreadState_Get();
    PyObject *player = NULL;
    PyThreadState *thread = new_unit(engine_root, bot_path, &player);
    if (!thread) {
        PyThreadState_Swap(main_thread);
        PyErr_SetString(PyExc_RuntimeError, "no interpreter");
        return NULL;
    }
    PyObject *none_code = Py_CompileString("None", "<drain>", Py_eval_input);
    PyObject *main_dict = PyModule_GetDict(PyImport_AddModule("__main__"));
    int failed = !player || !none_code;
    PyThreadState_Swap(main_thread);
    long long fastest = -1;
    for (long done = 0; done + chunk <= turns && !failed; done += chunk) {
        long long started = now_ns();
        for (long i = 0; i < chunk && !failed; ++i) {
            PyThreadState_Swap(thread);
            failed = one_turn(player, main_dict, none_code) < 0;
            PyThreadState_Swap(main_thread);
        }
        long long elapsed = now_ns() - started;
        if (fastest < 0 || elapsed < fastest) fastest = elapsed;
    }
    PyThreadState_Swap(thread);
    if (failed && PyErr_Occurred()) PyErr_Print();
    Py_XDECREF(player);
    Py_XDECREF(none_code);
    Py_EndInterpreter(thread);
    PyThreadState_Swap(main_thread);
    if (failed) {
        PyErr_SetString(PyExc_RuntimeError, "baseline turn failed");
        return NULL;
    }
    return PyFloat_FromDouble((double)fastest / (double)chunk);
}

/* lives_ns(engine_root, bot_path, count) -> (nanoseconds in all, resident
 * kilobytes while all are alive). The interpreters are created and loaded
 * one after another while the earlier ones stay alive, then all ended: the
 * pattern of a match, whose units live side by side, so that no interpreter
 * reuses memory another has just given back. With a count of 1, a call
 * times one interpreter's whole life. */
static PyObject *lives_ns(PyObject *self, PyObject *args) {
    const char *engine_root, *bot_path;
    long count;
    if (!PyArg_ParseTuple(args, "ssl", &engine_root, &bot_path, &count)) return NULL;
    if (count < 1 || count > 256) {
        PyErr_SetString(PyExc_ValueError, "count must be 1 to 256");
        return NULL;
    }
    PyThreadState *main_thread = PyThreadState_Get();
    PyThreadState *threads[256];
    PyObject *players[256];
    long made = 0;
    long long started = now_ns();
    for (; made < count; ++made) {
        threads[made] = new_unit(engine_root, bot_path, &players[made]);
        if (!threads[made]) break;
        PyThreadState_Swap(main_thread);
    }
    long long paused = now_ns();
    long peak_kb = rss_kb();
    started += now_ns() - paused;
    for (long i = 0; i < made; ++i) {
        PyThreadState_Swap(threads[i]);
        Py_XDECREF(players[i]);
        Py_EndInterpreter(threads[i]);
    }
    long long elapsed = now_ns() - started;
    PyThreadState_Swap(main_thread);
    if (made < count) {
        PyErr_SetString(PyExc_RuntimeError, "no interpreter");
        return NULL;
    }
    return Py_BuildValue("(dl)", (double)elapsed, peak_kb);
}

/* bare_lives_ns(count) -> nanoseconds in all: count interpreters with no
 * imports at all (no site processing either: a new interpreter copies the
 * current one's configuration, which is changed for the call), created one
 * after another while the earlier ones stay alive, then all ended. The
 * floor of a unit interpreter's life. */
static PyObject *bare_lives_ns(PyObject *self, PyObject *args) {
    long count;
    if (!PyArg_ParseTuple(args, "l", &count)) return NULL;
    if (count < 1 || count > 256) {
        PyErr_SetString(PyExc_ValueError, "count must be 1 to 256");
        return NULL;
    }
    PyThreadState *main_thread = PyThreadState_Get();
    PyConfig *config = (PyConfig *)_PyInterpreterState_GetConfig(main_thread->interp);
    const int site_import = config->site_import;
    PyThreadState *threads[256];
    long made = 0;
    long long started = now_ns();
    config->site_import = 0;
    for (; made < count; ++made) {
        threads[made] = new_interpreter();
        if (!threads[made]) break;
        PyThreadState_Swap(main_thread);
    }
    config->site_import = site_import;
    for (long i = 0; i < made; ++i) {
        PyThreadState_Swap(threads[i]);
        Py_EndInterpreter(threads[i]);
    }
    long long elapsed = now_ns() - started;
    PyThreadState_Swap(main_thread);
    if (made < count) {
        PyErr_SetString(PyExc_RuntimeError, "no interpreter");
        return NULL;
    }
    return PyFloat_FromDouble((double)elapsed);
}

static PyMethodDef methods[] = {
    {"bare_lives_ns", bare_lives_ns, METH_VARARGS, NULL},
    {"lives_ns", lives_ns, METH_VARARGS, NULL},
    {"turn_ns", turn_ns, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "tessar_bench_baseline", NULL, -1, methods};

PyMODINIT_FUNC PyInit_tessar_bench_baseline(void) { return PyModule_Create(&module); }
