// The events a match reports to the replay, one value type per kind.
// Enumerator values are the field numbers of the replay's Event oneof.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "../entity.hpp"
#include "../vocab.hpp"

namespace tessar {

enum class EventKind : uint8_t {
    ENTITY_STATE = 1,
    ENTITY_MOVED = 2,
    ENTITY_REMOVED = 3,
    TRANSFERS = 4,
    HP_CHANGED = 5,
    TEAM_STATS = 6,
    ACTION_COOLDOWN = 7,
    MOVE_COOLDOWN = 8,
    UNIT_OUTPUT = 9,
    INDICATOR_LINE = 10,
    INDICATOR_DOT = 11,
    TURRET_SHOT = 12,
    FIRED = 13,
    AMMO_CONVERTED = 14,
    HEALED = 15,
    BUILT = 16,
};

struct EntityState { Entity entity; };  // the whole record at that moment
struct EntityMoved { EntityId id; Pos position; };
struct EntityRemoved { EntityId id; };
struct Transfer { Pos from; Pos to; EntityId resource_id; };
struct Transfers { std::vector<Transfer> transfers; };
struct HpChanged { EntityId id; int32_t delta; };
struct TeamStats {
    int32_t titanium = 0;
    int32_t titanium_collected = 0;
    std::array<uint32_t, 16> stores{};  // the published store
    int32_t ammo = 0;
};
struct TeamStatsPair { TeamStats a; TeamStats b; };
struct ActionCooldownSet { EntityId id; int32_t value; };
struct MoveCooldownSet { EntityId id; int32_t value; };
struct UnitOutput { EntityId id; std::string text; bool timed_out; };
struct IndicatorLine { EntityId id; Pos pos_a; Pos pos_b; int32_t r; int32_t g; int32_t b; };
struct IndicatorDot { EntityId id; Pos pos; int32_t r; int32_t g; int32_t b; };
struct TurretShot { Pos from; Pos to; };
struct Fired { EntityId id; Pos target; };
struct AmmoConverted { Team team; int32_t amount; };
struct Healed { EntityId id; Pos target; };
struct Built { EntityId id; Pos target; };

// Alternatives in EventKind order, so index() + 1 is the kind's field number.
using Event = std::variant<EntityState, EntityMoved, EntityRemoved, Transfers, HpChanged,
                           TeamStatsPair, ActionCooldownSet, MoveCooldownSet, UnitOutput,
                           IndicatorLine, IndicatorDot, TurretShot, Fired, AmmoConverted,
                           Healed, Built>;

inline EventKind kind_of(const Event& e) { return static_cast<EventKind>(e.index() + 1); }

}  // namespace tessar
