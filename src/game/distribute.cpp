#include "distribute.hpp"

#include "../game.hpp"

namespace tessar {

// Placeholder until the distribution pass lands: nothing moves.
void distribute(Game&) {}

}  // namespace tessar
