// Long runs of computer players with blocks and reverse on, every rule of
// match_invariants.h checked after every tick. The test runs a short form,
// 200,000 ticks per setting (about 20 minutes of play at the final speed);
// ZINDREL_SOAK_TICKS sets another length, and bench/soak_bench plays the
// full ten million ticks.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "match_invariants.h"

namespace {

uint64_t soak_ticks() {
  const char* text = std::getenv("ZINDREL_SOAK_TICKS");
  if (text && *text) {
    const unsigned long long n = std::strtoull(text, nullptr, 10);
    if (n > 0) {
      return n;
    }
  }
  return 200000;
}

struct SoakCase {
  const char* name;
  int players;
  uint32_t seed;
};

const SoakCase SOAK_CASES[] = {
    {"FourPlayers", 4, 11},
    {"OnePlayer", 1, 12},
};

void PrintTo(const SoakCase& c, std::ostream* out) {
  *out << c.name;
}

class Soak : public ::testing::TestWithParam<SoakCase> {};

TEST_P(Soak, ComputerPlayersWithBlocksAndReverseKeepEveryRule) {
  const SoakCase& c = GetParam();
  const uint64_t ticks = soak_ticks();
  const test_support::SoakRun run = test_support::soak_matches(c.players, 1, 1, ticks, c.seed);
  const test_support::MatchWatch& w = run.watch;
  std::printf("soak, %s: %llu ticks in %llu matches, %llu violations; %llu growths, %llu deaths, %d blocks, "
              "longest body %d, %llu dark cells excused\n",
              c.name, static_cast<unsigned long long>(w.ticks), static_cast<unsigned long long>(w.matches),
              static_cast<unsigned long long>(w.violations), static_cast<unsigned long long>(w.growths),
              static_cast<unsigned long long>(w.deaths), w.max_blocks, w.max_length,
              static_cast<unsigned long long>(w.dark_cells_excused));
  EXPECT_EQ(w.ticks, ticks);
  EXPECT_EQ(w.violations, 0u);
  for (const std::string& line : w.reports) {
    ADD_FAILURE() << line;
  }
  // The checks had something to look at: the speed schedule ran out (after
  // about 68,000 ticks) and dropped all its blocks, and growth left dark
  // tail cells behind.
  if (ticks >= 70000) {
    EXPECT_EQ(w.max_blocks, test_support::MAX_BLOCKS);
    EXPECT_GT(w.dark_cells_excused, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(ComputerPlayers, Soak, ::testing::ValuesIn(SOAK_CASES),
                         [](const ::testing::TestParamInfo<SoakCase>& info) { return std::string(info.param.name); });

} // namespace
