// The reading side of a vision view: decoding it with every check, and
// answering the reads it decides by running the queries' own rules over it.
#include "vision_view.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include "../call_table.hpp"
#include "../execute.hpp"
#include "../rules/queries.hpp"
#include "view_bytes.hpp"

namespace tessar {

namespace {

using ViewRule = void (*)(const VisionWorld& world, EntityId unit, const CallArgs& args, Answer& out);

// A row the view decides: the rule instance over the view, beside the
// Game's instance the call table holds (checked below to be the same rule).
struct ViewRow {
    // Looked up with call_number to find the call table's row.
    const char* name;
    ViewRule on_view;
    // Must be the same pointer as the call table's read_rule for this name.
    ReadRule on_game;
};

// Besides the queries, this table covers reads from the action, building and combat rules. Every
// cost call here is one template, parameterized by the entity type.
constexpr ViewRow kViewRows[] = {
    {"get_team", query_rules::get_team<VisionWorld>, query_rules::get_team<Game>},
    {"get_position", query_rules::get_position<VisionWorld>, query_rules::get_position<Game>},
    {"get_action_cooldown", query_rules::get_action_cooldown<VisionWorld>, query_rules::get_action_cooldown<Game>},
    {"get_move_cooldown", query_rules::get_move_cooldown<VisionWorld>, query_rules::get_move_cooldown<Game>},
    {"can_act", query_rules::can_act<VisionWorld>, query_rules::can_act<Game>},
    {"get_vision_radius_sq", query_rules::get_vision_radius_sq<VisionWorld>, query_rules::get_vision_radius_sq<Game>},
    {"get_hp", query_rules::get_hp<VisionWorld>, query_rules::get_hp<Game>},
    {"get_max_hp", query_rules::get_max_hp<VisionWorld>, query_rules::get_max_hp<Game>},
    {"get_entity_type", query_rules::get_entity_type<VisionWorld>, query_rules::get_entity_type<Game>},
    {"get_direction", query_rules::get_direction<VisionWorld>, query_rules::get_direction<Game>},
    {"get_stored_resource", query_rules::get_stored_resource<VisionWorld>, query_rules::get_stored_resource<Game>},
    {"get_stored_resource_id", query_rules::get_stored_resource_id<VisionWorld>, query_rules::get_stored_resource_id<Game>},
    {"get_tile_env", query_rules::get_tile_env<VisionWorld>, query_rules::get_tile_env<Game>},
    {"get_tile_building_id", query_rules::get_tile_building_id<VisionWorld>, query_rules::get_tile_building_id<Game>},
    {"get_tile_builder_bot_id", query_rules::get_tile_builder_bot_id<VisionWorld>, query_rules::get_tile_builder_bot_id<Game>},
    {"is_tile_empty", query_rules::is_tile_empty<VisionWorld>, query_rules::is_tile_empty<Game>},
    {"is_tile_passable", query_rules::is_tile_passable<VisionWorld>, query_rules::is_tile_passable<Game>},
    {"is_in_vision", query_rules::is_in_vision<VisionWorld>, query_rules::is_in_vision<Game>},
    {"get_map_width", query_rules::get_map_width<VisionWorld>, query_rules::get_map_width<Game>},
    {"get_map_height", query_rules::get_map_height<VisionWorld>, query_rules::get_map_height<Game>},
    {"get_current_round", query_rules::get_current_round<VisionWorld>, query_rules::get_current_round<Game>},
    {"get_global_resources", query_rules::get_global_resources<VisionWorld>, query_rules::get_global_resources<Game>},
    {"get_unit_count", query_rules::get_unit_count<VisionWorld>, query_rules::get_unit_count<Game>},
    {"read_store", action_rules::read_store<VisionWorld>, action_rules::read_store<Game>},
    {"get_scale_percent", building_rules::get_scale_percent<VisionWorld>, building_rules::get_scale_percent<Game>},
    {"get_conveyor_cost", building_rules::get_cost<EntityType::CONVEYOR, VisionWorld>,
     building_rules::get_cost<EntityType::CONVEYOR, Game>},
    {"get_splitter_cost", building_rules::get_cost<EntityType::SPLITTER, VisionWorld>,
     building_rules::get_cost<EntityType::SPLITTER, Game>},
    {"get_harvester_cost", building_rules::get_cost<EntityType::HARVESTER, VisionWorld>,
     building_rules::get_cost<EntityType::HARVESTER, Game>},
    {"get_barrier_cost", building_rules::get_cost<EntityType::BARRIER, VisionWorld>,
     building_rules::get_cost<EntityType::BARRIER, Game>},
    {"get_gunner_cost", building_rules::get_cost<EntityType::GUNNER, VisionWorld>,
     building_rules::get_cost<EntityType::GUNNER, Game>},
    {"get_sentinel_cost", building_rules::get_cost<EntityType::SENTINEL, VisionWorld>,
     building_rules::get_cost<EntityType::SENTINEL, Game>},
    {"get_launcher_cost", building_rules::get_cost<EntityType::LAUNCHER, VisionWorld>,
     building_rules::get_cost<EntityType::LAUNCHER, Game>},
    {"get_builder_bot_cost", building_rules::get_cost<EntityType::BUILDER_BOT, VisionWorld>,
     building_rules::get_cost<EntityType::BUILDER_BOT, Game>},
    {"get_global_ammo", combat_rules::get_global_ammo<VisionWorld>, combat_rules::get_global_ammo<Game>},
    {"get_nearby_tiles", query_rules::get_nearby_tiles<VisionWorld>, query_rules::get_nearby_tiles<Game>},
    {"get_nearby_entities", query_rules::nearby_ids<NearbyKeep::ALL, VisionWorld>,
     query_rules::nearby_ids<NearbyKeep::ALL, Game>},
    {"get_nearby_buildings", query_rules::nearby_ids<NearbyKeep::BUILDINGS, VisionWorld>,
     query_rules::nearby_ids<NearbyKeep::BUILDINGS, Game>},
    {"get_nearby_units", query_rules::nearby_ids<NearbyKeep::UNITS, VisionWorld>,
     query_rules::nearby_ids<NearbyKeep::UNITS, Game>},
};

// Each row must name a real call (call_number returns kCallCount for an unknown name). That call
// must be a READ call, and its table rule must be this row's Game instance, so the view and the
// engine run the same code.
constexpr bool rows_are_the_tables() {
    for (const ViewRow& row : kViewRows) {
        const size_t number = call_number(row.name);
        if (number == kCallCount || kCalls[number].access != GameAccess::READ || kCalls[number].read_rule != row.on_game)
            return false;
    }
    return true;
}
static_assert(rows_are_the_tables(), "every row the view decides runs the call table's own rule");

// Indexed by call number, with null for every call this table does not list; answer() passes those
// calls back to the engine.
constexpr auto kViewRules = [] {
    std::array<ViewRule, kCallCount> rules{};
    for (const ViewRow& row : kViewRows) rules[call_number(row.name)] = row.on_view;
    return rules;
}();

// The unit's own identifier is the only call without a game read that the
// view decides; the clock's are the turn's, not the view's.
constexpr size_t kGetId = call_number("get_id");
// get_id runs its free rule directly in answer(), since it takes no world.
static_assert(kGetId < kCallCount && kCalls[kGetId].access == GameAccess::NONE);

// Refusals that only say the view lacks something: the engine, which holds
// the whole game, answers those.
bool wants_information(const Answer& out) {
    // Any other refusal, such as "Position out of bounds" or "Unit is not a unit", comes out the
    // same from the view and the game, so the view decides it.
    const std::string_view message(out.message, out.message_size);
    return message == "Unknown id" || message == "Entity out of vision range" ||
           message == "Position out of vision range";
}

// Every field is read before anything is checked, so the reader always moves past the whole
// record. The entity starts from defaults, so fields the view does not carry keep their default
// values.
bool read_entity(view_bytes::Reader& r, Entity& e) {
    e = Entity{};
    e.id = r.i32();
    const uint8_t kind = r.u8();
    const uint8_t team = r.u8();
    const uint8_t direction = r.u8();
    // One padding byte must be zero.
    if (!r.zeros(1)) return false;
    e.pos.x = r.i32();
    e.pos.y = r.i32();
    e.hp = r.i32();
    e.max_hp = r.i32();
    e.stored = r.i32();
    e.action_cooldown = r.i32();
    e.move_cooldown = r.i32();
    // Identifiers at or below kNone, and enum bytes past their counts, are rejected before they
    // are cast.
    if (e.id <= kNone || kind >= kEntityTypeCount || team >= kTeamCount || direction >= kDirectionCount) return false;
    e.kind = static_cast<EntityType>(kind);
    e.team = static_cast<Team>(team);
    e.direction = static_cast<Direction>(direction);
    return true;
}

// Does the tile at p name e where the game would: a building on each tile it
// covers, a builder bot on its one tile?
bool tile_names(const ViewMap& map, const Entity& e, Pos p) {
    // Builder bots sit in a tile's builder_bot slot; every other kind sits in its building slot.
    const Tile& t = map.at(p.x, p.y);
    return e.kind == EntityType::BUILDER_BOT ? t.builder_bot == e.id : t.building == e.id;
}

bool covers(const Entity& e, Pos p) {
    // A core covers a 2x2 block from its position: a core at (3,4) covers x 3–4 and y 4–5. Every
    // other entity covers only its own tile.
    if (e.kind != EntityType::CORE) return e.pos == p;
    return p.x >= e.pos.x && p.y >= e.pos.y && p.x - e.pos.x <= 1 && p.y - e.pos.y <= 1;
}

}  // namespace

// The world lives on the heap, and the view starts out holding nothing.
VisionView::VisionView() : world_(std::make_unique<VisionWorld>()) { clear(); }
VisionView::~VisionView() = default;

// The map is left as it is; assign resets it before use.
void VisionView::clear() {
    held_ = false;
    unit_ = kNone;
    world_->entities.clear();
}

bool VisionView::assign(std::span<const uint8_t> bytes) {
    // Cleared first so that any early return leaves held_ false, and answer() then declines every
    // call.
    clear();
    // The reader does not check bounds, so the header size is checked before any field is read.
    if (bytes.size() < kViewHeaderBytes) return false;
    view_bytes::Reader r(bytes);
    VisionWorld& w = *world_;
    // `||` evaluates left to right, so the three fields are read in layout order, and reading
    // stops at the first mismatch.
    if (r.u32() != kVisionViewMagic || r.u16() != kVisionViewVersion || r.u16() != 0) return false;
    const EntityId unit = r.i32();
    const uint8_t team = r.u8();
    // Three zero padding bytes follow the team byte.
    if (team >= kTeamCount || !r.zeros(3)) return false;
    w.round = r.i32();
    const int32_t width = r.i32();
    const int32_t height = r.i32();
    if (width <= 0 || height <= 0) return false;
    w.own_team = static_cast<Team>(team);
    w.own = TeamState{};
    w.own.titanium = r.i32();
    w.own.ammo = r.i32();
    w.own_unit_count = r.i32();
    w.own.cost_scale = r.i32();
    for (uint32_t& slot : w.own.store_published) slot = r.u32();
    const uint32_t entity_count = r.u32();
    const uint32_t tile_count = r.u32();
    // The counts are capped before they enter the size sum. The exact-size check then keeps every
    // remaining read inside the buffer.
    if (entity_count > kMaxViewEntities || tile_count > kMaxNearbyTiles) return false;
    if (bytes.size() != kViewHeaderBytes + kViewEntityBytes * entity_count + kViewTileBytes * tile_count) return false;

    for (uint32_t i = 0; i < entity_count; ++i) {
        Entity e;
        if (!read_entity(r, e)) return false;
        // A core needs one extra row and column: on a map 10 wide, a core's x may be at most 8.
        const int32_t extent = e.kind == EntityType::CORE ? 1 : 0;
        if (e.pos.x < 0 || e.pos.y < 0 || e.pos.x >= width - extent || e.pos.y >= height - extent) return false;
        // Only the viewer's own cooldowns are carried; any other entity with a nonzero cooldown
        // rejects the view.
        if (e.id != unit && (e.action_cooldown != 0 || e.move_cooldown != 0)) return false;
        // The entity set refuses duplicate identifiers.
        if (!w.entities.add(e)) return false;  // a repeated identifier
    }
    // The viewer must be present, be a unit, and belong to the view's team.
    const Entity* viewer = w.entities.get(unit);
    if (!viewer || !is_unit(viewer->kind) || viewer->team != w.own_team) return false;

    // The tiles' positions are the unit's full scan, by the scan's own code.
    w.game_map.reset(width, height, *viewer);
    // An absent dist_sq asks for the unit's full vision. Tile records carry no positions; their
    // positions come from this scan, and the scan's count must match tile_count.
    CallArg full_vision{};
    full_vision.present = false;
    Answer scan;
    answer_from(scan, [&] { nearby_tiles(w, unit, full_vision, scan); });
    if (scan.kind != AnswerKind::POSITIONS || static_cast<uint32_t>(scan.count) != tile_count) return false;
    for (uint32_t i = 0; i < tile_count; ++i) {
        const Pos p{scan.tiles[i].x, scan.tiles[i].y};
        Tile& t = w.game_map.at(p.x, p.y);
        t.building = r.i32();
        t.builder_bot = r.i32();
        const uint8_t env = r.u8();
        // ORE_TITANIUM is the highest environment value accepted, and three zero padding bytes
        // follow.
        if (env > static_cast<uint8_t>(Environment::ORE_TITANIUM) || !r.zeros(3)) return false;
        t.env = static_cast<Environment>(env);
        if (t.building != kNone) {
            const Entity* b = w.entities.get(t.building);
            // A building id must name a non-bot entity that covers this tile.
            if (!b || b->kind == EntityType::BUILDER_BOT || !covers(*b, p)) return false;
        }
        if (t.builder_bot != kNone) {
            const Entity* bot = w.entities.get(t.builder_bot);
            // A builder-bot id must name a builder bot standing on exactly this tile.
            if (!bot || bot->kind != EntityType::BUILDER_BOT || bot->pos != p) return false;
        }
    }
    // Every entity is one the unit sees, and its tile names it as the game's would.
    for (int i = 0; i < w.entities.count(); ++i) {
        const Entity& e = w.entities[i];
        if (e.kind == EntityType::CORE) {
            // A core is checked with core_seen_by instead of by its position alone, and its tiles
            // are not checked here.
            if (!core_seen_by(*viewer, e)) return false;
        } else if (!in_vision_of(*viewer, e.pos) || !tile_names(w.game_map, e, e.pos)) {
            return false;
        }
    }
    // The unit is recorded only after every check has passed.
    unit_ = unit;
    held_ = true;
    return true;
}

bool VisionView::answer(const CallRecord& call, Answer& out) const {
    // A false result sends the call to the engine; this covers both a view that holds nothing and
    // an invalid call record.
    if (!held_ || !valid_call_record(call)) return false;
    if (call.method == kGetId) {
        kCalls[kGetId].free_rule(unit_, call.args, out);
        return true;
    }
    const ViewRule rule = kViewRules[call.method];
    if (!rule) return false;
    // The rule runs inside answer_from, as the scan in assign does, and its outcome is left in
    // out.
    answer_from(out, [&] { rule(*world_, unit_, call.args, out); });
    // Refusals that only mean the view lacks data go to the engine; the view decides every other
    // refusal.
    if (out.kind == AnswerKind::REFUSAL) return !wants_information(out);
    // Of the remaining answers, only values count as decided.
    return out.is_value();
}

}  // namespace tessar
