// Obstacle blocks: a W x H rectangle of CELL_WALL, each side 4-12 pixels,
// dropped where every byte of it is 0. A block has no record; it exists only
// as wall pixels until the raster is rebuilt for the next match.
//
// Size and place are drawn together and redrawn together on every rejection,
// until a draw fits. After MAX_RANDOM_ATTEMPTS rejected draws the search
// looks once, without drawing, whether a 4 x 4 block fits at any centre: if
// one does, the draws go on as before until one fits, so the block is the
// one the unbounded search gives (the draws that cannot fit are passed over
// quickly, see search.h); if none does, no block comes this time.

#include "items/block.h"

#include <cstdint>

#include "display/playfield.h"
#include "items/search.h"
#include "platform/machine.h"

namespace items {

namespace {

using display::FieldPos;

// Centres cover x 20-299, y 20-179: CENTRE_COLUMNS x CENTRE_ROWS pixels from
// FIRST_CENTRE on, so a block stays within x 14-304, y 14-184.
inline constexpr int CENTRE_COLUMNS = 280;
inline constexpr int CENTRE_ROWS = 160;
inline constexpr int FIRST_CENTRE = 20 * 320 + 20; // 6420
inline constexpr int MIN_SIDE = 4;
inline constexpr int SIDE_CHOICES = 9; // 4-12
inline constexpr int MAX_RANDOM_ATTEMPTS = 10000;
// A draw takes four numbers, and the numbers depend on the low 31 bits of the
// generator's state only: after 2^29 draws they repeat. A search still
// unanswered by then would never end.
inline constexpr uint32_t DRAWS_PER_GENERATOR_CYCLE = 1u << 29;

struct Rect {
  FieldPos centre = 0;
  int width = 0;  // columns
  int height = 0; // rows
};

// Top-left pixel: an odd size puts its extra column on the left and its
// extra row on top.
FieldPos top_left(const Rect& r) {
  const int left = r.width - r.width / 2;
  const int top = r.height - r.height / 2;
  return static_cast<FieldPos>(r.centre - top * display::FIELD_W - left);
}

bool rect_free(const Rect& r) {
  FieldPos row = top_left(r);
  for (int y = 0; y < r.height; ++y, row = static_cast<FieldPos>(row + display::FIELD_W)) {
    for (int x = 0; x < r.width; ++x) {
      if (display::cell(static_cast<FieldPos>(row + x)) != 0) {
        return false;
      }
    }
  }
  return true;
}

void fill_rect(const Rect& r) {
  FieldPos row = top_left(r);
  for (int y = 0; y < r.height; ++y, row = static_cast<FieldPos>(row + display::FIELD_W)) {
    for (int x = 0; x < r.width; ++x) {
      display::cell(static_cast<FieldPos>(row + x)) |= display::CELL_WALL;
    }
  }
}

FieldPos centre_at(int x, int y) {
  return static_cast<FieldPos>(x + y * display::FIELD_W + FIRST_CENTRE);
}

// One draw: width, height, then the centre's x and y.
bool draw_fits(Rect& r) {
  r.width = platform::random_below(SIDE_CHOICES) + MIN_SIDE;
  r.height = platform::random_below(SIDE_CHOICES) + MIN_SIDE;
  const int x = platform::random_below(CENTRE_COLUMNS);
  const int y = platform::random_below(CENTRE_ROWS);
  r.centre = centre_at(x, y);
  return rect_free(r);
}

// A draw's four numbers: width, height, column, row.
inline constexpr DrawLayout BLOCK_DRAW = {4, 2, CENTRE_COLUMNS, 3, CENTRE_ROWS};

bool find_free_rect(Rect& r) {
  for (int n = 0; n < MAX_RANDOM_ATTEMPTS; ++n) {
    if (draw_fits(r)) {
      return true;
    }
  }
  // Every block covers the 4 x 4 at its centre, so no draw centred in a
  // column or row where no 4 x 4 fits can fit.
  const auto smallest_fits = [](int x, int y) {
    Rect smallest;
    smallest.centre = centre_at(x, y);
    smallest.width = MIN_SIDE;
    smallest.height = MIN_SIDE;
    return rect_free(smallest);
  };
  bool fit_columns[CENTRE_COLUMNS];
  bool fit_rows[CENTRE_ROWS];
  if (!fits_by_line(CENTRE_COLUMNS, CENTRE_ROWS, fit_columns, fit_rows, smallest_fits)) {
    return false;
  }
  return draw_on(BLOCK_DRAW, fit_columns, fit_rows, DRAWS_PER_GENERATOR_CYCLE - MAX_RANDOM_ATTEMPTS,
                 [&r] { return draw_fits(r); });
}

} // namespace

bool place_block() {
  Rect r;
  if (!find_free_rect(r)) {
    return false;
  }
  fill_rect(r);
  return true;
}

} // namespace items
