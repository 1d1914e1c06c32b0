// The words every rule speaks: positions, directions, teams, terrain, entity
// kinds, and the per-kind and economy constants. Plain data and pure
// functions; the rules look constants up in these tables instead of
// branching on kinds.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tessar {

// ---------------------------------------------------------------- positions

struct Pos {
    int32_t x = 0;
    int32_t y = 0;

    friend constexpr bool operator==(Pos a, Pos b) { return a.x == b.x && a.y == b.y; }
    friend constexpr bool operator<(Pos a, Pos b) { return a.x != b.x ? a.x < b.x : a.y < b.y; }
};

// Ranges are always compared squared; no square root is ever taken. Bots
// may name any 32-bit position, so the arithmetic is widened and a distance
// beyond the 32-bit range reads as the largest one.
constexpr int32_t distance_sq(Pos a, Pos b) {
    const int64_t dx = static_cast<int64_t>(a.x) - b.x;
    const int64_t dy = static_cast<int64_t>(a.y) - b.y;
    // Past 46340 along either axis the distance is beyond the 32-bit range,
    // and the squares of the 33-bit deltas would overflow 64 bits.
    constexpr int64_t kLongestAxis = 46340;
    if (dx > kLongestAxis || dx < -kLongestAxis || dy > kLongestAxis || dy < -kLongestAxis) return INT32_MAX;
    const int64_t d = dx * dx + dy * dy;
    return d > INT32_MAX ? INT32_MAX : static_cast<int32_t>(d);
}

constexpr bool orthogonally_adjacent(Pos a, Pos b) {
    const int64_t dx = static_cast<int64_t>(a.x) - b.x;
    const int64_t dy = static_cast<int64_t>(a.y) - b.y;
    return (dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy) == 1;
}

// "Pos { x: 3, y: 4 }", the form used inside internal fault messages.
std::string to_text(Pos p);

// --------------------------------------------------------------- directions

enum class Direction : uint8_t {
    NORTH, NORTHEAST, EAST, SOUTHEAST, SOUTH, SOUTHWEST, WEST, NORTHWEST, CENTRE
};
inline constexpr int kDirectionCount = 9;

inline constexpr std::array<int32_t, kDirectionCount> kDx{0, 1, 1, 1, 0, -1, -1, -1, 0};
inline constexpr std::array<int32_t, kDirectionCount> kDy{-1, -1, 0, 1, 1, 1, 0, -1, 0};
inline constexpr std::array<Direction, kDirectionCount> kOpposite{
    Direction::SOUTH, Direction::SOUTHWEST, Direction::WEST, Direction::NORTHWEST, Direction::NORTH,
    Direction::NORTHEAST, Direction::EAST, Direction::SOUTHEAST, Direction::CENTRE};
inline constexpr std::array<bool, kDirectionCount> kIsCardinal{true, false, true, false, true,
                                                               false, true, false, false};
// Every walk over the four edge neighbours goes in this order.
inline constexpr std::array<Direction, 4> kCardinals{Direction::NORTH, Direction::EAST,
                                                     Direction::SOUTH, Direction::WEST};
// The replay numbers directions differently: CENTRE first, then clockwise from NORTH.
inline constexpr std::array<int32_t, kDirectionCount> kReplayDirectionCode{1, 2, 3, 4, 5,
                                                                           6, 7, 8, 0};

constexpr int index(Direction d) { return static_cast<int>(d); }
constexpr int32_t dx(Direction d) { return kDx[index(d)]; }
constexpr int32_t dy(Direction d) { return kDy[index(d)]; }
constexpr Direction opposite(Direction d) { return kOpposite[index(d)]; }
constexpr bool is_cardinal(Direction d) { return kIsCardinal[index(d)]; }
// Wraps rather than overflows at the ends of the 32-bit range; such
// positions are off every board anyway.
constexpr Pos neighbour(Pos p, Direction d) {
    return {static_cast<int32_t>(static_cast<uint32_t>(p.x) + static_cast<uint32_t>(dx(d))),
            static_cast<int32_t>(static_cast<uint32_t>(p.y) + static_cast<uint32_t>(dy(d)))};
}

// -------------------------------------------------------------------- teams

enum class Team : uint8_t { A = 0, B = 1 };
inline constexpr int kTeamCount = 2;
inline constexpr uint8_t kNoTeam = 2;  // code of an absent team

constexpr int index(Team t) { return static_cast<int>(t); }
constexpr Team other(Team t) { return t == Team::A ? Team::B : Team::A; }
constexpr const char* to_text(Team t) { return t == Team::A ? "A" : "B"; }

// ------------------------------------------------------------------ terrain

enum class Environment : uint8_t { EMPTY = 0, WALL = 1, ORE_TITANIUM = 2 };
inline constexpr std::array<const char*, 3> kEnvironmentText{"Empty", "Wall", "OreTitanium"};
constexpr const char* to_text(Environment e) { return kEnvironmentText[static_cast<int>(e)]; }

enum class ResourceType : uint8_t { TITANIUM };

// ------------------------------------------------------------ entity kinds

