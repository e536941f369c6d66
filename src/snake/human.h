// Human steering: the player's four bound keys, sampled in the key state.
#pragma once

#include <cstdint>

#include "snake/body.h"

namespace snake {

// Called by the match once per tick for each human player, also while the
// snake lies dead. The first held key of up, right, down, left decides; a key
// straight back does nothing (and hides the keys after it) unless reverse_on,
// which turns the snake end for end. A bound KeyCode 255 is never held.
void steer_human(FieldPos* segs, int16_t length, char& dir, int16_t reverse_on, int16_t bit);

} // namespace snake
