// Prices, building, spawning and destroying. The seven building kinds share
// one admission test and one build path; a kind's row in the table differs
// only in the kind it names.
#pragma once

#include <array>

#include "../../fault.hpp"
#include "../../game.hpp"
#include "../call_record.hpp"
#include "acting_unit.hpp"

namespace tessar {

struct BuildableKind {
    const char* word = nullptr;     // as bots name it in EntityType.value
    const char* refusal = nullptr;  // "Cannot build {word}"
};

// Indexed by kind code; kinds a builder bot cannot build have no word.
inline constexpr std::array<BuildableKind, kEntityTypeCount> kBuildable{{
    {},  // BUILDER_BOT: spawned by a core
    {"conveyor", "Cannot build conveyor"},
    {"splitter", "Cannot build splitter"},
    {"harvester", "Cannot build harvester"},
    {"barrier", "Cannot build barrier"},
    {},  // CORE: placed by the map
    {"gunner", "Cannot build gunner"},
    {"sentinel", "Cannot build sentinel"},
    {"launcher", "Cannot build launcher"},
}};

constexpr const BuildableKind& buildable(EntityType kind) { return kBuildable[index(kind)]; }
constexpr bool takes_direction(EntityType kind) { return info(kind).facing != Facing::NONE; }

namespace building_rules {

// The one build path: admission, then the operation. Refuses with the
// kind's "Cannot build {word}" and the failed check as its note.
EntityId build_checked(Game& game, EntityId unit, EntityType kind, Pos target, Direction d);
bool can_build_checked(const Game& game, EntityId unit, EntityType kind, Pos target, Direction d);

// The prices read only the acting unit's team: templates over the world they
// read, the Game or a unit's vision view (calls/view/).
template <class World>
int32_t acting_cost_scale(const World& game, EntityId unit) {
    const Entity* e = find_acting_unit(game, unit);
    if (e == nullptr) fault("unknown unit");
    return game.team(e->team).cost_scale;
}

template <class World>
int32_t kind_cost(const World& game, EntityId unit, EntityType kind) {
    return price(base_cost(kind), acting_cost_scale(game, unit));
}

// Kinds with a facing take (position, direction), the others (position).
inline Direction direction_arg(EntityType kind, const CallArgs& args) {
    return takes_direction(kind) ? args[1].direction : Direction::CENTRE;
}

template <EntityType K>
void can_build_kind(const Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    out.set_bool(can_build_checked(game, unit, K, args[0].pos, direction_arg(K, args)));
}

template <EntityType K>
void build_kind(Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    out.set_int(build_checked(game, unit, K, args[0].pos, direction_arg(K, args)));
}

template <EntityType K, class World = Game>
void get_cost(const World& game, EntityId unit, const CallArgs&, Answer& out) {
    out.set_int(kind_cost(game, unit, K));
}

template <class World = Game>
void get_scale_percent(const World& game, EntityId unit, const CallArgs&, Answer& out) {
    out.set_real(acting_cost_scale(game, unit) * 100.0 / 1000.0);
}

// The generic twins: the kind, the position and the facing in args 0 to 2.
void can_build_any(const Game& game, EntityId unit, const CallArgs& args, Answer& out);
void build_any(Game& game, EntityId unit, const CallArgs& args, Answer& out);
void can_spawn(const Game& game, EntityId unit, const CallArgs& args, Answer& out);
void spawn_builder(Game& game, EntityId unit, const CallArgs& args, Answer& out);
void can_destroy(const Game& game, EntityId unit, const CallArgs& args, Answer& out);
void destroy(Game& game, EntityId unit, const CallArgs& args, Answer& out);

}  // namespace building_rules

namespace detail {
inline constexpr Param kBuildPosition{"position", ArgKind::POSITION};
inline constexpr Param kBuildDirection{"direction", ArgKind::DIRECTION};
}  // namespace detail

inline constexpr CallSpec kBuildingCalls[] = {
    {"get_scale_percent", building_rules::get_scale_percent<Game>, AnswerKind::REAL},
    {"get_conveyor_cost", building_rules::get_cost<EntityType::CONVEYOR>, AnswerKind::INT},
    {"get_splitter_cost", building_rules::get_cost<EntityType::SPLITTER>, AnswerKind::INT},
    {"get_harvester_cost", building_rules::get_cost<EntityType::HARVESTER>, AnswerKind::INT},
    {"get_barrier_cost", building_rules::get_cost<EntityType::BARRIER>, AnswerKind::INT},
    {"get_gunner_cost", building_rules::get_cost<EntityType::GUNNER>, AnswerKind::INT},
    {"get_sentinel_cost", building_rules::get_cost<EntityType::SENTINEL>, AnswerKind::INT},
    {"get_launcher_cost", building_rules::get_cost<EntityType::LAUNCHER>, AnswerKind::INT},
    {"get_builder_bot_cost", building_rules::get_cost<EntityType::BUILDER_BOT>, AnswerKind::INT},
    {"can_build_conveyor", building_rules::can_build_kind<EntityType::CONVEYOR>, AnswerKind::BOOL, {detail::kBuildPosition, detail::kBuildDirection}},
    {"can_build_splitter", building_rules::can_build_kind<EntityType::SPLITTER>, AnswerKind::BOOL, {detail::kBuildPosition, detail::kBuildDirection}},
    {"can_build_harvester", building_rules::can_build_kind<EntityType::HARVESTER>, AnswerKind::BOOL, {detail::kBuildPosition}},
    {"can_build_barrier", building_rules::can_build_kind<EntityType::BARRIER>, AnswerKind::BOOL, {detail::kBuildPosition}},
    {"can_build_gunner", building_rules::can_build_kind<EntityType::GUNNER>, AnswerKind::BOOL, {detail::kBuildPosition, detail::kBuildDirection}},
    {"can_build_sentinel", building_rules::can_build_kind<EntityType::SENTINEL>, AnswerKind::BOOL, {detail::kBuildPosition, detail::kBuildDirection}},
    {"can_build_launcher", building_rules::can_build_kind<EntityType::LAUNCHER>, AnswerKind::BOOL, {detail::kBuildPosition}},
    {"build_conveyor", building_rules::build_kind<EntityType::CONVEYOR>, AnswerKind::INT, {detail::kBuildPosition, detail::kBuildDirection}},
    {"build_splitter", building_rules::build_kind<EntityType::SPLITTER>, AnswerKind::INT, {detail::kBuildPosition, detail::kBuildDirection}},
    {"build_harvester", building_rules::build_kind<EntityType::HARVESTER>, AnswerKind::INT, {detail::kBuildPosition}},
    {"build_barrier", building_rules::build_kind<EntityType::BARRIER>, AnswerKind::INT, {detail::kBuildPosition}},
    {"build_gunner", building_rules::build_kind<EntityType::GUNNER>, AnswerKind::INT, {detail::kBuildPosition, detail::kBuildDirection}},
    {"build_sentinel", building_rules::build_kind<EntityType::SENTINEL>, AnswerKind::INT, {detail::kBuildPosition, detail::kBuildDirection}},
    {"build_launcher", building_rules::build_kind<EntityType::LAUNCHER>, AnswerKind::INT, {detail::kBuildPosition}},
    {"can_build", building_rules::can_build_any, AnswerKind::BOOL, {{"entity_type", ArgKind::BUILD_KIND}, detail::kBuildPosition, {"extra", ArgKind::OPTIONAL_BUILD_EXTRA}}},
    {"build", building_rules::build_any, AnswerKind::INT, {{"entity_type", ArgKind::BUILD_KIND}, detail::kBuildPosition, {"extra", ArgKind::OPTIONAL_BUILD_EXTRA}}},
    {"can_destroy", building_rules::can_destroy, AnswerKind::BOOL, {{"building_pos", ArgKind::POSITION}}},
    {"destroy", building_rules::destroy, AnswerKind::NONE, {{"building_pos", ArgKind::POSITION}}},
    {"spawn_builder", building_rules::spawn_builder, AnswerKind::INT, {detail::kBuildPosition}},
    {"can_spawn", building_rules::can_spawn, AnswerKind::BOOL, {detail::kBuildPosition}},
};

}  // namespace tessar
