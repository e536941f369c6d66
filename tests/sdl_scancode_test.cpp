// The window's key positions against the documented set-1 scan codes: for
// every SDL scancode of a PC key, the bytes the game's receiver gets on a
// press and on a release.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "input/bindings.h"
#include "platform/backend.h"
#include "platform/machine.h"
#include "platform/sdl/sdl_keys.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Holds the bytes that record has taken in since the last clear. It sits at namespace scope
// because record is a plain function with no object of its own to keep them in.
Bytes received;

// Takes the receiver's place during the key test. It appends each byte as it comes, so the
// comparisons check the order and the number of bytes as well as their values.
void record(uint8_t byte) {
  received.push_back(byte);
}

// One row of the table: a key position and the exact byte sequences expected for it. The name only
// labels failures.
struct KeyCase {
  const char* name;
  SDL_Scancode scancode;
  // In sending order: one byte for a plain key, 0xE0 and a code for an extended one, four bytes
  // for PrintScreen and six for Pause.
  Bytes press;
  // A plain key releases with its press byte plus 0x80: Esc is 0x01, then 0x81. After an 0xE0
  // prefix only the code byte changes, so right Ctrl goes from E0 1D to E0 9D. Empty means that
  // nothing may arrive, as for Pause, whose press already carries its break bytes.
  Bytes release;
};

