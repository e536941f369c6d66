// The four players' direction keys, the display names of keys, and the key
// file that keeps the bindings from one run to the next.
//
// The key file "zindrel.cfg" in the current directory is 18 raw bytes: the 16
// binding bytes in table order, then their sum as an unsigned 16-bit value,
// low byte first. A missing, short or mismatching file is ignored in silence;
// a save that fails leaves the old file as it was.

#include "input/bindings.h"

#include <cstddef>
#include <cstring>

#include "platform/machine.h"

namespace input {

KeyBindings key_bindings;

// The names by KeyCode. The four grey arrows start as a blank and get their
// glyphs from set_arrow_key_names.
const char* key_names[KEY_NAME_COUNT] = {
    nullptr,                                          // 0: no key
    "Esc",                                            // 1
    "1", "2", "3", "4", "5", "6", "7", "8", "9", "0", // 2-11
    "-",                                              // 12
    "=",                                              // 13
    "BackS",                                          // 14
    "Tab",                                            // 15
    "Q", "W", "E", "R", "T", "Y", "U", "I", "O", "P", // 16-25
    "[",                                              // 26
    "]",                                              // 27
    "Enter",                                          // 28
    "LCtrl",                                          // 29
    "A", "S", "D", "F", "G", "H", "J", "K", "L",      // 30-38
    ";",                                              // 39
    "'",                                              // 40
    "`",                                              // 41: grave accent
    "LShif",                                          // 42
    "\\",                                             // 43: backslash
    "Z", "X", "C", "V", "B", "N", "M",                // 44-50
    ",",                                              // 51
    ".",                                              // 52
    "/",                                              // 53
    "RShif",                                          // 54
    "N*",                                             // 55
    "LAlt",                                           // 56
    "Space",                                          // 57
    "CapsL",                                          // 58
    "F1", "F2", "F3", "F4", "F5",                     // 59-63
    "F6", "F7", "F8", "F9", "F10",                    // 64-68
    "NumLo",                                          // 69
    "ScrLo",                                          // 70
    "N7", "N8", "N9", "N-",                           // 71-74
    "N4", "N5", "N6", "N+",                           // 75-78
    "N1", "N2", "N3",                                 // 79-81
    "N0", "N,",                                       // 82-83
    "", "",                                           // 84-85
    "\\<-z",                                          // 86: the key beside left shift
    "F11",                                            // 87
    "F12",                                            // 88
    "", "", "", "", "", "", "", "", "", "", "",       // 89-99
    "", "", "", "", "", "", "", "", "", "",           // 100-109
    "", "", "", "", "", "", "", "", "", "",           // 110-119
    "", "", "", "", "", "", "", "", "", "",           // 120-129
    "", "", "", "", "", "", "", "", "", "",           // 130-139
    "", "", "", "", "", "", "", "", "", "",           // 140-149
    "", "", "", "", "", "",                           // 150-155
    "NEntr",                                          // 156
    "RCtrl",                                          // 157
    "", "", "", "", "", "", "", "", "", "", "", "",   // 158-169
    "", "", "", "", "", "", "", "", "", "", "",       // 170-180
    "N/",                                             // 181
    "",                                               // 182
    "PrntS",                                          // 183
    "RAlt",                                           // 184
    "", "", "", "", "", "", "", "", "", "",           // 185-194
    "", "", "", "",                                   // 195-198
    "Home",                                           // 199
    " ",                                              // 200: grey up
    "PgUp",                                           // 201
    "",                                               // 202
    " ",                                              // 203: grey left
    "",                                               // 204
    " ",                                              // 205: grey right
    "",                                               // 206
    "End",                                            // 207
    " ",                                              // 208: grey down
    "PgDn",                                           // 209
    "Ins",                                            // 210
    "Del",                                            // 211
};

namespace {

inline constexpr int BINDING_COUNT = 16;
static_assert(sizeof(KeyBindings::keys) == BINDING_COUNT, "the key file holds exactly the 16 binding bytes");
static_assert(KEY_FILE_SIZE == BINDING_COUNT + 2, "the key file is the bindings and a 16-bit sum");

// The grey arrows and their CP437 glyphs.
struct ArrowName {
  KeyCode key;
  const char* glyph;
  const char* as_built;
};

inline constexpr ArrowName ARROW_NAMES[] = {
    {200, "\x18", " "}, // up
    {203, "\x1B", " "}, // left
    {205, "\x1A", " "}, // right
    {208, "\x19", " "}, // down
};
static_assert(sizeof(ARROW_NAMES) / sizeof(ARROW_NAMES[0]) == 4, "four grey arrow keys");

uint16_t key_sum(const uint8_t* keys) {
  uint16_t sum = 0;
  for (int i = 0; i < BINDING_COUNT; ++i) {
    sum = static_cast<uint16_t>(sum + keys[i]);
  }
  return sum;
}

} // namespace

const char* key_name(int key) {
  if (key <= 0 || key >= KEY_NAME_COUNT || !key_names[key]) {
    return "";
  }
  return key_names[key];
}

void load_bindings() {
  platform::remove_stale_temporaries(KEY_FILE_NAME);
  platform::File* file = platform::open_file(KEY_FILE_NAME, "rb");
  if (!file) {
    return;
  }
  uint8_t keys[BINDING_COUNT] = {};
  uint8_t stored[2] = {};
  const size_t got_keys = platform::read_file(file, keys, sizeof keys);
  const size_t got_sum = got_keys == sizeof keys ? platform::read_file(file, stored, sizeof stored) : 0;
  platform::close_file(file);
  if (got_keys != sizeof keys || got_sum != sizeof stored) {
    return;
  }
  const uint16_t checksum = static_cast<uint16_t>(stored[0] | (stored[1] << 8));
  if (key_sum(keys) != checksum) {
    return;
  }
  std::memcpy(key_bindings.keys, keys, sizeof keys);
}

void save_bindings() {
  uint8_t bytes[KEY_FILE_SIZE] = {};
  std::memcpy(bytes, key_bindings.keys, BINDING_COUNT);
  const uint16_t sum = key_sum(bytes);
  bytes[BINDING_COUNT] = static_cast<uint8_t>(sum & 0xFF);
  bytes[BINDING_COUNT + 1] = static_cast<uint8_t>(sum >> 8);
  // A save that fails part-way (full disk, no write permission) keeps the
  // last good file and the player's keys with it. Failure is otherwise
  // silent: the bindings in memory stay in force.
  platform::replace_file(KEY_FILE_NAME, bytes, sizeof bytes);
}

void set_arrow_key_names() {
  for (const ArrowName& arrow : ARROW_NAMES) {
    key_names[arrow.key] = arrow.glyph;
  }
}

void reset_bindings() {
  key_bindings = KeyBindings{};
  for (const ArrowName& arrow : ARROW_NAMES) {
    key_names[arrow.key] = arrow.as_built;
  }
}

} // namespace input
