// window_pacer: the tick loop of a match in a real window, with a fixed tick
// delay, for measuring how well the window keeps time. Built with the
// benchmarks where the window is (build/bench/window_pacer), run by
// window_bench.sh.
//
//   window_pacer [--scale sharp|nearest] TICKS DELAY...
//
// For each delay it runs TICKS ticks on the game screen: each tick moves four
// snake heads one pixel, pulses the title colour (as a match does) and ends
// with delay_ms(DELAY). It prints, per delay, the tick period (from one
// return of delay_ms to the next) and the sleep error (return time minus
// call time minus DELAY), mean, 99th percentile and maximum, in ms.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "display/colour.h"
#include "display/playfield.h"
#include "platform/machine.h"
#include "platform/sdl/sdl_backend.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double mean = 0;
  double p99 = 0;
  double max = 0;
};

Stats stats_of(std::vector<double> values) {
  Stats s;
  if (values.empty()) {
    return s;
  }
  std::sort(values.begin(), values.end());
  double sum = 0;
  for (double v : values) {
    sum += v;
  }
  s.mean = sum / static_cast<double>(values.size());
  s.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
  s.max = values.back();
  return s;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

} // namespace

int main(int argc, char** argv) {
  platform::sdl::Options options;
  int first = 1;
  if (argc > 2 && std::string(argv[1]) == "--scale") {
    options.scaling = std::string(argv[2]) == "nearest" ? platform::sdl::Scaling::NEAREST : platform::sdl::Scaling::SHARP;
    first = 3;
  }
  if (argc - first < 2) {
    std::fprintf(stderr, "usage: window_pacer [--scale sharp|nearest] TICKS DELAY...\n");
    return 2;
  }
  const int ticks = std::atoi(argv[first]);
  std::string error;
  if (const char* trace = std::getenv("ZINDREL_TRACE_WAITS")) {
    options.trace_path = trace;
  }
  if (!platform::sdl::open_window(options, error)) {
    std::fprintf(stderr, "window_pacer: %s\n", error.c_str());
    return 1;
  }
  platform::set_video_mode(platform::MODE_GRAPHICS);
  display::load_palette();
  display::draw_arena();
  display::recolour_title();
  // Four heads, one per snake colour, crossing the interior.
  uint16_t heads[4] = {static_cast<uint16_t>(60 * 320 + 6), static_cast<uint16_t>(90 * 320 + 6),
                       static_cast<uint16_t>(120 * 320 + 6), static_cast<uint16_t>(150 * 320 + 6)};
  const uint8_t bits[4] = {4, 8, 16, 32};
  std::printf("%-6s %6s %26s %26s\n", "delay", "ticks", "tick period mean/p99/max", "sleep error mean/p99/max");
  for (int a = first + 1; a < argc; ++a) {
    const int delay = std::atoi(argv[a]);
    std::vector<double> periods;
    std::vector<double> errors;
    Clock::time_point last_return = Clock::now();
    for (int t = 0; t < ticks; ++t) {
      for (int s = 0; s < 4; ++s) {
        platform::video_ram[heads[s]] = bits[s];
        heads[s] = static_cast<uint16_t>(heads[s] % 320 >= 313 ? heads[s] - 307 : heads[s] + 1);
      }
      display::pulse_title();
      const Clock::time_point call = Clock::now();
      platform::delay_ms(delay);
      const Clock::time_point back = Clock::now();
      errors.push_back(ms_between(call, back) - delay);
      if (t > 0) {
        periods.push_back(ms_between(last_return, back));
      }
      last_return = back;
    }
    const Stats p = stats_of(periods);
    const Stats e = stats_of(errors);
    std::printf("%-6d %6d %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f\n", delay, ticks, p.mean, p.p99, p.max, e.mean, e.p99,
                e.max);
    std::fflush(stdout);
  }
  platform::sdl::close_window();
  return 0;
}
