/*
 * Serves a bot interpreter's imports from a per-process, in-memory table of the engine's modules,
 * and its start-up codecs from a frozen-module table built from that table. `prepare_bot_imports`
 * runs the `module_cache` script once per engine root to fill the table and reads the site
 * directories once. `prepare_bot_interpreter` then puts the engine and site directories on
 * `sys.path` and installs a finder at the front of `sys.meta_path`. That finder unmarshals code
 * afresh for each import and hands extension modules to CPython's file loader.
 * `close_module_cache` disables and removes the finder; `TESSAR_BENCH_LEGACY_INTERPRETERS=1` turns
 * all of this off.
 */
#include "module_cache.hpp"

#include <marshal.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "../../fault.hpp"
#include "scripts.hpp"

namespace tessar {
namespace {

namespace fs = std::filesystem;

// One entry of the script's `_modules` list; `extension` is true exactly when the script gave no
// code, and `code` is then left empty.
struct CachedModule {
    std::string origin;
    std::string package_dir;  // empty for a plain module
    std::string code;         // marshalled; empty for an extension module
    bool extension = false;
};
using ModuleTable = std::unordered_map<std::string, CachedModule>;
using NameSet = std::set<std::string, std::less<>>;

// What the process read once. Only touched with the GIL held.
struct ProcessImports {
    // Filled once per engine root and never replaced; finders share the table through the pointer,
    // so it stays alive while any interpreter uses it.
    std::map<std::string, std::shared_ptr<const ModuleTable>> tables;  // by engine root
    bool site_read = false;
    std::vector<std::string> site_dirs;
    // Cached for the process, so files a bot folder gains after its first listing are never seen.
    std::map<std::string, std::shared_ptr<const NameSet>> folders;  // top-level names by bot folder
    // The start-up modules as a frozen-module table (ended by a null
    // entry), pointing into `start_up_source`; empty until prepared.
    std::vector<struct _frozen> start_up;
    // Keeps the table alive that the `_frozen` entries' name and code pointers point into; its map
    // is node-based, so those pointers stay valid.
    std::shared_ptr<const ModuleTable> start_up_source;
};

ProcessImports& process_imports() {
    // Allocated and never destroyed, so no destructor releases its contents at process exit.
    static auto* imports = new ProcessImports();
    return *imports;
}

// Copies a str as UTF-8 into a C++ string, throwing the Python error if the object is not str or
// cannot be encoded.
std::string text_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) throw py::ErrorAlreadySet{};
    return std::string(data, static_cast<size_t>(size));
}

// Runs the `module_cache` script with `_engine_py` set to the root's "py" directory and converts
// the `_modules` list it leaves into the table. A later duplicate name replaces the earlier one.
std::shared_ptr<const ModuleTable> read_modules(const fs::path& engine_root) {
    const py::Ref namespace_dict = py::checked(PyDict_New());
    py::check_status(PyDict_SetItemString(namespace_dict.get(), "_engine_py", py::str((engine_root / "py").string()).get()));
    run_script(scripts::module_cache, "<module_cache>", namespace_dict.get());
    PyObject* modules = PyDict_GetItemString(namespace_dict.get(), "_modules");  // borrowed
    if (!modules || !PyList_Check(modules)) fault("module cache left no _modules list");
    auto table = std::make_shared<ModuleTable>();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(modules); ++i) {
        PyObject* entry = PyList_GET_ITEM(modules, i);
        // Each entry is (name, origin, package directory or None, marshalled code bytes or None).
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 4) fault("module cache: a malformed entry");
        PyObject* package_dir = PyTuple_GET_ITEM(entry, 2);
        PyObject* code = PyTuple_GET_ITEM(entry, 3);
        CachedModule module;
        module.origin = text_of(PyTuple_GET_ITEM(entry, 1));
        if (package_dir != Py_None) module.package_dir = text_of(package_dir);
        module.extension = code == Py_None;
        if (!module.extension) {
            if (!PyBytes_Check(code)) fault("module cache: code that is not bytes");
            module.code.assign(PyBytes_AS_STRING(code), static_cast<size_t>(PyBytes_GET_SIZE(code)));
        }
        table->insert_or_assign(text_of(PyTuple_GET_ITEM(entry, 0)), std::move(module));
    }
    return table;
}

