// Counting obstacle blocks in a game raster, for the tests that play a whole
// match. Inside the frame only blocks carry CELL_WALL (snakes and the item
// never clear it), and blocks never touch the frame. Blocks may touch each
// other, so touching blocks count as one: the result is a lower bound of the
// number placed, and a figure above the limit always means too many blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "display/playfield.h"

namespace test_support {

struct BlockCount {
  int groups = 0; // 8-connected groups of wall pixels inside the frame
  int pixels = 0; // wall pixels inside the frame
};

inline BlockCount count_blocks(const uint8_t* raster) {
  using namespace display;
  BlockCount count;
  std::vector<uint8_t> seen(64000, 0);
  auto is_wall = [&](int x, int y) {
    return x >= INTERIOR_LEFT && x <= INTERIOR_RIGHT && y >= INTERIOR_TOP && y <= INTERIOR_BOTTOM &&
           (raster[y * FIELD_W + x] & CELL_WALL) != 0;
  };
  for (int y = INTERIOR_TOP; y <= INTERIOR_BOTTOM; ++y) {
    for (int x = INTERIOR_LEFT; x <= INTERIOR_RIGHT; ++x) {
      if (!is_wall(x, y) || seen[y * FIELD_W + x]) {
        continue;
      }
      ++count.groups;
      std::vector<int> stack = {y * FIELD_W + x};
      seen[y * FIELD_W + x] = 1;
      while (!stack.empty()) {
        const int p = stack.back();
        stack.pop_back();
        ++count.pixels;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = p % FIELD_W + dx, ny = p / FIELD_W + dy;
            if (is_wall(nx, ny) && !seen[ny * FIELD_W + nx]) {
              seen[ny * FIELD_W + nx] = 1;
              stack.push_back(ny * FIELD_W + nx);
            }
          }
        }
      }
    }
  }
  return count;
}

} // namespace test_support
