// Search speed in the worst case the game can meet: the whole raster is wall
// but one 4 x 4 hole, so a block fits only when a draw picks that size and
// that very centre, about one draw in 3.6 million. Every draw is taken as
// the unbounded search takes it; this measures how long that is.
//
// usage: search_bench [seeds, default 20]
//        search_bench --longest
//
// For each seed the draws up to the fitting one are first made one by one,
// as a plain loop draws them (which is what the search did before it looked
// ahead), and timed; place_block is then timed alone from the same seed.
// Prints per seed the draws and both times, then the mean and the worst of
// each, and the time per draw. --longest looks through the generator's
// whole cycle for the longest run of draws before a fit and times that one.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../tests/match_invariants.h"
#include "display/playfield.h"
#include "items/block.h"
#include "platform/backend.h"
#include "platform/machine.h"

namespace {

using Clock = std::chrono::steady_clock;

// The hole's centre pixel: the middle of the field, or (--longest) the
// centre whose longest run is the longest.
int hole_x = 150;
int hole_y = 100;

void prepare(uint32_t seed) {
  test_support::program_start(seed);
  platform::set_video_mode(platform::MODE_GRAPHICS);
  std::memset(platform::video_ram, display::CELL_WALL, platform::VIDEO_RAM_SIZE);
  for (int y = hole_y - 2; y <= hole_y + 1; ++y) {
    for (int x = hole_x - 2; x <= hole_x + 1; ++x) {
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
    if (w == 4 && h == 4 && x == hole_x && y == hole_y) {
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

// The longest run of draws up to a fit that the generator can give, over
// every centre a 4 x 4 hole can have: its length (the fitting draw
// counted), the state it starts from and the centre.
struct Run {
  uint64_t draws = 0;
  uint32_t state = 0;
  int x = 0;
  int y = 0;
};

// Steps through all 2^32 states once. A draw is four calls, so each of the
// four alignments of draws on the cycle is a cycle of its own; each 4 x 4
// draw is a fit for the hole at its centre.
Run longest_run() {
  constexpr int COLUMNS = 280;
  constexpr int ROWS = 160;
  struct Last {
    uint64_t first = 0;
    uint64_t last = 0;
    uint32_t after_last = 0;
    bool seen = false;
  };
  std::vector<Last> hits(4 * COLUMNS * ROWS);
  const uint64_t CYCLE = uint64_t{1} << 32;
  Run best;
  const auto consider = [&](uint64_t draws, uint32_t state, int centre) {
    if (draws > best.draws) {
      best = {draws, state, centre % COLUMNS + 20, centre / COLUMNS + 20};
    }
  };
  int32_t values[4] = {}; // values[j % 4]: the value of call j
  uint32_t state = 0;
  for (uint64_t j = 0; j < CYCLE + 3; ++j) {
    state = 1103515245u * state + 12345u;
    values[j % 4] = static_cast<int32_t>((state >> 16) & 0x7FFF);
    if (j < 3) {
      continue;
    }
    const uint64_t start = j - 3; // the draw of calls start..j
    if (9 * values[start % 4] / 32768 != 0 || 9 * values[(start + 1) % 4] / 32768 != 0) {
      continue;
    }
    const int centre = (ROWS * values[j % 4] / 32768) * COLUMNS + COLUMNS * values[(start + 2) % 4] / 32768;
    Last& at = hits[(start % 4) * COLUMNS * ROWS + centre];
    if (!at.seen) {
      at.seen = true;
      at.first = start;
    } else {
      consider((start - at.last) / 4, at.after_last, centre);
    }
    at.last = start;
    at.after_last = state;
  }
  for (size_t i = 0; i < hits.size(); ++i) {
    if (hits[i].seen) {
      consider((hits[i].first + CYCLE - hits[i].last) / 4, hits[i].after_last, static_cast<int>(i % (COLUMNS * ROWS)));
    }
  }
  return best;
}

// Times the longest run, one by one and by place_block.
int time_longest() {
  const Run run = longest_run();
  hole_x = run.x;
  hole_y = run.y;
  const auto from_run = [&]() {
    prepare(1);
    platform::set_fixed_seed(run.state);
    platform::seed_random_from_clock();
  };
  from_run();
  Clock::time_point start = Clock::now();
  const uint64_t draws = draws_to_fit();
  const double plain_ms = ms_since(start);
  from_run();
  start = Clock::now();
  const bool placed = items::place_block();
  const double ms = ms_since(start);
  if (draws != run.draws || !placed || platform::video_ram[hole_y * 320 + hole_x] != display::CELL_WALL) {
    std::fprintf(stderr, "the longest run (%llu draws) was not the one drawn (%llu)\n",
                 static_cast<unsigned long long>(run.draws), static_cast<unsigned long long>(draws));
    return 1;
  }
  std::printf("longest run %llu draws (hole at %d,%d; from state 0x%08x)  one by one %.2f ms  place_block %.2f ms\n",
              static_cast<unsigned long long>(draws), run.x, run.y, run.state, plain_ms, ms);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--longest") == 0) {
    return time_longest();
  }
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
    if (!placed || platform::video_ram[hole_y * 320 + hole_x] != display::CELL_WALL) {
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
