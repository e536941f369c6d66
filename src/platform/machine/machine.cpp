// The emulated PC: its memory, palette, text screen, clock hooks and memory
// blocks; its keyboard (keyboard.cpp), random generator (random.cpp) and
// files (files.cpp) stand apart. The game calls the operations of machine.h;
// a backend (backend.h) shows this state and feeds it input.
//
// [SECTION] State
// [SECTION] Video modes and the default palette
// [SECTION] Text output
// [SECTION] Time and shutdown
// [SECTION] Memory
// [SECTION] Rendering

#include "platform/backend.h"
#include "platform/machine/font.h"
#include "platform/machine/parts.h"

#include <cassert>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

// ---------------------------------------------------------------------------
// [SECTION] State
// ---------------------------------------------------------------------------

uint8_t video_ram[VIDEO_RAM_SIZE];
TextCell text_screen[TEXT_ROWS][TEXT_COLS];
uint8_t dac[256][3];

namespace {

struct MachineState {
  int mode = MODE_TEXT;            // the video mode last set
  int cursor_col = 0;              // 0-based text cursor
  int cursor_row = 0;
  uint8_t attr = 7;                // text attribute in force
  int dac_index = 0;               // entry the next dac_write goes to
  int dac_component = 0;           // 0 red, 1 green, 2 blue
  size_t alloc_limit = 0;          // 0: no limit
  size_t alloc_outstanding = 0;    // bytes now allocated
  uint64_t waits = 0;              // waits so far
  Backend backend;                 // the backend in force (set_backend)
  volatile std::sig_atomic_t shutdown_requested = 0; // set by request_shutdown, even from a signal
  bool stopped_by_request = false; // a stop request has ended a wait
};

MachineState machine;

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Video modes and the default palette
// ---------------------------------------------------------------------------

namespace {

// The 16 colours of the EGA-compatible entries 0-15.
inline constexpr uint8_t DEFAULT_EGA[16][3] = {
    {0, 0, 0},    {0, 0, 42},   {0, 42, 0},   {0, 42, 42},   // black blue green cyan
    {42, 0, 0},   {42, 0, 42},  {42, 21, 0},  {42, 42, 42},  // red magenta brown grey
    {21, 21, 21}, {21, 21, 63}, {21, 63, 21}, {21, 63, 63},  // bright ones
    {63, 21, 21}, {63, 21, 63}, {63, 63, 21}, {63, 63, 63},
};
static_assert(sizeof(DEFAULT_EGA) == 48);

// The grey ramp of entries 16-31.
inline constexpr uint8_t DEFAULT_GREYS[16] = {0, 5, 8, 11, 14, 17, 20, 24, 28, 32, 36, 40, 45, 50, 56, 63};

// The nine hue rings of entries 32-247: for each, the five levels from the
// ring's lowest to its highest component.
inline constexpr uint8_t DEFAULT_RINGS[9][5] = {
    {0, 16, 31, 47, 63},  // 32: bright, saturated
    {31, 39, 47, 55, 63}, // 56: bright, pale
    {45, 49, 54, 58, 63}, // 80: bright, paler
    {0, 7, 14, 21, 28},   // 104: middle
    {14, 17, 21, 24, 28}, // 128
    {20, 22, 24, 26, 28}, // 152
    {0, 4, 8, 12, 16},    // 176: dark
    {8, 10, 12, 14, 16},  // 200
    {11, 12, 13, 15, 16}, // 224
};

// The walk round one ring: for each of its 24 entries, the level index of
// red, green and blue.
inline constexpr uint8_t RING_WALK[24][3] = {
    {0, 0, 4}, {1, 0, 4}, {2, 0, 4}, {3, 0, 4}, {4, 0, 4}, {4, 0, 3}, {4, 0, 2}, {4, 0, 1},
    {4, 0, 0}, {4, 1, 0}, {4, 2, 0}, {4, 3, 0}, {4, 4, 0}, {3, 4, 0}, {2, 4, 0}, {1, 4, 0},
    {0, 4, 0}, {0, 4, 1}, {0, 4, 2}, {0, 4, 3}, {0, 4, 4}, {0, 3, 4}, {0, 2, 4}, {0, 1, 4},
};

void load_default_palette() {
  std::memset(dac, 0, sizeof(dac));
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 3; ++c) {
      dac[i][c] = DEFAULT_EGA[i][c];
    }
    dac[16 + i][0] = dac[16 + i][1] = dac[16 + i][2] = DEFAULT_GREYS[i];
  }
  for (int ring = 0; ring < 9; ++ring) {
    for (int k = 0; k < 24; ++k) {
      for (int c = 0; c < 3; ++c) {
        dac[32 + ring * 24 + k][c] = DEFAULT_RINGS[ring][RING_WALK[k][c]];
      }
    }
  }
}

