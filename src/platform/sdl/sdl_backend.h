// The SDL2 window backend: shows the emulated PC in a window and feeds it the
// keyboard, with the program's waits paced by the host clock. What it does,
// as a checklist, stands at the top of sdl_backend.cpp.
#pragma once

#include <string>

namespace platform::sdl {

// How the 4:3 picture is brought to the window's size.
enum class Scaling {
  SHARP,   // nearest to the largest whole multiple that fits, then smooth
  NEAREST, // nearest all the way
};

struct Options {
  Scaling scaling = Scaling::SHARP; // --scale, else ZINDREL_SCALE
  std::string trace_path;           // ZINDREL_TRACE_WAITS: log of waits, keys and presents
};

// Reads the environment (ZINDREL_SCALE, ZINDREL_TRACE_WAITS), then the
// command line (--scale sharp|nearest), which wins. Returns false with a
// reason on a bad value or an unknown argument; help is set for --help.
bool parse_options(int argc, char** argv, Options& options, bool& help, std::string& error);
extern const char USAGE[];

// Starts SDL, opens the window and makes it the machine's backend. Returns
// false with a reason when no window can be had. Called by main once.
bool open_window(const Options& options, std::string& error);
// Closes the window and the trace, and ends SDL. Called by main at the end.
void close_window();

// ---- Geometry (exposed for tests) -------------------------------------------

struct Box {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};

// The largest 4:3 box that fits an output of out_w x out_h pixels, centred.
Box screen_box(int out_w, int out_h);

// The first step of sharp scaling: the source times the largest whole
// factors (at least 1) per axis that still fit in the box.
void prescaled_size(int src_w, int src_h, const Box& box, int* w, int* h);

} // namespace platform::sdl
