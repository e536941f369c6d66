// The headless machine: the virtual clock, the scripted events, frames of
// the run and the state log.

#include "platform/headless/headless.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/backend.h"
#include "platform/headless/dump.h"
#include "platform/headless/gif.h"
#include "platform/replay/replay.h"

namespace platform::headless {

// ---------------------------------------------------------------------------
// The virtual machine
// ---------------------------------------------------------------------------

namespace {

struct HeadlessState {
  std::vector<ScriptEvent> events; // all events of the run, in time order
  size_t next = 0;                 // the first event not yet delivered
  uint64_t now = 0;                // virtual milliseconds since start
  Options options;
  std::FILE* palette_log = nullptr;
  uint64_t next_png = 0;           // time of the next PNG frame
  uint64_t next_gif = 0;           // time of the next GIF frame
  std::string picture_error;       // the first frame that could not be written
  std::string output_error;        // the first dump or log line that could not be written
  std::FILE* state_log = nullptr;
  uint64_t chain = 0;              // FNV-1a of the state log's lines so far
  Backend inner;                   // the backend the state log wraps
  std::chrono::steady_clock::time_point origin; // real time 0 (Options::real_time)
};

HeadlessState state;

// ---- Pictures --------------------------------------------------------------

// Frame times beyond the range of the clock: no frame is due there.
inline constexpr uint64_t NO_FRAME = UINT64_MAX;

// The first frame time at or after from, on the grid of every.
uint64_t first_frame(uint64_t every, uint64_t from) {
  if (every == 0) {
    return 0;
  }
  const uint64_t k = from / every + (from % every != 0 ? 1 : 0);
  return k > (NO_FRAME - 1) / every ? NO_FRAME : k * every;
}

uint64_t next_frame(uint64_t t, uint64_t every) {
  return t > NO_FRAME - 1 - every ? NO_FRAME : t + every;
}

// Takes the frames of every time T with T < ms (inclusive: T <= ms). Kept
// out of line so that a wait without pictures stays a few instructions.
[[gnu::noinline]] void take_frames(uint64_t ms, bool inclusive) {
  const Options& o = state.options;
  auto due = [&](uint64_t t) { return t != NO_FRAME && t <= o.frames_to && (inclusive ? t <= ms : t < ms); };
  std::vector<uint32_t> pixels;
  int w = 0;
  int h = 0;
  auto render = [&]() {
    if (pixels.empty()) {
      pixels.resize(RENDER_MAX_PIXELS);
      render_screen(pixels.data(), &w, &h);
    }
  };
  while (o.png_every != 0 && due(state.next_png)) {
    render();
    char name[64];
    std::snprintf(name, sizeof(name), "/frame-%06llu.png",
                  static_cast<unsigned long long>(state.next_png / o.png_every));
    std::string reason;
    if (!write_png(o.dump_dir + name, pixels.data(), w, h, reason) && state.picture_error.empty()) {
      state.picture_error = "cannot write the frame " + o.dump_dir + name + ": " + reason;
    }
    state.next_png = next_frame(state.next_png, o.png_every);
  }
  while (gif_is_open() && due(state.next_gif)) {
    render();
    gif_frame(pixels.data(), w, h, state.next_gif);
    state.next_gif = next_frame(state.next_gif, o.gif_every);
  }
}

// ---- The logs ----------------------------------------------------------------

// Notes the first line of a log that could not be written.
void note_log_error(int result, const char* what, const std::string& path) {
  if (result < 0 && state.output_error.empty()) {
    state.output_error = std::string("cannot write the ") + what + " " + path + ": " + std::strerror(errno);
  }
}

// Closes a log at the end of the run; false if it lost anything.
void close_log(std::FILE*& file, const char* what, const std::string& path) {
  if (!file) {
    return;
  }
  const bool failed_before = std::ferror(file) != 0;
  const int closed = std::fclose(file);
  file = nullptr;
  note_log_error(closed == 0 ? 0 : -1, what, path);
  if (failed_before && state.output_error.empty()) {
    state.output_error = std::string("cannot write the ") + what + " " + path;
  }
}

void log_state(const std::string& head) {
  char line[128];
  std::snprintf(line, sizeof(line), "%s %016llx", head.c_str(),
                static_cast<unsigned long long>(replay::state_hash()));
  for (const char* p = line; *p; ++p) {
    state.chain = (state.chain ^ static_cast<uint8_t>(*p)) * 0x100000001B3ull;
  }
  note_log_error(std::fprintf(state.state_log, "%s %016llx\n", line, static_cast<unsigned long long>(state.chain)),
                 "state log", state.options.state_log);
}

void log_wait() {
  if (!replay::stop_due()) {
    log_state(std::to_string(wait_count()) + " " + std::to_string(state.now));
  }
}

void logged_sleep(int ms) {
  log_wait();
  state.inner.sleep_ms(ms);
}

void logged_wait_event() {
  log_wait();
  state.inner.wait_event();
}

void logged_poll() {
  log_wait();
  state.inner.poll();
}

// ---- The clock and the events ------------------------------------------------

[[noreturn]] void end_run(const std::string& reason) {
  std::fprintf(stderr, "zindrel-headless: %s\n", reason.c_str());
  throw Shutdown{3, false};
}

[[noreturn]] void end_at_max_ms() {
  state.now = state.options.max_ms;
  end_run("the virtual clock passed " + std::to_string(state.options.max_ms) + " ms");
}

// Every wait passes here: without pictures or a time limit it only moves
// the clock.
void advance_to(uint64_t ms) {
  if (ms <= state.now) {
    return;
  }
  const uint64_t max_ms = state.options.max_ms;
  if (state.options.png_every != 0 || gif_is_open()) {
    take_frames(max_ms != 0 ? std::min(ms, max_ms) : ms, false);
  }
  if (max_ms != 0 && ms > max_ms) {
    end_at_max_ms();
  }
  state.now = ms;
}

// Delivers one event at its time; returns true if it ends a wait for input
// (input, or a signal).
bool deliver(const ScriptEvent& event) {
  advance_to(event.ms);
  switch (event.kind) {
  case ScriptEvent::PRESS: key_event(event.key, true); return true;
  case ScriptEvent::RELEASE: key_event(event.key, false); return true;
  case ScriptEvent::BYTES: raw_bytes(event.bytes.data(), event.bytes.size()); return true;
  case ScriptEvent::DUMP: {
    std::string error;
    if (!write_dump(state.options.dump_dir, event.name, error)) {
      if (state.output_error.empty()) { // the run's end reports it
        state.output_error = error;
      }
    }
    return false;
  }
  case ScriptEvent::SIGNAL:
    // Through the process's own handler, as a signal from outside would
    // come; it ends a wait for a key like input does.
    std::raise(event.key);
    return true;
  }
  return false;
}

// ---- Real time (network play) -------------------------------------------------

using RealClock = std::chrono::steady_clock;

// How long a look for a key blocks at most without an event, so that the
// network is looked at often.
inline constexpr uint64_t REAL_IDLE_US = 10000;
// A look at the keys in a busy loop lets this much pass.
inline constexpr uint64_t REAL_POLL_US = 1000;

uint64_t real_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(RealClock::now() - state.origin).count());
}