// The directories `site` would add for a sub-interpreter (user site first,
// then the site-packages), without reading their .pth files; none when the
// main interpreter runs without site processing, as its sub-interpreters did.
std::vector<std::string> read_site_dirs() {
    const PyConfig* config = _PyInterpreterState_GetConfig(PyInterpreterState_Get());
    if (!config->site_import) return {};
    const py::Ref site = py::import("site");
    py::Ref user_enabled = py::attr(site.get(), "ENABLE_USER_SITE");
    // `ENABLE_USER_SITE` is None while undecided; in that case `check_enableusersite()` gives the
    // answer.
    if (user_enabled.get() == Py_None) user_enabled = py::checked(PyObject_CallMethod(site.get(), "check_enableusersite", nullptr));
    std::vector<std::string> dirs;
    const auto add_if_folder = [&](PyObject* path) {
        if (!PyUnicode_Check(path)) return;
        const std::string text = text_of(path);
        std::error_code error;
        // Non-str entries and paths that are not existing directories are skipped, and filesystem
        // errors count as "not a directory".
        if (fs::is_directory(text, error)) dirs.push_back(text);
    };
    const int user = PyObject_IsTrue(user_enabled.get());
    py::check_status(user);
    if (user) add_if_folder(py::checked(PyObject_CallMethod(site.get(), "getusersitepackages", nullptr)).get());
    const py::Ref packages = py::checked(PyObject_CallMethod(site.get(), "getsitepackages", nullptr));
    const py::Ref listed = py::checked(PySequence_List(packages.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) add_if_folder(PyList_GET_ITEM(listed.get(), i));
    return dirs;
}

// The top-level module names a bot folder holds (a module file of any kind,
// or a folder), listed once per process.
std::shared_ptr<const NameSet> folder_names(const std::string& folder) {
    auto& folders = process_imports().folders;
    if (const auto found = folders.find(folder); found != folders.end()) return found->second;
    auto names = std::make_shared<NameSet>();
    std::error_code error;
    // An empty folder means the working directory. A listing error ends the loop silently, and the
    // names found so far are still cached.
    for (fs::directory_iterator it(folder.empty() ? "." : folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // The name is cut at its first dot: "json.py" and "json.cpython-311.so" both give "json",
        // and ".hidden" gives the empty name.
        names->insert(name.substr(0, name.find('.')));
    }
    folders.emplace(folder, names);
    return names;
}

// ------------------------------------------------------------ the finder

struct FinderState {
    // The `table` pointer is shared with the process cache. The two raw objects are strong
    // references this state owns, released in `dealloc`.
    std::shared_ptr<const ModuleTable> table;
    std::shared_ptr<const NameSet> shadowed;  // may be null
    bool closed = false;
    PyObject* module_spec = nullptr;       // ModuleSpec of this interpreter
    PyObject* extension_loader = nullptr;  // ExtensionFileLoader of this interpreter
};

// The finder's own state lives on the C++ heap and is owned by the object, which is also its
// loader.
struct Finder {
    PyObject_HEAD
    FinderState* state;
};

FinderState& state_of(PyObject* self) { return *reinterpret_cast<Finder*>(self)->state; }

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // The state is null only if construction failed before it was attached.
    if (FinderState* state = reinterpret_cast<Finder*>(self)->state) {
        Py_XDECREF(state->module_spec);
        Py_XDECREF(state->extension_loader);
        delete state;
    }
    type->tp_free(self);
    // Instances of a heap type hold a reference to it; the type is released after the memory.
    Py_DECREF(type);
}

// Returns nothing if the finder is closed, the name is not an encodable str (the error is
// cleared), the name is not in the table, or the bot folder shadows it.
const CachedModule* look_up(const FinderState& state, PyObject* name, std::string& text) {
    if (state.closed || !PyUnicode_Check(name)) return nullptr;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(name, &size);
    if (!data) {
        PyErr_Clear();
        return nullptr;
    }
    text.assign(data, static_cast<size_t>(size));
    const auto found = state.table->find(text);
    if (found == state.table->end()) return nullptr;
    // The top-level component decides shadowing: with json.py in the bot folder, "json.decoder" is
    // not served here either, so the other finders load the bot's own.
    if (state.shadowed && state.shadowed->count(std::string_view(text).substr(0, text.find('.')))) return nullptr;
    return &found->second;
}

// find_spec(name, path=None, target=None)
PyObject* find_spec(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "find_spec(name, path=None, target=None)");
        return nullptr;
    }
    FinderState& state = state_of(self);
    std::string name;
    const CachedModule* module = look_up(state, args[0], name);
    // None tells the import system to ask the next finder on `sys.meta_path`.
    if (!module) Py_RETURN_NONE;
    const py::Ref origin = py::Ref::steal(
        PyUnicode_DecodeFSDefaultAndSize(module->origin.data(), static_cast<Py_ssize_t>(module->origin.size())));
    if (!origin) return nullptr;
    py::Ref loader = py::Ref::borrow(self);
    // Extension modules cannot run from memory; their spec names a new ExtensionFileLoader for the
    // origin file instead of this finder.
    if (module->extension) {
        loader = py::Ref::steal(PyObject_CallFunctionObjArgs(state.extension_loader, args[0], origin.get(), nullptr));
        if (!loader) return nullptr;
    }
    const py::Ref positional = py::Ref::steal(PyTuple_Pack(2, args[0], loader.get()));
    const py::Ref keywords = py::Ref::steal(Py_BuildValue("{s:O,s:O}", "origin", origin.get(), "is_package",
                                                          module->package_dir.empty() ? Py_False : Py_True));
    if (!positional || !keywords) return nullptr;
    py::Ref spec = py::Ref::steal(PyObject_Call(state.module_spec, positional.get(), keywords.get()));
    if (!spec) return nullptr;
    // As a module found on the file system: __file__ and __cached__ are set.
    if (PyObject_SetAttrString(spec.get(), "has_location", Py_True) < 0) return nullptr;
    if (!module->package_dir.empty()) {
        const py::Ref location = py::Ref::steal(PyUnicode_DecodeFSDefaultAndSize(
            module->package_dir.data(), static_cast<Py_ssize_t>(module->package_dir.size())));
        // A failed decode leaves `locations` empty as well, so the one check covers both.
        const py::Ref locations = location ? py::Ref::steal(PyList_New(1)) : py::Ref();
        if (!locations) return nullptr;
        PyList_SET_ITEM(locations.get(), 0, Py_NewRef(location.get()));
        if (PyObject_SetAttrString(spec.get(), "submodule_search_locations", locations.get()) < 0) return nullptr;
    }
    return spec.release();
}

