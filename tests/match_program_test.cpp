// The whole program on the headless machine: a four-player match is started
// from the setup screen and the raster is dumped during the start delay. Esc
// is held when the delay ends, so the match ends before its first tick.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "display/playfield.h"
#include "platform/machine.h"
#include "test_support.h"

namespace {

struct Layout {
  int bit;
  int first; // entry 0 for r = 0
  int per_r;
  int step;  // entry to entry, towards the tail
};

// Where the start bodies lie: entry i = first + r * per_r + i * step.
const Layout START_LAYOUT[4] = {
    {4, 16315, 320, 1},    // player 1: right edge
    {8, 16004, 320, -1},   // player 2: left edge
    {16, 3950, 1, -320},   // player 3: top edge
    {32, 60270, 1, 320},   // player 4: bottom edge
};

struct StatusRow {
  int colour;
  int label_cell;  // "Sc:", row 0
  int score_cell;  // six cells, row 0
  int mark_cell;   // row 24
  int count_cell;  // four cells, row 24
};

const StatusRow STATUS[4] = {
    {3, 0, 3, 0, 1},
    {6, 10, 13, 6, 7},
    {10, 20, 23, 27, 28},
    {11, 30, 33, 33, 34},
};

bool same_cells(const std::vector<uint8_t>& a, const uint8_t* b, int first_cell, int text_row, int count) {
  for (int y = 8 * text_row; y < 8 * text_row + 8; ++y) {
    for (int x = 8 * first_cell; x < 8 * (first_cell + count); ++x) {
      if (a[static_cast<size_t>(y * 320 + x)] != b[y * 320 + x]) {
        return false;
      }
    }
  }
  return true;
}

TEST(MatchProgram, FourPlayerStartLayout) {
  const std::string script =
      "# four human players; the flash ends at 2005 ms, the start delay at 3505\n"
      "100 press 4\n"
      "150 release 4\n"
      "2900 dump start\n"
      "3000 press Esc\n"
      "3550 release Esc\n"
      "3600 dump after\n"
      "6000 press Esc\n";
  const test_support::RunResult run = test_support::run_headless(script, {"--seed", "2024", "--max-ms", "20000"});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<uint8_t> vram = test_support::read_bytes(run.dir + "/start.vram");
  ASSERT_EQ(vram.size(), 65536u);

  // Each start body exactly where its side puts it, for one r of 0-99.
  for (const Layout& side : START_LAYOUT) {
    SCOPED_TRACE("bit " + std::to_string(side.bit));
    std::set<int> lit;
    for (int pos = 0; pos < 65536; ++pos) {
      // Status text and marks are bytes 3, 6, 10 and 11, which share bits
      // with the snakes; no snake pixel can take one of those values.
      const uint8_t byte = vram[static_cast<size_t>(pos)];
      const bool status = byte == 3 || byte == 6 || byte == 10 || byte == 11;
      if ((byte & side.bit) && !status) {
        lit.insert(pos);
      }
    }
    bool found = false;
    for (int r = 0; r < 100 && !found; ++r) {
      std::set<int> expected;
      for (int i = 0; i < 5; ++i) {
        expected.insert((side.first + r * side.per_r + i * side.step + 65536) % 65536);
      }
      found = lit == expected;
    }
    EXPECT_TRUE(found) << lit.size() << " pixels carry the bit";
  }

  // Labels and marks in the status colours, as the text output draws them;
  // no score and no dead-count yet.
  test_support::fresh_machine();
  platform::set_video_mode(platform::MODE_GRAPHICS);
  for (const StatusRow& s : STATUS) {
    platform::go_to(s.label_cell + 1, 1);
    platform::set_text_colour(s.colour);
    platform::print_at_cursor("Sc:");
    display::draw_cross(s.mark_cell, s.colour);
  }
  for (int p = 0; p < 4; ++p) {
    SCOPED_TRACE("player " + std::to_string(p + 1));
    const StatusRow& s = STATUS[p];
    EXPECT_TRUE(same_cells(vram, platform::video_ram, s.label_cell, 0, 3)) << "label";
    EXPECT_TRUE(same_cells(vram, platform::video_ram, s.mark_cell, 24, 1)) << "mark";
    EXPECT_TRUE(same_cells(vram, platform::video_ram, s.score_cell, 0, 6)) << "no score shown";
    EXPECT_TRUE(same_cells(vram, platform::video_ram, s.count_cell, 24, 4)) << "no dead-count shown";
  }

  // Esc held at the end of the start delay: no tick ran, the fade-out shows
  // the raster as it was set up.
  EXPECT_EQ(test_support::read_bytes(run.dir + "/after.vram"), vram);
}

} // namespace
