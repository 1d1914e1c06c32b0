/*
 * Decides the match's winner and the reason. A team whose core survives alone wins; while both
 * cores stand before the round limit there is no winner yet; otherwise ties fall through titanium
 * collected, live harvesters and titanium stored, and a random draw settles a full tie.
 */
#include "game.hpp"

namespace tessar {

namespace {

// The team with the larger value, or none when they are equal.
template <typename T>
std::optional<Team> larger(T a, T b) {
    if (a > b) return Team::A;
    if (b > a) return Team::B;
    return std::nullopt;
}

}  // namespace

MatchResult Game::match_result() {
    std::array<bool, kTeamCount> has_core{};
    for (const auto& [id, e] : entities)
        if (e.kind == EntityType::CORE) has_core[index(e.team)] = true;
    const bool a = has_core[index(Team::A)];
    const bool b = has_core[index(Team::B)];

    // Exactly one team has a core and it wins, by resignation when resigned_team holds a value.
    if (a != b) {
        const Team survivor = a ? Team::A : Team::B;
        return {survivor, resigned_team ? kResigned : kCoreDestroyed};
    }
    // With no core on either side, or with both at or past the round limit, the tiebreaks below
    // decide.
    if (a && b && round < kRoundLimit) return {std::nullopt, kTimeout};

    const TeamState& ta = team(Team::A);
    const TeamState& tb = team(Team::B);
    if (auto w = larger(ta.titanium_collected, tb.titanium_collected))
        return {w, kTitaniumCollected};

    std::array<int32_t, kTeamCount> harvester_count{};
    for (EntityId id : harvesters)
        if (const Entity* e = entities.get(id)) ++harvester_count[index(e->team)];
    if (auto w = larger(harvester_count[index(Team::A)], harvester_count[index(Team::B)]))
        return {w, kHarvesters};

    if (auto w = larger(ta.titanium, tb.titanium)) return {w, kTitaniumStored};

    // The most significant bit of one draw decides.
    const bool a_wins = (rng.next_u32() >> 31) != 0;
    return {a_wins ? Team::A : Team::B, kCoinflip};
}

}  // namespace tessar
