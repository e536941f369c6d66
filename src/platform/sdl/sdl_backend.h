// The SDL2 window backend: shows the emulated PC in a window and feeds it the
// keyboard, with the program's waits paced by the host clock. What it does,
// as a checklist, stands at the top of sdl_backend.cpp.
#pragma once

#include <cstddef>
#include <string>

#include "platform/sdl/sdl_picture.h"

namespace platform::sdl {

// The largest pad mappings file read (SDL's own database is about 0.5 MB).
inline constexpr size_t MAX_PAD_MAPPINGS = 8 << 20;

struct Options {
  Scaling scaling = Scaling::SHARP; // --scale, else ZINDREL_SCALE
  std::string trace_path;           // ZINDREL_TRACE_WAITS: log of waits, keys and presents
  std::string pad_mappings;         // --pad-mappings, else ZINDREL_PAD_MAPPINGS: extra pad mappings
  std::string pad_mapping_text;     // that file's text, as check_options read it
  bool version = false;             // --version: print the version and stop
  bool user_config = false;         // --user-config: the key file in the user's config folder
  std::string config_file;          // --config, else ZINDREL_CONFIG: the key file itself
};

// Reads the environment (ZINDREL_SCALE, ZINDREL_TRACE_WAITS,
// ZINDREL_PAD_MAPPINGS, ZINDREL_CONFIG) into options; the command line (src/programs) then
// wins. False with a reason on a bad value.
bool read_environment(Options& options, std::string& error);
// "sharp" or "nearest" as a scaling; false for anything else.
bool parse_scaling(const char* text, Scaling& scaling);
// What the options name can be had: the mappings file is read into
// pad_mapping_text, before the window opens and never blocking; false with
// a reason where it is no regular file of at most MAX_PAD_MAPPINGS bytes.
bool check_options(Options& options, std::string& error);
// What the environment variables are, for the program's help.
extern const char ENVIRONMENT_HELP[];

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
