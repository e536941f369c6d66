// The emulated PC: its memory, palette, text screen, keyboard, clock hooks,
// random generator, memory blocks and files. The game calls the operations of
// machine.h; a backend (backend.h) shows this state and feeds it input.
//
// [SECTION] State
// [SECTION] Video modes and the default palette
// [SECTION] Text output
// [SECTION] Keyboard
// [SECTION] Time and shutdown
// [SECTION] Random numbers, memory, files
// [SECTION] Rendering

#include "platform/backend.h"
#include "platform/files.h"
#include "platform/font.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace platform {

// ---------------------------------------------------------------------------
// [SECTION] State
// ---------------------------------------------------------------------------

uint8_t video_ram[VIDEO_RAM_SIZE];
TextCell text_screen[TEXT_ROWS][TEXT_COLS];
uint8_t dac[256][3];

namespace {

inline constexpr int KEY_QUEUE_SIZE = 16; // the BIOS buffer holds 15 keys

struct MachineState {
  int mode = MODE_TEXT;            // the video mode last set
  int cursor_col = 0;              // 0-based text cursor
  int cursor_row = 0;
  uint8_t attr = 7;                // text attribute in force
  int dac_index = 0;               // entry the next dac_write goes to
  int dac_component = 0;           // 0 red, 1 green, 2 blue
  KeyReceiver receiver = nullptr;  // installed raw-byte receiver, if any
  uint16_t queue[KEY_QUEUE_SIZE] = {}; // ordinary key queue: char | code << 8
  int queue_head = 0;
  int queue_count = 0;
  int pending_extended = -1;       // second half of an extended key for read_key
  bool shift_left = false;         // modifier state, as the BIOS keeps it
  bool shift_right = false;
  bool ctrl = false;
  bool alt = false;
  bool caps_lock = false;
  bool num_lock = true;
  uint32_t random_state = 1;       // generator state
  bool fixed_seed_set = false;     // seed_random_from_clock uses fixed_seed
  uint32_t fixed_seed = 0;
  size_t alloc_limit = 0;          // 0: no limit
  size_t alloc_outstanding = 0;    // bytes now allocated
  uint64_t waits = 0;              // waits so far
  Backend backend;                 // the backend in force (set_backend)
  InputObserver observer = nullptr; // sees every input event (recording)
  InputGate input_gate = nullptr;  // may drop input events (playback)
  FileHooks file_hooks;            // stand in for the disk (recording, playback)
  std::string file_folder;         // where files named without a folder live; "": here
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
// [SECTION] Keyboard
// ---------------------------------------------------------------------------

namespace {

// US layout: the character of each unprefixed make code, plain and shifted
// (0: none). Keypad keys and function keys are handled apart.
inline constexpr char US_PLAIN[89] =
    "\0\x1b" "1234567890-=\b\t"   // 0-15
    "qwertyuiop[]\r\0as"          // 16-31
    "dfghjkl;'`\0\\zxcv"          // 32-47
    "bnm,./\0*\0 \0\0\0\0\0\0"    // 48-63
    "\0\0\0\0\0\0\0\0\0\0-\0\0\0+\0" // 64-79
    "\0\0\0\0\0\0\\\0";           // 80-88
inline constexpr char US_SHIFTED[89] =
    "\0\x1b" "!@#$%^&*()_+\b\0"
    "QWERTYUIOP{}\r\0AS"
    "DFGHJKL:\"~\0|ZXCV"
    "BNM<>?\0*\0 \0\0\0\0\0\0"
    "\0\0\0\0\0\0\0\0\0\0-\0\0\0+\0"
    "\0\0\0\0\0\0|\0";
static_assert(sizeof(US_PLAIN) == 89 && sizeof(US_SHIFTED) == 89);

// Keypad 7 8 9 - 4 5 6 + 1 2 3 0 . (make codes 71-83) with Num Lock on.
inline constexpr char KEYPAD_DIGITS[13] = {'7', '8', '9', '-', '4', '5', '6', '+', '1', '2', '3', '0', '.'};

void enqueue(int character, int code) {
  if (machine.queue_count >= KEY_QUEUE_SIZE - 1) {
    return; // a full buffer drops the key, as the BIOS does
  }
  const int tail = (machine.queue_head + machine.queue_count) % KEY_QUEUE_SIZE;
  machine.queue[tail] = static_cast<uint16_t>((character & 0xFF) | ((code & 0xFF) << 8));
  ++machine.queue_count;
}

bool is_letter(int key) {
  return (key >= 16 && key <= 25) || (key >= 30 && key <= 38) || (key >= 44 && key <= 50);
}

// What a press does to the ordinary queue while no receiver is installed.
void queue_press(int key) {
  const bool shift = machine.shift_left || machine.shift_right;
  if (key >= 59 && key <= 68) { // F1-F10
    const int base = machine.alt ? 104 : machine.ctrl ? 94 : shift ? 84 : 59;
    enqueue(0, base + key - 59);
    return;
  }
  if (key == 87 || key == 88) { // F11, F12
    const int base = machine.alt ? 139 : machine.ctrl ? 137 : shift ? 135 : 133;
    enqueue(0, base + key - 87);
    return;
  }
  if (key >= 71 && key <= 83) { // keypad
    const bool digits = machine.num_lock != shift;
    if (key == 74 || key == 78 || digits) {
      enqueue(KEYPAD_DIGITS[key - 71], key);
    } else if (key != 76) {
      enqueue(0, key);
    }
    return;
  }
  if (key >= 128 + 71 && key <= 128 + 83) { // the grey cursor block
    if (key != 128 + 74 && key != 128 + 76 && key != 128 + 78) {
      enqueue(0, key - 128);
    }
    return;
  }
  if (key == 128 + 28) { // keypad Enter
    enqueue('\r', 28);
    return;
  }
  if (key == 128 + 53) { // keypad /
    enqueue('/', 53);
    return;
  }
  if (key >= 89) {
    return;
  }
  if (machine.alt) {
    if (is_letter(key)) {
      enqueue(0, key);
    }
    return;
  }
  int ch = static_cast<uint8_t>(shift ? US_SHIFTED[key] : US_PLAIN[key]);
  if (ch == 0) {
    if (key == 15 && shift) {
      enqueue(0, 15); // Shift+Tab
    }
    return;
  }
  if (is_letter(key)) {
    if (machine.caps_lock) {
      ch = (ch >= 'a' && ch <= 'z') ? ch - 32 : ch + 32;
    }
    if (machine.ctrl) {
      ch = (ch | 0x20) - 'a' + 1;
    }
  } else if (machine.ctrl) {
    return;
  }
  enqueue(ch, key);
}

void track_modifiers(int key, bool down) {
  switch (key) {
  case 42: machine.shift_left = down; break;
  case 54: machine.shift_right = down; break;
  case 29:
  case 128 + 29: machine.ctrl = down; break;
  case 56:
  case 128 + 56: machine.alt = down; break;
  // The lock states belong to the keyboard services: a program that takes
  // the raw keys for itself keeps these presses from them.
  case 58: if (down && !machine.receiver) { machine.caps_lock = !machine.caps_lock; } break;
  case 69: if (down && !machine.receiver) { machine.num_lock = !machine.num_lock; } break;
  default: break;
  }
}

bool is_modifier(int key) {
  return key == 42 || key == 54 || key == 29 || key == 128 + 29 || key == 56 || key == 128 + 56 ||
         key == 58 || key == 69 || key == 70;
}

void send_byte(uint8_t byte) {
  if (machine.observer) {
    machine.observer(1, byte, true);
  }
  if (machine.receiver) {
    machine.receiver(byte);
  }
}

void send_bytes(std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) {
    if (machine.receiver) {
      machine.receiver(b);
    }
  }
}

} // namespace

void install_key_handler(KeyReceiver receiver) {
  machine.receiver = receiver;
}

void restore_key_handler() {
  machine.receiver = nullptr;
}

bool receiver_installed() {
  return machine.receiver != nullptr;
}

bool key_queue_empty() {
  return machine.queue_count == 0 && machine.pending_extended < 0;
}

void set_input_observer(InputObserver observer) {
  machine.observer = observer;
}

void key_event(int key, bool down) {
  if (key != KEY_PAUSE && (key < 1 || key > 254)) {
    return;
  }
  if (machine.input_gate && !machine.input_gate(0, key, down)) {
    return;
  }
  if (machine.observer) {
    machine.observer(0, key, down);
  }
  if (key != KEY_PAUSE) {
    track_modifiers(key, down);
  }
  if (machine.receiver) {
    if (key == KEY_PAUSE) {
      if (down) {
        send_bytes({0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5});
      }
    } else if (key == KEY_PRINT_SCREEN) {
      if (down) {
        send_bytes({0xE0, 0x2A, 0xE0, 0x37});
      } else {
        send_bytes({0xE0, 0xB7, 0xE0, 0xAA});
      }
    } else if (key >= 128) {
      send_bytes({0xE0, static_cast<uint8_t>((key - 128) | (down ? 0 : 0x80))});
    } else {
      send_bytes({static_cast<uint8_t>(key | (down ? 0 : 0x80))});
    }
    return;
  }
  if (down && key != KEY_PAUSE && !is_modifier(key)) {
    queue_press(key);
  }
}

void raw_bytes(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!machine.input_gate || machine.input_gate(1, bytes[i], true)) {
      send_byte(bytes[i]);
    }
  }
}