// None makes the import system create the module itself.
PyObject* create_module(PyObject*, PyObject*) { Py_RETURN_NONE; }

// exec_module(module): runs the module's code, unmarshalled afresh, in it.
PyObject* exec_module(PyObject* self, PyObject* module) {
    FinderState& state = state_of(self);
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "exec_module() needs a module");
        return nullptr;
    }
    const py::Ref name = py::Ref::steal(PyModule_GetNameObject(module));
    if (!name) return nullptr;
    std::string text;
    const CachedModule* cached = look_up(state, name.get(), text);
    if (!cached || cached->extension) {
        PyErr_Format(PyExc_ImportError, "no module %R to load from memory", name.get());
        return nullptr;
    }
    // Unmarshalled on every import, so no code object is shared between interpreters or reloads.
    const py::Ref code = py::Ref::steal(
        PyMarshal_ReadObjectFromString(cached->code.data(), static_cast<Py_ssize_t>(cached->code.size())));
    if (!code) return nullptr;
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    const int has_builtins = PyDict_Contains(dict, py::str("__builtins__").get());
    if (has_builtins < 0) return nullptr;
    // Evaluation needs `__builtins__` in the globals; an existing one is kept.
    if (!has_builtins && PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()) < 0) return nullptr;
    const py::Ref result = py::Ref::steal(PyEval_EvalCode(code.get(), dict, dict));
    if (!result) return nullptr;
    Py_RETURN_NONE;
}

