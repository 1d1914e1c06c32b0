// Precompiled bots: the code map read from a precompiled file, the loader
// that imports a bot from it, and the scripts that harden the interpreter
// such a bot runs in.
#pragma once

#include <filesystem>

#include "../bindings/py_ref.hpp"
#include "match_config.hpp"

namespace tessar {

// In the main interpreter: the file's marshalled dict of module code objects
// as a code map. Throws py::ErrorAlreadySet (unreadable file, bad marshal
// data, a module name that is not a str, code that is not bytes).
CodeMap load_precompiled_file(const std::filesystem::path& path);

// In the current interpreter: imports the bot from its code map ("main"
// first) and returns its Player class. Throws py::ErrorAlreadySet.
py::Ref load_player_from_bytecode(const CodeMap& code_map);

// Which text of the pre-load hardening to run: the full one in unit
// interpreters, the compact one in trial loads. Both do the same.
enum class PreloadHardening { FULL, COMPACT };

// The scripts below run in the current interpreter's __main__ namespace and
// throw py::ErrorAlreadySet when they raise.
void install_threading_stubs();
void harden_before_load(PreloadHardening text);
void harden_after_load();

// Renames the class (__name__ and __qualname__) to 32 random hex digits.
void randomise_class_name(PyObject* player_class);

}  // namespace tessar
