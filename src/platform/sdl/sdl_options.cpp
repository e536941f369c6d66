// The window's settings from outside: the environment variables that stand
// for its options (the options themselves are the program's, src/programs),
// a scaling's name, and the check of what the settings name.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vector>

#include "platform/host/files.h"
#include "platform/sdl/sdl_backend.h"

namespace platform::sdl {

const char ENVIRONMENT_HELP[] =
    "Environment: ZINDREL_SCALE=sharp|nearest, ZINDREL_PAD_MAPPINGS=FILE,\n"
    "ZINDREL_CONFIG=FILE (the options win), ZINDREL_TRACE_WAITS=FILE (log of\n"
    "waits, keys and presents).\n";

bool parse_scaling(const char* text, Scaling& scaling) {
  if (std::strcmp(text, "sharp") == 0) {
    scaling = Scaling::SHARP;
    return true;
  }
  if (std::strcmp(text, "nearest") == 0) {
    scaling = Scaling::NEAREST;
    return true;
  }
  return false;
}

bool read_environment(Options& options, std::string& error) {
  if (const char* scale = std::getenv("ZINDREL_SCALE"); scale && *scale) {
    if (!parse_scaling(scale, options.scaling)) {
      error = "ZINDREL_SCALE must be sharp or nearest, not \"" + std::string(scale) + "\"";
      return false;
    }
  }
  if (const char* trace = std::getenv("ZINDREL_TRACE_WAITS"); trace && *trace) {
    options.trace_path = trace;
  }
  if (const char* mappings = std::getenv("ZINDREL_PAD_MAPPINGS"); mappings && *mappings) {
    options.pad_mappings = mappings;
  }
  if (const char* config = std::getenv("ZINDREL_CONFIG"); config && *config) {
    options.config_file = config;
  }
  return true;
}

bool check_options(Options& options, std::string& error) {
  if (!options.pad_mappings.empty()) {
    // Read now, before any window opens: a named pipe or a device would
    // block or never end, a folder is no file of mappings.
    std::vector<uint8_t> bytes;
    std::string reason;
    if (!read_regular_file(options.pad_mappings, MAX_PAD_MAPPINGS, bytes, reason)) {
      error = "cannot read the pad mappings file " + options.pad_mappings + ": " + reason;
      return false;
    }
    options.pad_mapping_text.assign(bytes.begin(), bytes.end());
  }
  return true;
}

} // namespace platform::sdl
