// The raw keyboard handler and key state, and how physical keys reach it or
// the ordinary key queue.

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "input/keyboard.h"
#include "platform/backend.h"
#include "platform/headless/headless.h"
#include "platform/machine.h"
#include "test_support.h"

namespace {

using input::key_down;
using input::last_key;

// One row of the byte table. The preset goes straight into key_down, not through the handler, so
// it leaves last_key alone and only the bytes under test can set it.
struct HandlerCase {
  const char* name;
  std::vector<int> preset;   // entries held before the bytes arrive
  std::vector<uint8_t> bytes;
  std::vector<int> held;     // entries that must be 1 afterwards (all others 0)
  int last;                  // last_key afterwards
  int prefix;                // prefix_pending afterwards
};

// The expected entries follow from the byte values. The top bit marks a release, so 0x9E clears
// what 0x1E set, entry 30. After 0xE0 the entry is the low seven bits plus 128: 0x48 alone is 72,
// prefixed it is 200. Prefixed 0x7F would be 127 + 128 = 255, which has no entry, so neither
// key_down nor last_key changes. 0xE1 is no prefix here: it is 0x61 + 0x80, the release of 97.
TEST(KeyHandler, ByteSequences) {
  const HandlerCase cases[] = {
      {"plain press", {}, {0x1E}, {30}, 30, 0},
      {"press and release", {}, {0x1E, 0x9E}, {}, 30, 0},
      {"four players at once", {}, {0xE0, 0x48, 0x11, 0x17, 0x48}, {200, 17, 23, 72}, 72, 0},
      {"auto-repeat keeps the key held", {}, {0x11, 0x11, 0x11}, {17}, 17, 0},
      {"release never seen pressed", {}, {0x9F}, {}, 0, 0},
      {"prefixed press and release", {}, {0xE0, 0x4B, 0xE0, 0xCB}, {}, 203, 0},
      {"a release does not change last_key", {}, {0x1E, 0x11, 0x9E}, {17}, 17, 0},
      {"double prefix acts as one", {}, {0xE0, 0xE0, 0x50}, {208}, 208, 0},
      {"a lone prefix waits", {}, {0xE0}, {}, 0, 1},
      {"fake shift press", {}, {0xE0, 0x2A}, {170}, 170, 0},
      {"fake shift pair", {}, {0xE0, 0x2A, 0xE0, 0x48, 0xE0, 0xC8, 0xE0, 0xAA}, {}, 200, 0},
      {"pause bytes are plain bytes", {97}, {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5}, {}, 69, 0},
      {"prefixed 7F has no entry", {}, {0xE0, 0x7F}, {}, 0, 0},
      {"prefixed FF releases nothing", {}, {0x10, 0xE0, 0xFF}, {16}, 16, 0},
      {"unprefixed E1 is the release of 97", {97}, {0xE0, 0x61, 0xE1}, {225}, 225, 0},
  };
  for (const HandlerCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::fresh_machine();
    for (int k : c.preset) {
      key_down[k] = 1;
    }
    // The handler gets one byte per call, so a prefix has to be remembered between calls; the lone
    // 0xE0 case checks exactly that through prefix_pending.
    for (uint8_t b : c.bytes) {
      input::key_handler(b);
    }
    std::vector<int> held;
    // Scanning the whole array, not just the expected entries, makes a stray press or a missed
    // release fail too.
    for (int k = 0; k < input::KEY_STATE_SIZE; ++k) {
      if (key_down[k]) {
        held.push_back(k);
      }
    }
    // The scan yields ascending indices while the table lists keys in the order pressed, such as
    // 200, 17, 23, 72, so a sorted copy is compared.
    std::vector<int> expected = c.held;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(held, expected);
    EXPECT_EQ(last_key, c.last);
    EXPECT_EQ(input::prefix_pending, c.prefix);
  }
}

// Neither key is released, so entries 44 and 1 are both still set when the state is cleared;
// last_key must go on naming the later one.
TEST(KeyHandler, ClearKeyStateKeepsLastKey) {
  test_support::fresh_machine();
  input::key_handler(0x2C);
  input::key_handler(0x01);
  input::clear_key_state();
  for (int k = 0; k < input::KEY_STATE_SIZE; ++k) {
    ASSERT_EQ(key_down[k], 0) << k;
  }
  EXPECT_EQ(last_key, 1);
}

// Raw bytes a physical key sends to an installed receiver.
std::vector<uint8_t> sent_bytes;
// Appends to a vector shared by the tests below, so each of them has to empty it before the bytes
// it wants to compare.
void record_byte(uint8_t b) {
  sent_bytes.push_back(b);
}

struct PhysicalCase {
  const char* name;
  int key;
  std::vector<uint8_t> press;
  std::vector<uint8_t> release;
};

// Keys from 128 up are sent as 0xE0 and the number less 128: 200 gives 0x48, and 0xC8 on release.
// PrintScreen lets go of its two codes in reverse order. Pause sends its whole sequence on the
// press and nothing on the release.
TEST(KeyRouting, PhysicalKeysBecomeSetOneBytes) {
  const PhysicalCase cases[] = {
      {"Esc", 1, {0x01}, {0x81}},
      {"keypad 8", 72, {0x48}, {0xC8}},
      {"grey up", 200, {0xE0, 0x48}, {0xE0, 0xC8}},
      {"right Ctrl", 157, {0xE0, 0x1D}, {0xE0, 0x9D}},
      {"keypad Enter", 156, {0xE0, 0x1C}, {0xE0, 0x9C}},
      {"PrintScreen", platform::KEY_PRINT_SCREEN, {0xE0, 0x2A, 0xE0, 0x37}, {0xE0, 0xB7, 0xE0, 0xAA}},
      {"Pause", platform::KEY_PAUSE, {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5}, {}},
  };
  for (const PhysicalCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::fresh_machine();
    platform::install_key_handler(record_byte);
    sent_bytes.clear();
    platform::key_event(c.key, true);
    EXPECT_EQ(sent_bytes, c.press);
    sent_bytes.clear();
    platform::key_event(c.key, false);
    EXPECT_EQ(sent_bytes, c.release);
    platform::restore_key_handler();
  }
}

// Key 3 must leave last_key at 2: once the handler is removed, a key reaches the queue without
// passing through key_handler.
TEST(KeyRouting, InstalledHandlerKeepsKeysOutOfTheQueue) {
  test_support::fresh_machine();
  input::install_keys();
  platform::key_event(2, true); // '1'
  platform::key_event(2, false);
  EXPECT_EQ(last_key, 2);
  EXPECT_TRUE(platform::key_queue_empty());
  input::remove_keys();
  platform::key_event(3, true); // '2' goes to the queue now
  EXPECT_FALSE(platform::key_queue_empty());
  EXPECT_EQ(input::read_menu_key(), '2');
  EXPECT_EQ(last_key, 2);
}

// Num Lock and Caps Lock pressed while the game holds the raw keys never
// reach the keyboard services: the locks are as they were afterwards.
TEST(KeyRouting, LockKeysUnderTheHandlerLeaveTheLocksAlone) {
  // The lock state is read indirectly, from what then_key yields. Key 75 gives '4' while Num Lock
  // is on, as on a fresh machine, and 256 + 75 once it has been toggled; key 48 gives 'b' or 'B'
  // by Caps Lock.
  struct LockCase {
    const char* name;
    bool handler_installed;
    int lock_key;
    int then_key;
    int expected;
  };
  const LockCase cases[] = {
      {"Num Lock at the menu", false, 69, 75, 256 + 75},
      {"Num Lock under the handler", true, 69, 75, '4'},
      {"Caps Lock at the menu", false, 58, 48, 'B'},
      {"Caps Lock under the handler", true, 58, 48, 'b'},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::fresh_machine();
    if (c.handler_installed) {
      input::install_keys();
    }
    platform::key_event(c.lock_key, true);
    platform::key_event(c.lock_key, false);
    // The handler has to go before then_key is pressed, or that key would never reach the queue
    // read_menu_key reads from.
    if (c.handler_installed) {
      input::remove_keys();
    }
    platform::key_event(c.then_key, true);
    platform::key_event(c.then_key, false);
    EXPECT_EQ(input::read_menu_key(), c.expected);
  }
}

// A key still held when the raw keyboard is handed back (Esc held to end a
// match, the last key of the key dialog) repeats into nothing: only a fresh
// press reaches the queue. Steps: 'i' installs the receiver, 'r' restores
// the queue, 'd' and 'u' put a key down and up.
TEST(KeyRouting, RepeatsOfAKeyHeldOverFromTheRawKeyboardAreNoPresses) {
  // The key is ignored for 'i' and 'r', which carry 0 there.
  struct Step {
    char what;
    int key;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string queued;           // the characters in the queue afterwards
    std::vector<uint8_t> raw;     // the bytes the receiver got
  };
  // In the second case the raw press gives 0x01, the repeat after the hand-back is dropped, the
  // release ends that, and the next two downs queue two Esc characters. Pressing another key does
  // not end it: after '2' the held Esc still adds nothing.
  const Case CASES[] = {
      {"Esc held across the end of a match", {{'i', 0}, {'d', 1}, {'r', 0}, {'d', 1}, {'d', 1}}, "", {0x01}},
      {"Esc let go and pressed again", {{'i', 0}, {'d', 1}, {'r', 0}, {'d', 1}, {'u', 1}, {'d', 1}, {'d', 1}},
       "\x1b\x1b", {0x01}},
      {"a key pressed after the hand-back repeats", {{'i', 0}, {'r', 0}, {'d', 2}, {'d', 2}, {'d', 2}}, "111", {}},
      {"the key dialog's last key held", {{'i', 0}, {'d', 2}, {'r', 0}, {'d', 2}}, "", {0x02}},
      {"another key pressed meanwhile", {{'i', 0}, {'d', 1}, {'r', 0}, {'d', 1}, {'d', 3}, {'d', 1}}, "2", {0x01}},
      {"held into the next match, the raw keyboard gets its repeats",
       {{'i', 0}, {'d', 1}, {'r', 0}, {'d', 1}, {'i', 0}, {'d', 1}, {'u', 1}}, "", {0x01, 0x01, 0x81}},
      {"Caps Lock held over toggles nothing", {{'i', 0}, {'d', 58}, {'r', 0}, {'d', 58}, {'d', 48}}, "b", {0x3A}},
      {"held before a receiver came, still held after", {{'d', 2}, {'i', 0}, {'r', 0}, {'d', 2}}, "1", {}},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    test_support::fresh_machine();
    sent_bytes.clear();
    for (const Step& step : c.steps) {
      switch (step.what) {
      case 'i': platform::install_key_handler(record_byte); break;
      case 'r': platform::restore_key_handler(); break;
      // Both 'd' and 'u' land here; the comparison turns them into down or up.
      default: platform::key_event(step.key, step.what == 'd'); break;
      }
    }
    // One case ends with the receiver still installed; this puts the ordinary queue back before it
    // is read and before the next case.
    platform::restore_key_handler();
    std::string queued;
    while (!platform::key_queue_empty()) {
      queued += static_cast<char>(platform::read_key());
    }
    EXPECT_EQ(queued, c.queued);
    EXPECT_EQ(sent_bytes, c.raw);
  }
}

struct MenuKeyCase {
  const char* name;
  std::vector<int> keys;  // pressed and released in turn; negative: held down
  int expected;
};

// Keys without a character come back as 256 plus a code. For F1 the code is the key number, 256 +
// 59 = 315, but F12 gives 134, not 88, and grey left gives 75, which is 203 less 128.
TEST(KeyRouting, MenuKeysFromTheOrdinaryQueue) {
  const MenuKeyCase cases[] = {
      {"Esc", {1}, 27},
      {"digit", {4}, '3'},
      {"lower-case letter", {48}, 'b'},
      {"shifted letter", {-42, 48}, 'B'},
      {"F1", {59}, 315},
      {"F4", {62}, 318},
      {"F12", {88}, 256 + 134},
      {"grey left", {203}, 256 + 75},
      {"Enter", {28}, 13},
      {"keypad 4 with Num Lock", {75}, '4'},
      {"shifted digit", {-54, 2}, '!'},
  };
  for (const MenuKeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::fresh_machine();
    for (int k : c.keys) {
      platform::key_event(k < 0 ? -k : k, true);
      // A negative entry gets no release, so Shift (42 or 54) is still down when the next key is
      // pressed.
      if (k > 0) {
        platform::key_event(k, false);
      }
    }
    EXPECT_EQ(input::read_menu_key(), c.expected);
  }
}

// Nothing is queued when read_menu_key is called, so it has to wait until the script delivers key
// 30. The clock must then read exactly 400 ms, which shows that the wait moves headless time
// forward and stops at the event.
TEST(KeyRouting, ReadMenuKeyWaitsForScriptedKeys) {
  test_support::fresh_machine();
  platform::headless::ScriptEvent press;
  press.ms = 400;
  press.key = 30;
  platform::headless::push_event(press);
  EXPECT_EQ(input::read_menu_key(), 'a');
  EXPECT_EQ(platform::headless::now_ms(), 400u);
}

} // namespace