void blank_text_screen(uint8_t attr) {
  for (auto& row : text_screen) {
    for (auto& cell : row) {
      cell.ch = ' ';
      cell.attr = attr;
    }
  }
}

int text_cols() {
  return machine.mode == MODE_GRAPHICS ? 40 : TEXT_COLS;
}

} // namespace

void set_video_mode(int mode) {
  assert((mode == MODE_TEXT || mode == MODE_GRAPHICS) && "only modes 3 and 19 exist");
  machine.mode = mode == MODE_GRAPHICS ? MODE_GRAPHICS : MODE_TEXT;
  std::memset(video_ram, 0, sizeof(video_ram));
  blank_text_screen(7);
  load_default_palette();
  machine.dac_index = 0;
  machine.dac_component = 0;
  machine.cursor_col = 0;
  machine.cursor_row = 0;
  if (machine.backend.on_mode_change) {
    machine.backend.on_mode_change(machine.mode);
  }
}

int video_mode() {
  return machine.mode;
}

void dac_select(int index) {
  machine.dac_index = index & 0xFF;
  machine.dac_component = 0;
}

void dac_write(int value) {
  const int index = machine.dac_index;
  dac[index][machine.dac_component] = static_cast<uint8_t>(value & 0x3F);
  if (++machine.dac_component == 3) {
    machine.dac_component = 0;
    machine.dac_index = (index + 1) & 0xFF;
    if (machine.backend.on_palette_entry) {
      machine.backend.on_palette_entry(index);
    }
  }
}

// ---------------------------------------------------------------------------
// [SECTION] Text output
// ---------------------------------------------------------------------------

namespace {

void scroll_up() {
  if (machine.mode == MODE_GRAPHICS) {
    const int band = SCREEN_W * 8;
    std::memmove(video_ram, video_ram + band, SCREEN_W * SCREEN_H - band);
    std::memset(video_ram + SCREEN_W * SCREEN_H - band, 0, band);
    return;
  }
  std::memmove(&text_screen[0][0], &text_screen[1][0], sizeof(TextCell) * TEXT_COLS * (TEXT_ROWS - 1));
  for (auto& cell : text_screen[TEXT_ROWS - 1]) {
    cell.ch = ' ';
    cell.attr = machine.attr;
  }
}

void next_row() {
  ++machine.cursor_row;
  if (machine.cursor_row >= TEXT_ROWS) {
    scroll_up();
    machine.cursor_row = TEXT_ROWS - 1;
  }
}

// Each font row byte as eight pixel masks, the leftmost pixel (bit 7) in
// the lowest byte: 0xFF where the glyph is set.
struct RowMasks {
  uint64_t mask[256];
};

constexpr RowMasks make_row_masks() {
  RowMasks masks{};
  for (int bits = 0; bits < 256; ++bits) {
    uint64_t m = 0;
    for (int x = 0; x < 8; ++x) {
      if (bits & (0x80 >> x)) {
        m |= uint64_t{0xFF} << (8 * x);
      }
    }
    masks.mask[bits] = m;
  }
  return masks;
}

inline constexpr RowMasks GLYPH_ROW_MASKS = make_row_masks();

// One glyph row of pixels, leftmost first: byte x of the mask is pixel x.
void put_glyph_row(uint8_t* line, uint8_t bits, uint8_t colour) {
  const uint64_t pixels = GLYPH_ROW_MASKS.mask[bits] & (uint64_t{0x0101010101010101} * colour);
  for (int x = 0; x < 8; ++x) {
    line[x] = static_cast<uint8_t>(pixels >> (8 * x));
  }
}

void put_glyph(uint8_t ch) {
  if (machine.cursor_col < 0) {
    machine.cursor_col = 0;
  }
  if (machine.cursor_row < 0) {
    machine.cursor_row = 0;
  }
  if (machine.cursor_col >= text_cols()) {
    machine.cursor_col = 0;
    ++machine.cursor_row;
  }
  while (machine.cursor_row >= TEXT_ROWS) {
    scroll_up();
    --machine.cursor_row;
  }
  const int col = machine.cursor_col;
  const int row = machine.cursor_row;
  if (machine.mode == MODE_GRAPHICS) {
    const uint8_t colour = machine.attr & 0x0F;
    for (int y = 0; y < 8; ++y) {
      const uint8_t bits = FONT_8X8[ch][y];
      put_glyph_row(video_ram + (row * 8 + y) * SCREEN_W + col * 8, bits, colour);
    }
  } else {
    text_screen[row][col].ch = ch;
    text_screen[row][col].attr = machine.attr;
  }
  ++machine.cursor_col;
  if (machine.cursor_col >= text_cols()) {
    machine.cursor_col = 0;
    next_row();
  }
}

void put_text(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const uint8_t ch = static_cast<uint8_t>(text[i]);
    if (ch == '\n') {
      next_row();
    } else if (ch == '\r') {
      machine.cursor_col = 0;
    } else {
      put_glyph(ch);
    }
  }
}

