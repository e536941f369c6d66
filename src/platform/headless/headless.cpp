// The headless machine: a virtual clock, scripted input and dumps.

#include "platform/headless/headless.h"

#include <png.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <chrono>
#include <thread>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/backend.h"
#include "platform/cp437.h"
#include "platform/headless/gif.h"
#include "platform/replay.h"

namespace platform::headless {

// ---------------------------------------------------------------------------
// Key names
// ---------------------------------------------------------------------------

namespace {

struct KeyNameRow {
  const char* name;
  int key;
};

// Names of the physical keys for scripts, by KeyCode.
inline constexpr KeyNameRow SCRIPT_KEY_NAMES[] = {
    {"Esc", 1},     {"1", 2},       {"2", 3},      {"3", 4},      {"4", 5},      {"5", 6},
    {"6", 7},       {"7", 8},       {"8", 9},      {"9", 10},     {"0", 11},     {"-", 12},
    {"=", 13},      {"BackS", 14},  {"Tab", 15},   {"Q", 16},     {"W", 17},     {"E", 18},
    {"R", 19},      {"T", 20},      {"Y", 21},     {"U", 22},     {"I", 23},     {"O", 24},
    {"P", 25},      {"[", 26},      {"]", 27},     {"Enter", 28}, {"LCtrl", 29}, {"A", 30},
    {"S", 31},      {"D", 32},      {"F", 33},     {"G", 34},     {"H", 35},     {"J", 36},
    {"K", 37},      {"L", 38},      {";", 39},     {"'", 40},     {"`", 41},     {"LShif", 42},
    {"\\", 43},     {"Z", 44},      {"X", 45},     {"C", 46},     {"V", 47},     {"B", 48},
    {"N", 49},      {"M", 50},      {",", 51},     {".", 52},     {"/", 53},     {"RShif", 54},
    {"N*", 55},     {"LAlt", 56},   {"Space", 57}, {"CapsL", 58}, {"F1", 59},    {"F2", 60},
    {"F3", 61},     {"F4", 62},     {"F5", 63},    {"F6", 64},    {"F7", 65},    {"F8", 66},
    {"F9", 67},     {"F10", 68},    {"NumLo", 69}, {"ScrLo", 70}, {"N7", 71},    {"N8", 72},
    {"N9", 73},     {"N-", 74},     {"N4", 75},    {"N5", 76},    {"N6", 77},    {"N+", 78},
    {"N1", 79},     {"N2", 80},     {"N3", 81},    {"N0", 82},    {"N,", 83},    {"\\<-z", 86},
    {"F11", 87},    {"F12", 88},    {"NEntr", 156}, {"RCtrl", 157}, {"N/", 181},  {"PrntS", 183},
    {"RAlt", 184},  {"Home", 199},  {"Up", 200},   {"PgUp", 201}, {"Left", 203}, {"Right", 205},
    {"End", 207},   {"Down", 208},  {"PgDn", 209}, {"Ins", 210},  {"Del", 211},  {"Pause", KEY_PAUSE},
};

bool same_ignoring_case(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool parse_number(const std::string& text, uint64_t limit, uint64_t& value) {
  if (text.empty() || text.size() > 19) {
    return false;
  }
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= limit;
}

bool parse_hex_byte(const std::string& text, uint8_t& value) {
  if (text.empty() || text.size() > 2) {
    return false;
  }
  unsigned v = 0;
  for (char c : text) {
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (c >= 'a' && c <= 'f')                     ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F')                     ? c - 'A' + 10
                                                               : -1;
    if (d < 0) {
      return false;
    }
    v = v * 16 + static_cast<unsigned>(d);
  }
  value = static_cast<uint8_t>(v);
  return true;
}

// A dump name is a plain file name: letters, digits, '_', '-', '.', not
// starting with '.', so a script can never write outside the dump folder.
bool valid_dump_name(const std::string& name) {
  if (name.empty() || name.size() > 100 || name[0] == '.') {
    return false;
  }
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
    }
    const size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
    }
    if (i > start) {
      words.push_back(line.substr(start, i - start));
    }
  }
  return words;
}

} // namespace

