// Colour effects. They change palette entries only; every pixel of a value
// follows its entry at once.

#include "display/colour.h"

#include "display/playfield.h"
#include "platform/machine.h"

namespace display {

namespace {

// The title pulse, carried from match to match for the whole run.
struct PulseState {
  int16_t pulse_divider = 2;   // calls left until the next write of entry 64
  int16_t pulse_level = 63;    // blue level written next
  int16_t pulse_direction = 1; // 1 while the level falls, -1 while it rises
};

PulseState pulse;

} // namespace

void set_colour(int16_t index, int16_t r, int16_t g, int16_t b) {
  platform::dac_select(index & 0xFF);
  platform::dac_write(r & 0xFF);
  platform::dac_write(g & 0xFF);
  platform::dac_write(b & 0xFF);
}

void start_flash() {
  for (int16_t n = 0; n <= 63; ++n) {
    set_colour(0, n, 0, 0);
    platform::delay_ms(15);
  }
  for (int16_t n = 63; n >= 1; --n) {
    set_colour(0, n, 0, 0);
    platform::delay_ms(15);
  }
}

void fade_out() {
  load_palette();
  for (int16_t step = 0; step < 63; ++step) {
    platform::dac_select(0);
    for (int16_t component : GAME_PALETTE) {
      const int16_t level = static_cast<int16_t>(component - step);
      platform::dac_write(level > 0 ? level : 0);
    }
    set_colour(TITLE_COLOUR, 0, 0, static_cast<int16_t>(63 - step));
    platform::delay_ms(20);
  }
  platform::delay_ms(500);
}

void pulse_title() {
  --pulse.pulse_divider;
  if (pulse.pulse_divider > 0) {
    return;
  }
  pulse.pulse_divider = 2;
  set_colour(TITLE_COLOUR, 0, 0, pulse.pulse_level);
  if (pulse.pulse_direction == 1) {
    --pulse.pulse_level;
    if (pulse.pulse_level == 10) {
      pulse.pulse_direction = -1;
    }
  } else {
    ++pulse.pulse_level;
    if (pulse.pulse_level == 63) {
      pulse.pulse_direction = 1;
    }
  }
}

void reset_pulse() {
  pulse = PulseState{};
}

} // namespace display
