// A bot given as Python source files: collection, validation, loading, and
// the standard-library pre-import of the main interpreter.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../bindings/python/py_ref.hpp"
#include "../match_config.hpp"

namespace tessar {

// Module name -> source text, in the order the files were found; a later
// file of the same name replaces the earlier one.
using BotSources = std::vector<std::pair<std::string, std::string>>;

// A bot's sources and what collection refused to read, one text each
// ("<bot>/PATH:0: WHY": a link, a special file, a bound passed).
struct CollectedBot {
    BotSources sources;
    std::vector<std::string> refused;
};

// Needs the GIL: files are decoded as Python decodes source files. Tests
// beside the bot (test_*.py, *_test.py, conftest.py, folders named tests)
// are not collected; nothing is followed.
CollectedBot collect_sources(const std::string& player_path);

// The folder that holds the bot's main file ("." for a bare file name).
std::string bot_folder(const std::string& player_path);

// Runs the validator in the main interpreter. nullopt when the sources pass,
// otherwise the text of the exception it raised ("ValueError: <bot>/...").
std::optional<std::string> validate_sources(const BotSources& sources);

// Imports the bot's main file in the current interpreter and returns its
// Player class; throws py::ErrorAlreadySet with the load's exception set.
py::Ref load_player_from_file(const std::string& player_path);

// Imports the fixed list of standard modules in the main interpreter.
void run_stdlib_preimport();

// Source mode: collects and validates both bots; when either fails, reports
// it and ends the process with status 10, 11 or 12.
void validate_bots_or_exit(const MatchConfig& config);

// Writes "Bot A failed to load: ..." (or the B / Both form) for `what`
// "failed validation" or "failed to load", flushes standard output, and
// exits with 10, 11 or 12. At least one of a, b is set.
[[noreturn]] void exit_for_bot_failure(const char* what, const std::optional<std::string>& a,
                                       const std::optional<std::string>& b);

}  // namespace tessar
