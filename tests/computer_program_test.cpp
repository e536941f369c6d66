// Computer players through the whole program: four of them with blocks on,
// set up on the setup screen, play an hour of match time until Esc is held.
// Also: the steering locks live on from one match into the next.

#include <gtest/gtest.h>

#include <string>

#include "block_count.h"
#include "display/playfield.h"
#include "input/keyboard.h"
#include "match/match.h"
#include "platform/headless/headless.h"
#include "platform/machine.h"
#include "snake/computer.h"
#include "test_support.h"

namespace {

// The number of pixels of the given value in a text cell of the game screen.
int cell_pixels(const std::string& vram, int col, int row, uint8_t value) {
  int n = 0;
  for (int y = 8 * row; y < 8 * row + 8; ++y) {
    for (int x = 8 * col; x < 8 * col + 8; ++x) {
      n += static_cast<uint8_t>(vram[y * 320 + x]) == value;
    }
  }
  return n;
}

TEST(ComputerProgram, FourComputersWithBlocksPlayAnHour) {
  // Options first, then four players; the match starts about 3.4 s later
  // (start flash and start delay). Esc is held an hour after that.
  const std::string script =
      "100 press F1\n150 release F1\n"
      "200 press F2\n250 release F2\n"
      "300 press F3\n350 release F3\n"
      "400 press F4\n450 release F4\n"
      "500 press B\n550 release B\n"
      "1000 press 4\n1050 release 4\n"
      "3605000 dump arena\n"
      "3605001 press Esc\n3605500 release Esc\n"
      "3612000 press Esc\n3612050 release Esc\n";
  const test_support::RunResult run = test_support::run_headless(script, {"--seed", "77", "--max-ms", "3700000"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("We hope you've enjoyed the game."), std::string::npos) << run.out;

  const std::string vram = test_support::read_text(run.dir + "/arena.vram");
  ASSERT_EQ(vram.size(), 65536u);
  // Every player has eaten (score printed) and died (dead-count printed): the
  // first cell of each field holds a glyph in the player's status colour.
  struct Fields {
    int colour, score_cell, dead_count_cell;
  };
  const Fields FIELDS[4] = {{3, 3, 1}, {6, 13, 7}, {10, 23, 28}, {11, 33, 34}};
  for (int p = 0; p < 4; ++p) {
    SCOPED_TRACE("player " + std::to_string(p + 1));
    EXPECT_GT(cell_pixels(vram, FIELDS[p].score_cell, 0, static_cast<uint8_t>(FIELDS[p].colour)), 0);
    EXPECT_GT(cell_pixels(vram, FIELDS[p].dead_count_cell, 24, static_cast<uint8_t>(FIELDS[p].colour)), 0);
  }
  const test_support::BlockCount blocks =
      test_support::count_blocks(reinterpret_cast<const uint8_t*>(vram.data()));
  EXPECT_GE(blocks.groups, 1) << "blocks on, yet no block";
  EXPECT_LE(blocks.groups, 18);
  EXPECT_LE(blocks.pixels, 18 * 144);
}

// The locks are the program's, not the match's: a match leaves them alone.
TEST(ComputerProgram, AxisLocksOutliveAMatch) {
  test_support::fresh_machine();
  platform::set_video_mode(platform::MODE_GRAPHICS);
  display::load_palette();
  input::install_keys();
  platform::headless::ScriptEvent esc;
  esc.ms = 10;
  esc.kind = platform::headless::ScriptEvent::PRESS;
  esc.key = input::KEY_ESC;
  platform::headless::push_event(esc); // held through the start delay: no tick runs
  const int16_t locks[4] = {1, 2, 2, 1};
  for (int s = 0; s < 4; ++s) {
    snake::axis_lock[s] = locks[s];
  }
  match::run_match(3, 1, 1, 1, 1, 1, 1);
  input::remove_keys();
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(snake::axis_lock[s], locks[s]) << "slot " << s;
  }
}

} // namespace