int key_from_name(const std::string& name) {
  if (name.size() > 1 && name[0] == '#') {
    uint64_t n = 0;
    if (parse_number(name.substr(1), 254, n) && n >= 1) {
      return static_cast<int>(n);
    }
    return -1;
  }
  for (const KeyNameRow& row : SCRIPT_KEY_NAMES) {
    if (same_ignoring_case(name, row.name)) {
      return row.key;
    }
  }
  return -1;
}

bool parse_script(const std::string& text, const std::string& name, std::vector<ScriptEvent>& events,
                  std::string& error) {
  events.clear();
  uint64_t last_ms = 0;
  int line_number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_number;
    const std::vector<std::string> words = split_words(line);
    auto fail = [&](const std::string& reason) {
      error = name + ":" + std::to_string(line_number) + ": " + reason;
      events.clear();
      return false;
    };
    if (words.empty() || words[0][0] == '#') {
      continue;
    }
    ScriptEvent event;
    event.line = line_number;
    if (!parse_number(words[0], UINT64_C(1) << 53, event.ms)) {
      return fail("expected a time in milliseconds, found \"" + words[0] + "\"");
    }
    if (event.ms < last_ms) {
      return fail("time " + words[0] + " goes back before " + std::to_string(last_ms));
    }
    if (words.size() < 2) {
      return fail("missing verb (press, release, bytes, dump or signal)");
    }
    const std::string& verb = words[1];
    if (verb == "press" || verb == "release") {
      if (words.size() < 3) {
        return fail("missing key after " + verb);
      }
      if (words.size() > 3) {
        return fail("unexpected text after the key");
      }
      event.kind = verb == "press" ? ScriptEvent::PRESS : ScriptEvent::RELEASE;
      event.key = key_from_name(words[2]);
      if (event.key < 0) {
        return fail("unknown key \"" + words[2] + "\"");
      }
    } else if (verb == "bytes") {
      if (words.size() < 3) {
        return fail("missing bytes after bytes");
      }
      event.kind = ScriptEvent::BYTES;
      for (size_t i = 2; i < words.size(); ++i) {
        uint8_t b = 0;
        if (!parse_hex_byte(words[i], b)) {
          return fail("not a hexadecimal byte: \"" + words[i] + "\"");
        }
        event.bytes.push_back(b);
      }
    } else if (verb == "dump") {
      if (words.size() < 3) {
        return fail("missing name after dump");
      }
      if (words.size() > 3) {
        return fail("unexpected text after the dump name");
      }
      if (!valid_dump_name(words[2])) {
        return fail("bad dump name \"" + words[2] + "\" (letters, digits, '_', '-', '.' only)");
      }
      event.kind = ScriptEvent::DUMP;
      event.name = words[2];
    } else if (verb == "signal") {
      if (words.size() != 3 || (words[2] != "INT" && words[2] != "TERM")) {
        return fail("signal takes INT or TERM");
      }
      event.kind = ScriptEvent::SIGNAL;
      event.key = words[2] == "INT" ? SIGINT : SIGTERM;
    } else {
      return fail("unknown verb \"" + verb + "\"");
    }
    last_ms = event.ms;
    events.push_back(std::move(event));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Dumps
// ---------------------------------------------------------------------------

bool write_png(const std::string& path, const uint32_t* pixels, int width, int height) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t p = pixels[y * width + x];
      row[x * 3 + 0] = static_cast<uint8_t>(p >> 16);
      row[x * 3 + 1] = static_cast<uint8_t>(p >> 8);
      row[x * 3 + 2] = static_cast<uint8_t>(p);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

namespace {

bool write_bytes(const std::string& path, const void* data, size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    return false;
  }
  const bool ok = std::fwrite(data, 1, size, file) == size;
  return (std::fclose(file) == 0) && ok;
}

} // namespace

