/*
 * Compiles the Game versions of both nearby scans once, matching the header's extern declarations.
 */
#include "nearby.hpp"

namespace tessar {

template void nearby_tiles<Game>(const Game&, EntityId, const CallArg&, Answer&);
template void nearby_entity_ids<Game>(const Game&, EntityId, const CallArg&, NearbyKeep, Answer&);

}  // namespace tessar