int read_key() {
  if (machine.pending_extended >= 0) {
    const int code = machine.pending_extended;
    machine.pending_extended = -1;
    return code;
  }
  while (machine.queue_count == 0) {
    check_shutdown();
    ++machine.waits;
    assert(machine.backend.wait_event && "set_backend before the program runs");
    machine.backend.wait_event();
    check_shutdown();
  }
  const uint16_t entry = machine.queue[machine.queue_head];
  machine.queue_head = (machine.queue_head + 1) % KEY_QUEUE_SIZE;
  --machine.queue_count;
  const int character = entry & 0xFF;
  if (character == 0) {
    machine.pending_extended = entry >> 8;
  }
  return character;
}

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

void set_input_gate(InputGate gate) {
  machine.input_gate = gate;
}

void set_file_hooks(const FileHooks& hooks) {
  machine.file_hooks = hooks;
}

void request_shutdown() {
  machine.shutdown_requested = 1;
}

namespace {

void on_stop_signal(int) {
  request_shutdown();
}

} // namespace

void install_stop_signals() {
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    sigaction(signal, &action, nullptr);
  }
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

void wait_for_input() {
  check_shutdown();
  ++machine.waits;
  assert(machine.backend.poll && "set_backend before the program runs");
  machine.backend.poll();
  check_shutdown();
}

