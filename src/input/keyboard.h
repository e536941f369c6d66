// The raw keyboard handler and the key state: which keys are held, and the
// last key pressed. Installed during matches and the key dialog; elsewhere
// keys come from the ordinary queue through read_menu_key.
#pragma once

#include <cstdint>

namespace input {

// A key identity: the make code, plus 128 for keys sent after 0xE0.
using KeyCode = uint8_t;

inline constexpr int KEY_STATE_SIZE = 255; // KeyCodes 0-254
inline constexpr KeyCode KEY_ESC = 1;

extern uint8_t key_down[KEY_STATE_SIZE]; // 1 while held
extern KeyCode last_key;                 // most recent press
extern int16_t prefix_pending;           // 1 after a 0xE0 byte

void key_handler(uint8_t byte);  // one raw keyboard byte
void install_keys();             // key_handler receives every raw byte
void remove_keys();              // no receiver: keys go to the ordinary queue again
void clear_key_state();          // all of key_down to 0; last_key kept
int16_t read_menu_key();         // ordinary queue: character, or 256 + extended code
void reset_keyboard();           // everything back to program start (tests)

} // namespace input
