// The key redefinition dialog. It reads the raw keyboard through the game's
// own handler, so every key can be bound, Shift, Ctrl and the grey keys
// included, and writes each new key into the bindings at once.

#include "setup/redefine.h"

#include <cassert>

#include "input/bindings.h"
#include "input/keyboard.h"
#include "platform/machine.h"
#include "setup/setup_screen.h"

namespace setup {

namespace {

// One direction asked for: where its name stands in the player's panel.
struct RedefineStep {
  int direction;      // index within the player's four bindings: 0 up, 1 right, 2 down, 3 left
  int column;         // offset from the panel's first column
  int row;
  bool right_aligned; // the left key's name is right-aligned, the others left-aligned
};

// The order in which the keys are asked for.
inline constexpr RedefineStep REDEFINE_STEPS[] = {
    {0, 10, 15, false}, // up
    {3, 0, 17, true},   // left
    {1, 17, 17, false}, // right
    {2, 10, 19, false}, // down
};
static_assert(sizeof(REDEFINE_STEPS) / sizeof(REDEFINE_STEPS[0]) == 4);

// Black on light grey.
inline constexpr int HIGHLIGHT_ATTR = 112;

// The fake left-Shift press (0xE0 0x2A) that keyboards send around some grey
// keys; a wait never ends on it, so the grey key is taken by its own code.
inline constexpr input::KeyCode FAKE_SHIFT = 170;

// Exactly five columns, so a shorter name blanks what a longer one left.
void print_key_name(const RedefineStep& step, int panel_column, input::KeyCode key) {
  platform::set_cursor(panel_column + step.column, step.row);
  if (step.right_aligned) {
    platform::print_at_cursor("%5.5s", input::key_name(key));
  } else {
    platform::print_at_cursor("%-5.5s", input::key_name(key));
  }
}

} // namespace

void redefine_keys(int16_t player) {
  assert(player >= 1 && player <= 4 && "redefine_keys takes a player 1-4");
  input::last_key = 0;
  input::KeyCode previous_key = 0;
  const int colour = PLAYER_TEXT_COLOURS[player - 1];
  const int panel_column = 19 * (player - 1);
  input::KeyCode* keys = &input::key_bindings.keys[4 * (player - 1)];

  platform::delay_ms(500);
  input::install_keys();
  for (const RedefineStep& step : REDEFINE_STEPS) {
    platform::set_text_attr(HIGHLIGHT_ATTR);
    print_key_name(step, panel_column, keys[step.direction]);
    platform::set_cursor(25, 25);

    // The handler writes last_key from inside the waits; each look reads it anew.
    while (input::last_key == FAKE_SHIFT || input::last_key == previous_key) {
      platform::wait_for_input();
    }
    platform::delay_ms(250);
    // A key pressed during the pause replaces the one that ended the wait.
    const input::KeyCode key = input::last_key;
    keys[step.direction] = key;
    previous_key = key;

    platform::set_text_attr(colour);
    print_key_name(step, panel_column, key);
  }
  input::remove_keys();
  input::last_key = 0;
  platform::set_cursor(25, 25);
}

} // namespace setup