// A thread that blocks for a millisecond or more is now and then woken a
// few milliseconds late on a virtual machine; short naps are late far less
// often. So: block until 2 ms before, nap 100 us at a time, spin the last
// 60 us.
void sleep_until_us(uint64_t us) {
  for (;;) {
    const uint64_t now = real_us();
    if (now >= us) {
      return;
    }
    const uint64_t left = us - now;
    if (state.options.plain_sleeps) {
      std::this_thread::sleep_for(std::chrono::microseconds(left));
    } else if (left > 2000) {
      std::this_thread::sleep_for(std::chrono::microseconds(left - 2000));
    } else if (left > 60) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::min<uint64_t>(100, left - 60)));
    }
  }
}

// Delivers every event due by now; true if one ended a wait for input.
bool deliver_due() {
  bool input = false;
  for (;;) {
    const uint64_t now = real_us() / 1000;
    if (state.next >= state.events.size() || state.events[state.next].ms > now) {
      advance_to(std::max(state.now, now));
      return input;
    }
    input = deliver(state.events[state.next++]) || input;
  }
}

// The time of the next event in microseconds, or never.
uint64_t next_event_us() {
  return state.next < state.events.size() ? state.events[state.next].ms * 1000 : UINT64_MAX;
}

void real_sleep(int ms) {
  const uint64_t deadline = real_us() + static_cast<uint64_t>(ms) * 1000;
  for (;;) {
    deliver_due();
    const uint64_t now = real_us();
    if (now >= deadline) {
      break;
    }
    sleep_until_us(std::min(deadline, std::max(now, next_event_us())));
  }
}

