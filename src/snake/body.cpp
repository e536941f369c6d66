// A snake's body on the playfield. The body is the caller's array of FieldPos,
// head first; the raster alone says what the snake looks like and what it
// runs into. Every write ORs the snake's bit in or ANDs it out, so walls,
// items and other snakes sharing a cell are left alone.
//
// All FieldPos arithmetic is done on uint16_t and wraps modulo 65,536: a snake
// that leaves the frame runs through the hidden bytes 64,000-65,535 and
// around the raster, and every address it reaches is a byte of video memory.

#include "snake/body.h"

#include <cassert>
#include <cstring>

#include "platform/machine.h"

namespace snake {

namespace {

// The delta of every byte as a direction code, looked up in one read:
// NO_HEADING for a byte that is no heading.
inline constexpr uint32_t NO_HEADING = 0x10000; // beyond every FieldPos

// Four FieldPos entries packed in a word, in the opposite order.
uint64_t reversed_entries(uint64_t x) {
  x = (x >> 32) | (x << 32);
  return ((x >> 16) & 0x0000FFFF0000FFFFull) | ((x & 0x0000FFFF0000FFFFull) << 16);
}

struct CodeDeltas {
  uint32_t delta[256];
};

constexpr CodeDeltas make_code_deltas() {
  CodeDeltas table{};
  for (uint32_t& d : table.delta) {
    d = NO_HEADING;
  }
  for (const Heading& h : HEADINGS) {
    table.delta[static_cast<uint8_t>(h.code)] = static_cast<FieldPos>(h.delta);
  }
  return table;
}

inline constexpr CodeDeltas CODE_DELTAS = make_code_deltas();

// The delta of a direction code; false for a byte that is no heading.
bool heading_delta(char dir, FieldPos& delta) {
  const uint32_t d = CODE_DELTAS.delta[static_cast<uint8_t>(dir)];
  if (d == NO_HEADING) {
    return false;
  }
  delta = static_cast<FieldPos>(d);
  return true;
}

FieldPos add(FieldPos pos, FieldPos delta) {
  return static_cast<FieldPos>(pos + delta);
}

void set_bit(FieldPos pos, int16_t bit) {
  display::cell(pos) = static_cast<uint8_t>(display::cell(pos) | static_cast<uint8_t>(bit));
}

void clear_bit(FieldPos pos, int16_t bit) {
  display::cell(pos) = static_cast<uint8_t>(display::cell(pos) & static_cast<uint8_t>(~bit));
}

// Where a fresh 5-entry snake lies on each start side: entry i is
// first + r * per_r + i * step (mod 65,536), r drawn from 0-99.
struct StartSide {
  FieldPos first; // entry 0 for r = 0
  FieldPos per_r; // how r moves the whole body
  FieldPos step;  // from one entry to the next, towards the tail
};

inline constexpr StartSide START_SIDES[4] = {
    {16315, 320, 1},                        // side 1: head (315, 50 + r), body to the right
    {16004, 320, static_cast<FieldPos>(-1)}, // side 2: head (4, 50 + r), body to the left
    {3950, 1, static_cast<FieldPos>(-320)},  // side 3: head (110 + r, 12), body upward
    {60270, 1, 320},                        // side 4: head (110 + r, 188), body downward
};
static_assert(sizeof(START_SIDES) / sizeof(START_SIDES[0]) == 4);

} // namespace

void place_snake(FieldPos* segs, int16_t length, int16_t start_side) {
  // The draw comes first, whatever the side: every call takes one number.
  const int r = platform::random_below(100);
  if (start_side < 1 || start_side > 4) {
    return;
  }
  const StartSide& side = START_SIDES[start_side - 1];
  FieldPos pos = static_cast<FieldPos>(side.first + static_cast<unsigned>(r) * side.per_r);
  for (int16_t i = 0; i < length; ++i) {
    segs[i] = pos;
    pos = add(pos, side.step);
  }
}

void draw_snake(const FieldPos* segs, int16_t length, int16_t bit) {
  for (int16_t i = 0; i < length; ++i) {
    set_bit(segs[i], bit);
  }
}

void erase_snake(FieldPos* segs, int16_t length, int16_t bit) {
  for (int16_t i = 0; i < length; ++i) {
    clear_bit(segs[i], bit);
    segs[i] = 0;
  }
}

int16_t probe_step(FieldPos head_pos, char dir) {
  FieldPos delta = 0;
  if (!heading_delta(dir, delta)) {
    return PROBE_FREE;
  }
  const uint8_t ahead = display::cell(add(head_pos, delta));
  if (ahead == display::CELL_ITEM) {
    return PROBE_ITEM;
  }
  return ahead != 0 ? PROBE_BLOCKED : PROBE_FREE;
}

void step_pos(FieldPos& pos, char dir) {
  FieldPos delta = 0;
  if (heading_delta(dir, delta)) {
    pos = add(pos, delta);
  }
}

// The tail's cell is cleared, not the tail entry: every entry that still
// names that cell (a run of growth copies) goes dark with it.
void advance_body(FieldPos* segs, int16_t length, int16_t bit) {
  assert(length >= 1 && "advance_body needs a body of at least one entry");
  clear_bit(segs[length - 1], bit);
  std::memmove(segs + 1, segs, static_cast<size_t>(length - 1) * sizeof(FieldPos));
}

void move_head(FieldPos* segs, char dir, int16_t bit) {
  step_pos(segs[0], dir);
  set_bit(segs[0], bit);
}

// The raster is not touched: the copies name the tail's cell, which the
// next move clears while they still lie in the array.
void grow_snake(FieldPos* segs, int16_t length, int16_t count) {
  if (count <= 0) {
    return;
  }
  assert(length >= 1 && "grow_snake copies the tail end; the body must not be empty");
  for (int16_t i = 0; i < count; ++i) {
    segs[length + i] = segs[length - 1];
  }
}

char tail_direction(const FieldPos* segs, int16_t length) {
  assert(length >= 2 && "tail_direction needs an entry that differs from the tail end");
  if (length < 2) {
    return DIR_DOWN;
  }
  const int last = length - 1;
  int j = last - 1;
  // Skip the run of tail copies a growth left; never read before entry 0.
  while (j > 0 && segs[j] == segs[last]) {
    --j;
  }
  const FieldPos d = static_cast<FieldPos>(segs[last] - segs[j]);
  for (const Heading& h : HEADINGS) {
    if (d == static_cast<FieldPos>(h.delta)) {
      return h.code;
    }
  }
  return DIR_DOWN;
}

// Lighting the new head matters after a growth: the old tail end's cell was
// dark, and it is now the head.
void reverse_snake(FieldPos* segs, int16_t length, int16_t bit) {
  assert(length >= 1 && "reverse_snake needs a body of at least one entry");
  // Four entries at a time from both ends (a boxed-in computer snake
  // reverses its whole body on every tick, and a compiler that cannot
  // vectorise the plain loop, as for the web page, then spends a third of a
  // fast playback here), the middle one by one.
  int front = 0;
  int back = length - 4;
  for (; front + 4 <= back; front += 4, back -= 4) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, segs + front, sizeof a);
    std::memcpy(&b, segs + back, sizeof b);
    a = reversed_entries(a);
    b = reversed_entries(b);
    std::memcpy(segs + front, &b, sizeof b);
    std::memcpy(segs + back, &a, sizeof a);
  }
  for (int i = front, j = back + 3; i < j; ++i, --j) {
    const FieldPos held = segs[i];
    segs[i] = segs[j];
    segs[j] = held;
  }
  set_bit(segs[0], bit);
}

} // namespace snake
