#include "interpreter.hpp"

#include <cstdio>
#include <vector>

#include "../hardening/audit_hook.hpp"
#include "module_cache.hpp"

namespace tessar {

PyThreadState* try_new_sub_interpreter() {
    PyInterpreterConfig config = {};
    config.use_main_obmalloc = 1;
    config.allow_fork = 0;
    config.allow_exec = 0;
    // A thread of bot code would share the GIL with the engine's thread and,
    // spinning in another interpreter, could keep it for good: bots get none.
    config.allow_threads = 0;
    config.allow_daemon_threads = 0;
    config.check_multi_interp_extensions = 0;
    config.gil = PyInterpreterConfig_SHARED_GIL;
    // A new interpreter copies the current one's configuration, `site`
    // processing included; a bot interpreter needs none of it (the engine
    // sets its sys.path), so the copy is made without it.
    struct WithoutSite {
        PyConfig* current = const_cast<PyConfig*>(_PyInterpreterState_GetConfig(PyInterpreterState_Get()));
        const int site_import = current->site_import;
        WithoutSite() {
            if (!legacy_interpreters()) current->site_import = 0;
        }
        ~WithoutSite() { current->site_import = site_import; }
    };
    const WithoutSite without_site;
    const StartUpModulesInMemory start_up;
    return new_known_interpreter(config);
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

PyObject* refuse_thread(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_RuntimeError,
                    "bots cannot start threads: a unit's code runs only during its turn, on the engine's thread");
    return nullptr;
}

const PyMethodDef refuse_thread_def = {"start_new_thread", reinterpret_cast<PyCFunction>(refuse_thread),
                                       METH_VARARGS | METH_KEYWORDS, nullptr};

void free_method_def(PyObject* capsule) { PyMem_Free(PyCapsule_GetPointer(capsule, "tessar.method")); }

// A function of the current interpreter made from its own copy of `def`
// (a function points into its definition): the copy goes with the function.
py::Ref function_of_own(const PyMethodDef& def) {
    auto* copy = static_cast<PyMethodDef*>(PyMem_Malloc(sizeof(PyMethodDef)));
    if (!copy) {
        PyErr_NoMemory();
        throw py::ErrorAlreadySet{};
    }
    *copy = def;
    PyObject* capsule = PyCapsule_New(copy, "tessar.method", free_method_def);
    if (!capsule) {
        PyMem_Free(copy);
        throw py::ErrorAlreadySet{};
    }
    const py::Ref owner = py::Ref::steal(capsule);
    // The capsule is the function's `self`: refuse_thread ignores it.
    return py::checked(PyCFunction_NewEx(copy, owner.get(), nullptr));
}

}  // namespace

void word_thread_refusal() {
    const py::Ref thread_module = py::import("_thread");
    const py::Ref refuse = function_of_own(refuse_thread_def);
    py::check_status(PyObject_SetAttrString(thread_module.get(), "start_new_thread", refuse.get()));
    py::check_status(PyObject_SetAttrString(thread_module.get(), "start_new", refuse.get()));
}

namespace {

// Calls a function of no arguments; what it raises is dropped.
void call_dropping_errors(PyObject* function) {
    if (!py::Ref::steal(PyObject_CallNoArgs(function))) PyErr_Clear();
}

PyObject* sys_list(const char* name) {
    PyObject* list = PySys_GetObject(name);  // borrowed
    if (!list || !PyList_Check(list)) {
        PyErr_Format(PyExc_RuntimeError, "sys.%s is not a list", name);
        throw py::ErrorAlreadySet{};
    }
    return list;
}

// Removes the modules whose names are not in `keep` from a module table
// (as a dict: a subclass's own methods are bot code).
void forget_modules(PyObject* table, PyObject* keep) {
    py::Ref names = py::Ref::steal(PyDict_Keys(table));
    if (!names) {
        PyErr_Clear();
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        PyObject* name = PyList_GET_ITEM(names.get(), i);
        const int kept = PySet_Contains(keep, name);
        if (kept == 0 && PyDict_DelItem(table, name) < 0) PyErr_Clear();
        if (kept < 0) PyErr_Clear();
    }
}

}  // namespace

