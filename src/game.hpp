// The whole state of one match and the game-level operations on it.
// Building, turrets and distribution live in game/ as functions of Game.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <stdexcept>
#include <vector>

#include "entity.hpp"
#include "fault.hpp"
#include "map/game_map.hpp"
#include "map/map_loader.hpp"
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

// A distribution link: the tile that gives and the tile that takes, always
// orthogonal neighbours on the board.
struct Link {
    Pos source;
    Pos sink;
    friend bool operator==(const Link& a, const Link& b) {
        return a.source == b.source && a.sink == b.sink;
    }
};

// When each link last moved an item: one slot per tile and cardinal
// direction, so the distribution pass reads it without hashing.
class LinkClock {
public:
    void reset(int32_t width, int32_t height) {
        width_ = width;
        rounds_.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, kNever);
        used_ = 0;
    }
    std::optional<int32_t> last_used(const Link& link) const {
        const int32_t round = rounds_[slot(link)];
        return round == kNever ? std::nullopt : std::optional<int32_t>(round);
    }
    void record(const Link& link, int32_t round) {
        int32_t& stored = rounds_[slot(link)];
        used_ += stored == kNever;
        stored = round;
    }
    // The round a link last moved an item; std::out_of_range if it never did.
    int32_t at(const Link& link) const {
        if (const auto round = last_used(link)) return *round;
        throw std::out_of_range("link never used");
    }
    bool empty() const { return used_ == 0; }
    size_t size() const { return used_; }

private:
    static constexpr int32_t kNever = INT32_MIN;

    size_t slot(const Link& link) const {
        const int32_t dx = link.sink.x - link.source.x;
        const int32_t dy = link.sink.y - link.source.y;
        // North, east, south, west.
        const int direction = dy == -1 ? 0 : dx == 1 ? 1 : dy == 1 ? 2 : 3;
        if (dx * dx + dy * dy != 1) fault("link between non-adjacent tiles");
        return (static_cast<size_t>(link.source.y) * static_cast<size_t>(width_) +
                static_cast<size_t>(link.source.x)) * 4 + direction;
    }

    int32_t width_ = 0;
    std::vector<int32_t> rounds_;
    size_t used_ = 0;
};

inline constexpr const char* kResigned = "resigned";
inline constexpr const char* kCoreDestroyed = "core_destroyed";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kTitaniumCollected = "titanium_collected";
inline constexpr const char* kHarvesters = "harvesters";
inline constexpr const char* kTitaniumStored = "titanium_stored";
inline constexpr const char* kCoinflip = "coinflip";

// Why an entity left the game, as the code that acted says; for the match log.
enum class DeathCause : uint8_t { UNKNOWN, ERROR, SHOT, SELF_DESTRUCT, RESIGNED, DISMANTLED };

struct Departure {
    EntityId id;
    EntityType kind;
    Team team;
    DeathCause cause;
    EntityId by;  // the acting entity, kNone when none
};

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
    LinkClock edge_last_used;
    Rng rng;
    ReplayRecorder recorder;
    // Every destroyed entity, with its cause, while track_departures is set.
    bool track_departures = false;
    std::vector<Departure> departures;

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

    // What destroys entities until the matching end_cause.
    void begin_cause(DeathCause cause, EntityId by) {
        cause_ = cause;
        cause_by_ = by;
    }
    void end_cause() { begin_cause(DeathCause::UNKNOWN, kNone); }

private:
    DeathCause cause_ = DeathCause::UNKNOWN;
    EntityId cause_by_ = kNone;

    void remove_builder_bot(EntityId id);
    void remove_building(EntityId id);
};

// Names the cause of whatever an operation destroys while the scope lives.
class DeathCauseScope {
public:
    DeathCauseScope(Game& game, DeathCause cause, EntityId by) : game_(game) { game_.begin_cause(cause, by); }
    ~DeathCauseScope() { game_.end_cause(); }
    DeathCauseScope(const DeathCauseScope&) = delete;
    DeathCauseScope& operator=(const DeathCauseScope&) = delete;

private:
    Game& game_;
};

}  // namespace tessar
