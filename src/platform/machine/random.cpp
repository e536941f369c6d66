// The machine's random generator (a linear congruential one, 15 bits a
// call) and its look-ahead: the draws before a marked one found without
// making them, and a jump over many calls at once.

#include "platform/backend.h"
#include "platform/machine/parts.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace platform {

namespace {

struct RandomState {
  uint32_t random_state = 1;   // generator state
  bool fixed_seed_set = false; // seed_random_from_clock uses fixed_seed
  uint32_t fixed_seed = 0;
};

RandomState generator;

} // namespace

void set_fixed_seed(uint32_t seed) {
  generator.fixed_seed_set = true;
  generator.fixed_seed = seed;
}

void seed_random_from_clock() {
  if (generator.fixed_seed_set) {
    generator.random_state = generator.fixed_seed;
  } else if (current_backend().clock_seed) {
    generator.random_state = current_backend().clock_seed();
  } else {
    generator.random_state = static_cast<uint32_t>(std::time(nullptr));
  }
}

namespace {

// A number of generator steps at once: the state becomes mul * state + add.
struct RandomJump {
  uint32_t mul = 1;
  uint32_t add = 0;
};

inline constexpr RandomJump RANDOM_STEP = {1103515245u, 12345u};

uint32_t jumped(const RandomJump& jump, uint32_t state) {
  return jump.mul * state + jump.add;
}

// first, then second.
RandomJump then(const RandomJump& first, const RandomJump& second) {
  return {second.mul * first.mul, second.mul * first.add + second.add};
}

// steps steps in one, by squaring.
RandomJump jump_of(uint64_t steps) {
  RandomJump result;
  RandomJump power = RANDOM_STEP;
  for (; steps != 0; steps >>= 1) {
    if (steps & 1) {
      result = then(result, power);
    }
    power = then(power, power);
  }
  return result;
}

int value_of(uint32_t state) {
  return static_cast<int>((state >> 16) & 0x7FFF);
}

int below(int n, int value) {
  return static_cast<int>((static_cast<int32_t>(n) * static_cast<int32_t>(value)) / 32768);
}

// The states whose values random_below(n) turns into low..high, as a test
// on the state alone: (state - base) & 0x7FFFFFFF is below limit, so the
// top bit of that less limit is set (the value is bits 16-30 of the state,
// and random_below grows with it).
struct StateRange {
  uint32_t base = 0;
  uint32_t limit = 0; // 0: no state
};

StateRange state_range(int n, int low, int high) {
  // The lowest value that gives low, and the lowest that gives more than high.
  const int64_t from = (int64_t{low} * 32768 + n - 1) / n;
  const int64_t to = std::min<int64_t>((int64_t{high + 1} * 32768 + n - 1) / n, 32768);
  if (from >= to) {
    return StateRange{};
  }
  return StateRange{static_cast<uint32_t>(from) << 16, static_cast<uint32_t>(to - from) << 16};
}

// The range of the marked values, as states; no state when nothing is marked.
StateRange marked_range(const RandomMarks& marks) {
  int low = marks.n;
  int high = -1;
  for (int v = 0; v < marks.n; ++v) {
    if (marks.marked[v]) {
      low = std::min(low, v);
      high = v;
    }
  }
  return high < 0 ? StateRange{} : state_range(marks.n, low, high);
}

// Draws looked at together, a lane each of a vector (GCC and Clang make the
// machine's vector instructions of it where it has them).
inline constexpr int LANES = 16;
using Lanes = uint32_t __attribute__((vector_size(LANES * sizeof(uint32_t))));
inline constexpr uint32_t BLOCK = 256; // draws tested before the results are looked at

} // namespace

int random15() {
  generator.random_state = jumped(RANDOM_STEP, generator.random_state);
  return value_of(generator.random_state);
}

int random_below(int n) {
  return below(n, random15());
}

// Cloned per x86 generation (GCC from here, Clang as the declaration in
// machine.h says).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__EMSCRIPTEN__)
__attribute__((target_clones("avx2", "sse4.1", "default")))
#endif
uint32_t draws_before_marked(uint32_t calls, const RandomMarks& first, const RandomMarks& second, uint32_t draws) {
  assert(calls >= 1 && first.call < calls && second.call < calls && "both calls lie within a draw");
  assert(first.n >= 1 && first.n <= 65536 && second.n >= 1 && second.n <= 65536 && "n is 1-65536");
  // A draw whose values lie outside the span of the marked ones is passed
  // over by a test on its states; one inside is looked at value by value.
  const StateRange range_a = marked_range(first);
  const StateRange range_b = marked_range(second);
  if (range_a.limit == 0 || range_b.limit == 0) {
    return draws;
  }
  // Lane j holds the states that give the two values of draw i + j.
  const RandomJump next_draw = jump_of(calls);
  const uint32_t first_a = jumped(jump_of(uint64_t{first.call} + 1), generator.random_state);
  const uint32_t first_b = jumped(jump_of(uint64_t{second.call} + 1), generator.random_state);
  Lanes a = {};
  Lanes b = {};
  a[0] = first_a;
  b[0] = first_b;
  for (int j = 1; j < LANES; ++j) {
    a[j] = jumped(next_draw, a[j - 1]);
    b[j] = jumped(next_draw, b[j - 1]);
  }
  const RandomJump next_round = jump_of(uint64_t{calls} * LANES);
  const Lanes mul = Lanes{} + next_round.mul;
  const Lanes add = Lanes{} + next_round.add;
  const Lanes base_a = Lanes{} + range_a.base;
  const Lanes limit_a = Lanes{} + range_a.limit;
  const Lanes base_b = Lanes{} + range_b.base;
  const Lanes limit_b = Lanes{} + range_b.limit;
  // Block by block: every draw tested at once, then, if one passed, the
  // block's draws again one by one from its first states.
  const RandomJump next_block = jump_of(uint64_t{calls} * BLOCK);
  uint32_t block_a = first_a;
  uint32_t block_b = first_b;
  uint32_t inside[BLOCK]; // top bit: both states lie in their ranges
  for (uint64_t start = 0; start < draws; start += BLOCK) {
    for (uint32_t i = 0; i < BLOCK; i += LANES) {
      const Lanes both = (((a - base_a) & 0x7FFFFFFF) - limit_a) & (((b - base_b) & 0x7FFFFFFF) - limit_b);
      std::memcpy(inside + i, &both, sizeof(both));
      a = a * mul + add;
      b = b * mul + add;
    }
    uint32_t any = 0;
    for (uint32_t i = 0; i < BLOCK; ++i) {
      any |= inside[i];
    }
    if (any >> 31) {
      uint32_t state_a = block_a;
      uint32_t state_b = block_b;
      const uint64_t count = std::min<uint64_t>(BLOCK, draws - start);
      for (uint32_t i = 0; i < count; ++i) {
        if ((inside[i] >> 31) && first.marked[below(first.n, value_of(state_a))] &&
            second.marked[below(second.n, value_of(state_b))]) {
          return static_cast<uint32_t>(start + i);
        }
        state_a = jumped(next_draw, state_a);
        state_b = jumped(next_draw, state_b);
      }
    }
    block_a = jumped(next_block, block_a);
    block_b = jumped(next_block, block_b);
  }
  return draws;
}

void skip_random(uint64_t calls) {
  generator.random_state = jumped(jump_of(calls), generator.random_state);
}

void reset_random() {
  generator = RandomState{};
}

} // namespace platform