void real_wait_event() {
  const uint64_t until = real_us() + REAL_IDLE_US;
  for (;;) {
    if (deliver_due()) {
      return;
    }
    if (state.next >= state.events.size() && !state.options.endless) {
      end_run("the program waits for a key and the script has no more events");
    }
    const uint64_t now = real_us();
    if (now >= until) {
      return;
    }
    sleep_until_us(std::min(until, next_event_us()));
  }
}

// A look at the keys needs no precise wake-up: a plain sleep, without the
// naps of sleep_until_us (a peer waiting for its host looks all the time).
void real_poll() {
  const uint64_t now = real_us();
  deliver_due();
  const uint64_t until = std::min(now + REAL_POLL_US, next_event_us());
  if (until > now) {
    std::this_thread::sleep_for(std::chrono::microseconds(until - now));
  }
  deliver_due();
}

void headless_sleep(int ms) {
  const uint64_t target = state.now + static_cast<uint64_t>(ms);
  while (state.next < state.events.size() && state.events[state.next].ms <= target) {
    deliver(state.events[state.next++]);
  }
  advance_to(target);
}

void headless_wait_event() {
  while (state.next < state.events.size()) {
    if (deliver(state.events[state.next++])) {
      return;
    }
  }
  end_run("the program waits for a key and the script has no more events");
}

uint32_t headless_clock_seed() {
  return static_cast<uint32_t>(std::time(nullptr));
}

void headless_palette_entry(int index) {
  if (state.palette_log) {
    note_log_error(std::fprintf(state.palette_log, "%llu %d %d %d %d\n", static_cast<unsigned long long>(state.now),
                                index, dac[index][0], dac[index][1], dac[index][2]),
                   "palette log", state.options.palette_log);
  }
}

} // namespace

void install(const std::vector<ScriptEvent>& events, const Options& options) {
  if (state.palette_log) {
    std::fclose(state.palette_log);
    state.palette_log = nullptr;
  }
  if (state.state_log) {
    std::fclose(state.state_log);
  }
  if (gif_is_open()) {
    std::string ignored;
    gif_close(state.now, ignored);
  }
  state = HeadlessState{};
  state.events = events;
  state.options = options;
  if (!options.palette_log.empty()) {
    state.palette_log = std::fopen(options.palette_log.c_str(), "w");
    note_log_error(state.palette_log ? 0 : -1, "palette log", options.palette_log);
  }
  if (!options.state_log.empty()) {
    state.state_log = std::fopen(options.state_log.c_str(), "w");
    note_log_error(state.state_log ? 0 : -1, "state log", options.state_log);
  }
  state.chain = 0xCBF29CE484222325ull;
  if (!options.gif_path.empty() && !gif_open(options.gif_path, state.picture_error)) {
    state.options.gif_path.clear();
  }
  state.next_png = first_frame(options.png_every, options.frames_from);
  state.next_gif = first_frame(options.gif_every, options.frames_from);
  reset_machine();
  Backend backend;
  backend.sleep_ms = headless_sleep;
  backend.wait_event = headless_wait_event;
  backend.poll = headless_wait_event;
  if (options.real_time) {
    state.origin = std::chrono::steady_clock::now();
    backend.sleep_ms = real_sleep;
    backend.wait_event = real_wait_event;
    backend.poll = real_poll;
#ifdef __linux__
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); // sleeps end when asked, not up to 50 us later
#endif
  }
  backend.clock_seed = headless_clock_seed;
  // Nothing else follows the DAC here: without a log, palette writes stay in
  // the machine alone.
  backend.on_palette_entry = state.palette_log ? headless_palette_entry : nullptr;
  set_backend(backend);
}

void attach_state_log() {
  if (!state.state_log) {
    return;
  }
  state.inner = layer_waits(logged_sleep, logged_wait_event, logged_poll);
}

bool finish_run(int status, std::string& error) {
  take_frames(state.now, true);
  std::string gif_error;
  const bool gif_ok = gif_close(state.next_gif, gif_error);
  if (state.state_log) {
    log_state("end " + std::to_string(status));
  }
  close_log(state.state_log, "state log", state.options.state_log);
  close_log(state.palette_log, "palette log", state.options.palette_log);
  if (!state.output_error.empty()) {
    error = state.output_error;
    return false;
  }
  if (!state.picture_error.empty()) {
    error = state.picture_error;
    return false;
  }
  if (!gif_ok) {
    error = gif_error;
    return false;
  }
  return true;
}

void push_event(const ScriptEvent& event) {
  state.events.push_back(event);
}

uint64_t now_ms() {
  return state.now;
}

} // namespace platform::headless