// The make and break codes of scan code set 1, as keyboards send them.
const std::vector<KeyCase> SET1_KEYS = {
    {"Esc", SDL_SCANCODE_ESCAPE, {0x01}, {0x81}},
    {"1", SDL_SCANCODE_1, {0x02}, {0x82}},
    {"2", SDL_SCANCODE_2, {0x03}, {0x83}},
    {"3", SDL_SCANCODE_3, {0x04}, {0x84}},
    {"4", SDL_SCANCODE_4, {0x05}, {0x85}},
    {"5", SDL_SCANCODE_5, {0x06}, {0x86}},
    {"6", SDL_SCANCODE_6, {0x07}, {0x87}},
    {"7", SDL_SCANCODE_7, {0x08}, {0x88}},
    {"8", SDL_SCANCODE_8, {0x09}, {0x89}},
    {"9", SDL_SCANCODE_9, {0x0A}, {0x8A}},
    {"0", SDL_SCANCODE_0, {0x0B}, {0x8B}},
    {"-", SDL_SCANCODE_MINUS, {0x0C}, {0x8C}},
    {"=", SDL_SCANCODE_EQUALS, {0x0D}, {0x8D}},
    {"Backspace", SDL_SCANCODE_BACKSPACE, {0x0E}, {0x8E}},
    {"Tab", SDL_SCANCODE_TAB, {0x0F}, {0x8F}},
    {"Q", SDL_SCANCODE_Q, {0x10}, {0x90}},
    {"W", SDL_SCANCODE_W, {0x11}, {0x91}},
    {"E", SDL_SCANCODE_E, {0x12}, {0x92}},
    {"R", SDL_SCANCODE_R, {0x13}, {0x93}},
    {"T", SDL_SCANCODE_T, {0x14}, {0x94}},
    {"Y", SDL_SCANCODE_Y, {0x15}, {0x95}},
    {"U", SDL_SCANCODE_U, {0x16}, {0x96}},
    {"I", SDL_SCANCODE_I, {0x17}, {0x97}},
    {"O", SDL_SCANCODE_O, {0x18}, {0x98}},
    {"P", SDL_SCANCODE_P, {0x19}, {0x99}},
    {"[", SDL_SCANCODE_LEFTBRACKET, {0x1A}, {0x9A}},
    {"]", SDL_SCANCODE_RIGHTBRACKET, {0x1B}, {0x9B}},
    {"Enter", SDL_SCANCODE_RETURN, {0x1C}, {0x9C}},
    {"left Ctrl", SDL_SCANCODE_LCTRL, {0x1D}, {0x9D}},
    {"A", SDL_SCANCODE_A, {0x1E}, {0x9E}},
    {"S", SDL_SCANCODE_S, {0x1F}, {0x9F}},
    {"D", SDL_SCANCODE_D, {0x20}, {0xA0}},
    {"F", SDL_SCANCODE_F, {0x21}, {0xA1}},
    {"G", SDL_SCANCODE_G, {0x22}, {0xA2}},
    {"H", SDL_SCANCODE_H, {0x23}, {0xA3}},
    {"J", SDL_SCANCODE_J, {0x24}, {0xA4}},
    {"K", SDL_SCANCODE_K, {0x25}, {0xA5}},
    {"L", SDL_SCANCODE_L, {0x26}, {0xA6}},
    {";", SDL_SCANCODE_SEMICOLON, {0x27}, {0xA7}},
    {"'", SDL_SCANCODE_APOSTROPHE, {0x28}, {0xA8}},
    {"`", SDL_SCANCODE_GRAVE, {0x29}, {0xA9}},
    {"left Shift", SDL_SCANCODE_LSHIFT, {0x2A}, {0xAA}},
    {"backslash", SDL_SCANCODE_BACKSLASH, {0x2B}, {0xAB}},
    {"ISO #", SDL_SCANCODE_NONUSHASH, {0x2B}, {0xAB}},
    {"Z", SDL_SCANCODE_Z, {0x2C}, {0xAC}},
    {"X", SDL_SCANCODE_X, {0x2D}, {0xAD}},
    {"C", SDL_SCANCODE_C, {0x2E}, {0xAE}},
    {"V", SDL_SCANCODE_V, {0x2F}, {0xAF}},
    {"B", SDL_SCANCODE_B, {0x30}, {0xB0}},
    {"N", SDL_SCANCODE_N, {0x31}, {0xB1}},
    {"M", SDL_SCANCODE_M, {0x32}, {0xB2}},
    {",", SDL_SCANCODE_COMMA, {0x33}, {0xB3}},
    {".", SDL_SCANCODE_PERIOD, {0x34}, {0xB4}},
    {"/", SDL_SCANCODE_SLASH, {0x35}, {0xB5}},
    {"right Shift", SDL_SCANCODE_RSHIFT, {0x36}, {0xB6}},
    {"keypad *", SDL_SCANCODE_KP_MULTIPLY, {0x37}, {0xB7}},
    {"left Alt", SDL_SCANCODE_LALT, {0x38}, {0xB8}},
    {"Space", SDL_SCANCODE_SPACE, {0x39}, {0xB9}},
    {"Caps Lock", SDL_SCANCODE_CAPSLOCK, {0x3A}, {0xBA}},
    {"F1", SDL_SCANCODE_F1, {0x3B}, {0xBB}},
    {"F2", SDL_SCANCODE_F2, {0x3C}, {0xBC}},
    {"F3", SDL_SCANCODE_F3, {0x3D}, {0xBD}},
    {"F4", SDL_SCANCODE_F4, {0x3E}, {0xBE}},
    {"F5", SDL_SCANCODE_F5, {0x3F}, {0xBF}},
    {"F6", SDL_SCANCODE_F6, {0x40}, {0xC0}},
    {"F7", SDL_SCANCODE_F7, {0x41}, {0xC1}},
    {"F8", SDL_SCANCODE_F8, {0x42}, {0xC2}},
    {"F9", SDL_SCANCODE_F9, {0x43}, {0xC3}},
    {"F10", SDL_SCANCODE_F10, {0x44}, {0xC4}},
    {"Num Lock", SDL_SCANCODE_NUMLOCKCLEAR, {0x45}, {0xC5}},
    {"Scroll Lock", SDL_SCANCODE_SCROLLLOCK, {0x46}, {0xC6}},
    {"keypad 7", SDL_SCANCODE_KP_7, {0x47}, {0xC7}},
    {"keypad 8", SDL_SCANCODE_KP_8, {0x48}, {0xC8}},
    {"keypad 9", SDL_SCANCODE_KP_9, {0x49}, {0xC9}},
    {"keypad -", SDL_SCANCODE_KP_MINUS, {0x4A}, {0xCA}},
    {"keypad 4", SDL_SCANCODE_KP_4, {0x4B}, {0xCB}},
    {"keypad 5", SDL_SCANCODE_KP_5, {0x4C}, {0xCC}},
    {"keypad 6", SDL_SCANCODE_KP_6, {0x4D}, {0xCD}},
    {"keypad +", SDL_SCANCODE_KP_PLUS, {0x4E}, {0xCE}},
    {"keypad 1", SDL_SCANCODE_KP_1, {0x4F}, {0xCF}},
    {"keypad 2", SDL_SCANCODE_KP_2, {0x50}, {0xD0}},
    {"keypad 3", SDL_SCANCODE_KP_3, {0x51}, {0xD1}},
    {"keypad 0", SDL_SCANCODE_KP_0, {0x52}, {0xD2}},
    {"keypad .", SDL_SCANCODE_KP_PERIOD, {0x53}, {0xD3}},
    {"ISO \\ left of Z", SDL_SCANCODE_NONUSBACKSLASH, {0x56}, {0xD6}},
    {"F11", SDL_SCANCODE_F11, {0x57}, {0xD7}},
    {"F12", SDL_SCANCODE_F12, {0x58}, {0xD8}},
    {"Katakana/Hiragana", SDL_SCANCODE_INTERNATIONAL2, {0x70}, {0xF0}},
    {"Ro", SDL_SCANCODE_INTERNATIONAL1, {0x73}, {0xF3}},
    {"Henkan", SDL_SCANCODE_INTERNATIONAL4, {0x79}, {0xF9}},
    {"Muhenkan", SDL_SCANCODE_INTERNATIONAL5, {0x7B}, {0xFB}},
    {"Yen", SDL_SCANCODE_INTERNATIONAL3, {0x7D}, {0xFD}},
    {"Brazilian keypad .", SDL_SCANCODE_KP_COMMA, {0x7E}, {0xFE}},
    {"keypad Enter", SDL_SCANCODE_KP_ENTER, {0xE0, 0x1C}, {0xE0, 0x9C}},
    {"right Ctrl", SDL_SCANCODE_RCTRL, {0xE0, 0x1D}, {0xE0, 0x9D}},
    {"keypad /", SDL_SCANCODE_KP_DIVIDE, {0xE0, 0x35}, {0xE0, 0xB5}},
    {"PrintScreen", SDL_SCANCODE_PRINTSCREEN, {0xE0, 0x2A, 0xE0, 0x37}, {0xE0, 0xB7, 0xE0, 0xAA}},
    {"right Alt", SDL_SCANCODE_RALT, {0xE0, 0x38}, {0xE0, 0xB8}},
    {"Home", SDL_SCANCODE_HOME, {0xE0, 0x47}, {0xE0, 0xC7}},
    {"up", SDL_SCANCODE_UP, {0xE0, 0x48}, {0xE0, 0xC8}},
    {"PgUp", SDL_SCANCODE_PAGEUP, {0xE0, 0x49}, {0xE0, 0xC9}},
    {"left", SDL_SCANCODE_LEFT, {0xE0, 0x4B}, {0xE0, 0xCB}},
    {"right", SDL_SCANCODE_RIGHT, {0xE0, 0x4D}, {0xE0, 0xCD}},
    {"End", SDL_SCANCODE_END, {0xE0, 0x4F}, {0xE0, 0xCF}},
    {"down", SDL_SCANCODE_DOWN, {0xE0, 0x50}, {0xE0, 0xD0}},
    {"PgDn", SDL_SCANCODE_PAGEDOWN, {0xE0, 0x51}, {0xE0, 0xD1}},
    {"Ins", SDL_SCANCODE_INSERT, {0xE0, 0x52}, {0xE0, 0xD2}},
    {"Del", SDL_SCANCODE_DELETE, {0xE0, 0x53}, {0xE0, 0xD3}},
    {"left Windows", SDL_SCANCODE_LGUI, {0xE0, 0x5B}, {0xE0, 0xDB}},
    {"right Windows", SDL_SCANCODE_RGUI, {0xE0, 0x5C}, {0xE0, 0xDC}},
    {"Menu", SDL_SCANCODE_APPLICATION, {0xE0, 0x5D}, {0xE0, 0xDD}},
    {"Pause", SDL_SCANCODE_PAUSE, {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5}, {}},
};

