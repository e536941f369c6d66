// The backends' copy of the screen: a change counts only where it shows.

#include <gtest/gtest.h>

#include <functional>

#include "platform/backend.h"
#include "platform/machine.h"

namespace {

void palette_entry_5_red() {
  platform::dac_select(5);
  platform::dac_write(63);
  platform::dac_write(0);
  platform::dac_write(0);
}

TEST(ScreenCopyTest, OnlyChangesThatShowCount) {
  struct Case {
    const char* name;
    int mode;                      // the mode the copy was taken in
    std::function<void()> change;  // then this happens
    bool changed;
  };
  const Case cases[] = {
      {"nothing", platform::MODE_GRAPHICS, [] {}, false},
      {"a pixel", platform::MODE_GRAPHICS, [] { platform::video_ram[12345] = 9; }, true},
      {"memory past the pixels", platform::MODE_GRAPHICS, [] { platform::video_ram[64000] = 9; }, false},
      {"a palette entry", platform::MODE_GRAPHICS, palette_entry_5_red, true},
      {"a palette entry on the text screen", platform::MODE_TEXT, palette_entry_5_red, false},
      {"a text cell", platform::MODE_TEXT, [] { platform::print_at_cursor("x"); }, true},
      {"video memory on the text screen", platform::MODE_TEXT, [] { platform::video_ram[0] = 1; }, false},
      {"the mode", platform::MODE_TEXT, [] { platform::set_video_mode(platform::MODE_GRAPHICS); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::reset_machine();
    if (c.mode == platform::MODE_GRAPHICS) {
      platform::set_video_mode(platform::MODE_GRAPHICS);
    }
    platform::ScreenCopy copy;
    EXPECT_TRUE(platform::update_screen_copy(copy)) << "the first look always differs";
    c.change();
    EXPECT_EQ(platform::update_screen_copy(copy), c.changed);
    EXPECT_FALSE(platform::update_screen_copy(copy)) << "the copy is up to date after a look";
  }
  platform::reset_machine();
}

} // namespace