// ---------------------------------------------------------------------------
// [SECTION] Random numbers, memory, files
// ---------------------------------------------------------------------------

void set_fixed_seed(uint32_t seed) {
  machine.fixed_seed_set = true;
  machine.fixed_seed = seed;
}

void seed_random_from_clock() {
  if (machine.fixed_seed_set) {
    machine.random_state = machine.fixed_seed;
  } else if (machine.backend.clock_seed) {
    machine.random_state = machine.backend.clock_seed();
  } else {
    machine.random_state = static_cast<uint32_t>(std::time(nullptr));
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
  machine.random_state = jumped(RANDOM_STEP, machine.random_state);
  return value_of(machine.random_state);
}

int random_below(int n) {
  return below(n, random15());
}

// Built for the vector instructions of several x86 generations; the one the
// machine has is picked when the program starts.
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
  const uint32_t first_a = jumped(jump_of(uint64_t{first.call} + 1), machine.random_state);
  const uint32_t first_b = jumped(jump_of(uint64_t{second.call} + 1), machine.random_state);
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
  machine.random_state = jumped(jump_of(calls), machine.random_state);
}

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

struct File {
  std::FILE* stream = nullptr;
};

void set_file_folder(const std::string& folder) {
  machine.file_folder = folder;
}

std::string host_file_path(const char* name) {
  if (machine.file_folder.empty() || std::strchr(name, '/')) {
    return name;
  }
  return machine.file_folder + "/" + name;
}

