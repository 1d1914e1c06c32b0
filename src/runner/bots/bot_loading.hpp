// How a team's bot code reaches an interpreter, in source mode (its files,
// validated first) or precompiled mode (a code map in a hardened interpreter).
#pragma once

#include "../../bindings/python/py_ref.hpp"
#include "../../vocab.hpp"
#include "../match_config.hpp"

namespace tessar {

// Starting a match, before the trial loads: in source mode collects and
// validates both bots (ending the process when either fails); in precompiled
// mode fills config.bytecode_a/b from the precompiled files when needed.
void obtain_bots(MatchConfig& config);

// In a fresh bot interpreter (unit or trial load), before `tessar` is
// imported: its sys.path and the finder of the modules the process read once
// (see module_cache.hpp). Throws py::ErrorAlreadySet.
void prepare_bot_imports(const MatchConfig& config, Team team);

// In a fresh unit interpreter: the team's Player class, loaded as the mode
// asks. Throws py::ErrorAlreadySet.
py::Ref load_unit_player(const MatchConfig& config, Team team);

// After Player() in a unit interpreter (precompiled mode renames the class).
void after_player_created(const MatchConfig& config, PyObject* player_class);

// In a trial-load interpreter: loads the team's Player class and drops it.
void trial_load_player(const MatchConfig& config, Team team);

}  // namespace tessar
