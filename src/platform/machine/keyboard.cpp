// The machine's keyboard, as the BIOS keeps it: the modifier and lock
// states, the ordinary queue of characters and extended codes (US layout),
// and the raw bytes for a program that installs a receiver of its own;
// the observer and the gate that recording and playback put on its input.

#include "platform/backend.h"
#include "platform/machine/parts.h"

#include <cassert>
#include <cstdint>
#include <initializer_list>

namespace platform {

namespace {

inline constexpr int KEY_QUEUE_SIZE = 16; // the BIOS buffer holds 15 keys

struct KeyboardState {
  KeyReceiver receiver = nullptr;  // installed raw-byte receiver, if any
  uint16_t queue[KEY_QUEUE_SIZE] = {}; // ordinary key queue: char | code << 8
  int queue_head = 0;
  int queue_count = 0;
  int pending_extended = -1;       // second half of an extended key for read_key
  bool shift_left = false;         // modifier state, as the BIOS keeps it
  bool shift_right = false;
  bool ctrl = false;
  bool alt = false;
  bool caps_lock = false;
  bool num_lock = true;
  InputObserver observer = nullptr; // sees every input event (recording)
  InputGate input_gate = nullptr;  // may drop input events (playback)
  bool held[256] = {};             // KeyCodes down, as the key events have them
  bool held_over[256] = {};        // down since the raw keyboard was last handed back
};

KeyboardState keyboard;

// US layout: the character of each unprefixed make code, plain and shifted
// (0: none). Keypad keys and function keys are handled apart.
inline constexpr char US_PLAIN[89] =
    "\0\x1b" "1234567890-=\b\t"   // 0-15
    "qwertyuiop[]\r\0as"          // 16-31
    "dfghjkl;'`\0\\zxcv"          // 32-47
    "bnm,./\0*\0 \0\0\0\0\0\0"    // 48-63
    "\0\0\0\0\0\0\0\0\0\0-\0\0\0+\0" // 64-79
    "\0\0\0\0\0\0\\\0";           // 80-88
inline constexpr char US_SHIFTED[89] =
    "\0\x1b" "!@#$%^&*()_+\b\0"
    "QWERTYUIOP{}\r\0AS"
    "DFGHJKL:\"~\0|ZXCV"
    "BNM<>?\0*\0 \0\0\0\0\0\0"
    "\0\0\0\0\0\0\0\0\0\0-\0\0\0+\0"
    "\0\0\0\0\0\0|\0";
static_assert(sizeof(US_PLAIN) == 89 && sizeof(US_SHIFTED) == 89);

// Keypad 7 8 9 - 4 5 6 + 1 2 3 0 . (make codes 71-83) with Num Lock on.
inline constexpr char KEYPAD_DIGITS[13] = {'7', '8', '9', '-', '4', '5', '6', '+', '1', '2', '3', '0', '.'};

void enqueue(int character, int code) {
  if (keyboard.queue_count >= KEY_QUEUE_SIZE - 1) {
    return; // a full buffer drops the key, as the BIOS does
  }
  const int tail = (keyboard.queue_head + keyboard.queue_count) % KEY_QUEUE_SIZE;
  keyboard.queue[tail] = static_cast<uint16_t>((character & 0xFF) | ((code & 0xFF) << 8));
  ++keyboard.queue_count;
}

bool is_letter(int key) {
  return (key >= 16 && key <= 25) || (key >= 30 && key <= 38) || (key >= 44 && key <= 50);
}

// What a press does to the ordinary queue while no receiver is installed.
void queue_press(int key) {
  const bool shift = keyboard.shift_left || keyboard.shift_right;
  if (key >= 59 && key <= 68) { // F1-F10
    const int base = keyboard.alt ? 104 : keyboard.ctrl ? 94 : shift ? 84 : 59;
    enqueue(0, base + key - 59);
    return;
  }
  if (key == 87 || key == 88) { // F11, F12
    const int base = keyboard.alt ? 139 : keyboard.ctrl ? 137 : shift ? 135 : 133;
    enqueue(0, base + key - 87);
    return;
  }
  if (key >= 71 && key <= 83) { // keypad
    const bool digits = keyboard.num_lock != shift;
    if (key == 74 || key == 78 || digits) {
      enqueue(KEYPAD_DIGITS[key - 71], key);
    } else if (key != 76) {
      enqueue(0, key);
    }
    return;
  }
  if (key >= 128 + 71 && key <= 128 + 83) { // the grey cursor block
    if (key != 128 + 74 && key != 128 + 76 && key != 128 + 78) {
      enqueue(0, key - 128);
    }
    return;
  }
  if (key == 128 + 28) { // keypad Enter
    enqueue('\r', 28);
    return;
  }
  if (key == 128 + 53) { // keypad /
    enqueue('/', 53);
    return;
  }
  if (key >= 89) {
    return;
  }
  if (keyboard.alt) {
    if (is_letter(key)) {
      enqueue(0, key);
    }
    return;
  }
  int ch = static_cast<uint8_t>(shift ? US_SHIFTED[key] : US_PLAIN[key]);
  if (ch == 0) {
    if (key == 15 && shift) {
      enqueue(0, 15); // Shift+Tab
    }
    return;
  }
  if (is_letter(key)) {
    if (keyboard.caps_lock) {
      ch = (ch >= 'a' && ch <= 'z') ? ch - 32 : ch + 32;
    }
    if (keyboard.ctrl) {
      ch = (ch | 0x20) - 'a' + 1;
    }
  } else if (keyboard.ctrl) {
    return;
  }
  enqueue(ch, key);
}

void track_modifiers(int key, bool down) {
  switch (key) {
  case 42: keyboard.shift_left = down; break;
  case 54: keyboard.shift_right = down; break;
  case 29:
  case 128 + 29: keyboard.ctrl = down; break;
  case 56:
  case 128 + 56: keyboard.alt = down; break;
  // The lock states belong to the keyboard services: a program that takes
  // the raw keys for itself keeps these presses from them.
  case 58: if (down && !keyboard.receiver) { keyboard.caps_lock = !keyboard.caps_lock; } break;
  case 69: if (down && !keyboard.receiver) { keyboard.num_lock = !keyboard.num_lock; } break;
  default: break;
  }
}

bool is_modifier(int key) {
  return key == 42 || key == 54 || key == 29 || key == 128 + 29 || key == 56 || key == 128 + 56 ||
         key == 58 || key == 69 || key == 70;
}

void send_byte(uint8_t byte) {
  if (keyboard.observer) {
    keyboard.observer(1, byte, true);
  }
  if (keyboard.receiver) {
    keyboard.receiver(byte);
  }
}

void send_bytes(std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) {
    if (keyboard.receiver) {
      keyboard.receiver(b);
    }
  }
}

} // namespace

