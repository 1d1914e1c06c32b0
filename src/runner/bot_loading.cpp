#include "bot_loading.hpp"

#include "sources.hpp"

namespace tessar {
namespace {

const std::string& player_path(const MatchConfig& config, Team team) {
    return team == Team::A ? config.player_a : config.player_b;
}

}  // namespace

void obtain_bots(MatchConfig& config) { validate_bots_or_exit(config); }

py::Ref load_unit_player(const MatchConfig& config, Team team) {
    return load_player_from_file(player_path(config, team));
}

void after_player_created(const MatchConfig&, PyObject*) {}

void trial_load_player(const MatchConfig& config, Team team) {
    const py::Ref player_class = load_player_from_file(player_path(config, team));
}

}  // namespace tessar
