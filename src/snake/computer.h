// Computer steering: chases the item centre with a fixed rule and no search.
#pragma once

#include <cstdint>

#include "snake/body.h"

namespace snake {

// Four goal blocks (item above, below, left, right) of four rows (current
// heading in the order of HEADINGS): three non-reversing headings by
// preference, then the reverse.
inline constexpr char STEER_PREFERENCES[65] =
    "yovayoavvoayyvaoovyaaoyvaovyavyovyoayaovvaoyvyaooyvaoyavoavyayvo";
static_assert(sizeof(STEER_PREFERENCES) == 65);

// Per slot: 0 none, 1 vertical, 2 horizontal. Lives for the whole run.
extern int16_t axis_lock[4];

// Called by the match once per tick for each computer player, also while dead.
void steer_computer(FieldPos* segs, int16_t reverse_on, char& dir, FieldPos item_pos, int16_t length, int16_t bit);
char pick_free_direction(FieldPos* segs, const char* row, int16_t length, int16_t reverse_on, int16_t bit);
void reset_computer_steering(); // axis locks and the item centre back to program start

} // namespace snake
