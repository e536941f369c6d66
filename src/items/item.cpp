// The bonus item. One item record lives for the whole run; placing draws the
// type once and then candidate centres until the shape lands on bytes that
// are all 0, taking pays the points and clears the item's bit again.
//
// After MAX_RANDOM_CANDIDATES rejected candidates the search looks once,
// without drawing, whether the drawn shape fits at any centre: if it does,
// the draws go on as before until one fits, so the item lands where the
// unbounded search puts it (the candidates that cannot fit are passed over
// quickly, see search.h); if not, nothing is placed and the caller tries
// again later.

#include "items/item.h"

#include <cassert>
#include <cstdint>

#include "items/search.h"
#include "platform/machine.h"

namespace items {

namespace {

struct ItemState {
  Item item; // the current item, or the last one taken
};

ItemState state;

// Type for each value of random_below(15): 6 in 15 small diamonds, 4 rings,
// 3 squares, 1 large diamond, 1 heart.
inline constexpr int16_t TYPE_OF_DRAW[15] = {
    0, // 0
    0, // 1
    3, // 2
    1, // 3
    1, // 4
    1, // 5
    3, // 6
    3, // 7
    3, // 8
    2, // 9
    4, // 10
    0, // 11
    0, // 12
    0, // 13
    0, // 14
};
static_assert(sizeof(TYPE_OF_DRAW) / sizeof(TYPE_OF_DRAW[0]) == 15);

// Centres cover x 10-309, y 18-181: CENTRE_COLUMNS x CENTRE_ROWS pixels from
// FIRST_CENTRE on, so no shape pixel leaves the interior.
inline constexpr int CENTRE_COLUMNS = 300;
inline constexpr int CENTRE_ROWS = 164;
inline constexpr int FIRST_CENTRE = 18 * 320 + 10; // 5770
inline constexpr int MAX_RANDOM_CANDIDATES = 10000;
// A candidate takes two numbers, and the numbers depend on the low 31 bits of
// the generator's state only: after 2^30 candidates they repeat. A search
// still unanswered by then would never end.
inline constexpr uint32_t CANDIDATES_PER_GENERATOR_CYCLE = 1u << 30;

FieldPos centre_at(int x, int y) {
  return static_cast<FieldPos>(x + y * display::FIELD_W + FIRST_CENTRE);
}

FieldPos shape_pixel(FieldPos centre, int type, int k) {
  return static_cast<FieldPos>(centre + item_shapes[type][k]);
}

bool shape_fits(FieldPos centre, int type) {
  for (int k = 0; k < ITEM_PIXELS; ++k) {
    if (display::cell(shape_pixel(centre, type, k)) != 0) {
      return false;
    }
  }
  return true;
}

// One candidate: x before y.
bool candidate_fits(int type, FieldPos& centre) {
  const int x = platform::random_below(CENTRE_COLUMNS);
  const int y = platform::random_below(CENTRE_ROWS);
  centre = centre_at(x, y);
  return shape_fits(centre, type);
}

// A candidate's two numbers: column, row.
inline constexpr DrawLayout CANDIDATE_DRAW = {2, 0, CENTRE_COLUMNS, 1, CENTRE_ROWS};

bool find_free_centre(int type, FieldPos& centre) {
  for (int n = 0; n < MAX_RANDOM_CANDIDATES; ++n) {
    if (candidate_fits(type, centre)) {
      return true;
    }
  }
  bool fit_columns[CENTRE_COLUMNS];
  bool fit_rows[CENTRE_ROWS];
  if (!fits_by_line(CENTRE_COLUMNS, CENTRE_ROWS, fit_columns, fit_rows,
                    [type](int x, int y) { return shape_fits(centre_at(x, y), type); })) {
    return false;
  }
  return draw_on(CANDIDATE_DRAW, fit_columns, fit_rows, CANDIDATES_PER_GENERATOR_CYCLE - MAX_RANDOM_CANDIDATES,
                 [type, &centre] { return candidate_fits(type, centre); });
}

} // namespace

bool place_item(FieldPos& item_pos) {
  const int type = TYPE_OF_DRAW[platform::random_below(15)];
  FieldPos centre = 0;
  if (!find_free_centre(type, centre)) {
    return false;
  }
  state.item.centre = centre;
  state.item.type = static_cast<int16_t>(type);
  item_pos = centre;
  for (int k = 0; k < ITEM_PIXELS; ++k) {
    display::cell(shape_pixel(centre, type, k)) |= display::CELL_ITEM;
  }
  return true;
}

int16_t take_item() {
  const int type = state.item.type;
  assert(type >= 0 && type < ITEM_TYPES && "the item record holds no valid type");
  for (int k = 0; k < ITEM_PIXELS; ++k) {
    display::cell(shape_pixel(state.item.centre, type, k)) &= static_cast<uint8_t>(~display::CELL_ITEM);
  }
  if (type == 4) {
    return 0; // the heart pays nothing and draws no number
  }
  return static_cast<int16_t>(platform::random_below(7) + item_base_score[type] - 3);
}

const Item& current_item() {
  return state.item;
}

void reset_items() {
  state = ItemState{};
}

} // namespace items
