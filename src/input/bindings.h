// The four players' direction keys, the display names of keys, and the key
// file "zindrel.cfg" that keeps the bindings between runs.
#pragma once

#include <cstdint>

#include "input/keyboard.h"

namespace input {

// Player slot s, direction d (0 up, 1 right, 2 down, 3 left) at 4 * s + d.
struct KeyBindings {
  KeyCode keys[16] = {
      200, 205, 208, 203, // player 1: grey arrows
      17,  32,  31,  30,  // player 2: W D S A
      23,  38,  37,  36,  // player 3: I L K J
      72,  77,  76,  75,  // player 4: keypad 8 6 5 4
  };
};

extern KeyBindings key_bindings;

inline constexpr const char* KEY_FILE_NAME = "zindrel.cfg";
inline constexpr int KEY_FILE_SIZE = 18;
inline constexpr int KEY_NAME_COUNT = 212;

// Display names of KeyCodes 0-211, at most five characters; entry 0 is null.
extern const char* key_names[KEY_NAME_COUNT];

// The name to show for any KeyCode or other value: the table's entry, and
// "" (a blank name, like the table's own empty ones) for 0 and for 212-255,
// which have no entry. Never reads outside the table.
const char* key_name(int key);

void load_bindings();        // once at start-up; a bad file leaves the bindings
void save_bindings();        // the whole file anew; failures are silent
void set_arrow_key_names();  // arrow glyphs for 200, 203, 205, 208
void reset_bindings();       // built-in bindings and names (tests)

} // namespace input
