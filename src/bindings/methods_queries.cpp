// Placeholder bodies: each method of this family faults until it is written.
#include "binder.hpp"

#include "../fault.hpp"

namespace tessar {
namespace {

py::Ref not_built(ControllerObject&, const Args&) { fault("Controller method not built yet"); }

constexpr MethodSpec kMethods[] = {
    {"get_team", not_built, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_position", not_built, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_id", not_built},
    {"get_action_cooldown", not_built},
    {"get_move_cooldown", not_built},
    {"can_act", not_built},
    {"get_vision_radius_sq", not_built, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_hp", not_built, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_max_hp", not_built, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_entity_type", not_built, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_direction", not_built, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_stored_resource", not_built, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_stored_resource_id", not_built, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_tile_env", not_built, {{"pos", ArgKind::POSITION}}},
    {"get_tile_building_id", not_built, {{"pos", ArgKind::POSITION}}},
    {"get_tile_builder_bot_id", not_built, {{"pos", ArgKind::POSITION}}},
    {"is_tile_empty", not_built, {{"pos", ArgKind::POSITION}}},
    {"is_tile_passable", not_built, {{"pos", ArgKind::POSITION}}},
    {"is_in_vision", not_built, {{"pos", ArgKind::POSITION}}},
    {"get_map_width", not_built},
    {"get_map_height", not_built},
    {"get_current_round", not_built},
    {"get_cpu_time_elapsed", not_built},
    {"get_global_resources", not_built},
    {"get_unit_count", not_built},
    {"get_nearby_tiles", not_built, {{"dist_sq", ArgKind::OPTIONAL_I32}}},
    {"get_nearby_entities", not_built, {{"dist_sq", ArgKind::OPTIONAL_I32}}},
    {"get_nearby_buildings", not_built, {{"dist_sq", ArgKind::OPTIONAL_I32}}},
    {"get_nearby_units", not_built, {{"dist_sq", ArgKind::OPTIONAL_I32}}},
};

}  // namespace

std::span<const MethodSpec> query_methods() { return kMethods; }

}  // namespace tessar
