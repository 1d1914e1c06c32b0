// Precompiled bots: the code map read from a precompiled file, the loader
// that imports a bot from it, and the scripts that harden the interpreter
// such a bot runs in.
#pragma once

#include <filesystem>

#include "../../bindings/python/py_ref.hpp"
#include "../match_config.hpp"

namespace tessar {

// In the main interpreter: the file's marshalled dict of module code objects
// as a code map. Throws py::ErrorAlreadySet (unreadable file, bad marshal
// data, a module name that is not a str, code that is not bytes).
CodeMap load_precompiled_file(const std::filesystem::path& path);

// In a fresh interpreter: installs the thread stand-ins, prepares the bot's
// code, hardens and seals the interpreter, then imports the bot ("main"
// first) and returns its Player class. The bot's own code runs only after the
// seal. Throws py::ErrorAlreadySet.
py::Ref load_hardened_player(const CodeMap& code_map);

// Renames the class (__name__ and __qualname__) to 32 random hex digits.
void randomise_class_name(PyObject* player_class);

}  // namespace tessar