EngineHandles take_engine_handles() {
    EngineHandles handles;
    handles.drain_code = compile_engine_code("None", "<drain>", Py_eval_input);
    handles.drain_globals = py::checked(PyDict_New());
    py::check_status(PyDict_SetItemString(handles.drain_globals.get(), "__builtins__", PyEval_GetBuiltins()));
    handles.collect = py::attr(py::import("gc").get(), "collect");
    const py::Ref atexit = py::import("atexit");
    handles.run_exit_functions = py::attr(atexit.get(), "_run_exitfuncs");
    handles.clear_exit_functions = py::attr(atexit.get(), "_clear");
    const py::Ref gc = py::import("gc");
    handles.collector_callbacks = py::attr(gc.get(), "callbacks");
    handles.collector_garbage = py::attr(gc.get(), "garbage");
    handles.all_objects = py::attr(gc.get(), "get_objects");
    handles.unfreeze = py::attr(gc.get(), "unfreeze");
    handles.codecs = take_codec_registry();
    handles.engine_modules = py::checked(PyFrozenSet_New(PyImport_GetModuleDict()));
    handles.engine_finders = py::checked(PyList_AsTuple(sys_list("meta_path")));
    // What the interpreter holds before bot code runs (its types' own
    // dictionaries, the codecs, `tessar`) is most of what it holds, and none
    // of it is garbage before the end: collections while the unit lives and
    // the first of its end then look only at what came later.
    py::call_method(gc.get(), "freeze");
    return handles;
}

int drain_pending(const EngineHandles& handles) {
    PyObject* globals = handles.drain_globals.get();
    int raised = 0;
    for (int i = 0; i < 100; ++i) {
        if (py::Ref::steal(PyEval_EvalCode(handles.drain_code.get(), globals, globals))) break;
        PyErr_Clear();
        ++raised;
    }
    return raised;
}

void collect_garbage(const EngineHandles& handles) { call_dropping_errors(handles.collect.get()); }

void run_bot_exit_callbacks(const EngineHandles& handles) {
    call_dropping_errors(handles.run_exit_functions.get());
    call_dropping_errors(handles.clear_exit_functions.get());
}

void release_bot_modules(const EngineHandles& handles) {
    // The modules the bot loaded go, as the interpreter's end would make them
    // go: from the interpreter's own table and from a sys.modules the bot
    // (or the hardening) put in its place; so do the finders that loaded them.
    PyObject* table = PyImport_GetModuleDict();  // borrowed
    forget_modules(table, handles.engine_modules.get());
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    if (modules && modules != table && PyDict_Check(modules)) forget_modules(modules, handles.engine_modules.get());
    PyObject* finders = PySys_GetObject("meta_path");  // borrowed
    if (finders && PyList_Check(finders) &&
        PyList_SetSlice(finders, 0, PY_SSIZE_T_MAX, handles.engine_finders.get()) < 0)
        PyErr_Clear();
    call_dropping_errors(handles.collect.get());
}

