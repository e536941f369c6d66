// The whole program on arbitrary input: key presses, releases and raw
// keyboard bytes at arbitrary virtual times, fed to zindrel_main on the
// headless machine in this process. The input reaches every screen: the
// setup screen with all its options, the change-keys prompt and the key
// dialog, and matches of one to four human or computer players with blocks
// and reverse on or off.
//
// Every tick of every match is checked against the rules of
// match_invariants.h. After the input the keys are let go and Esc is held
// (with a few other keys between, which finish a key dialog that is
// waiting): the program must then end with status 0 before a bound of
// virtual time. A key file it wrote (in the current directory) must be
// whole.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/entry.h"
#include "fuzz_support.h"
#include "input/bindings.h"
#include "match_invariants.h"

namespace {

using platform::headless::ScriptEvent;

const char HARNESS[] = "program_fuzz";

// The keys that mean something somewhere, so the fuzzer finds them at once;
// any other KeyCode is reachable too.
inline constexpr int MEANINGFUL_KEYS[] = {
    1,   2,   3,   4,   5,   // Esc, 1-4
    48,  19,  46,            // B, R, C
    59,  60,  61,  62,       // F1-F4
    200, 203, 205, 208,      // grey arrows: player 1
    17,  30,  31,  32,       // W A S D: player 2
    23,  36,  37,  38,       // I J K L: player 3
    72,  75,  77,  76,       // keypad 8 4 6 5: player 4
    42,  54,  29,  56,       // shifts, Ctrl, Alt
    58,  69,  28,  57,       // CapsLock, NumLock, Enter, Space
    170, 183, 157, 184,      // fake shift, PrintScreen, right Ctrl, right Alt
    platform::KEY_PAUSE,     // Pause
};
inline constexpr int MEANINGFUL_COUNT = sizeof(MEANINGFUL_KEYS) / sizeof(MEANINGFUL_KEYS[0]);
static_assert(MEANINGFUL_COUNT == 41);

// Milliseconds between events, chosen by the high half of an op byte.
inline constexpr uint64_t GAPS[16] = {0, 1, 5, 10, 20, 30, 50, 100, 200, 300, 500, 1000, 2000, 5000, 15000, 60000};
static_assert(sizeof(GAPS) / sizeof(GAPS[0]) == 16);

inline constexpr uint64_t MAX_INPUT_MS = 15 * 60 * 1000; // the fuzzed part: long enough for all 18 blocks
inline constexpr size_t MAX_EVENTS = 3000;
inline constexpr int END_CYCLES = 100;                  // rounds of Esc held and other keys at the end
inline constexpr int NEUTRAL_KEYS[5] = {16, 18, 20, 21, 22}; // Q E T Y U: nothing on the setup screen
inline constexpr uint64_t END_MARGIN_MS = 10000;

ScriptEvent key_event(uint64_t ms, bool down, int key) {
  ScriptEvent e;
  e.ms = ms;
  e.kind = down ? ScriptEvent::PRESS : ScriptEvent::RELEASE;
  e.key = key;
  return e;
}

int pick_key(FuzzedDataProvider& in) {
  const uint8_t b = in.ConsumeIntegral<uint8_t>();
  if (b < MEANINGFUL_COUNT) {
    return MEANINGFUL_KEYS[b];
  }
  return b == 255 ? platform::KEY_PAUSE : b;
}

// The fuzzed part: returns the time of its last event.
uint64_t fuzzed_events(FuzzedDataProvider& in, std::vector<ScriptEvent>& events) {
  uint64_t t = 0;
  while (in.remaining_bytes() > 0 && events.size() < MAX_EVENTS) {
    const uint8_t op = in.ConsumeIntegral<uint8_t>();
    t += GAPS[op >> 4];
    if (t > MAX_INPUT_MS) {
      break;
    }
    switch (op & 7) {
    case 0:
    case 1: events.push_back(key_event(t, true, pick_key(in))); break;
    case 2: events.push_back(key_event(t, false, pick_key(in))); break;
    case 3: { // a tap
      const int key = pick_key(in);
      events.push_back(key_event(t, true, key));
      t += 20;
      events.push_back(key_event(t, false, key));
      break;
    }
    case 4: { // raw bytes, prefixes and all
      ScriptEvent e;
      e.ms = t;
      e.kind = ScriptEvent::BYTES;
      const int n = in.ConsumeIntegralInRange(1, 6);
      for (int i = 0; i < n; ++i) {
        e.bytes.push_back(in.ConsumeIntegral<uint8_t>());
      }
      events.push_back(e);
      break;
    }
    case 5: { // a key held with the keyboard's repeat, then let go
      const int key = pick_key(in);
      const int repeats = in.ConsumeIntegralInRange(1, 40);
      for (int i = 0; i < repeats; ++i) {
        events.push_back(key_event(t, true, key));
        t += 33;
      }
      events.push_back(key_event(t, false, key));
      break;
    }
    default: { // a player's steering key held for a while
      const int key = MEANINGFUL_KEYS[12 + in.ConsumeIntegralInRange(0, 15)];
      events.push_back(key_event(t, true, key));
      t += 20 * static_cast<uint64_t>(in.ConsumeIntegralInRange(1, 50));
      events.push_back(key_event(t, false, key));
      break;
    }
    }
  }
  return t;
}

// Every key let go, then rounds of Esc held for a few ticks and five
// different keys 300 ms apart (a key dialog takes each of them).
uint64_t ending_events(uint64_t t, std::vector<ScriptEvent>& events) {
  t += 500;
  for (int key = 1; key <= 254; ++key) {
    events.push_back(key_event(t, false, key));
  }
  for (int round = 0; round < END_CYCLES; ++round) {
    t += 300;
    events.push_back(key_event(t, true, 1));
    t += 120;
    events.push_back(key_event(t, false, 1));
    for (int key : NEUTRAL_KEYS) {
      t += 300;
      events.push_back(key_event(t, true, key));
      t += 20;
      events.push_back(key_event(t, false, key));
    }
  }
  return t;
}

// A key file the program left must be whole: 18 bytes and a matching sum.
void check_key_file() {
  std::FILE* file = std::fopen(input::KEY_FILE_NAME, "rb");
  if (!file) {
    return;
  }
  uint8_t bytes[19] = {};
  const size_t n = std::fread(bytes, 1, sizeof bytes, file);
  std::fclose(file);
  fuzz_support::check(n == 18, HARNESS, "the key file has " + std::to_string(n) + " bytes");
  unsigned sum = 0;
  for (int i = 0; i < 16; ++i) {
    sum += bytes[i];
  }
  fuzz_support::check(sum == (bytes[16] | static_cast<unsigned>(bytes[17]) << 8), HARNESS,
                      "the key file's sum does not match");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The exit notice of every run would flood the console.
  if (!std::freopen("/dev/null", "w", stdout)) {
    fuzz_support::fail(HARNESS, "cannot silence standard output");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint32_t seed = in.ConsumeIntegral<uint32_t>();
  std::vector<ScriptEvent> events;
  const uint64_t end = ending_events(fuzzed_events(in, events), events);

  // Program-start state for every module, as a fresh process has it; the
  // key file of the run before is gone.
  ::unlink(input::KEY_FILE_NAME);
  platform::headless::Options options;
  options.max_ms = end + END_MARGIN_MS;
  platform::headless::install(events, options);
  platform::set_fixed_seed(seed);
  app::reset_program_state();
  test_support::MatchWatch watch;
  app::set_match_observer(test_support::watch_observer, &watch);

  const int status = app::zindrel_main();
  app::set_match_observer(nullptr, nullptr);
  if (std::getenv("PROGRAM_FUZZ_STATS")) { // what one input did, when run on it alone
    std::fprintf(stderr, "%s: status %d, %llu matches, %llu ticks, %d blocks at most, longest body %d\n", HARNESS,
                 status, static_cast<unsigned long long>(watch.matches), static_cast<unsigned long long>(watch.ticks),
                 watch.max_blocks, watch.max_length);
  }

  if (watch.violations != 0) {
    for (const std::string& line : watch.reports) {
      std::fprintf(stderr, "%s: %s\n", HARNESS, line.c_str());
    }
    fuzz_support::fail(HARNESS, std::to_string(watch.violations) + " broken rules in " +
                                    std::to_string(watch.matches) + " matches");
  }
  fuzz_support::check(status == 0, HARNESS,
                      "the program did not end with Esc held (status " + std::to_string(status) + ")");
  check_key_file();
  return 0;
}
