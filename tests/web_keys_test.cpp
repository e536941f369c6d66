// The page's key table: KeyboardEvent.code names to KeyCodes, and which keys
// the browser keeps for itself.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/backend.h"
#include "platform/web/web_keys.h"
#if ZINDREL_WITH_SDL_KEYS
#include "platform/sdl/sdl_keys.h"
#endif

namespace {

using platform::web::CODE_KEYS;
using platform::web::browser_keeps;
using platform::web::code_of_keycode;
using platform::web::keycode_of_code;

TEST(WebKeysTest, CodesMapToTheirKeyCodes) {
  struct Case {
    const char* code;
    int key;
  };
  const Case cases[] = {
      {"Escape", 1},
      {"KeyA", 30},
      {"Backslash", 43},
      {"IntlBackslash", 86},
      {"Numpad8", 72},
      {"NumpadEnter", 128 + 0x1C},
      {"ArrowUp", 128 + 0x48},
      {"ArrowLeft", 128 + 0x4B},
      {"ControlRight", 128 + 0x1D},
      {"AltRight", 128 + 0x38},
      {"OSLeft", 128 + 0x5B},
      {"MetaLeft", 128 + 0x5B},
      {"PrintScreen", platform::KEY_PRINT_SCREEN},
      {"Pause", platform::KEY_PAUSE},
      {"F12", 88},
      {"AudioVolumeUp", 0},
      {"Fn", 0},
      {"", 0},
      {"arrowup", 0}, // codes are matched exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(keycode_of_code(c.code), c.key);
  }
  EXPECT_EQ(keycode_of_code(nullptr), 0);
}

// The page names a bound KeyCode by its code: the first row's, and "" for
// a KeyCode that no key of the page sends (a key file may hold any byte).
TEST(WebKeysTest, EveryKeyCodeHasTheCodeOfItsFirstRow) {
  for (const auto& row : CODE_KEYS) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(keycode_of_code(code_of_keycode(row.key)), row.key);
  }
  struct Case {
    int key;
    const char* code;
  };
  const Case cases[] = {
      {200, "ArrowUp"}, {17, "KeyW"}, {72, "Numpad8"}, {128 + 0x5B, "MetaLeft"}, {0, ""}, {128, ""}, {255, ""},
      {84, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_STREQ(code_of_keycode(c.key), c.code);
  }
}

TEST(WebKeysTest, EveryCodeIsOneRowAndEveryKeyCodeIsAPcKey) {
  std::set<std::string> codes;
  std::set<int> keys;
  for (const auto& row : CODE_KEYS) {
    SCOPED_TRACE(row.code);
    EXPECT_TRUE(codes.insert(row.code).second) << "code listed twice";
    EXPECT_TRUE(row.key == platform::KEY_PAUSE || (row.key > 0 && row.key < 256 && row.key != 128));
    keys.insert(row.key);
  }
  // 111 key positions; the Windows keys have two names each.
  EXPECT_EQ(keys.size(), 111u);
#if ZINDREL_WITH_SDL_KEYS
  // The same key positions as the window's table.
  std::set<int> window_keys;
  for (const auto& row : platform::sdl::SCANCODE_KEYS) {
    window_keys.insert(row.key);
  }
  EXPECT_EQ(keys, window_keys);
#endif
}

TEST(WebKeysTest, TheBrowserKeepsItsShortcutsOnly) {
  struct Case {
    const char* name;
    int key;
    bool ctrl;
    bool meta;
    bool kept;
  };
  const Case cases[] = {
      {"Ctrl+W", 17, true, false, true},
      {"Ctrl+T", 20, true, false, true},
      {"Command+Q", 16, false, true, true},
      {"F5 reload", 63, false, false, true},
      {"F11 fullscreen", 87, false, false, true},
      {"F12 tools", 88, false, false, true},
      {"arrow", 128 + 0x48, false, false, false},
      {"Space", 57, false, false, false},
      {"F1 help", 59, false, false, false},
      {"Tab", 15, false, false, false},
      {"Backspace", 14, false, false, false},
      {"left Alt", 56, false, false, false},
      {"W", 17, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(browser_keeps(c.key, c.ctrl, c.meta), c.kept);
  }
}

} // namespace