std::string format_text(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  const int n = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (n < 0) {
    return std::string();
  }
  if (static_cast<size_t>(n) < sizeof(small)) {
    return std::string(small, static_cast<size_t>(n));
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(&big[0], big.size(), format, args);
  big.resize(static_cast<size_t>(n));
  return big;
}

} // namespace

void clear_screen() {
  if (machine.mode == MODE_GRAPHICS) {
    std::memset(video_ram, 0, SCREEN_W * SCREEN_H);
  } else {
    blank_text_screen(machine.attr);
  }
  machine.cursor_col = 0;
  machine.cursor_row = 0;
}

void go_to(int col, int row) {
  set_cursor(col - 1, row - 1);
}

void set_cursor(int col, int row) {
  machine.cursor_col = col;
  machine.cursor_row = row;
}

void set_text_colour(int colour) {
  machine.attr = static_cast<uint8_t>((machine.attr & 0xF0) | (colour & 0x0F));
}

void set_text_attr(int attr) {
  machine.attr = static_cast<uint8_t>(attr);
}

int text_attr() {
  return machine.attr;
}

int cursor_col() {
  return machine.cursor_col;
}

int cursor_row() {
  return machine.cursor_row;
}

void print_at_cursor(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  put_text(text.data(), text.size());
}

void print_stdout(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// ---------------------------------------------------------------------------
// [SECTION] Time and shutdown
// ---------------------------------------------------------------------------

void set_backend(const Backend& b) {
  machine.backend = b;
}

Backend current_backend() {
  return machine.backend;
}

Backend layer_waits(void (*sleep_ms)(int ms), void (*wait_event)(), void (*poll)()) {
  const Backend below = machine.backend;
  machine.backend.sleep_ms = sleep_ms;
  machine.backend.wait_event = wait_event;
  machine.backend.poll = poll;
  return below;
}

void request_shutdown() {
  machine.shutdown_requested = 1;
}

namespace {

void on_stop_signal(int) {
  request_shutdown();
}

} // namespace

namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    sigaddset(&set, signal);
  }
  return set;
}

} // namespace

