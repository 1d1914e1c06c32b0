// The read-only calls: entity information, the unit's own state, tiles,
// match-wide figures and the nearby scans. They are the bulk of every
// match's calls, so their rules are inline here: the calling side's entry
// for each row compiles its rule in. Each rule that reads the game is a
// template over the world it reads: the table's rows take the Game's, and a
// unit's vision view (calls/view/) runs the very same rules over what it holds.
#pragma once

#include "../../fault.hpp"
#include "../../game.hpp"
#include "../../runner/limits/time_budget.hpp"
#include "../call_record.hpp"
#include "acting_unit.hpp"
#include "nearby.hpp"

namespace tessar::query_rules {

// ------------------------------------------------- entity information

// The entity an `id` argument names once the acting unit may see it; the
// acting unit itself when absent (a unit always sees its own tile, so that
// needs one lookup only).
template <class World>
inline const Entity& named_entity(const World& game, EntityId unit, const CallArg& id) {
    // When an id is given, the visibility check (check_entity_visible) supplies both the lookup
    // and any refusal. When it is absent, the rule reads the acting unit itself, so every rule
    // built on this helper accepts an empty `id` argument.
    return id.present ? check_entity_visible(game, unit, id.i32) : acting_unit(game, unit);
}

// Only conveyors and splitters have a meaningful `stored` field; stored_item refuses every other
// kind before reading it.
inline bool holds_items(EntityType kind) { return kind == EntityType::CONVEYOR || kind == EntityType::SPLITTER; }

template <class World>
inline void get_team(const World& game, EntityId unit, const CallArgs& args, Answer& out) {
    // The team enum is sent as its index, tagged TEAM.
    out.set_code(AnswerKind::TEAM, index(named_entity(game, unit, args[0]).team));
}

template <class World>
inline void get_position(const World& game, EntityId unit, const CallArgs& args, Answer& out) {
    // The kind is set here, and the map's size travels with the position; answer_text prints that
    // size, so two positions compare equal only on the same map size.
    out.kind = AnswerKind::POSITION;
    out.set_pos(named_entity(game, unit, args[0]).pos);
    out.set_map(game.game_map.width(), game.game_map.height());
}

template <class World>
inline void get_vision_radius_sq(const World& game, EntityId unit, const CallArgs& args, Answer& out) {
    const Entity& e = named_entity(game, unit, args[0]);
    // The entity may be visible and still refused: buildings have no vision. The radius comes from
    // the kind, not from the entity.
    if (!is_unit(e.kind)) refuse("Unit is not a unit");
    out.set_int(vision_radius_sq(e.kind));
}

template <class World>
inline void get_hp(const World& game, EntityId unit, const CallArgs& args, Answer& out) {
    // Current hit points of the named entity, which is the acting unit when `id` is absent.
    out.set_int(named_entity(game, unit, args[0]).hp);
}

template <class World>
inline void get_max_hp(const World& game, EntityId unit, const CallArgs& args, Answer& out) {
    out.set_int(named_entity(game, unit, args[0]).max_hp);
}

template <class World>
inline void get_entity_type(const World& game, EntityId unit, const CallArgs& args, Answer& out) {
    // The entity type enum is sent as its index.
    out.set_code(AnswerKind::ENTITY_TYPE, index(named_entity(game, unit, args[0]).kind));
}

template <class World>
inline void get_direction(const World& game, EntityId unit, const CallArgs& args, Answer& out) {
    const Entity& e = named_entity(game, unit, args[0]);
    // Kinds whose kind_info says Facing::NONE are refused rather than reporting a direction field
    // with no meaning.
    if (e.kind_info().facing == Facing::NONE) refuse("Entity has no direction");
    out.set_code(AnswerKind::DIRECTION, index(e.direction));
}

template <class World>
inline EntityId stored_item(const World& game, EntityId unit, const CallArg& id) {
    // Shared by both stored-resource calls, so both refuse the same kinds with the same message.
    const Entity& e = named_entity(game, unit, id);
    if (!holds_items(e.kind)) refuse("Entity has no stored resource");
    return e.stored;
}

template <class World>
inline void get_stored_resource(const World& game, EntityId unit, const CallArgs& args, Answer& out) {
    // Only a yes/no reaches the bot: the flag is true whenever the stored slot holds anything
    // other than kNone.
    out.kind = AnswerKind::TITANIUM_OR_NONE;
    out.flag = stored_item(game, unit, args[0]) != kNone;
}

template <class World>
inline void get_stored_resource_id(const World& game, EntityId unit, const CallArgs& args, Answer& out) {
    // Unlike get_stored_resource, this hands back the stored item's own identifier, or kNone.
    out.set_code(AnswerKind::ID_OR_NONE, stored_item(game, unit, args[0]));
}

// ------------------------------------------------------- own state

inline void get_id(EntityId unit, const CallArgs&, Answer& out) { out.set_int(unit); }

template <class World>
inline void get_action_cooldown(const World& game, EntityId unit, const CallArgs&, Answer& out) {
    // acting_unit resolves the caller; the cooldown is sent as it stands, so it may be zero or
    // negative.
    out.set_int(acting_unit(game, unit).action_cooldown);
}

template <class World>
inline void get_move_cooldown(const World& game, EntityId unit, const CallArgs&, Answer& out) {
    // Same lookup as get_action_cooldown, reading the movement cooldown instead.
    out.set_int(acting_unit(game, unit).move_cooldown);
}

template <class World>
inline void can_act(const World& game, EntityId unit, const CallArgs&, Answer& out) {
    // Ready at zero or below: a cooldown of 0 gives true, and 1 gives false.
    out.set_bool(acting_unit(game, unit).action_cooldown <= 0);
}

// ------------------------------------------------------------- tiles

// The tile at a position the acting unit sees and that is on the map.
template <class World>
inline const Tile& visible_tile(const World& game, EntityId unit, Pos p) {
    // The vision check comes before the bounds check. A position outside vision is refused as out
    // of vision even when it is also off the map. Only a visible but off-map position gets
    // "Position out of bounds". The vision view passes the first refusal back to the engine and
    // decides the second itself.
    const Entity& viewer = acting_unit(game, unit);
    if (!in_vision_of(viewer, p)) refuse_position_out_of_vision(viewer, p);
    if (!game.game_map.in_bounds(p)) refuse("Position out of bounds");
    return game.game_map.at(p.x, p.y);
}

template <class World>
inline void get_tile_env(const World& game, EntityId unit, const CallArgs& args, Answer& out) {
    // The environment enum is cast to int32 for the code field.
    out.set_code(AnswerKind::ENVIRONMENT, static_cast<int32_t>(visible_tile(game, unit, args[0].pos).env));
}

template <class World>
inline void get_tile_building_id(const World& game, EntityId unit, const CallArgs& args, Answer& out) {
    // The building slot holds kNone on a tile without a building.
    out.set_code(AnswerKind::ID_OR_NONE, visible_tile(game, unit, args[0].pos).building);
}

template <class World>
inline void get_tile_builder_bot_id(const World& game, EntityId unit, const CallArgs& args, Answer& out) {
    // The builder bot has its own slot, separate from the building slot, so a tile can name both.
    out.set_code(AnswerKind::ID_OR_NONE, visible_tile(game, unit, args[0].pos).builder_bot);
}

template <class World>
inline void is_tile_empty(const World& game, EntityId unit, const CallArgs& args, Answer& out) {
    // The name is qualified so that it reaches the tile predicate and not this rule of the same
    // name.
    out.set_bool(tessar::is_tile_empty(visible_tile(game, unit, args[0].pos)));
}

template <class World>
inline void is_tile_passable(const World& game, EntityId unit, const CallArgs& args, Answer& out) {
    // This is the only tile rule that skips visible_tile. An off-map position that is still in
    // vision is not refused; it answers false instead.
    const Pos p = args[0].pos;
    const Entity& viewer = acting_unit(game, unit);
    if (!in_vision_of(viewer, p)) refuse_position_out_of_vision(viewer, p);
    // Passability is asked for the viewer's team, so the same tile can answer differently for each
    // team.
    out.set_bool(game.passable_at(p, viewer.team));  // false off the map
}

template <class World>
inline void is_in_vision(const World& game, EntityId unit, const CallArgs& args, Answer& out) {
    // Never refuses on the position; it only reports whether the acting unit sees it.
    out.set_bool(in_vision(game, unit, args[0].pos));
}

// ------------------------------------------------------ match-wide

template <class World>
inline void get_map_width(const World& game, EntityId, const CallArgs&, Answer& out) {
    // Match-wide values ignore the unit argument and need no lookup.
    out.set_int(game.game_map.width());
}

template <class World>
inline void get_map_height(const World& game, EntityId, const CallArgs&, Answer& out) {
    // Like get_map_width, this reads the map and nothing else.
    out.set_int(game.game_map.height());
}

template <class World>
inline void get_current_round(const World& game, EntityId, const CallArgs&, Answer& out) { out.set_int(game.round); }

// Microseconds, on the clock that enforces the turn's limit: what the turn
// has used so far, and what it may use in all (0: the match has no limit).
inline void get_cpu_time_elapsed(EntityId, const CallArgs&, Answer& out) { out.set_unsigned(turn_elapsed_us()); }

// Integer division truncates: a budget of 2,500,999 ns reads as 2500 µs. A budget of 0 stays 0,
// which means no limit.
inline void get_time_budget(EntityId, const CallArgs&, Answer& out) { out.set_unsigned(turn_budget_ns / 1000); }

template <class World>
inline void get_global_resources(const World& game, EntityId unit, const CallArgs&, Answer& out) {
    // The unit is looked up by pointer, so a missing unit leads to fault here instead of a
    // refusal. The titanium read is the team's, not the unit's.
    const Entity* e = find_acting_unit(game, unit);
    if (!e) fault("unknown unit");
    out.set_int(game.team(e->team).titanium);
}

template <class World>
inline void get_unit_count(const World& game, EntityId unit, const CallArgs&, Answer& out) {
    const Entity* e = find_acting_unit(game, unit);
    // A missing entity and a non-unit entity get the same refusal.
    if (!e || !is_unit(e->kind)) refuse("Unit is not a unit");
    out.set_int(game.unit_count(e->team));
}

// ------------------------------------------------------------ nearby

template <class World>
inline void get_nearby_tiles(const World& game, EntityId unit, const CallArgs& args, Answer& out) {
    // The optional dist_sq argument goes straight to the scan. With no argument given, the scan
    // covers the unit's full vision, as VisionView::assign relies on.
    nearby_tiles(game, unit, args[0], out);
}

template <NearbyKeep keep, class World>
void nearby_ids(const World& game, EntityId unit, const CallArgs& args, Answer& out) {
    // The filter is a template parameter, so each NearbyKeep gets its own function with the plain
    // rule signature a table row needs.
    nearby_entity_ids(game, unit, args[0], keep, out);
}

}  // namespace tessar::query_rules

