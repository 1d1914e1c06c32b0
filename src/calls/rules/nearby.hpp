// The nearby scans behind get_nearby_tiles and get_nearby_entities and its
// filtered twins: on-map tiles around the acting unit within a squared
// distance, and the entities standing on them. Results go straight into
// the answer's fixed lists, so a scan allocates nothing.
#pragma once

#include <cstdint>

#include "../../entity.hpp"
#include "../../game.hpp"
#include "../call_record.hpp"
#include "nearby_limits.hpp"

namespace tessar {

// Which of the entities on the scanned tiles a list keeps.
enum class NearbyKeep { ALL, BUILDINGS, UNITS };

// The acting unit's tiles within dist_sq (its vision radius when absent),
// row by row from the north, west to east within a row. Refuses "Unknown id",
// "Unit is not a unit" and "dist_sq exceeds vision radius".
// Answers POSITIONS.
void nearby_tiles(const Game& game, EntityId unit, const CallArg& dist_sq, Answer& out);

// The identifiers standing on those tiles that `keep` asks for, in tile
// order, the building before the builder bot; an identifier met again (a
// core's further tiles) is skipped. Refuses as nearby_tiles does.
// Answers IDS.
void nearby_entity_ids(const Game& game, EntityId unit, const CallArg& dist_sq, NearbyKeep keep, Answer& out);

}  // namespace tessar
