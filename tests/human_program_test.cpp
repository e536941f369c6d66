// Whole program: a human player steers the snake with its bound keys, on the
// built-in bindings or on those of a key file, through zindrel-headless.
//
// Player 1 starts at the right edge heading left. The script picks one
// player, lets the snake crawl left for a while, dumps the raster, holds a
// key, and dumps again; the snake's pixels (bit 4) show where the head went.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

constexpr int W = 320;
constexpr uint8_t BIT1 = 4;

struct Pixel {
  int x;
  int y;
};

// Player 1's pixels inside the frame (x 5-314, y 13-187).
std::vector<Pixel> snake_pixels(const std::vector<uint8_t>& vram) {
  std::vector<Pixel> pixels;
  if (vram.size() != 65536) {
    return pixels;
  }
  for (int y = 13; y <= 187; ++y) {
    for (int x = 5; x <= 314; ++x) {
      if (vram[y * W + x] & BIT1) {
        pixels.push_back({x, y});
      }
    }
  }
  return pixels;
}

const std::string SCRIPT_HEAD =
    "100 press 1\n"
    "150 release 1\n"
    // The flash takes about 1.9 s and the match waits 1.5 s before its
    // first tick; by 5000 ms the snake has crawled some 60 pixels left.
    "5000 dump before\n";

std::string script_holding(const std::string& key) {
  return SCRIPT_HEAD + "5000 press " + key +
         "\n"
         "5400 dump after\n"
         "5400 release " +
         key +
         "\n"
         "5500 press Esc\n"
         "5600 release Esc\n"
         "9000 press Esc\n"
         "9100 release Esc\n";
}

struct ProgramCase {
  const char* name;
  std::vector<uint8_t> key_file; // empty: none
  const char* key;               // held from 5000 ms to 5400 ms
  bool turns_up;
};

TEST(HumanProgram, HeldBoundKeyTurnsTheSnakeOnTheRaster) {
  // Player 1 on W, D, S, A; player 2 on the grey arrows; 3 and 4 built-in.
  std::vector<uint8_t> swapped = {17, 32, 31, 30, 200, 205, 208, 203, 23, 38, 37, 36, 72, 77, 76, 75};
  int sum = 0;
  for (uint8_t b : swapped) {
    sum += b;
  }
  swapped.push_back(static_cast<uint8_t>(sum & 0xFF));
  swapped.push_back(static_cast<uint8_t>(sum >> 8));

  const ProgramCase cases[] = {
      {"built-in bindings, grey up", {}, "Up", true},
      {"key file, its up key W", swapped, "W", true},
      {"key file, grey up is player 2's now", swapped, "Up", false},
  };
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = test_support::make_temp_dir();
    if (!c.key_file.empty()) {
      test_support::write_bytes(dir + "/zindrel.cfg", c.key_file);
    }
    const test_support::RunResult run =
        test_support::run_headless(script_holding(c.key), {"--seed", "7", "--max-ms", "20000"}, dir);
    EXPECT_EQ(run.status, 0) << run.err;

    const std::vector<Pixel> before = snake_pixels(test_support::read_bytes(run.dir + "/before.vram"));
    const std::vector<Pixel> after = snake_pixels(test_support::read_bytes(run.dir + "/after.vram"));
    ASSERT_FALSE(before.empty()) << "no snake inside the frame before the key";
    ASSERT_FALSE(after.empty()) << "no snake inside the frame after the key";

    // Before the key the snake lies on one row, crawling left.
    const int row = before.front().y;
    for (const Pixel& p : before) {
      EXPECT_EQ(p.y, row);
    }
    const int head_x = std::min_element(before.begin(), before.end(), [](Pixel a, Pixel b) { return a.x < b.x; })->x;

    const auto top = std::min_element(after.begin(), after.end(), [](Pixel a, Pixel b) { return a.y < b.y; });
    if (c.turns_up) {
      // About 17 ticks upwards: the head is well above the old row, in one
      // column with the rest of the rising part, a pixel or so left of
      // where it was.
      EXPECT_LT(top->y, row - 5);
      EXPECT_LE(top->x, head_x);
      EXPECT_GE(top->x, head_x - 2);
      for (const Pixel& p : after) {
        if (p.y < row) {
          EXPECT_EQ(p.x, top->x);
        }
      }
    } else {
      for (const Pixel& p : after) {
        EXPECT_EQ(p.y, row);
      }
      EXPECT_LT(after.front().x, head_x - 5); // still crawling left
    }
  }
}

} // namespace