// is_package(name), as the file loaders answer it.
PyObject* is_package(PyObject* self, PyObject* name) {
    std::string text;
    const CachedModule* cached = look_up(state_of(self), name, text);
    if (!cached) {
        PyErr_Format(PyExc_ImportError, "no module %R in memory", name);
        return nullptr;
    }
    return PyBool_FromLong(!cached->package_dir.empty());
}

// `find_spec` takes up to three positional arguments as a vector, hence the fastcall flag and the
// function-pointer cast.
PyMethodDef kMethods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find_spec)), METH_FASTCALL,
     nullptr},
    {"create_module", create_module, METH_O, nullptr},
    {"exec_module", exec_module, METH_O, nullptr},
    {"is_package", is_package, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// Disallowing instantiation means Python code cannot call the type; instances come only from
// `new_finder`.
PyType_Spec kSpec = {
    "EngineModuleCache", sizeof(Finder), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, kSlots,
};

// Each interpreter has its own type object, so a finder is recognised by the shared dealloc
// function rather than by its type.
bool is_finder(PyObject* object) { return Py_TYPE(object)->tp_dealloc == dealloc; }

// `module_spec` and `extension_loader` are looked up in the current interpreter, so the finder
// belongs to that interpreter alone.
py::Ref new_finder(std::shared_ptr<const ModuleTable> table, std::shared_ptr<const NameSet> shadowed) {
    auto state = std::make_unique<FinderState>();
    state->table = std::move(table);
    state->shadowed = std::move(shadowed);
    state->module_spec = py::attr(py::import("_frozen_importlib").get(), "ModuleSpec").release();
    state->extension_loader = py::attr(py::import("_frozen_importlib_external").get(), "ExtensionFileLoader").release();
    // Each interpreter gets a type of its own: nothing of it is shared.
    const py::Ref type = py::checked(PyType_FromSpec(&kSpec));
    auto* finder = PyObject_New(Finder, reinterpret_cast<PyTypeObject*>(type.get()));
    // The unique_ptr still owns the state and deletes it on this throw; the two references it
    // already holds are released here.
    if (!finder) {
        Py_XDECREF(state->module_spec);
        Py_XDECREF(state->extension_loader);
        throw py::ErrorAlreadySet{};
    }
    finder->state = state.release();
    return py::Ref::steal(reinterpret_cast<PyObject*>(finder));
}

// Returns a borrowed reference, and throws RuntimeError if the `sys` attribute is missing or not a
// list.
PyObject* sys_list(const char* name) {
    PyObject* list = PySys_GetObject(name);  // borrowed
    if (!list || !PyList_Check(list)) {
        PyErr_Format(PyExc_RuntimeError, "sys.%s is not a list", name);
        throw py::ErrorAlreadySet{};
    }
    return list;
}

void insert_path(PyObject* path, Py_ssize_t index, const std::string& entry) {
    py::check_status(PyList_Insert(path, index, py::str(entry).get()));
}

}  // namespace

// The environment is read once per process; only the exact value "1" selects legacy mode.
bool legacy_interpreters() {
    static const bool legacy = [] {
        const char* value = std::getenv("TESSAR_BENCH_LEGACY_INTERPRETERS");
        return value && std::string_view(value) == "1";
    }();
    return legacy;
}

namespace {

// The codec modules an interpreter imports while it is created, before any finder of this file is
// installed.
constexpr const char* kStartUpModules[] = {"encodings", "encodings.aliases", "encodings.utf_8"};

// If any of the three modules is missing or an extension, nothing is stored and `start_up` stays
// empty. A later `prepare_bot_imports` call, possibly with another root, then tries again.
void prepare_start_up(ProcessImports& imports, std::shared_ptr<const ModuleTable> table) {
    std::vector<struct _frozen> frozen;
    for (const char* name : kStartUpModules) {
        const auto found = table->find(name);
        if (found == table->end() || found->second.extension) return;  // all or none
        const CachedModule& module = found->second;
        // Fields in `_frozen` order: name, code, size, package flag (1 when the entry has a
        // package directory), and no aliases.
        frozen.push_back({found->first.c_str(), reinterpret_cast<const unsigned char*>(module.code.data()),
                          static_cast<int>(module.code.size()), module.package_dir.empty() ? 0 : 1, nullptr});
    }
    // The terminating entry of null name that CPython's frozen-module lookup stops at.
    frozen.push_back({nullptr, nullptr, 0, 0, nullptr});
    imports.start_up = std::move(frozen);
    imports.start_up_source = std::move(table);
}

}  // namespace

