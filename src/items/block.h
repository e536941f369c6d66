// Obstacle blocks: solid wall rectangles dropped at a free spot on each
// speed-up while the blocks option is on.
#pragma once

namespace items {

// Draws a size and a free spot and fills it with CELL_WALL. Returns false,
// with no block placed and exactly 10,000 draws taken, only when not even a
// 4 x 4 block fits at any centre.
bool place_block();

} // namespace items