void install_key_handler(KeyReceiver receiver) {
  keyboard.receiver = receiver;
}

// The keys held now were pressed for the program that had the raw keyboard
// (a match, the key dialog): their repeats are none of the queue's business.
void restore_key_handler() {
  keyboard.receiver = nullptr;
  for (int key = 0; key < 256; ++key) {
    keyboard.held_over[key] = keyboard.held[key];
  }
}

bool receiver_installed() {
  return keyboard.receiver != nullptr;
}

bool key_queue_empty() {
  return keyboard.queue_count == 0 && keyboard.pending_extended < 0;
}

void set_input_observer(InputObserver observer) {
  keyboard.observer = observer;
}

void key_event(int key, bool down) {
  if (key != KEY_PAUSE && (key < 1 || key > 254)) {
    return;
  }
  if (keyboard.input_gate && !keyboard.input_gate(0, key, down)) {
    return;
  }
  if (keyboard.observer) {
    keyboard.observer(0, key, down);
  }
  if (key != KEY_PAUSE) {
    // A key held since the raw keyboard was handed back repeats, but its
    // repeats are no presses for the keyboard services: Esc held to end a
    // match must not go on to quit from the setup screen.
    const bool held_over_repeat = down && keyboard.held[key] && keyboard.held_over[key];
    keyboard.held[key] = down;
    if (!down) {
      keyboard.held_over[key] = false;
    }
    if (held_over_repeat && !keyboard.receiver) {
      return;
    }
    track_modifiers(key, down);
  }
  if (keyboard.receiver) {
    if (key == KEY_PAUSE) {
      if (down) {
        send_bytes({0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5});
      }
    } else if (key == KEY_PRINT_SCREEN) {
      if (down) {
        send_bytes({0xE0, 0x2A, 0xE0, 0x37});
      } else {
        send_bytes({0xE0, 0xB7, 0xE0, 0xAA});
      }
    } else if (key >= 128) {
      send_bytes({0xE0, static_cast<uint8_t>((key - 128) | (down ? 0 : 0x80))});
    } else {
      send_bytes({static_cast<uint8_t>(key | (down ? 0 : 0x80))});
    }
    return;
  }
  if (down && key != KEY_PAUSE && !is_modifier(key)) {
    queue_press(key);
  }
}

void raw_bytes(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!keyboard.input_gate || keyboard.input_gate(1, bytes[i], true)) {
      send_byte(bytes[i]);
    }
  }
}

int read_key() {
  if (keyboard.pending_extended >= 0) {
    const int code = keyboard.pending_extended;
    keyboard.pending_extended = -1;
    return code;
  }
  while (keyboard.queue_count == 0) {
    wait_for_key_event();
  }
  const uint16_t entry = keyboard.queue[keyboard.queue_head];
  keyboard.queue_head = (keyboard.queue_head + 1) % KEY_QUEUE_SIZE;
  --keyboard.queue_count;
  const int character = entry & 0xFF;
  if (character == 0) {
    keyboard.pending_extended = entry >> 8;
  }
  return character;
}


void set_input_gate(InputGate gate) {
  keyboard.input_gate = gate;
}

void reset_keyboard() {
  keyboard = KeyboardState{};
}

} // namespace platform
