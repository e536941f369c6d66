// The other side of the machine: what a backend (the SDL window, the headless
// machine) uses to show the emulated PC and to feed it input.
//
// A backend fills in a Backend record and hands it to set_backend before the
// program starts. The core calls its functions only from inside the program's
// waits; a backend delivers input (key_event, raw_bytes) only from inside
// those calls, so everything happens on the one main flow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/machine.h"

namespace platform {

struct Backend {
  // Lets ms milliseconds pass, delivering input that arrives meanwhile.
  void (*sleep_ms)(int ms) = nullptr;
  // Waits for input: returns once an event was delivered, or after a while
  // without one (so a stop request is seen); callers loop.
  void (*wait_event)() = nullptr;
  // A short look at input for busy loops; may let a little time pass.
  void (*poll)() = nullptr;
  // A value from the host clock, for seed_random_from_clock.
  uint32_t (*clock_seed)() = nullptr;
  // Optional: called when a palette entry is completed by its third write.
  void (*on_palette_entry)(int index) = nullptr;
  // Optional: called on every mode switch, after the switch.
  void (*on_mode_change)(int mode) = nullptr;
};

void set_backend(const Backend& backend);

// Asks the program to end at its next wait (safe from a signal handler).
void request_shutdown();
// Holds SIGINT, SIGTERM, SIGHUP and SIGPIPE back until
// install_stop_signals: the first thing a main does, so that a signal
// during the start (reading the options and files, connecting) still ends
// the run as quitting does instead of killing it.
void block_stop_signals();
// Makes SIGINT, SIGTERM, SIGHUP (the terminal closed) and SIGPIPE (the
// reader of an output went away) call request_shutdown, so that the program
// ends as quitting does (exit notice, status 0) and a recording is written;
// a write to a closed pipe then fails with EPIPE instead of ending the
// process. SA_RESTART lets a key file save that a signal interrupts finish.
// Then lets the signals through (one held back arrives now).
void install_stop_signals();
// Throws Shutdown if request_shutdown was called. Called by every wait.
void check_shutdown();
// Whether check_shutdown has thrown for a stop request in this run.
bool stopped_by_request();

// ---- Input ---------------------------------------------------------------

// Pseudo key for Pause, which sends E1 1D 45 E1 9D C5 and has no release.
inline constexpr int KEY_PAUSE = 0x100;
// PrintScreen's KeyCode; it is wrapped in the fake shift bytes E0 2A / E0 AA.
inline constexpr int KEY_PRINT_SCREEN = 183;

// A physical key went down or up. key is a KeyCode (the set-1 make code, plus
// 128 for keys sent after 0xE0) or KEY_PAUSE. With a receiver installed it
// becomes raw bytes; otherwise a press goes into the ordinary queue as its
// US-layout character or as 0 and its extended code, and a release nowhere.
// A press of a key already down is a repeat; a repeat of a key held since
// the raw keyboard was handed back (restore_key_handler) is no press there.
void key_event(int key, bool down);

// Raw keyboard bytes for the installed receiver; dropped if none is installed.
void raw_bytes(const uint8_t* bytes, size_t count);

bool receiver_installed();
bool key_queue_empty();

// Observer of every input event as it is delivered (for recording).
// kind 0: key_event(key, down); kind 1: one raw byte (key = the byte).
using InputObserver = void (*)(int kind, int key, bool down);
void set_input_observer(InputObserver observer);

// Every wait of the program counts one step: delay_ms, each look of read_key
// and wait_for_input. The count says at which wait an event arrived.
uint64_t wait_count();

// ---- Hooks for recording and playing back runs (replay.h) ------------------

// The backend record in force, so that a recorder can wrap its functions.
Backend current_backend();
// Puts a layer over the backend in force: the three waits become these, the
// rest stays. Returns the backend below, whose waits the layer calls on to.
Backend layer_waits(void (*sleep_ms)(int ms), void (*wait_event)(), void (*poll)());

// Asked about every input event a backend hands in, before the observer sees
// it (kinds as for the observer); false drops the event. Playback keeps the
// live keyboard out this way while it feeds the recorded input.
using InputGate = bool (*)(int kind, int key, bool down);
void set_input_gate(InputGate gate);

// Stands in for the disk: open_file and replace_file ask these first, and a
// true answer means the call is handled. open: *stream is the stream to use,
// or nullptr for a file that cannot be opened. replace: *ok is the result.
struct FileHooks {
  bool (*open)(const char* name, const char* mode, std::FILE** stream) = nullptr;
  bool (*replace)(const char* name, const void* data, size_t size, bool* ok) = nullptr;
};
void set_file_hooks(const FileHooks& hooks);

// Told of every save (replace_file) on the disk that failed: the host's path
// and why. The game goes on as if saved; the window program says so on
// standard error. nullptr (as at program start): nobody is told.
using SaveFailureReporter = void (*)(const std::string& path, const std::string& reason);
void set_save_failure_reporter(SaveFailureReporter reporter);

// ---- What the backends show -----------------------------------------------

inline constexpr int TEXT_COLS = 80;
inline constexpr int TEXT_ROWS = 25;

struct TextCell {
  uint8_t ch = ' ';
  uint8_t attr = 7;
};

// The 80x25 text screen of mode 3.
extern TextCell text_screen[TEXT_ROWS][TEXT_COLS];
// The 256 DAC entries, 6-bit components red, green, blue.
extern uint8_t dac[256][3];

int cursor_col(); // 0-based
int cursor_row();

// The standard colours of the 16 text attributes, as 0xRRGGBB.
inline constexpr uint32_t TEXT_COLOURS[16] = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};
static_assert(sizeof(TEXT_COLOURS) / sizeof(TEXT_COLOURS[0]) == 16);

// A 6-bit DAC component as an 8-bit colour level: round(c * 255 / 63).
inline uint8_t dac_to_8bit(uint8_t c) {
  return static_cast<uint8_t>((c * 255 + 31) / 63);
}

// The screen as a monitor shows it, as 0xRRGGBB pixels: 320x200 in mode 19
// (through the DAC), 640x400 in mode 3 (8x16 cells). Returns the size.
void render_screen(uint32_t* pixels, int* width, int* height);
inline constexpr int RENDER_MAX_PIXELS = 640 * 400;

// What a backend last showed, as machine state, so that it redraws only
// when the picture changed.
struct ScreenCopy {
  int mode = -1;                            // -1: nothing yet
  uint8_t vram[SCREEN_W * SCREEN_H] = {};   // mode 19 pixels
  uint8_t dac[256][3] = {};                 // mode 19 palette
  TextCell text[TEXT_ROWS][TEXT_COLS] = {}; // mode 3 cells
};

// Brings copy up to the screen as it stands; true if what the screen shows
// changed (the mode; in mode 19 the pixels or the palette, in mode 3 the
// cells). The screen changes only outside the waits, so a backend looks at
// the start of each wait.
bool update_screen_copy(ScreenCopy& copy);

// ---- Settings for the runners and tests -------------------------------------

void set_fixed_seed(uint32_t seed);       // seed_random_from_clock uses it instead
void set_alloc_limit(size_t bytes);       // allocations beyond this total fail
void reset_machine();                     // everything back to program start:
                                          // backend, observer, gate and hooks too

} // namespace platform
