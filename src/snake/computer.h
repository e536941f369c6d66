// Computer steering: chases the item centre with a fixed rule and no search.
#pragma once

#include <cstdint>

#include "snake/body.h"

namespace snake {

// FieldPos deltas of 'y', 'o', 'a', 'v', indexed by dir_index.
inline constexpr int16_t DIRECTION_DELTAS[4] = {-320, 1, 320, -1};
static_assert(sizeof(DIRECTION_DELTAS) / sizeof(DIRECTION_DELTAS[0]) == 4);

// Four goal blocks (item above, below, left, right) of four rows (current
// heading 'y', 'o', 'a', 'v'): three non-reversing headings by preference,
// then the reverse.
inline constexpr char STEER_PREFERENCES[65] =
    "yovayoavvoayyvaoovyaaoyvaovyavyovyoayaovvaoyvyaooyvaoyavoavyayvo";
static_assert(sizeof(STEER_PREFERENCES) == 65);

// Per slot: 0 none, 1 vertical, 2 horizontal. Lives for the whole run.
extern int16_t axis_lock[4];

// Called by the match once per tick for each computer player, also while dead.
void steer_computer(FieldPos* segs, int16_t reverse_on, char& dir, FieldPos item_pos, int16_t length, int16_t bit);
char pick_free_direction(FieldPos* segs, const char* row, int16_t length, int16_t reverse_on, int16_t bit);
int dir_index(char code);      // 'y' 0, 'o' 1, 'a' 2, anything else 3
void reset_computer_steering(); // axis locks back to program start (tests)

} // namespace snake
