// The long soak: computer players with blocks and reverse on, every rule of
// tests/match_invariants.h checked after every tick, for ten million ticks
// per setting (about fourteen hours of play at the final speed): four
// players, then one. Matches follow each other as described there (a match
// that has settled into a loop gives way to the next). Prints what was
// played and any broken rule; ends with status 1 if a rule was broken.
//
// usage: soak_bench [ticks per setting, default 10000000] [seed, default 1]

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "../tests/match_invariants.h"

int main(int argc, char** argv) {
  const long long ticks = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 10000000;
  const long long seed = argc > 2 ? std::strtoll(argv[2], nullptr, 10) : 1;
  if (ticks <= 0 || ticks > 4000000000LL || seed < 0 || seed > 4294967295LL) {
    std::fprintf(stderr, "usage: soak_bench [ticks 1-4000000000] [seed 0-4294967295]\n");
    return 2;
  }
  std::printf("soak_bench: computer players, blocks and reverse on, %lld ticks, seed %lld\n", ticks, seed);
  std::printf("%-7s %10s %7s %10s %8s %7s %6s %7s %7s %6s %8s %8s\n", "players", "ticks", "matches", "violations",
              "growths", "deaths", "blocks", "longest", "score", "dead", "seconds", "ticks/s");
  bool clean = true;
  for (int players : {4, 1}) {
    const auto start = std::chrono::steady_clock::now();
    const test_support::SoakRun run =
        test_support::soak_matches(players, 1, 1, static_cast<uint64_t>(ticks), static_cast<uint32_t>(seed));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const test_support::MatchWatch& w = run.watch;
    std::printf("%-7d %10llu %7llu %10llu %8llu %7llu %6d %7d %7u %6d %8.1f %8.0f\n", players,
                static_cast<unsigned long long>(w.ticks), static_cast<unsigned long long>(w.matches),
                static_cast<unsigned long long>(w.violations), static_cast<unsigned long long>(w.growths),
                static_cast<unsigned long long>(w.deaths), w.max_blocks, w.max_length, w.max_score,
                w.max_dead_count, seconds, static_cast<double>(w.ticks) / seconds);
    std::fflush(stdout);
    for (const std::string& line : w.reports) {
      std::printf("  %s\n", line.c_str());
    }
    clean = clean && w.violations == 0 && w.ticks == static_cast<uint64_t>(ticks);
  }
  return clean ? 0 : 1;
}