// Takes each key the whole way: scancode to KeyCode, KeyCode to key_event, and from there as bytes
// into record. All rows share one machine, so each key is released before the next is pressed and
// no row starts with an earlier key still held.
TEST(SdlScancodes, EveryPcKeySendsItsSet1BytesToTheReceiver) {
  test_support::fresh_machine();
  platform::install_key_handler(record);
  for (const KeyCase& c : SET1_KEYS) {
    SCOPED_TRACE(c.name);
    const int key = platform::sdl::keycode_of_scancode(c.scancode);
    // 0 is the answer for a scancode without a key, which leaves nothing to press. This check ends
    // the test at that row, while a mismatch in the bytes below lets the remaining rows run.
    ASSERT_NE(key, 0);
    received.clear();
    platform::key_event(key, true);
    EXPECT_EQ(received, c.press);
    // Without this second clear the release would be compared together with the press: 0x01 0x81
    // for Esc instead of 0x81.
    received.clear();
    platform::key_event(key, false);
    EXPECT_EQ(received, c.release);
  }
  // Pairs with the install above, so that record is not left as the receiver for tests that run
  // later in the same process.
  platform::restore_key_handler();
}

// Equal sizes alone would let a doubled row hide a missing one, so the scancodes must also be
// distinct. KeyCodes need not be: the backslash and ISO # positions send the same bytes.
TEST(SdlScancodes, TheTableHoldsExactlyTheDocumentedKeys) {
  EXPECT_EQ(std::size(platform::sdl::SCANCODE_KEYS), SET1_KEYS.size());
  std::set<int> scancodes;
  for (const platform::sdl::ScancodeRow& row : platform::sdl::SCANCODE_KEYS) {
    // insert gives false in second when the scancode is already in the set, which is how a
    // repeated row shows up.
    EXPECT_TRUE(scancodes.insert(row.scancode).second) << "scancode " << row.scancode << " has two rows";
  }
}

