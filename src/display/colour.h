// Colour effects: palette changes only, never the raster. The start flash,
// the fade-out after a match, the pulsing title and single entries.
#pragma once

#include <cstdint>

namespace display {

void set_colour(int16_t index, int16_t r, int16_t g, int16_t b); // one entry, low 8 bits of each
void start_flash();  // entry 0 up to bright red and down again, ~1.9 s; right after the switch to mode 19
void fade_out();     // the game palette, then 63 steps towards black and 0.5 s, ~1.8 s; after a match
void pulse_title();  // once per tick: every second call writes the title's next blue level
void reset_pulse();  // the pulse back to its program-start state (tests)

} // namespace display
