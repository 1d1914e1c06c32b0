// The end-of-round pass that moves every item on the board by one tile.
#pragma once

namespace tessar {

class Game;

void distribute(Game& game);

}  // namespace tessar
