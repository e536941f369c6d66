// Obstacle blocks: solid wall rectangles dropped at a free spot on each
// speed-up while the blocks option is on.
#pragma once

namespace items {

// Draws a size and a free spot and fills it with CELL_WALL. Returns false,
// with no block placed, only when the random draws found no spot and the
// size drawn last fits at no centre either.
bool place_block();

} // namespace items
