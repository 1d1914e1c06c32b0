// The whole state of one match and the game-level operations on it.
// Building, turrets and distribution live in game/ as functions of Game.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "entity.hpp"
#include "game_map.hpp"
#include "map_loader.hpp"
#include "replay/recorder.hpp"
#include "rng.hpp"
#include "vocab.hpp"

namespace tessar {

struct TeamState {
    std::array<uint32_t, kStoreSlots> store_published{};
    std::array<uint32_t, kStoreSlots> store_pending{};
    int32_t titanium = kStartingTitanium;
    int32_t titanium_collected = 0;
    int32_t ammo = 0;
    int32_t last_conversion_round = -1;
    int32_t cost_scale = kStartingCostScale;
};

// A distribution link: the tile that gives and the tile that takes.
struct Link {
    Pos source;
    Pos sink;
    friend bool operator==(const Link& a, const Link& b) {
        return a.source == b.source && a.sink == b.sink;
    }
};
// Deliberately not noexcept: the table then keeps each node's hash, so a
// lookup in a large table compares hashes before touching keys.
struct LinkHash {
    size_t operator()(const Link& l) const {
        uint64_t h = static_cast<uint32_t>(l.source.x);
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint32_t>(l.source.y);
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint32_t>(l.sink.x);
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint32_t>(l.sink.y);
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

inline constexpr const char* kResigned = "resigned";
inline constexpr const char* kCoreDestroyed = "core_destroyed";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kTitaniumCollected = "titanium_collected";
inline constexpr const char* kHarvesters = "harvesters";
inline constexpr const char* kTitaniumStored = "titanium_stored";
inline constexpr const char* kCoinflip = "coinflip";

struct MatchResult {
    std::optional<Team> winner;
    const char* win_condition;
};

class Game {
public:
    // Fault "assertion failed: game.game_map.in_bounds(p)" for a core that
    // does not fit on the board.
    Game(const LoadedMap& map, uint64_t seed, bool compact_replay);

    GameMap game_map;
    EntityTable entities;
    std::vector<EntityId> unit_order;
    std::vector<EntityId> harvesters;
    std::array<TeamState, kTeamCount> teams;
    int32_t round = 0;
    EntityId last_id = 0;
    std::optional<Team> resigned_team;
    std::optional<std::string> resign_message;
    std::unordered_map<Link, int32_t, LinkHash> edge_last_used;
    Rng rng;
    ReplayRecorder recorder;

    TeamState& team(Team t) { return teams[index(t)]; }
    const TeamState& team(Team t) const { return teams[index(t)]; }

    void end_round();
    void convert_ammo(Team team, int32_t amount);
    void move_builder_bot(EntityId id, Pos target);
    void damage(EntityId id, int32_t amount);
    void heal(EntityId id, int32_t amount);
    void heal_at(Pos p, Team team);
    void damage_building_at(Pos p, int32_t amount);
    void destroy(EntityId id);
    int32_t unit_count(Team team) const;
    bool has_healable_at(Pos p, Team team) const;
    bool passable_at(Pos p, Team team) const;
    EntityId next_id();

    // Decides the winner; the coin flip draws one word from rng.
    MatchResult match_result();

private:
    void remove_builder_bot(EntityId id);
    void remove_building(EntityId id);
};

}  // namespace tessar
