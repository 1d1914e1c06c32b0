#include "bot_loading.hpp"

#include "../../fault.hpp"
#include "../interpreters/module_cache.hpp"
#include "precompiled.hpp"
#include "sources.hpp"

namespace tessar {
namespace {

const std::string& player_path(const MatchConfig& config, Team team) {
    return team == Team::A ? config.player_a : config.player_b;
}

// The team's code map once obtain_bots has run; nullptr in source mode.
const CodeMap* code_map(const MatchConfig& config, Team team) {
    const std::optional<CodeMap>& bytecode = team == Team::A ? config.bytecode_a : config.bytecode_b;
    return bytecode ? &*bytecode : nullptr;
}

// After obtain_bots both teams have a code map, or neither has.
bool precompiled_mode(const MatchConfig& config) { return config.bytecode_a.has_value(); }

// An extension module written for one interpreter per process (single-phase
// initialisation, numpy among them) loads in the first unit's interpreter and
// then fails in every other one. The check makes it fail at once, in every
// interpreter, with an ImportError naming the module.
void refuse_single_interpreter_extensions() {
    const py::Ref imp = py::import("_imp");
    py::checked(PyObject_CallMethod(imp.get(), "_override_multi_interp_extensions_check", "i", 1));
}

// The ImportError of a single-interpreter extension module in the chain of
// `error`, the deepest one (a package's own import error may wrap it in pages
// of advice), or nullptr. Borrowed: the chain keeps it alive.
PyObject* single_interpreter_extension_error(PyObject* error) {
    const py::Ref phrase = py::str("does not support loading in subinterpreters");
    PyObject* found = nullptr;
    for (int depth = 0; error && error != Py_None && depth < 32; ++depth) {
        if (PyErr_GivenExceptionMatches(error, PyExc_ImportError)) {
            const py::Ref text = py::Ref::steal(PyObject_Str(error));
            if (!text) PyErr_Clear();
            else if (PyUnicode_Find(text.get(), phrase.get(), 0, PY_SSIZE_T_MAX, 1) >= 0) found = error;
            else PyErr_Clear();
        }
        PyObject* next = PyException_GetCause(error);  // new reference or null
        if (!next) next = PyException_GetContext(error);
        Py_XDECREF(next);
        error = next;
    }
    return found;
}

// Loads the bot; an extension module it cannot use is named in one line.
template <class Load>
py::Ref load_explained(Load load) {
    try {
        return load();
    } catch (const py::ErrorAlreadySet&) {
        PyObject* raised = PyErr_GetRaisedException();
        PyObject* extension = single_interpreter_extension_error(raised);
        if (!extension) {
            PyErr_SetRaisedException(raised);
            throw;
        }
        PyErr_Format(PyExc_ImportError,
                     "%S; a bot may use the standard library and pure-Python packages, not an "
                     "extension module made for one interpreter per process",
                     extension);
        Py_DECREF(raised);
        throw;
    }
}

}  // namespace

void obtain_bots(MatchConfig& config) {
    if (config.bytecode_a || config.bytecode_b) {
        // Checked here, before any interpreter exists, rather than when a
        // unit of the team without code starts.
        if (!config.bytecode_a || !config.bytecode_b) fault("precompiled bytecode is set for one team only");
        return;
    }
    if (config.use_precompiled && config.precompiled_a && config.precompiled_b) {
        config.bytecode_a = load_precompiled_file(*config.precompiled_a);
        config.bytecode_b = load_precompiled_file(*config.precompiled_b);
        return;
    }
    validate_bots_or_exit(config);
}

void prepare_bot_imports(const MatchConfig& config, Team team) {
    // A bot loaded from its files may shadow a module by name from its own
    // folder; a precompiled bot's importer comes first anyway.
    if (code_map(config, team)) {
        prepare_bot_interpreter(config.engine_root, nullptr);
        return;
    }
    const std::string folder = bot_folder(player_path(config, team));
    prepare_bot_interpreter(config.engine_root, &folder);
}

py::Ref load_unit_player(const MatchConfig& config, Team team) {
    refuse_single_interpreter_extensions();
    const CodeMap* bytecode = code_map(config, team);
    return load_explained([&] {
        return bytecode ? load_hardened_player(*bytecode) : load_player_from_file(player_path(config, team));
    });
}

void after_player_created(const MatchConfig& config, PyObject* player_class) {
    if (precompiled_mode(config)) randomise_class_name(player_class);
}

void trial_load_player(const MatchConfig& config, Team team) {
    refuse_single_interpreter_extensions();
    const CodeMap* bytecode = code_map(config, team);
    const py::Ref player_class = load_explained([&] {
        return bytecode ? load_hardened_player(*bytecode) : load_player_from_file(player_path(config, team));
    });
}

}  // namespace tessar