enum class EntityType : uint8_t {
    BUILDER_BOT = 0,
    CONVEYOR = 1,
    SPLITTER = 2,
    HARVESTER = 3,
    BARRIER = 4,
    CORE = 5,
    GUNNER = 6,
    SENTINEL = 7,
    LAUNCHER = 8,
};
inline constexpr int kEntityTypeCount = 9;
constexpr int index(EntityType k) { return static_cast<int>(k); }

enum class Facing : uint8_t { NONE, CARDINAL, COMPASS };  // COMPASS: any but CENTRE

struct KindInfo {
    bool unit;          // takes a turn every round, listed in unit_order
    bool building;      // occupies a tile's building slot
    bool walkable;      // a builder bot may share its tile
    bool turret;
    bool feeder;        // can hand an item on during distribution
    bool receiver;      // can accept an item during distribution
    Facing facing;
    int32_t max_hp;
    int32_t vision_radius_sq;  // 0 for kinds without vision (non-units)
    int32_t base_cost;         // 0 for kinds that cannot be bought (the core)
    int32_t scale_step;        // added to the owner's cost scale when created
};

// Indexed by EntityType code.
inline constexpr std::array<KindInfo, kEntityTypeCount> kKinds{{
    //  unit   bldg   walk   turret feed   recv   facing             hp  vis cost step
    {true, false, false, false, false, false, Facing::NONE, 40, 20, 30, 200},       // BUILDER_BOT
    {false, true, true, false, true, true, Facing::CARDINAL, 20, 0, 3, 10},         // CONVEYOR
    {false, true, true, false, true, true, Facing::CARDINAL, 20, 0, 6, 10},         // SPLITTER
    {false, true, false, false, true, false, Facing::NONE, 30, 0, 20, 50},          // HARVESTER
    {false, true, false, false, false, false, Facing::NONE, 30, 0, 3, 10},          // BARRIER
    {true, true, false, false, false, true, Facing::NONE, 500, 36, 0, 0},           // CORE
    {true, true, false, true, false, false, Facing::COMPASS, 25, 13, 20, 200},      // GUNNER
    {true, true, false, true, false, false, Facing::COMPASS, 40, 32, 30, 200},      // SENTINEL
    {true, true, false, true, false, false, Facing::NONE, 30, 26, 20, 100},         // LAUNCHER
}};

inline constexpr std::array<const char*, kEntityTypeCount> kEntityTypeText{
    "builder bot", "conveyor", "splitter", "harvester", "barrier", "core", "gunner", "sentinel", "launcher"};
constexpr const char* to_text(EntityType k) { return kEntityTypeText[index(k)]; }

constexpr const KindInfo& info(EntityType k) { return kKinds[index(k)]; }
constexpr bool is_unit(EntityType k) { return info(k).unit; }
constexpr bool is_building(EntityType k) { return info(k).building; }
constexpr bool is_walkable(EntityType k) { return info(k).walkable; }
constexpr bool is_turret(EntityType k) { return info(k).turret; }
constexpr int32_t max_hp(EntityType k) { return info(k).max_hp; }
constexpr int32_t vision_radius_sq(EntityType k) { return info(k).vision_radius_sq; }
constexpr int32_t base_cost(EntityType k) { return info(k).base_cost; }
constexpr int32_t scale_step(EntityType k) { return info(k).scale_step; }
// Every unit kind counts toward the unit cap.
constexpr bool counts_toward_unit_cap(EntityType k) { return info(k).unit; }

// ------------------------------------------------------ economy and timing

inline constexpr int32_t kStartingTitanium = 500;
inline constexpr int32_t kStartingCostScale = 1000;  // tenths of a percent
inline constexpr int32_t kPassiveIncome = 10;
inline constexpr int32_t kPassiveIncomePeriod = 4;  // income after rounds i with i % 4 == 3
inline constexpr int32_t kItemValue = 10;
inline constexpr int32_t kHarvesterInterval = 4;
inline constexpr int32_t kUnitCap = 50;
inline constexpr int kStoreSlots = 16;
inline constexpr int32_t kHealAmount = 4;
inline constexpr int32_t kHealCost = 1;
inline constexpr int32_t kBotShotDamage = 2;
inline constexpr int32_t kBotShotCost = 2;
inline constexpr int32_t kRotationCost = 10;
inline constexpr int32_t kRoundLimit = 1000;
inline constexpr int32_t kCoreSpawnRangeSq = 2;

struct TurretInfo {
    int32_t damage;
    int32_t ammo_cost;
    int32_t cooldown_added;
};
// Indexed by EntityType code; zero for kinds that do not fire.
inline constexpr std::array<TurretInfo, kEntityTypeCount> kTurrets{{
    {}, {}, {}, {}, {}, {},
    {7, 4, 1},   // GUNNER
    {18, 10, 2}, // SENTINEL
    {0, 0, 1},   // LAUNCHER
}};
constexpr const TurretInfo& turret_info(EntityType k) { return kTurrets[index(k)]; }

// Titanium price of a base cost at a cost scale, truncated toward zero.
constexpr int32_t price(int32_t base, int32_t scale) {
    return static_cast<int32_t>(static_cast<int64_t>(base) * scale / 1000);
}

}  // namespace tessar