File* open_file(const char* name, const char* mode) {
  std::FILE* hooked = nullptr;
  if (machine.file_hooks.open && machine.file_hooks.open(name, mode, &hooked)) {
    return hooked ? new File{hooked} : nullptr;
  }
  const std::string path = host_file_path(name);
  const bool writing = mode && mode[0] == 'w';
  const int flags = writing ? (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)
                            : (O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    return nullptr;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* stream = ::fdopen(fd, writing ? "wb" : "rb");
  if (!stream) {
    ::close(fd);
    return nullptr;
  }
  return new File{stream};
}

size_t read_file(File* file, void* buffer, size_t size) {
  return file ? std::fread(buffer, 1, size, file->stream) : 0;
}

size_t write_file(File* file, const void* data, size_t size) {
  return file ? std::fwrite(data, 1, size, file->stream) : 0;
}

void close_file(File* file) {
  if (file) {
    std::fclose(file->stream);
    delete file;
  }
}

namespace {

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Whether this process may make a file of its own belong to uid:gid.
bool may_give_to(uid_t uid, gid_t gid) {
  if (::geteuid() == 0) {
    return true;
  }
  if (uid != ::geteuid()) {
    return false;
  }
  if (gid == ::getegid()) {
    return true;
  }
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
  const int got = groups.empty() ? 0 : ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// A new file made at path and written there, when no temporary can be made
// beside it (as the plain save would make it); removed again if the write
// fails.
bool create_in_place(const std::string& path, const void* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  std::string reason;
  if (!write_in_place(path, data, size, reason)) {
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

} // namespace

bool replace_file(const char* name, const void* data, size_t size) {
  bool hooked_ok = false;
  if (machine.file_hooks.replace && machine.file_hooks.replace(name, data, size, &hooked_ok)) {
    return hooked_ok;
  }
  // A symbolic link that leads to a regular file is saved through: the save
  // goes to the file it leads to now, and the link stays.
  std::string path = host_file_path(name);
  struct stat old {};
  const bool there = ::lstat(path.c_str(), &old) == 0;
  if (there && S_ISLNK(old.st_mode)) {
    char* target = ::realpath(path.c_str(), nullptr);
    struct stat info {};
    if (target && ::stat(target, &info) == 0 && S_ISREG(info.st_mode)) {
      path = target;
      old = info;
    }
    std::free(target);
  }
  const bool existing = there && S_ISREG(old.st_mode);
  std::string reason;
  if (!existing) {
    // Nothing, a link to nothing or to no regular file, a pipe: a new file,
    // made as any other file would be, takes its place.
    NewFile file;
    file.mode = 0666 & ~current_umask();
    const WriteResult result = write_through_temporary(path, data, size, file, reason);
    return result == WriteResult::WRITTEN || (result == WriteResult::NO_TEMPORARY && create_in_place(path, data, size));
  }
  // A file this user may not write is left as it is.
  const int probe = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (probe < 0) {
    return false;
  }
  ::close(probe);
  // A new file stands in for the old one only where it is the same to
  // everyone: no other name leads to the old one, and the new one can have
  // its owner and group. Otherwise, and where no new file can be made or
  // put in its place, the old file is written over as it stands.
  if (old.st_nlink > 1 || !may_give_to(old.st_uid, old.st_gid)) {
    return write_in_place(path, data, size, reason);
  }
  NewFile file;
  file.mode = old.st_mode & 07777;
  file.give_away = true;
  file.uid = old.st_uid;
  file.gid = old.st_gid;
  const WriteResult result = write_through_temporary(path, data, size, file, reason);
  if (result == WriteResult::NO_TEMPORARY || result == WriteResult::NOT_RENAMED) {
    return write_in_place(path, data, size, reason);
  }
  return result == WriteResult::WRITTEN;
}

void remove_stale_temporaries(const char* name) {
  if (machine.file_hooks.replace) {
    return; // a playback's saves never reach the disk
  }
  const std::string path = host_file_path(name);
  remove_stale_temporaries_of(path);
  char* target = ::realpath(path.c_str(), nullptr);
  if (target) {
    remove_stale_temporaries_of(target);
    std::free(target);
  }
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

void reset_machine() {
  machine = MachineState{};
  std::memset(video_ram, 0, sizeof(video_ram));
  blank_text_screen(7);
  load_default_palette();
}

// The palette and screen hold their start values before main runs.
namespace {
struct StartValues {
  StartValues() { reset_machine(); }
};
StartValues start_values;
} // namespace

} // namespace platform