void block_stop_signals() {
  const sigset_t set = stop_signal_set();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void install_stop_signals() {
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    sigaction(signal, &action, nullptr);
  }
  // A signal that came while they were blocked arrives now, as a request.
  const sigset_t set = stop_signal_set();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void check_shutdown() {
  if (machine.shutdown_requested) {
    machine.shutdown_requested = 0;
    machine.stopped_by_request = true;
    throw Shutdown{0, true};
  }
}

bool stopped_by_request() {
  return machine.stopped_by_request;
}

uint64_t wait_count() {
  return machine.waits;
}

void delay_ms(int ms) {
  check_shutdown();
  ++machine.waits;
  assert(machine.backend.sleep_ms && "set_backend before the program runs");
  machine.backend.sleep_ms(ms < 0 ? 0 : ms);
  check_shutdown();
}

void wait_for_key_event() {
  check_shutdown();
  ++machine.waits;
  assert(machine.backend.wait_event && "set_backend before the program runs");
  machine.backend.wait_event();
  check_shutdown();
}

void wait_for_input() {
  check_shutdown();
  ++machine.waits;
  assert(machine.backend.poll && "set_backend before the program runs");
  machine.backend.poll();
  check_shutdown();
}

// ---------------------------------------------------------------------------
// [SECTION] Memory
// ---------------------------------------------------------------------------

namespace {
// Each block carries its size in front of it, for the allocation total.
inline constexpr size_t BLOCK_HEADER = 16;
} // namespace

void set_alloc_limit(size_t bytes) {
  machine.alloc_limit = bytes;
}

void* alloc_zeroed(size_t count, size_t size) {
  if (size != 0 && count > (SIZE_MAX - BLOCK_HEADER) / size) {
    return nullptr;
  }
  const size_t bytes = count * size;
  if (machine.alloc_limit != 0 && machine.alloc_outstanding + bytes > machine.alloc_limit) {
    return nullptr;
  }
  auto* raw = static_cast<unsigned char*>(std::calloc(1, bytes + BLOCK_HEADER));
  if (!raw) {
    return nullptr;
  }
  std::memcpy(raw, &bytes, sizeof(bytes));
  machine.alloc_outstanding += bytes;
  return raw + BLOCK_HEADER;
}

void free_block(void* block) {
  if (!block) {
    return;
  }
  auto* raw = static_cast<unsigned char*>(block) - BLOCK_HEADER;
  size_t bytes = 0;
  std::memcpy(&bytes, raw, sizeof(bytes));
  machine.alloc_outstanding -= bytes;
  std::free(raw);
}

// ---------------------------------------------------------------------------
// [SECTION] Rendering
// ---------------------------------------------------------------------------

void render_screen(uint32_t* pixels, int* width, int* height) {
  if (machine.mode == MODE_GRAPHICS) {
    uint32_t colours[256];
    for (int i = 0; i < 256; ++i) {
      colours[i] = (uint32_t{dac_to_8bit(dac[i][0])} << 16) | (uint32_t{dac_to_8bit(dac[i][1])} << 8) |
                   dac_to_8bit(dac[i][2]);
    }
    for (int i = 0; i < SCREEN_W * SCREEN_H; ++i) {
      pixels[i] = colours[video_ram[i]];
    }
    *width = SCREEN_W;
    *height = SCREEN_H;
    return;
  }
  const int w = TEXT_COLS * 8;
  for (int row = 0; row < TEXT_ROWS; ++row) {
    for (int col = 0; col < TEXT_COLS; ++col) {
      const TextCell cell = text_screen[row][col];
      const uint32_t fg = TEXT_COLOURS[cell.attr & 0x0F];
      const uint32_t bg = TEXT_COLOURS[cell.attr >> 4];
      for (int y = 0; y < 16; ++y) {
        const uint8_t bits = FONT_8X16[cell.ch][y];
        uint32_t* line = pixels + (row * 16 + y) * w + col * 8;
        for (int x = 0; x < 8; ++x) {
          line[x] = (bits & (0x80 >> x)) ? fg : bg;
        }
      }
    }
  }
  *width = w;
  *height = TEXT_ROWS * 16;
}

namespace {
void reset_core() {
  machine = MachineState{};
  std::memset(video_ram, 0, sizeof(video_ram));
  blank_text_screen(7);
  load_default_palette();
}
} // namespace

void reset_machine() {
  reset_core();
  reset_keyboard();
  reset_random();
  reset_files();
}

// The palette and screen hold their start values before main runs; the
// other parts' records start from their initial values.
namespace {
struct StartValues {
  StartValues() { reset_core(); }
};
StartValues start_values;
} // namespace

} // namespace platform
