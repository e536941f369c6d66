// The command line of the window program: its options, the environment
// variables they stand for, and the usage text.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/sdl/sdl_backend.h"

namespace platform::sdl {

const char USAGE[] =
    "Usage: zindrel [OPTION]...\n"
    "Play Zindrel, a snake game for one to four players at one keyboard, in a window.\n"
    "\n"
    "      --scale MODE         sharp: whole-multiple nearest, then smooth to the\n"
    "                             window (the default); nearest: nearest-neighbour\n"
    "      --record FILE        write a recording of the run to FILE at its end\n"
    "      --replay FILE        play the recording FILE back at its own speed\n"
    "      --user-config        keep the key file zindrel.cfg in\n"
    "                             $XDG_CONFIG_HOME/zindrel (else ~/.config/zindrel),\n"
    "                             not in the current folder\n"
    "      --pad-mappings FILE  extra gamepad mappings (SDL's gamecontrollerdb.txt form)\n"
    "      --host [PORT]        let others join this game over the network (port 29170\n"
    "                             by default)\n"
    "      --join HOST[:PORT]   join a network game as a player, steering with the\n"
    "                             keys of player 1\n"
    "      --watch              with --join: look on as a spectator\n"
    "      --password WORD      the network game's password (or ZINDREL_PASSWORD)\n"
    "  -h, --help               display this help and exit\n"
    "      --version            output version information and exit\n"
    "\n"
    "Environment: ZINDREL_SCALE=sharp|nearest, ZINDREL_PAD_MAPPINGS=FILE (the\n"
    "options win), ZINDREL_TRACE_WAITS=FILE (log of waits, keys and presents).\n"
    "\n"
    "Report bugs to: team@zindrel.invalid\n";

namespace {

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

} // namespace

bool parse_options(int argc, char** argv, Options& options, bool& help, std::string& error) {
  help = false;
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
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
      return true;
    }
    if (arg == "--version") {
      options.version = true;
      return true;
    }
    if (arg == "--user-config") {
      options.user_config = true;
      continue;
    }
    if (arg == "--pad-mappings" || arg.rfind("--pad-mappings=", 0) == 0) {
      if (arg == "--pad-mappings" && i + 1 >= argc) {
        error = "missing value after --pad-mappings";
        return false;
      }
      options.pad_mappings = arg == "--pad-mappings" ? argv[++i] : arg.substr(15);
      continue;
    }
    std::string value;
    if (arg == "--scale") {
      if (i + 1 >= argc) {
        error = "missing value after --scale";
        return false;
      }
      value = argv[++i];
    } else if (arg.rfind("--scale=", 0) == 0) {
      value = arg.substr(8);
    } else {
      error = "unknown argument " + arg;
      return false;
    }
    if (!parse_scaling(value.c_str(), options.scaling)) {
      error = "--scale takes sharp or nearest, not \"" + value + "\"";
      return false;
    }
  }
  if (!options.pad_mappings.empty()) {
    std::FILE* file = std::fopen(options.pad_mappings.c_str(), "rb");
    if (!file) {
      error = "cannot read the pad mappings file " + options.pad_mappings + ": " + std::strerror(errno);
      return false;
    }
    std::fclose(file);
  }
  return true;
}

} // namespace platform::sdl