// Checks the opposite direction: it starts from the game's key names and asks whether some row of
// the scancode table leads to each.
TEST(SdlScancodes, EveryNamedKeyOfTheGameHasAPosition) {
  test_support::fresh_machine();
  std::set<int> reachable;
  for (const platform::sdl::ScancodeRow& row : platform::sdl::SCANCODE_KEYS) {
    reachable.insert(row.key);
  }
  // Starts at 1 because 0 means no key. KEY_NAME_COUNT itself is not looked up.
  for (int key = 1; key < input::KEY_NAME_COUNT; ++key) {
    // An empty name marks a number with no named key, and such gaps need no scancode.
    if (input::key_name(key)[0] != '\0') {
      EXPECT_TRUE(reachable.count(key)) << "KeyCode " << key << " (" << input::key_name(key) << ") has no scancode";
    }
  }
}

TEST(SdlScancodes, KeysThePcKeyboardLacksGiveNoKeyCode) {
  // Besides real SDL keys, the list has SDL_NUM_SCANCODES, the first value past SDL's range, and
  // 1000, well beyond it. The lookup must answer 0 for these too, so it cannot take its argument
  // as a valid index unchecked.
  const int absent[] = {SDL_SCANCODE_UNKNOWN, SDL_SCANCODE_F13,   SDL_SCANCODE_AC_BACK, SDL_SCANCODE_AUDIOMUTE,
                        SDL_SCANCODE_LANG1,   SDL_NUM_SCANCODES,  1000};
  for (int scancode : absent) {
    SCOPED_TRACE(scancode);
    EXPECT_EQ(platform::sdl::keycode_of_scancode(static_cast<SDL_Scancode>(scancode)), 0);
  }
}

} // namespace
