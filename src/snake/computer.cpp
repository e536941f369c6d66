// Computer steering: a fixed rule, no search. The head's row and column
// distances to the item centre pick an axis (a vertical choice is held until
// one distance is 1 or 0), the axis and the side of the item pick a goal block
// of STEER_PREFERENCES, the current heading picks a row in it, and the first
// of the row's three non-reversing headings whose cell is free wins.

#include "snake/computer.h"

#include <cassert>

#include "display/playfield.h"

namespace snake {

int16_t axis_lock[4] = {0, 0, 0, 0};

namespace {

inline constexpr int16_t LOCK_NONE = 0;
inline constexpr int16_t LOCK_VERTICAL = 1;
inline constexpr int16_t LOCK_HORIZONTAL = 2;

inline constexpr int BLOCK_ABOVE = 0;
inline constexpr int BLOCK_BELOW = 16;
inline constexpr int BLOCK_LEFT = 32;
inline constexpr int BLOCK_RIGHT = 48;

int vertical_block(int drow) {
  return drow > 0 ? BLOCK_ABOVE : BLOCK_BELOW;
}

int horizontal_block(int dcol) {
  return dcol > 0 ? BLOCK_LEFT : BLOCK_RIGHT;
}

// Equal distances and no lock: go the item's way along the axis of the
// current heading. With the head on the centre itself (both distances 0)
// take the block whose row goes on straight ahead.
int tie_block(char dir, int drow, int dcol) {
  switch (dir) {
  case DIR_RIGHT:
    return dcol != 0 ? horizontal_block(dcol) : BLOCK_RIGHT;
  case DIR_LEFT:
    return dcol != 0 ? horizontal_block(dcol) : BLOCK_LEFT;
  case DIR_DOWN:
    return drow != 0 ? vertical_block(drow) : BLOCK_BELOW;
  default: // 'y', and a byte that is no heading uses the 'y' row as well
    return drow != 0 ? vertical_block(drow) : BLOCK_ABOVE;
  }
}

// The row of a goal block for each byte as the current heading: 'y' 0,
// 'o' 4, 'a' 8, 'v' 12, and a byte that is no heading the 'y' row.
struct RowOffsets {
  uint8_t offset[256];
};

constexpr RowOffsets make_row_offsets() {
  RowOffsets table{};
  for (int i = 0; i < 4; ++i) {
    table.offset[static_cast<uint8_t>(HEADINGS[i].code)] = static_cast<uint8_t>(4 * i);
  }
  return table;
}

inline constexpr RowOffsets ROW_OFFSETS = make_row_offsets();

int row_offset(char dir) {
  return ROW_OFFSETS.offset[static_cast<uint8_t>(dir)];
}

// The item centre's row and column, worked out again only when it moves.
struct ItemCentre {
  FieldPos pos = 0;
  int row = 0;
  int col = 0;
};

struct SteeringState {
  ItemCentre centre; // the last item centre steered at
};

SteeringState state;

bool cell_free(FieldPos pos) {
  return (display::cell(pos) & ~display::CELL_ITEM) == 0; // the item counts as free
}

// The FieldPos delta of every letter of STEER_PREFERENCES, so that steering
// adds a row's deltas without looking its letters up each tick.
struct RowDeltas {
  FieldPos delta[64];
};

constexpr FieldPos delta_of(char code) {
  return static_cast<FieldPos>(HEADINGS[heading_index(code)].delta);
}

// Every row of a goal block ends with the reverse of its heading.
constexpr bool rows_end_in_reverse() {
  for (int row = 0; row < 16; ++row) {
    if (STEER_PREFERENCES[4 * row + 3] != HEADINGS[row % 4].opposite) {
      return false;
    }
  }
  return true;
}
static_assert(rows_end_in_reverse(), "a STEER_PREFERENCES row must end with the reverse of its heading");

constexpr RowDeltas make_steer_deltas() {
  RowDeltas deltas{};
  for (int i = 0; i < 64; ++i) {
    deltas.delta[i] = delta_of(STEER_PREFERENCES[i]);
  }
  return deltas;
}

inline constexpr RowDeltas STEER_DELTAS = make_steer_deltas();

// The first of the row's three headings whose cell is free, given the
// row's deltas. The three cells are read before any is looked at, so the
// reads do not wait on one another.
char pick_with_deltas(FieldPos* segs, const char* row, const FieldPos* deltas, int16_t length, int16_t reverse_on,
                      int16_t bit) {
  const FieldPos head = segs[0];
  const bool free0 = cell_free(static_cast<FieldPos>(head + deltas[0]));
  const bool free1 = cell_free(static_cast<FieldPos>(head + deltas[1]));
  const bool free2 = cell_free(static_cast<FieldPos>(head + deltas[2]));
  if (free0) {
    return row[0];
  }
  if (free1) {
    return row[1];
  }
  if (free2) {
    return row[2];
  }
  if (reverse_on != 0) {
    assert(length >= 2 && "reversing needs a body of at least two entries");
    const char away = tail_direction(segs, length);
    reverse_snake(segs, length, bit);
    return away;
  }
  return row[3]; // straight back into the body: the next probe crashes
}

} // namespace

char pick_free_direction(FieldPos* segs, const char* row, int16_t length, int16_t reverse_on, int16_t bit) {
  const FieldPos deltas[3] = {delta_of(row[0]), delta_of(row[1]), delta_of(row[2])};
  return pick_with_deltas(segs, row, deltas, length, reverse_on, bit);
}

void steer_computer(FieldPos* segs, int16_t reverse_on, char& dir, FieldPos item_pos, int16_t length, int16_t bit) {
  ItemCentre& centre = state.centre;
  if (item_pos != centre.pos) {
    centre = ItemCentre{item_pos, item_pos / display::FIELD_W, item_pos % display::FIELD_W};
  }
  const int head = segs[0];
  const int head_row = head / display::FIELD_W;
  const int drow = head_row - centre.row;
  const int dcol = head - head_row * display::FIELD_W - centre.col;
  const int rowdist = drow < 0 ? -drow : drow;
  const int coldist = dcol < 0 ? -dcol : dcol;
  int16_t& lock = axis_lock[slot_of_bit(bit)];

  if (rowdist <= 1 || coldist <= 1) {
    lock = LOCK_NONE;
  }
  int block = 0;
  if (rowdist > coldist || lock == LOCK_VERTICAL) {
    lock = LOCK_VERTICAL;
    block = vertical_block(drow);
  } else if (coldist > rowdist || lock == LOCK_HORIZONTAL) {
    lock = LOCK_HORIZONTAL;
    block = horizontal_block(dcol);
  } else {
    block = tie_block(dir, drow, dcol);
  }
  const int row = block + row_offset(dir);
  dir = pick_with_deltas(segs, &STEER_PREFERENCES[row], &STEER_DELTAS.delta[row], length, reverse_on, bit);
}

void reset_computer_steering() {
  for (int16_t& lock : axis_lock) {
    lock = LOCK_NONE;
  }
  state = SteeringState{};
}

} // namespace snake