bool write_dump(const std::string& dir, const std::string& name, std::string& error) {
  const std::string base = dir + "/" + name;
  bool ok = write_bytes(base + ".vram", video_ram, VIDEO_RAM_SIZE);
  ok = write_bytes(base + ".dac", dac, sizeof(dac)) && ok;
  if (video_mode() == MODE_TEXT) {
    std::string text;
    std::string attrs;
    static const char HEX[] = "0123456789abcdef";
    for (int row = 0; row < TEXT_ROWS; ++row) {
      for (int col = 0; col < TEXT_COLS; ++col) {
        append_cp437_utf8(text, text_screen[row][col].ch);
        attrs += HEX[text_screen[row][col].attr >> 4];
        attrs += HEX[text_screen[row][col].attr & 15];
      }
      text += '\n';
      attrs += '\n';
    }
    ok = write_bytes(base + ".txt", text.data(), text.size()) && ok;
    ok = write_bytes(base + ".attr", attrs.data(), attrs.size()) && ok;
  }
  std::vector<uint32_t> pixels(RENDER_MAX_PIXELS);
  int w = 0;
  int h = 0;
  render_screen(pixels.data(), &w, &h);
  ok = write_png(base + ".png", pixels.data(), w, h) && ok;
  if (!ok) {
    error = "cannot write the dump " + base;
  }
  return ok;
}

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
  std::FILE* state_log = nullptr;
  uint64_t chain = 0;              // FNV-1a of the state log's lines so far
  Backend inner;                   // the backend the state log wraps
  std::chrono::steady_clock::time_point origin; // real time 0 (Options::real_time)
};

HeadlessState state;

// ---- Pictures --------------------------------------------------------------

// The first frame time at or after from, on the grid of every.
uint64_t first_frame(uint64_t every, uint64_t from) {
  return every == 0 ? 0 : (from + every - 1) / every * every;
}

// Takes the frames of every time T with T < ms (inclusive: T <= ms). Kept
// out of line so that a wait without pictures stays a few instructions.
[[gnu::noinline]] void take_frames(uint64_t ms, bool inclusive) {
  const Options& o = state.options;
  auto due = [&](uint64_t t) { return t <= o.frames_to && (inclusive ? t <= ms : t < ms); };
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
    if (!write_png(o.dump_dir + name, pixels.data(), w, h) && state.picture_error.empty()) {
      state.picture_error = "cannot write the frame " + o.dump_dir + name;
    }
    state.next_png += o.png_every;
  }
  while (gif_is_open() && due(state.next_gif)) {
    render();
    gif_frame(pixels.data(), w, h, state.next_gif);
    state.next_gif += o.gif_every;
  }
}

// ---- The state log -----------------------------------------------------------

void log_state(const std::string& head) {
  char line[128];
  std::snprintf(line, sizeof(line), "%s %016llx", head.c_str(),
                static_cast<unsigned long long>(replay::state_hash()));
  for (const char* p = line; *p; ++p) {
    state.chain = (state.chain ^ static_cast<uint8_t>(*p)) * 0x100000001B3ull;
  }
  std::fprintf(state.state_log, "%s %016llx\n", line, static_cast<unsigned long long>(state.chain));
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
      std::fprintf(stderr, "zindrel-headless: %s\n", error.c_str());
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

void sleep_until_us(uint64_t us) {
  const auto until = state.origin + std::chrono::microseconds(us);
  std::this_thread::sleep_until(until);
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
    if (state.next >= state.events.size()) {
      end_run("the program waits for a key and the script has no more events");
    }
    const uint64_t now = real_us();
    if (now >= until) {
      return;
    }
    sleep_until_us(std::min(until, next_event_us()));
  }
}

void real_poll() {
  const uint64_t until = real_us() + REAL_POLL_US;
  deliver_due();
  sleep_until_us(std::min(until, next_event_us()));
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
    std::fprintf(state.palette_log, "%llu %d %d %d %d\n", static_cast<unsigned long long>(state.now), index,
                 dac[index][0], dac[index][1], dac[index][2]);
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
  }
  if (!options.state_log.empty()) {
    state.state_log = std::fopen(options.state_log.c_str(), "w");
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
  state.inner = current_backend();
  Backend logged = state.inner;
  logged.sleep_ms = logged_sleep;
  logged.wait_event = logged_wait_event;
  logged.poll = logged_poll;
  set_backend(logged);
}

bool finish_run(int status, std::string& error) {
  take_frames(state.now, true);
  std::string gif_error;
  const bool gif_ok = gif_close(state.next_gif, gif_error);
  if (state.state_log) {
    log_state("end " + std::to_string(status));
    std::fclose(state.state_log);
    state.state_log = nullptr;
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

size_t events_left() {
  return state.events.size() - state.next;
}

} // namespace platform::headless