// Swaps the start-up table into `PyImport_FrozenModules` for this object's lifetime, so an
// interpreter created meanwhile finds the encodings modules in memory. The destructor restores
// whatever was there before.
StartUpModulesInMemory::StartUpModulesInMemory() : saved_(PyImport_FrozenModules) {
    const ProcessImports& imports = process_imports();
    // A table of the embedding program's own is left alone.
    if (!imports.start_up.empty() && !saved_ && !legacy_interpreters()) PyImport_FrozenModules = imports.start_up.data();
}

StartUpModulesInMemory::~StartUpModulesInMemory() { PyImport_FrozenModules = saved_; }

// Must run with the GIL held, before the interpreters it serves are prepared.
void prepare_bot_imports(const fs::path& engine_root) {
    if (legacy_interpreters()) return;
    ProcessImports& imports = process_imports();
    if (!imports.site_read) {
        imports.site_dirs = read_site_dirs();
        imports.site_read = true;
    }
    const std::string key = engine_root.string();
    if (!imports.tables.count(key)) imports.tables.emplace(key, read_modules(engine_root));
    // Only the first table with all three start-up modules provides them; tables of later roots
    // never replace it.
    if (imports.start_up.empty()) prepare_start_up(imports, imports.tables.at(key));
}

// Runs inside a new interpreter. `bot_folder`, when given, is listed so that the bot's own
// top-level modules take precedence over cached ones.
py::Ref prepare_bot_interpreter(const fs::path& engine_root, const std::string* bot_folder) {
    PyObject* path = sys_list("path");
    insert_path(path, 0, (engine_root / "py").string());
    insert_path(path, 1, engine_root.string());
    const ProcessImports& imports = process_imports();
    const auto table = imports.tables.find(engine_root.string());
    // The old way loaded `importlib` for the Controller's module spec.
    if (legacy_interpreters()) py::import("importlib.machinery");
    // The finder is absent in legacy mode, and also when `prepare_bot_imports` never read this
    // root; None is returned in both cases.
    if (legacy_interpreters() || table == imports.tables.end()) return py::Ref::borrow(Py_None);
    // Sub-interpreters are made without `site`, so its directories are appended here, at most once
    // each and without .pth processing.
    for (const std::string& dir : imports.site_dirs) {
        const py::Ref entry = py::str(dir);
        const int present = PySequence_Contains(path, entry.get());
        py::check_status(present);
        if (!present) py::check_status(PyList_Append(path, entry.get()));
    }
    py::Ref finder = new_finder(table->second, bot_folder ? folder_names(*bot_folder) : nullptr);
    // At index 0 the finder is asked before the built-in, frozen and path finders.
    py::check_status(PyList_Insert(sys_list("meta_path"), 0, finder.get()));
    return finder;
}

// Failures other than removing the item are ignored: a missing or non-list `meta_path` does
// nothing.
void close_module_cache() {
    PyObject* meta_path = PySys_GetObject("meta_path");  // borrowed
    if (!meta_path || !PyList_Check(meta_path)) return;
    // Walking backwards keeps the indexes still to visit valid after each removal.
    for (Py_ssize_t i = PyList_GET_SIZE(meta_path); i-- > 0;) {
        PyObject* finder = PyList_GET_ITEM(meta_path, i);
        if (!is_finder(finder)) continue;
        // Closed first, so references kept elsewhere, such as loaders in module specs, stop
        // serving modules too.
        state_of(finder).closed = true;
        py::check_status(PyList_SetSlice(meta_path, i, i + 1, nullptr));
    }
}

}  // namespace tessar
