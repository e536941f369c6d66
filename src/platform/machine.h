// The PC that the game runs on: video memory, the palette DAC, the text
// screen, the keyboard, waits, random numbers, memory and files.
//
// This is the only door to the machine. Game code calls these operations and
// nothing else; the backends (a real window, a headless machine) show the
// state kept here and feed it input. Time passes and input arrives only while
// the program waits (delay_ms, read_key, wait_for_input), so a run is
// deterministic given its seed and its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// ---- Video ---------------------------------------------------------------

inline constexpr int MODE_TEXT = 3;      // 80x25 colour text
inline constexpr int MODE_GRAPHICS = 19; // 320x200, one byte per pixel

inline constexpr int SCREEN_W = 320;
inline constexpr int SCREEN_H = 200;
inline constexpr int VIDEO_RAM_SIZE = 65536;

// The 64 KiB window of mode 19: bytes 0-63,999 are the pixels, row-major,
// 320 per row; the other 1,536 are never shown. Read and written directly.
extern uint8_t video_ram[VIDEO_RAM_SIZE];

void set_video_mode(int mode); // 3 or 19; 19 zeroes all of video_ram
int video_mode();              // the mode last set (3 at program start)

// ---- Palette -------------------------------------------------------------

void dac_select(int index); // the entry the next dac_write goes to
void dac_write(int value);  // red, green, blue in turn (6-bit); then the next entry

// ---- Text output -----------------------------------------------------------
// In mode 3 the screen is 80x25 cells; in mode 19 it is 40x25 cells of 8x8
// pixels whose glyph pixels take the text colour and whose others take 0.

void clear_screen();                 // blanks in the current attribute, cursor home
void go_to(int col, int row);        // 1-based
void set_cursor(int col, int row);   // 0-based
void set_text_colour(int colour);    // foreground 0-15, background kept
void set_text_attr(int attr);        // the whole attribute byte
int text_attr();                     // the attribute now in force

// Formatted text at the cursor. Past the last column the cursor wraps to the
// next row, past the last row the screen scrolls up; "\n" moves down without
// returning, "\r" returns to column 1; every other byte is a glyph.
void print_at_cursor(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Plain console output (standard output of the process).
void print_stdout(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Keyboard ------------------------------------------------------------

// A receiver of raw keyboard bytes: make codes, break codes (make + 128) and
// the prefix 0xE0. While one is installed keys reach nothing else.
using KeyReceiver = void (*)(uint8_t byte);

void install_key_handler(KeyReceiver receiver);
void restore_key_handler(); // no receiver: keys go to the ordinary queue again (not repeats of those held now)

// Blocks for one key from the ordinary keyboard queue: its character, or 0
// and then (on the next call) its extended code.
int read_key();

// ---- Time ----------------------------------------------------------------

// Thrown out of a wait when the run must end: the window was closed, the
// process was asked to stop, or the headless script ran out or its time
// limit passed. with_notice: end as quitting from the setup screen does
// (exit notice, status 0); otherwise end at once with status.
struct Shutdown {
  int status = 0;
  bool with_notice = true;
};

void delay_ms(int ms);  // sleeps about ms milliseconds
void wait_for_input();  // a short wait for busy loops that poll the key state

// ---- Random numbers ------------------------------------------------------

void seed_random_from_clock();
int random15();           // 0-32767
int random_below(int n);  // n * random15() / 32768, in 32 bits

// Looking ahead, for searches that reject nearly every draw. A draw is a
// fixed number of calls; of two of its calls, random_below(n) at each,
// certain values are looked for.
struct RandomMarks {
  uint32_t call = 0;            // which call of a draw, from 0
  int n = 1;                    // random_below(n) at that call, n 1-65536
  const bool* marked = nullptr; // marked[0..n-1]: the values looked for
};
// How many of the next draws (of calls calls each, at most draws of them)
// come before the first in which both calls give a marked value; draws when
// none does. Makes no call: the generator stays where it is. Built for the
// vector instructions of several x86 generations, the one the machine has
// picked when the program starts: Clang clones it only when the declaration
// says so, GCC from its definition (random.cpp; with the clones named here
// GCC's link-time optimisation loses the default one).
#if defined(__x86_64__) && defined(__clang__) && !defined(__EMSCRIPTEN__)
__attribute__((target_clones("avx2", "sse4.1", "default")))
#endif
uint32_t draws_before_marked(uint32_t calls, const RandomMarks& first, const RandomMarks& second, uint32_t draws);
void skip_random(uint64_t calls); // the generator moves on as that many calls of random15 would

// ---- Memory --------------------------------------------------------------

// Zeroed memory of count * size bytes; nullptr when it cannot be had.
void* alloc_zeroed(size_t count, size_t size);
void free_block(void* block);

// ---- Files ------------------------------------------------------------------

// The folder that a file named without one is kept in; "" (as at program
// start) is the current directory. Set by main before the program runs.
void set_file_folder(const std::string& folder);
// The one file the program calls name is kept at path instead, wherever
// that is (zindrel --config); an empty path forgets it. Set by main.
void set_file_path(const char* name, const std::string& path);
// The path by which the host opens the file name: the path set for it, else
// inside that folder, unless name holds a folder of its own.
std::string host_file_path(const char* name);

struct File;
// mode "rb" or "wb". Reading opens only regular files and never blocks.
File* open_file(const char* name, const char* mode);
size_t read_file(File* file, void* buffer, size_t size);
size_t write_file(File* file, const void* data, size_t size);
void close_file(File* file);

// Writes the whole of data as the file name, as truncating and writing it
// would, but where it can through a temporary file in the same directory
// that is renamed over it, so that the old file stays intact unless the new
// one is complete. A symbolic link to a regular file is written through (the
// link stays). The file is written in place where a new one could not stand
// in for it: it has other names (hard links), the new one could not have its
// owner and group, or no temporary can be made or renamed there; a write in
// place that fails part-way puts the old bytes back. A file that this user
// may not write is left as it is (false); a replaced one keeps its mode. A
// new file takes the mode 0666 less the umask. Returns false (and leaves no
// temporary) on failure.
bool replace_file(const char* name, const void* data, size_t size);
// Removes what a replace_file(name) that was killed part-way left behind
// (its temporary files, known by their names), and nothing else. Called once
// at start-up.
void remove_stale_temporaries(const char* name);

// ---- Gamepads ---------------------------------------------------------------

// What the pads steer with (a pad presses its player's keys): keys are the
// players' direction keys, player s, direction d (0 up, 1 right, 2 down,
// 3 left) at 4 * s + d, 16 KeyCodes (0 and 255 press nothing); colours the
// players' colours as 0xRRGGBB, 4, shown by pads that have a light. Both stay
// the caller's and are read whenever a pad changes, so a rebinding moves the
// pad with it. Called once at start-up; without it pads press no direction.
void set_pad_players(const uint8_t* keys, const uint32_t* colours);

} // namespace platform