namespace {

void empty_list(PyObject* list) {
    if (PyList_SetSlice(list, 0, PY_SSIZE_T_MAX, nullptr) < 0) PyErr_Clear();
}

// The warnings state CPython keeps for the interpreter (filters, once
// registry, default action) is whatever the `warnings` module's attributes
// were at the last warning, and it is released only inside
// Py_EndInterpreter. A warning issued against a `warnings` module of the
// engine's own, with fresh attributes, makes the state hold those instead:
// with the default action "once" all three are taken, and the warning is
// "shown" by a function that does nothing.
void reset_warnings_state(PyObject* modules) {
    const py::Ref module = py::checked(PyModule_New("warnings"));
    const py::Ref empty = py::checked(PyUnicode_FromString(""));
    const py::Ref ignore = py::attr(empty.get(), "format");  // takes any arguments, does nothing
    py::check_status(PyModule_AddObjectRef(module.get(), "filters", py::checked(PyList_New(0)).get()));
    py::check_status(PyModule_AddObjectRef(module.get(), "_onceregistry", py::checked(PyDict_New()).get()));
    py::check_status(PyModule_AddStringConstant(module.get(), "_defaultaction", "once"));
    py::check_status(PyModule_AddObjectRef(module.get(), "_showwarnmsg", ignore.get()));
    py::check_status(PyModule_AddObjectRef(module.get(), "WarningMessage", ignore.get()));
    py::check_status(PyDict_SetItemString(modules, "warnings", module.get()));
    const py::Ref origin = py::checked(PyUnicode_FromString("<engine>"));
    const int warned = PyErr_WarnExplicitObject(PyExc_UserWarning, empty.get(), origin.get(), 1, origin.get(), nullptr);
    if (PyDict_DelItemString(modules, "warnings") < 0) PyErr_Clear();
    py::check_status(warned);
}

// Empties what CPython keeps for the interpreter outside its modules.
void reset_interpreter_state(const EngineHandles& handles, PyObject* modules) {
    // Only when set: unsetting raises an audit event a sealed interpreter
    // refuses (where nothing can set them anyway).
    PyThreadState* thread = PyThreadState_Get();
    if (thread->c_tracefunc) PyEval_SetTrace(nullptr, nullptr);
    if (thread->c_profilefunc) PyEval_SetProfile(nullptr, nullptr);
    if (PyObject* thread_dict = PyThreadState_GetDict()) PyDict_Clear(thread_dict);
    empty_list(handles.collector_callbacks.get());
    empty_list(handles.collector_garbage.get());
    call_dropping_errors(handles.clear_exit_functions.get());
    reset_interpreter_registries(handles.codecs);
    try {
        reset_warnings_state(modules);
    } catch (const py::ErrorAlreadySet&) {
        PyErr_Clear();
    }
}

// Empties what a namespace holds one level down: its lists, dicts and sets
// (sys.path, a module's caches and registries). CPython keeps copies of the
// first sys and builtins namespaces to the very end: what a bot put into
// these containers would otherwise go only then.
void empty_contents(PyObject* names) {
    const py::Ref values = py::Ref::steal(PyDict_Values(names));
    if (!values) {
        PyErr_Clear();
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
        PyObject* value = PyList_GET_ITEM(values.get(), i);
        if (PyList_CheckExact(value)) {
            empty_list(value);
        } else if (PyDict_CheckExact(value) && value != names) {
            PyDict_Clear(value);
        } else if (PySet_CheckExact(value)) {
            if (PySet_Clear(value) < 0) PyErr_Clear();
        }
    }
}

// Empties the module table and the namespace of every module still alive
// in the interpreter, whoever holds it (the table, a bot's sys.modules, a
// module a standard one imported, CPython's own records of built-in
// modules), one level inside them first, and the dict of every mutable
// class (CPython's registries keep instances of standard classes to the
// very end); builtins last. No Python code but the bot's own finalizers
// runs after this, so nothing needs these classes whole.
void wipe_modules(const EngineHandles& handles, PyObject* table) {
    std::vector<py::Ref> namespaces;
    std::vector<PyTypeObject*> classes;  // kept alive by `objects`
    // Listing objects runs no bot code; a sealed interpreter refuses it to bots.
    const py::Ref objects = call_as_engine(handles.all_objects.get());
    if (!objects || !PyList_Check(objects.get())) {
        PyErr_Clear();
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(objects.get()); ++i) {
        PyObject* object = PyList_GET_ITEM(objects.get(), i);
        if (PyModule_Check(object)) {
            if (PyObject* names = PyModule_GetDict(object)) namespaces.push_back(py::Ref::borrow(names));
        } else if (PyType_Check(object)) {
            auto* type = reinterpret_cast<PyTypeObject*>(object);
            if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) && !PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE))
                classes.push_back(type);
        }
    }
    PyErr_Clear();
    const py::Ref builtins = py::Ref::borrow(PyEval_GetBuiltins());
    PyDict_Clear(table);
    for (const py::Ref& names : namespaces) empty_contents(names.get());
    empty_contents(builtins.get());
    for (PyTypeObject* type : classes) {
        if (!type->tp_dict) continue;
        PyType_Modified(type);
        PyDict_Clear(type->tp_dict);
    }
    for (const py::Ref& names : namespaces)
        if (names.get() != builtins.get()) PyDict_Clear(names.get());
    PyDict_Clear(builtins.get());
}

}  // namespace

void wipe_interpreter(const EngineHandles& handles) {
    withdraw_trust();
    // Frozen objects are never collected, not even by the interpreter's end:
    // from here every collection takes them too.
    call_dropping_errors(handles.unfreeze.get());
    PyObject* table = PyImport_GetModuleDict();  // borrowed
    // Finalizers that run in one pass may leave objects again (through
    // references they kept): the next pass takes those. A pass that finds
    // nothing to collect ends it.
    for (int pass = 0; pass < 3; ++pass) {
        reset_interpreter_state(handles, table);
        wipe_modules(handles, table);
        const py::Ref collected = py::Ref::steal(PyObject_CallNoArgs(handles.collect.get()));
        const long count = collected ? PyLong_AsLong(collected.get()) : -1;
        PyErr_Clear();
        if (count == 0 && pass > 0) break;
    }
    reset_interpreter_state(handles, table);
    PyErr_Clear();
}

void end_sub_interpreter(PyThreadState* thread) { end_known_interpreter(thread); }

}  // namespace tessar
