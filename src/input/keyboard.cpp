// The raw keyboard handler and the key state it keeps.

#include "input/keyboard.h"

#include <cstring>

#include "platform/machine.h"

namespace input {

uint8_t key_down[KEY_STATE_SIZE];
KeyCode last_key = 0;
int16_t prefix_pending = 0;

// Runs for every raw byte while installed: a few comparisons and stores.
void key_handler(uint8_t byte) {
  if (byte == 0xE0) {
    prefix_pending = 1;
    return;
  }
  if (prefix_pending == 1) {
    if (byte < 0x80) {
      // 0xE0 0x7F would be KeyCode 255, which has no entry: ignored.
      if (byte != 0x7F) {
        key_down[128 + byte] = 1;
        last_key = static_cast<KeyCode>(128 + byte);
      }
    } else if (byte != 0xFF) {
      key_down[byte] = 0;
    }
    prefix_pending = 0;
    return;
  }
  if (byte < 0x80) {
    key_down[byte] = 1;
    last_key = byte;
  } else {
    key_down[byte - 0x80] = 0;
  }
}

void install_keys() {
  platform::install_key_handler(key_handler);
}

void remove_keys() {
  platform::restore_key_handler();
}

void clear_key_state() {
  std::memset(key_down, 0, sizeof(key_down));
}

int16_t read_menu_key() {
  const int r = platform::read_key();
  if (r != 0) {
    return static_cast<int16_t>(r);
  }
  return static_cast<int16_t>(256 + platform::read_key());
}

void reset_keyboard() {
  clear_key_state();
  last_key = 0;
  prefix_pending = 0;
}

} // namespace input
