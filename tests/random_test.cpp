// The machine's random generator looked at ahead: skip_random moves it as
// that many calls would, and draws_before_marked finds the draw that drawing
// one by one would find, without moving it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/backend.h"
#include "platform/machine.h"
#include "test_support.h"

namespace {

void seed(uint32_t value) {
  test_support::fresh_machine();
  platform::set_fixed_seed(value);
  platform::seed_random_from_clock();
}

// The next numbers of the generator, which tell its state.
std::vector<int> next_numbers() {
  std::vector<int> numbers;
  for (int i = 0; i < 4; ++i) {
    numbers.push_back(platform::random15());
  }
  return numbers;
}

TEST(SkipRandom, MovesAsThatManyCalls) {
  struct Case {
    const char* name;
    uint32_t seed;
    uint64_t calls;
  };
  const Case CASES[] = {
      {"none", 7, 0},
      {"one", 7, 1},
      {"two", 1, 2},
      {"a draw", 12345, 4},
      {"one short of a power of two", 3, 255},
      {"a power of two", 3, 256},
      {"one past a power of two", 3, 257},
      {"the first 10,000 draws of four calls", 11, 40000},
      {"millions", 99, 5000011},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    seed(c.seed);
    for (uint64_t i = 0; i < c.calls; ++i) {
      platform::random15();
    }
    const std::vector<int> expected = next_numbers();
    seed(c.seed);
    platform::skip_random(c.calls);
    EXPECT_EQ(next_numbers(), expected);
  }
}

// The generator's state has 32 bits and goes through all of them: 2^32
// calls bring it back, one call short of them is one call back.
TEST(SkipRandom, WholePeriodsComeBack) {
  struct Case {
    const char* name;
    uint64_t calls;
    int calls_after; // then made by hand to reach the start again
  };
  const Case CASES[] = {
      {"one period", uint64_t{1} << 32, 0},
      {"one call short of a period", (uint64_t{1} << 32) - 1, 1},
      {"three periods and five calls back", (uint64_t{3} << 32) - 5, 5},
      {"the most calls", UINT64_MAX, 1},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    seed(2024);
    const std::vector<int> expected = next_numbers();
    seed(2024);
    platform::skip_random(c.calls);
    for (int i = 0; i < c.calls_after; ++i) {
      platform::random15();
    }
    EXPECT_EQ(next_numbers(), expected);
  }
}

struct Marks {
  uint32_t call;
  int n;
  std::vector<int> values; // marked
  bool every = false;      // every value marked
};

std::unique_ptr<bool[]> flags_of(const Marks& marks) {
  std::unique_ptr<bool[]> flags(new bool[marks.n]());
  for (int v = 0; v < marks.n; ++v) {
    flags[v] = marks.every;
  }
  for (int v : marks.values) {
    flags[v] = true;
  }
  return flags;
}

// The first of draws draws of calls calls in which both calls give a
// marked value, as drawing one by one finds it (draws when none does).
uint32_t first_marked_by_drawing(uint32_t calls, const bool* marked_a, const Marks& a, const bool* marked_b,
                                 const Marks& b, uint32_t draws) {
  for (uint32_t d = 0; d < draws; ++d) {
    bool hit_a = false;
    bool hit_b = false;
    for (uint32_t call = 0; call < calls; ++call) {
      if (call == a.call) {
        hit_a = marked_a[platform::random_below(a.n)];
      } else if (call == b.call) {
        hit_b = marked_b[platform::random_below(b.n)];
      } else {
        platform::random15();
      }
    }
    if (hit_a && hit_b) {
      return d;
    }
  }
  return draws;
}

// The values the two calls give in draw number draw from now.
std::pair<int, int> values_of_draw(uint32_t calls, const Marks& a, const Marks& b, uint32_t draw) {
  platform::skip_random(uint64_t{draw} * calls);
  std::pair<int, int> values;
  for (uint32_t call = 0; call < calls; ++call) {
    if (call == a.call) {
      values.first = platform::random_below(a.n);
    } else if (call == b.call) {
      values.second = platform::random_below(b.n);
    } else {
      platform::random15();
    }
  }
  return values;
}

// Each case against drawing one by one from the same seed: the same draw,
// and the generator where it was.
TEST(DrawsBeforeMarked, FindsTheDrawThatDrawingFinds) {
  struct Case {
    const char* name;
    uint32_t seed;
    uint32_t calls;
    Marks a, b;
    int mark_draw; // also mark the values of this draw (-1: none)
    uint32_t draws;
  };
  const Case CASES[] = {
      {"a centre of a block draw", 5, 4, {2, 280, {150}}, {3, 160, {100}}, -1, 3000000},
      {"the corners of an item draw", 8, 2, {0, 300, {0, 299}}, {1, 164, {0, 163}}, -1, 3000000},
      {"columns and rows far apart", 13, 4, {2, 280, {20, 90, 279}}, {3, 160, {0, 80, 159}}, -1, 3000000},
      {"the second call first", 21, 3, {2, 50, {7}}, {0, 40, {39}}, -1, 1000000},
      {"every value", 1, 4, {2, 280, {}, true}, {3, 160, {}, true}, -1, 100},
      {"every value in one call", 2, 4, {0, 9, {}, true}, {3, 160, {17}}, -1, 100000},
      {"nothing in one call", 1, 2, {0, 300, {}}, {1, 164, {5}}, -1, 100000},
      {"no draws", 1, 4, {2, 280, {150}}, {3, 160, {100}}, -1, 0},
      {"n of 1", 4, 2, {0, 1, {0}}, {1, 7, {3}}, -1, 1000},
      {"n of 65536, odd values never come", 4, 2, {0, 65536, {1, 3, 65535}}, {1, 2, {0}}, -1, 100000},
      {"n of 65536, the last value", 4, 2, {0, 65536, {65534}}, {1, 2, {0, 1}}, -1, 1000000},
      {"the values of one draw, n of 32768", 6, 3, {1, 32768, {}}, {2, 32768, {}}, 1000, 5000},
      {"the first draw", 6, 4, {0, 32768, {}}, {3, 32768, {}}, 0, 10},
      {"the last draw of a block of 256", 6, 4, {1, 32768, {}}, {2, 32768, {}}, 255, 300},
      {"the first draw of the next block", 6, 4, {1, 32768, {}}, {2, 32768, {}}, 256, 300},
      {"the last draw looked at", 6, 4, {1, 32768, {}}, {2, 32768, {}}, 299, 300},
      {"one draw past the last looked at", 6, 4, {1, 32768, {}}, {2, 32768, {}}, 300, 300},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<bool[]> marked_a = flags_of(c.a);
    const std::unique_ptr<bool[]> marked_b = flags_of(c.b);
    if (c.mark_draw >= 0) {
      seed(c.seed);
      const std::pair<int, int> values = values_of_draw(c.calls, c.a, c.b, static_cast<uint32_t>(c.mark_draw));
      marked_a[values.first] = true;
      marked_b[values.second] = true;
    }
    seed(c.seed);
    const uint32_t expected =
        first_marked_by_drawing(c.calls, marked_a.get(), c.a, marked_b.get(), c.b, c.draws);
    if (c.mark_draw >= 0 && static_cast<uint32_t>(c.mark_draw) < c.draws) {
      EXPECT_EQ(expected, static_cast<uint32_t>(c.mark_draw)) << "the marks match an earlier draw";
    }
    seed(c.seed);
    const std::vector<int> numbers = next_numbers();

    seed(c.seed);
    const platform::RandomMarks first = {c.a.call, c.a.n, marked_a.get()};
    const platform::RandomMarks second = {c.b.call, c.b.n, marked_b.get()};
    EXPECT_EQ(platform::draws_before_marked(c.calls, first, second, c.draws), expected);
    EXPECT_EQ(next_numbers(), numbers);
  }
}

} // namespace
