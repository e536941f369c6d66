// Search speed in the worst case the game can meet: the whole raster is wall
// but one 4 x 4 hole, so a block fits only when a draw picks that size and
// that very centre, about one draw in 3.6 million. Every draw is taken as
// the unbounded search takes it; this measures how long that is.
//
// usage: search_bench [seeds, default 20]
//
// For each seed the draws up to the fitting one are first made one by one,
// as a plain loop draws them (which is what the search did before it looked
// ahead), and timed; place_block is then timed alone from the same seed.
// Prints per seed the draws and both times, then the mean and the worst of
// each, and the time per draw.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../tests/match_invariants.h"
#include "display/playfield.h"
#include "items/block.h"
#include "platform/backend.h"
#include "platform/machine.h"

namespace {

using Clock = std::chrono::steady_clock;

inline constexpr int HOLE_X = 150; // the hole's centre pixel
inline constexpr int HOLE_Y = 100;

void prepare(uint32_t seed) {
  test_support::program_start(seed);
  platform::set_video_mode(platform::MODE_GRAPHICS);
  std::memset(platform::video_ram, display::CELL_WALL, platform::VIDEO_RAM_SIZE);
  for (int y = HOLE_Y - 2; y <= HOLE_Y + 1; ++y) {
    for (int x = HOLE_X - 2; x <= HOLE_X + 1; ++x) {
      platform::video_ram[y * 320 + x] = 0;
    }
  }
}

// Draws until one is the 4 x 4 at the hole's centre: the draws the search takes.
uint64_t draws_to_fit() {
  for (uint64_t n = 1;; ++n) {
    const int w = platform::random_below(9) + 4;
    const int h = platform::random_below(9) + 4;
    const int x = platform::random_below(280) + 20;
    const int y = platform::random_below(160) + 20;
    if (w == 4 && h == 4 && x == HOLE_X && y == HOLE_Y) {
      return n;
    }
  }
}

struct Times {
  double total_ms = 0;
  double worst_ms = 0;
  uint64_t worst_draws = 0;
};

void add(Times& times, double ms, uint64_t draws) {
  times.total_ms += ms;
  if (ms > times.worst_ms) {
    times.worst_ms = ms;
    times.worst_draws = draws;
  }
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
  const int seeds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (seeds < 1) {
    std::fprintf(stderr, "usage: search_bench [seeds, default 20]\n");
    return 2;
  }
  uint64_t total_draws = 0;
  Times plain;
  Times search;
  for (int s = 1; s <= seeds; ++s) {
    prepare(static_cast<uint32_t>(s));
    Clock::time_point start = Clock::now();
    const uint64_t draws = draws_to_fit();
    const double plain_ms = ms_since(start);
    prepare(static_cast<uint32_t>(s));
    start = Clock::now();
    const bool placed = items::place_block();
    const double ms = ms_since(start);
    if (!placed || platform::video_ram[HOLE_Y * 320 + HOLE_X] != display::CELL_WALL) {
      std::fprintf(stderr, "seed %d: the block did not land in the hole\n", s);
      return 1;
    }
    std::printf("seed %3d  %9llu draws  one by one %8.2f ms  place_block %8.2f ms\n", s,
                static_cast<unsigned long long>(draws), plain_ms, ms);
    total_draws += draws;
    add(plain, plain_ms, draws);
    add(search, ms, draws);
  }
  const auto summary = [&](const char* name, const Times& times) {
    std::printf("%-12s mean %.0f draws, %.2f ms; worst %llu draws, %.2f ms; %.2f ns a draw\n", name,
                static_cast<double>(total_draws) / seeds, times.total_ms / seeds,
                static_cast<unsigned long long>(times.worst_draws), times.worst_ms,
                times.total_ms * 1e6 / static_cast<double>(total_draws));
  };
  summary("one by one", plain);
  summary("place_block", search);
  return 0;
}
