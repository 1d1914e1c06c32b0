#include "bot_loading.hpp"

#include "../fault.hpp"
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

py::Ref load_unit_player(const MatchConfig& config, Team team) {
    const CodeMap* bytecode = code_map(config, team);
    if (!bytecode) return load_player_from_file(player_path(config, team));
    return load_hardened_player(*bytecode);
}

void after_player_created(const MatchConfig& config, PyObject* player_class) {
    if (precompiled_mode(config)) randomise_class_name(player_class);
}

void trial_load_player(const MatchConfig& config, Team team) {
    const CodeMap* bytecode = code_map(config, team);
    if (!bytecode) {
        const py::Ref player_class = load_player_from_file(player_path(config, team));
        return;
    }
    const py::Ref player_class = load_hardened_player(*bytecode);
}

}  // namespace tessar