namespace tessar {

// Each row gives the call's name, its rule, the answer kind and its arguments. Rules that read the
// game are the Game instances. The vision view's table must use these same pointers, and a
// static_assert there checks it.
inline constexpr CallSpec kQueryCalls[] = {
    {"get_team", query_rules::get_team<Game>, AnswerKind::TEAM, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_position", query_rules::get_position<Game>, AnswerKind::POSITION, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_id", query_rules::get_id, AnswerKind::INT},
    {"get_action_cooldown", query_rules::get_action_cooldown<Game>, AnswerKind::INT},
    {"get_move_cooldown", query_rules::get_move_cooldown<Game>, AnswerKind::INT},
    {"can_act", query_rules::can_act<Game>, AnswerKind::BOOL},
    {"get_vision_radius_sq", query_rules::get_vision_radius_sq<Game>, AnswerKind::INT, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_hp", query_rules::get_hp<Game>, AnswerKind::INT, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_max_hp", query_rules::get_max_hp<Game>, AnswerKind::INT, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_entity_type", query_rules::get_entity_type<Game>, AnswerKind::ENTITY_TYPE, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_direction", query_rules::get_direction<Game>, AnswerKind::DIRECTION, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_stored_resource", query_rules::get_stored_resource<Game>, AnswerKind::TITANIUM_OR_NONE, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_stored_resource_id", query_rules::get_stored_resource_id<Game>, AnswerKind::ID_OR_NONE, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_tile_env", query_rules::get_tile_env<Game>, AnswerKind::ENVIRONMENT, {{"pos", ArgKind::POSITION}}},
    {"get_tile_building_id", query_rules::get_tile_building_id<Game>, AnswerKind::ID_OR_NONE, {{"pos", ArgKind::POSITION}}},
    {"get_tile_builder_bot_id", query_rules::get_tile_builder_bot_id<Game>, AnswerKind::ID_OR_NONE, {{"pos", ArgKind::POSITION}}},
    {"is_tile_empty", query_rules::is_tile_empty<Game>, AnswerKind::BOOL, {{"pos", ArgKind::POSITION}}},
    {"is_tile_passable", query_rules::is_tile_passable<Game>, AnswerKind::BOOL, {{"pos", ArgKind::POSITION}}},
    {"is_in_vision", query_rules::is_in_vision<Game>, AnswerKind::BOOL, {{"pos", ArgKind::POSITION}}},
    {"get_map_width", query_rules::get_map_width<Game>, AnswerKind::INT},
    {"get_map_height", query_rules::get_map_height<Game>, AnswerKind::INT},
    {"get_current_round", query_rules::get_current_round<Game>, AnswerKind::INT},
    {"get_cpu_time_elapsed", query_rules::get_cpu_time_elapsed, AnswerKind::UNSIGNED},
    {"get_time_budget", query_rules::get_time_budget, AnswerKind::UNSIGNED},
    {"get_global_resources", query_rules::get_global_resources<Game>, AnswerKind::INT},
    {"get_unit_count", query_rules::get_unit_count<Game>, AnswerKind::INT},
};

// All four scans take the same optional dist_sq; the three id calls differ only in their
// NearbyKeep filter.
inline constexpr CallSpec kNearbyCalls[] = {
    {"get_nearby_tiles", query_rules::get_nearby_tiles<Game>, AnswerKind::POSITIONS, {{"dist_sq", ArgKind::OPTIONAL_I32}}},
    {"get_nearby_entities", query_rules::nearby_ids<NearbyKeep::ALL, Game>, AnswerKind::IDS, {{"dist_sq", ArgKind::OPTIONAL_I32}}},
    {"get_nearby_buildings", query_rules::nearby_ids<NearbyKeep::BUILDINGS, Game>, AnswerKind::IDS, {{"dist_sq", ArgKind::OPTIONAL_I32}}},
    {"get_nearby_units", query_rules::nearby_ids<NearbyKeep::UNITS, Game>, AnswerKind::IDS, {{"dist_sq", ArgKind::OPTIONAL_I32}}},
};

}  // namespace tessar
