// The colour effects: the start flash, the fade-out and the title pulse, as
// palette writes in the order and at the times the program makes them.

#include "display/colour.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display/playfield.h"
#include "platform/backend.h"
#include "platform/headless/headless.h"
#include "test_support.h"

namespace {

using display::GAME_PALETTE;

// One line of the palette log: an entry completed by its third write.
struct PaletteWrite {
  uint64_t ms;
  int index;
  int r, g, b;
};

std::vector<PaletteWrite> read_palette_log(const std::string& path) {
  std::vector<PaletteWrite> writes;
  std::istringstream in(test_support::read_text(path));
  PaletteWrite w{};
  while (in >> w.ms >> w.index >> w.r >> w.g >> w.b) {
    writes.push_back(w);
  }
  return writes;
}

// The title's blue levels in the order the pulse writes them: 63 down to
// 10, then 11 up to 62 (106 values), then again from 63.
int pulse_cycle(size_t i) {
  const int k = static_cast<int>(i % 106);
  return k <= 53 ? 63 - k : 10 + (k - 53);
}

// Checks the 35 writes of the game palette at one time, step levels below
// the table (0 for the palette as loaded). Returns the position after them.
size_t expect_palette_step(const std::vector<PaletteWrite>& log, size_t at, uint64_t ms, int step) {
  for (int entry = 0; entry <= 34; ++entry, ++at) {
    SCOPED_TRACE("step " + std::to_string(step) + ", entry " + std::to_string(entry));
    if (at >= log.size()) {
      ADD_FAILURE() << "the log ends early";
      return at;
    }
    const PaletteWrite& w = log[at];
    EXPECT_EQ(w.ms, ms);
    if (entry < 34) {
      auto faded = [&](int c) {
        const int level = GAME_PALETTE[entry * 3 + c] - step;
        return level > 0 ? level : 0;
      };
      EXPECT_EQ(w.index, entry);
      EXPECT_EQ(w.r, faded(0));
      EXPECT_EQ(w.g, faded(1));
      EXPECT_EQ(w.b, faded(2));
    } else {
      EXPECT_EQ(w.index, display::TITLE_COLOUR);
      EXPECT_EQ(w.r, 0);
      EXPECT_EQ(w.g, 0);
      EXPECT_EQ(w.b, 63 - step);
    }
  }
  return at;
}

TEST(ColourProgram, FlashAndFadeAroundAMatch) {
  // '1' at 100: the flash, then the game palette at 2005. Esc is held when
  // the start delay ends at 3505, so no tick runs and nothing else writes
  // the palette until the fade-out.
  const auto run = test_support::run_headless(
      "100 press 1\n"
      "110 release 1\n"
      "3000 press Esc\n"
      "4000 release Esc\n"
      "6000 press Esc\n",
      {"--seed", "5", "--palette-log", "palette.log"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto log = read_palette_log(run.dir + "/palette.log");
  ASSERT_EQ(log.size(), 127u + 35u + 35u + 63u * 35u);

  // The flash: entry 0 up to (63, 0, 0) and down to (1, 0, 0), 15 ms apart.
  for (size_t k = 0; k < 127; ++k) {
    SCOPED_TRACE("flash write " + std::to_string(k));
    const int n = k <= 63 ? static_cast<int>(k) : static_cast<int>(127 - k);
    EXPECT_EQ(log[k].ms, 100 + 15 * k);
    EXPECT_EQ(log[k].index, 0);
    EXPECT_EQ(log[k].r, n);
    EXPECT_EQ(log[k].g, 0);
    EXPECT_EQ(log[k].b, 0);
  }
  EXPECT_EQ(log[126].r, 1);
  size_t at = expect_palette_step(log, 127, 100 + 127 * 15, 0); // load_palette

  // The fade-out: the palette as loaded, then 63 steps 20 ms apart from the
  // table values, the first of them unchanged.
  const uint64_t fade = log[at].ms;
  at = expect_palette_step(log, at, fade, 0);
  for (int step = 0; step < 63; ++step) {
    at = expect_palette_step(log, at, fade + 20 * static_cast<uint64_t>(step), step);
  }
  EXPECT_EQ(at, log.size());
}

TEST(ColourEffects, FadeOutTakesItsTimeAndEndsAlmostBlack) {
  test_support::fresh_machine();
  display::set_colour(64, 0, 0, 20); // the pulse somewhere in its cycle
  display::set_colour(4, 30, 0, 0);  // a dying snake
  display::set_colour(40, 1, 2, 3);
  display::set_colour(200, 9, 9, 9);
  uint8_t before[256][3];
  std::memcpy(before, platform::dac, sizeof before);
  const uint64_t start = platform::headless::now_ms();
  display::fade_out();
  EXPECT_EQ(platform::headless::now_ms() - start, 63u * 20u + 500u);
  for (int entry = 0; entry < 256; ++entry) {
    SCOPED_TRACE("entry " + std::to_string(entry));
    for (int c = 0; c < 3; ++c) {
      int expected = before[entry][c];
      if (entry < 34) {
        expected = GAME_PALETTE[entry * 3 + c] == 63 ? 1 : 0; // 62 steps below the table
      } else if (entry == display::TITLE_COLOUR) {
        expected = c == 2 ? 1 : 0;
      }
      EXPECT_EQ(platform::dac[entry][c], expected) << "component " << c;
    }
  }
}

TEST(ColourEffects, StartFlashTakesItsTimeAndEndsDimRed) {
  test_support::fresh_machine();
  uint8_t before[256][3];
  std::memcpy(before, platform::dac, sizeof before);
  const uint64_t start = platform::headless::now_ms();
  display::start_flash();
  EXPECT_EQ(platform::headless::now_ms() - start, 127u * 15u);
  EXPECT_EQ(platform::dac[0][0], 1);
  EXPECT_EQ(platform::dac[0][1], 0);
  EXPECT_EQ(platform::dac[0][2], 0);
  EXPECT_EQ(std::memcmp(platform::dac[1], before[1], sizeof before - 3), 0) << "only entry 0 changes";
}

TEST(ColourEffects, PulseWritesTheCycleOnEverySecondCall) {
  // The entry is set to a mark before each call, so a write shows even when
  // it repeats the value already there.
  test_support::fresh_machine();
  std::vector<int> levels;
  for (int call = 1; call <= 2 * 106 * 2 + 3; ++call) {
    platform::dac[64][0] = platform::dac[64][1] = platform::dac[64][2] = 7;
    display::pulse_title();
    const bool wrote = platform::dac[64][0] != 7;
    ASSERT_EQ(wrote, call % 2 == 0) << "call " << call;
    if (wrote) {
      ASSERT_EQ(platform::dac[64][0], 0);
      ASSERT_EQ(platform::dac[64][1], 0);
      levels.push_back(platform::dac[64][2]);
    }
  }
  ASSERT_EQ(levels.size(), 213u);
  for (size_t i = 0; i < levels.size(); ++i) {
    ASSERT_EQ(levels[i], pulse_cycle(i)) << "write " << i;
  }
  EXPECT_EQ(levels[53], 10);
  EXPECT_EQ(levels[105], 62);
  EXPECT_EQ(levels[106], 63);
}

TEST(ColourProgram, PulseRunsOnEverySecondTickAndCarriesIntoTheNextMatch) {
  // Match 1: the game palette at 2005, the first tick 1.5 s later at 3505,
  // a tick every 23 ms; Esc at 6965 lets ticks 1-151 run. Match 2: '1' at
  // 9000, the first tick at 12405; Esc at 14715 lets ticks 1-101 run. After
  // an odd number of ticks the next match writes on its first tick.
  const auto run = test_support::run_headless(
      "100 press 1\n"
      "110 release 1\n"
      "6965 press Esc\n"
      "7000 release Esc\n"
      "9000 press 1\n"
      "9010 release 1\n"
      "14715 press Esc\n"
      "14750 release Esc\n"
      "17000 press Esc\n",
      {"--seed", "9", "--palette-log", "palette.log"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto log = read_palette_log(run.dir + "/palette.log");

  // The pulse's writes are the title writes at times when the game palette
  // is not being written whole.
  std::set<uint64_t> palette_times;
  for (const PaletteWrite& w : log) {
    if (w.index == 0) {
      palette_times.insert(w.ms);
    }
  }
  std::vector<PaletteWrite> pulse;
  for (const PaletteWrite& w : log) {
    if (w.index == display::TITLE_COLOUR && palette_times.count(w.ms) == 0) {
      pulse.push_back(w);
    }
  }
  ASSERT_EQ(pulse.size(), 75u + 51u);
  for (size_t i = 0; i < pulse.size(); ++i) {
    SCOPED_TRACE("pulse write " + std::to_string(i));
    EXPECT_EQ(pulse[i].r, 0);
    EXPECT_EQ(pulse[i].g, 0);
    EXPECT_EQ(pulse[i].b, pulse_cycle(i));
    const bool first_of_match = i == 0 || i == 75;
    if (!first_of_match) {
      EXPECT_EQ(pulse[i].ms, pulse[i - 1].ms + 46);
    }
  }
  EXPECT_EQ(pulse[0].ms, 3505u + 23u) << "match 1 writes first on its second tick";
  EXPECT_EQ(pulse[75].ms, 12405u) << "match 2 writes first on its first tick";
}

} // namespace
