// The read-only Controller methods. Each borrows the game once and looks the
// acting unit up once. Positions are built after the borrow ends: their class
// is Python code, and a call back into the Controller from it must not meet
// a held borrow.
#include "method_entry.hpp"

#include "../fault.hpp"
#include "../runner/time_budget.hpp"
#include "controller_rules.hpp"
#include "methods_nearby.hpp"
#include "methods_results.hpp"
#include "py_convert.hpp"

namespace tessar {
namespace {

// ------------------------------------------------- entity information

// The entity an `id` argument names once the acting unit may see it; the
// acting unit itself when absent (a unit always sees its own tile, so that
// needs one lookup only).
const Entity& named_entity(const Game& game, EntityId unit, const Arg& id) {
    // With an id, check_entity_visible does both the lookup and the visibility test, and a refusal
    // there ends the call. Without one only acting_unit is consulted, so get_hp() with no argument
    // reads the acting unit's own hp.
    return id.present ? check_entity_visible(game, unit, id.i32) : acting_unit(game, unit);
}

// read(entity) under a shared borrow; its result must be a plain value.
template <class Read>
auto read_named(ControllerObject& self, const Arg& id, Read read) {
    // The shared borrow lasts for the whole read, so the lambda sees one consistent game. It is
    // released when `game` leaves scope at the return, before the caller makes any Python object
    // from the returned value.
    const auto game = self.game->borrow();
    return read(named_entity(*game, self.unit, id));
}

// Only conveyors and splitters carry an item; stored_item refuses every other kind.
bool holds_items(EntityType kind) { return kind == EntityType::CONVEYOR || kind == EntityType::SPLITTER; }

py::Ref get_team(ControllerObject& self, const Args& args) {
    // The team is read under the borrow, and its cached Python member is fetched only after
    // read_named has returned and released it.
    return team_object(index(read_named(self, args[0], [](const Entity& e) { return e.team; })));
}

py::Ref get_position(ControllerObject& self, const Args& args) {
    // The position and the map size are copied out of the borrowed game so that the Position,
    // whose class is Python code, is made only after the inner block has released the borrow.
    Pos p;
    int32_t width = 0, height = 0;
    {
        const auto game = self.game->borrow();
        p = named_entity(*game, self.unit, args[0]).pos;
        width = game->game_map.width();
        height = game->game_map.height();
    }
    // Positions keeps one object per tile for the current map size. For example, (3, 2) on a
    // 10-wide map reuses slot 23 on later calls.
    return Positions(width, height).at(p.x, p.y);
}

py::Ref get_vision_radius_sq(ControllerObject& self, const Args& args) {
    return int_object(read_named(self, args[0], [](const Entity& e) {
        // An id may name a building, which has no vision radius; only units get an answer.
        if (!is_unit(e.kind)) refuse("Unit is not a unit");
        return vision_radius_sq(e.kind);
    }));
}

py::Ref get_hp(ControllerObject& self, const Args& args) {
    return int_object(read_named(self, args[0], [](const Entity& e) { return e.hp; }));
}

py::Ref get_max_hp(ControllerObject& self, const Args& args) {
    return int_object(read_named(self, args[0], [](const Entity& e) { return e.max_hp; }));
}

py::Ref get_entity_type(ControllerObject& self, const Args& args) {
    return entity_type_object(read_named(self, args[0], [](const Entity& e) { return e.kind; }));
}

py::Ref get_direction(ControllerObject& self, const Args& args) {
    return direction_object(read_named(self, args[0], [](const Entity& e) {
        // A kind with no facing is refused rather than given a default direction.
        if (e.kind_info().facing == Facing::NONE) refuse("Entity has no direction");
        return e.direction;
    }));
}

// Shared by both stored-resource getters. It yields kNone when a conveyor or splitter is empty.
EntityId stored_item(ControllerObject& self, const Arg& id) {
    return read_named(self, id, [](const Entity& e) {
        if (!holds_items(e.kind)) refuse("Entity has no stored resource");
        return e.stored;
    });
}

py::Ref get_stored_resource(ControllerObject& self, const Args& args) {
    // Titanium is the only resource, so any stored item reports TITANIUM, and an empty holder
    // reports None.
    return stored_item(self, args[0]) == kNone ? none_object() : titanium_object();
}

py::Ref get_stored_resource_id(ControllerObject& self, const Args& args) {
    return id_or_none(stored_item(self, args[0]));
}

// ------------------------------------------------------- own state

py::Ref get_id(ControllerObject& self, const Args&) { return int_object(self.unit); }

// There is no id argument here: these readers always concern the acting unit.
template <class Read>
auto read_acting(ControllerObject& self, Read read) {
    const auto game = self.game->borrow();
    return read(acting_unit(*game, self.unit));
}

py::Ref get_action_cooldown(ControllerObject& self, const Args&) {
    return int_object(read_acting(self, [](const Entity& e) { return e.action_cooldown; }));
}

py::Ref get_move_cooldown(ControllerObject& self, const Args&) {
    return int_object(read_acting(self, [](const Entity& e) { return e.move_cooldown; }));
}

py::Ref can_act(ControllerObject& self, const Args&) {
    // A cooldown at or below zero counts as ready. For example, 0 gives True and 1 gives False.
    return bool_object(read_acting(self, [](const Entity& e) { return e.action_cooldown <= 0; }));
}

// ------------------------------------------------------------- tiles

// read(tile) for a position the acting unit sees and that is on the map.
template <class Read>
auto read_tile(ControllerObject& self, const Arg& pos, Read read) {
    const auto game = self.game->borrow();
    const Entity& viewer = acting_unit(*game, self.unit);
    // Vision is checked before bounds, so a position that is both unseen and off the map gets the
    // vision refusal.
    if (!in_vision_of(viewer, pos.pos)) refuse_position_out_of_vision(viewer, pos.pos);
    if (!game->game_map.in_bounds(pos.pos)) refuse("Position out of bounds");
    return read(game->game_map.at(pos.pos.x, pos.pos.y));
}

py::Ref get_tile_env(ControllerObject& self, const Args& args) {
    return environment_object(read_tile(self, args[0], [](const Tile& t) { return t.env; }));
}

py::Ref get_tile_building_id(ControllerObject& self, const Args& args) {
    return id_or_none(read_tile(self, args[0], [](const Tile& t) { return t.building; }));
}

py::Ref get_tile_builder_bot_id(ControllerObject& self, const Args& args) {
    return id_or_none(read_tile(self, args[0], [](const Tile& t) { return t.builder_bot; }));
}

py::Ref is_tile_empty_query(ControllerObject& self, const Args& args) {
    return bool_object(read_tile(self, args[0], [](const Tile& t) { return is_tile_empty(t); }));
}

py::Ref is_tile_passable(ControllerObject& self, const Args& args) {
    // Unlike read_tile there is no bounds refusal here. Passability is asked for the viewer's own
    // team.
    const Pos p = args[0].pos;
    const auto game = self.game->borrow();
    const Entity& viewer = acting_unit(*game, self.unit);
    if (!in_vision_of(viewer, p)) refuse_position_out_of_vision(viewer, p);
    return bool_object(game->passable_at(p, viewer.team));  // false off the map
}

py::Ref is_in_vision(ControllerObject& self, const Args& args) {
    const auto game = self.game->borrow();
    // Neither a vision nor a bounds refusal is raised for the position; the answer comes straight
    // from in_vision for the acting unit's id.
    return bool_object(in_vision(*game, self.unit, args[0].pos));
}

// ------------------------------------------------------ match-wide

py::Ref get_map_width(ControllerObject& self, const Args&) {
    // The borrow is a temporary that lasts only until the end of this expression.
    return int_object(self.game->borrow()->game_map.width());
}

py::Ref get_map_height(ControllerObject& self, const Args&) {
    return int_object(self.game->borrow()->game_map.height());
}

py::Ref get_current_round(ControllerObject& self, const Args&) {
    return int_object(self.game->borrow()->round);
}

// Microseconds, on the clock that enforces the turn's limit: what the turn
// has used so far, and what it may use in all (0: the match has no limit).
py::Ref micros_object(uint64_t ns) { return py::checked(PyLong_FromUnsignedLongLong(ns / 1000)); }

py::Ref get_cpu_time_elapsed(ControllerObject&, const Args&) {
    // turn_elapsed_us already counts microseconds, so no division is needed, unlike the budget.
    return py::checked(PyLong_FromUnsignedLongLong(turn_elapsed_us()));
}

// The budget is held in nanoseconds and floored to microseconds. For example, 2,500,999 ns gives
// 2500.
py::Ref get_time_budget(ControllerObject&, const Args&) { return micros_object(turn_budget_ns); }

py::Ref get_global_resources(ControllerObject& self, const Args&) {
    const auto game = self.game->borrow();
    // A missing acting entity is treated as an engine fault, not a bot error. No unit check is
    // made, so any acting entity gets its team's titanium.
    const Entity* unit = find_acting_unit(*game, self.unit);
    if (!unit) fault("unknown unit");
    return int_object(game->team(unit->team).titanium);
}

py::Ref get_unit_count(ControllerObject& self, const Args&) {
    const auto game = self.game->borrow();
    const Entity* unit = find_acting_unit(*game, self.unit);
    // This refuses both a missing acting entity and one that is not a unit, with the same message.
    if (!unit || !is_unit(unit->kind)) refuse("Unit is not a unit");
    return int_object(game->unit_count(unit->team));
}

// ------------------------------------------------------------ nearby

py::Ref get_nearby_tiles(ControllerObject& self, const Args& args) {
    // A fixed buffer on the stack: the scan fills it under the borrow, and the Position objects
    // are built only after the borrow ends.
    NearbyTiles found;
    int32_t width = 0, height = 0;
    {
        const auto game = self.game->borrow();
        nearby_tiles(*game, self.unit, args[0], found);
        width = game->game_map.width();
        height = game->game_map.height();
    }
    Positions positions(width, height);
    // The list is created at full length, and PyList_SET_ITEM takes over each released reference,
    // so every slot is filled before the list is returned.
    const py::Ref list = py::checked(PyList_New(found.count));
    for (int i = 0; i < found.count; ++i)
        PyList_SET_ITEM(list.get(), i, positions.at(found.tiles[i].x, found.tiles[i].y).release());
    return list;
}

// `keep` is a template parameter, so each registered method is its own function with the filter
// fixed at compile time.
template <NearbyKeep keep>
py::Ref nearby_ids_query(ControllerObject& self, const Args& args) {
    NearbyIds found;
    // The borrow temporary lives only through the scan. The list that follows holds plain ints, so
    // no Python class code runs while the game is borrowed.
    nearby_entity_ids(*self.game->borrow(), self.unit, args[0], keep, found);
    const py::Ref list = py::checked(PyList_New(found.count));
    for (int i = 0; i < found.count; ++i) PyList_SET_ITEM(list.get(), i, int_object(found.ids[i]).release());
    return list;
}

// Each entry gives the name seen by bots, the handler, and its argument spec. An absent
// OPTIONAL_I32 reaches the handler with present false, which named_entity and nearby_tiles treat
// as their defaults.
constexpr MethodSpec kMethods[] = {
    {"get_team", get_team, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_position", get_position, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_id", get_id},
    {"get_action_cooldown", get_action_cooldown},
    {"get_move_cooldown", get_move_cooldown},
    {"can_act", can_act},
    {"get_vision_radius_sq", get_vision_radius_sq, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_hp", get_hp, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_max_hp", get_max_hp, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_entity_type", get_entity_type, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_direction", get_direction, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_stored_resource", get_stored_resource, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_stored_resource_id", get_stored_resource_id, {{"id", ArgKind::OPTIONAL_I32}}},
    {"get_tile_env", get_tile_env, {{"pos", ArgKind::POSITION}}},
    {"get_tile_building_id", get_tile_building_id, {{"pos", ArgKind::POSITION}}},
    {"get_tile_builder_bot_id", get_tile_builder_bot_id, {{"pos", ArgKind::POSITION}}},
    {"is_tile_empty", is_tile_empty_query, {{"pos", ArgKind::POSITION}}},
    {"is_tile_passable", is_tile_passable, {{"pos", ArgKind::POSITION}}},
    {"is_in_vision", is_in_vision, {{"pos", ArgKind::POSITION}}},
    {"get_map_width", get_map_width},
    {"get_map_height", get_map_height},
    {"get_current_round", get_current_round},
    {"get_cpu_time_elapsed", get_cpu_time_elapsed},
    {"get_time_budget", get_time_budget},
    {"get_global_resources", get_global_resources},
    {"get_unit_count", get_unit_count},
    {"get_nearby_tiles", get_nearby_tiles, {{"dist_sq", ArgKind::OPTIONAL_I32}}},
    {"get_nearby_entities", nearby_ids_query<NearbyKeep::ALL>, {{"dist_sq", ArgKind::OPTIONAL_I32}}},
    {"get_nearby_buildings", nearby_ids_query<NearbyKeep::BUILDINGS>, {{"dist_sq", ArgKind::OPTIONAL_I32}}},
    {"get_nearby_units", nearby_ids_query<NearbyKeep::UNITS>, {{"dist_sq", ArgKind::OPTIONAL_I32}}},
};

// The bound table is built at compile time from kMethods.
constexpr auto kBound = bound_methods<kMethods>();

}  // namespace

std::span<const BoundMethod> query_methods() { return kBound; }

}  // namespace tessar
