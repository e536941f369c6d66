// The SDL2 window backend: shows the emulated PC in a window and feeds it the
// keyboard, with the program's waits paced by the host clock. What it does,
// as a checklist, stands at the top of sdl_backend.cpp.
#pragma once

#include <string>

#include "platform/sdl/sdl_picture.h"

namespace platform::sdl {

struct Options {
  Scaling scaling = Scaling::SHARP; // --scale, else ZINDREL_SCALE
  std::string trace_path;           // ZINDREL_TRACE_WAITS: log of waits, keys and presents
  std::string pad_mappings;         // --pad-mappings, else ZINDREL_PAD_MAPPINGS: extra pad mappings
  bool version = false;             // --version: print the version and stop
  bool user_config = false;         // --user-config: the key file in the user's config folder
};

// Reads the environment (ZINDREL_SCALE, ZINDREL_TRACE_WAITS,
// ZINDREL_PAD_MAPPINGS), then the command line (--scale sharp|nearest,
// --user-config, --pad-mappings FILE), which wins. Returns false with a
// reason on a bad value, an unreadable mappings file or an unknown argument;
// help is set for --help, options.version for --version.
bool parse_options(int argc, char** argv, Options& options, bool& help, std::string& error);
// The usage text of zindrel's whole command line (with --record, --replay).
extern const char USAGE[];

// Starts SDL, opens the window and makes it the machine's backend. Returns
// false with a reason when no window can be had. Called by main once.
bool open_window(const Options& options, std::string& error);
// Network play's title ("Zindrel - player 2 here ..."): what follows the
// program's name becomes its part of the window's title (sdl_title.h), beside
// the pads' part.
void set_title(const std::string& title);
// Closes the window and the trace, and ends SDL. Called by main at the end.
void close_window();

} // namespace platform::sdl
