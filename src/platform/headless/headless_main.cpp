// zindrel-headless: the whole program on the headless machine, driven by a
// script of timed key events, writing dumps of the screen on request. It
// records runs (--record) and plays recordings back at full speed
// (--replay), and makes pictures of a run (--png-every, --gif). With --host
// or --join it plays over the network in real time (platform/net).

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "app/entry.h"
#include "input/bindings.h"
#include "platform/backend.h"
#include "platform/headless/headless.h"
#include "platform/net/net.h"
#include "platform/replay.h"

namespace {

const char USAGE[] =
    "usage: zindrel-headless [--seed N] [--script FILE|-] [--dump-dir DIR]\n"
    "                        [--max-ms N] [--alloc-limit BYTES] [--palette-log FILE]\n"
    "                        [--record FILE | --replay FILE] [--state-log FILE]\n"
    "                        [--png-every MS] [--gif FILE] [--gif-every MS]\n"
    "                        [--frames-from MS] [--frames-to MS]\n"
    "                        [--host [PORT] | --join HOST[:PORT] [--watch]] [--password WORD]\n";

// Takes decimal digits only, so a sign, a space or an empty text fails. The cap of 19 characters
// rules out overflow: 9999999999999999999 is still below 2^64. After a failure value may hold the
// digits read before the bad character, so callers must not use it.
bool parse_count(const char* text, uint64_t& value) {
  if (!text || !*text || std::strlen(text) > 19) {
    return false;
  }
  value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint64_t>(*p - '0');
  }
  return true;
}

// Returns the exit status, so main can leave with "return usage_error(...)". Failures before the
// run end with 2, except one from net::open, which brings its own status.
int usage_error(const std::string& reason) {
  std::fprintf(stderr, "zindrel-headless: %s\n%s", reason.c_str(), USAGE);
  return 2;
}

// Opens path for writing once, so that a bad path fails before the run.
bool writable(const std::string& path, const char* what) {
  // Mode "w" creates a missing file and empties an existing one, so old contents are gone once the
  // probe succeeds.
  std::FILE* probe = std::fopen(path.c_str(), "w");
  if (!probe) {
    std::fprintf(stderr, "zindrel-headless: cannot write the %s %s\n", what, path.c_str());
    return false;
  }
  std::fclose(probe);
  return true;
}

// Network play: the key bound to a player's direction, as the game has it now.
int bound_key(int slot, int direction) {
  // Each slot has four keys in a row: slot 1, direction 2 is entry 4 * 1 + 2 = 6.
  return input::key_bindings.keys[4 * slot + direction];
}

} // namespace

int main(int argc, char** argv) {
  using namespace platform;
  net::Options net_options;
  {
    std::string error;
    // Has to run before the option loop below, which has no case for the network options and would
    // refuse them as unknown.
    if (!net::take_args(argc, argv, net_options, error)) {
      return usage_error(error);
    }
  }
  const bool networked = net_options.mode != net::Options::Mode::OFF;
  headless::Options options;
  bool seeded = false;
  uint64_t seed = 0;
  uint64_t alloc_limit = 0;
  std::string script_path;
  replay::Args replay_args;

  for (int i = 1; i < argc; i += 2) { // each option takes one value
    const std::string arg = argv[i];
    // Null when the option is the last word. It is tested only after --help, which needs no value.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto need_value = [&]() { return value != nullptr; };
    // Seen only where an option is expected: in "--script --help" the second word is taken as the
    // file name.
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stderr);
      return 0;
    }
    if (!need_value()) {
      // A last word that starts with "--" counts as an option without its value, even if no such
      // option exists.
      return usage_error(arg.rfind("--", 0) == 0 ? "missing value after " + arg : "unknown argument " + arg);
    }
    if (arg == "--seed") {
      // With this range check the casts to uint32_t further down keep the whole value.
      if (!parse_count(value, seed) || seed > UINT32_MAX) {
        return usage_error("--seed takes a number 0-4294967295");
      }
      seeded = true;
    } else if (arg == "--script") {
      script_path = value;
    } else if (arg == "--dump-dir") {
      options.dump_dir = value;
    } else if (arg == "--max-ms") {
      if (!parse_count(value, options.max_ms) || options.max_ms == 0) {
        return usage_error("--max-ms takes a positive number");
      }
    } else if (arg == "--alloc-limit") {
      // Zero is refused because alloc_limit == 0 means "not given" in the checks further down.
      if (!parse_count(value, alloc_limit) || alloc_limit == 0) {
        return usage_error("--alloc-limit takes a positive number of bytes");
      }
    } else if (arg == "--palette-log") {
      options.palette_log = value;
    } else if (arg == "--record") {
      replay_args.record_path = value;
    } else if (arg == "--replay") {
      replay_args.replay_path = value;
    } else if (arg == "--state-log") {
      options.state_log = value;
    } else if (arg == "--png-every") {
      if (!parse_count(value, options.png_every) || options.png_every == 0) {
        return usage_error("--png-every takes a positive number of milliseconds");
      }
    } else if (arg == "--gif") {
      options.gif_path = value;
    } else if (arg == "--gif-every") {
      // 20, 30 and 100000 pass; 10 is too short and 25 is no multiple of 10.
      if (!parse_count(value, options.gif_every) || options.gif_every < 20 || options.gif_every % 10 != 0 ||
          options.gif_every > 100000) {
        return usage_error("--gif-every takes a multiple of 10 milliseconds, 20 to 100000");
      }
    } else if (arg == "--frames-from") {
      if (!parse_count(value, options.frames_from)) {
        return usage_error("--frames-from takes a number of milliseconds");
      }
    } else if (arg == "--frames-to") {
      if (!parse_count(value, options.frames_to)) {
        return usage_error("--frames-to takes a number of milliseconds");
      }
    } else {
      return usage_error("unknown option " + arg);
    }
  }

  const bool replaying = !replay_args.replay_path.empty();
  if (!replay_args.record_path.empty() && replaying) {
    return usage_error("--record and --replay cannot be used together");
  }
  if (replaying && (seeded || alloc_limit != 0)) {
    return usage_error("--replay takes the seed and the allocation limit from the recording");
  }
  // Checked after the loop, so the two options may come in either order. Equal values pass, and
  // with neither given the range is 0 to UINT64_MAX.
  if (options.frames_to < options.frames_from) {
    return usage_error("--frames-to lies before --frames-from");
  }
  // Only the joining side is refused these; with --host they go on to the run as usual.
  if (net_options.mode == net::Options::Mode::JOIN && (seeded || alloc_limit != 0)) {
    return usage_error("--join takes the seed and the allocation limit from the host");
  }

  std::vector<headless::ScriptEvent> events;
  if (!script_path.empty()) {
    std::string text;
    // Reads standard input to its end before the run starts, so a script cannot be typed in while
    // the program plays.
    if (script_path == "-") {
      std::ostringstream buffer;
      buffer << std::cin.rdbuf();
      text = buffer.str();
    } else {
      std::ifstream file(script_path, std::ios::binary);
      if (!file) {
        std::fprintf(stderr, "zindrel-headless: cannot read the script %s\n", script_path.c_str());
        return 2;
      }
      std::ostringstream buffer;
      buffer << file.rdbuf();
      text = buffer.str();
    }
    std::string error;
    if (!headless::parse_script(text, script_path, events, error)) {
      std::fprintf(stderr, "zindrel-headless: %s\n", error.c_str());
      return 2;
    }
    for (const headless::ScriptEvent& event : events) {
      // In a replay the input comes from the recording, so a press, release, bytes or signal line
      // is refused, while dumps only write out the screen. The message names the script line of
      // the first such event.
      if (replaying && event.kind != headless::ScriptEvent::DUMP) {
        std::fprintf(stderr, "zindrel-headless: %s:%d: with --replay a script holds only dump lines\n",
                     script_path.c_str(), event.line);
        return 2;
      }
    }
  }
  // Comes after the script is read and checked, because writable() empties the files: a mistake in
  // the script leaves earlier logs and pictures as they were. The tests stop at the first path
  // that fails, so one message is printed.
  if ((!options.palette_log.empty() && !writable(options.palette_log, "palette log")) ||
      (!options.state_log.empty() && !writable(options.state_log, "state log")) ||
      (!options.gif_path.empty() && !writable(options.gif_path, "GIF"))) {
    return 2;
  }
  replay_args.seeded = seeded;
  replay_args.seed = static_cast<uint32_t>(seed);
  replay_args.alloc_limit = alloc_limit;
  // The clock is handed over as a function, not as a time, so it can be read again while the run
  // goes on.
  replay_args.clock_ms = headless::now_ms;
  std::string error;
  if (networked && !net::prepare_run(replay_args, error)) {
    return usage_error(error);
  }
  if (!replay::prepare(replay_args, error)) {
    std::fprintf(stderr, "zindrel-headless: %s\n", error.c_str());
    return 2;
  }
  net::Wiring wiring;
  wiring.program = "zindrel-headless";
  wiring.player_key = bound_key;
  if (networked) {
    // A peer steers with its own player-1 keys, from its own key file.
    input::load_bindings();
    // The first four entries are slot 0, the same ones bound_key(0, d) reads. They must be copied
    // before reset_bindings() below, which gives up the bindings just loaded from the key file.
    for (int d = 0; d < 4; ++d) {
      wiring.own_keys[d] = input::key_bindings.keys[d];
    }
    input::reset_bindings();
    // Must be set before install(), which is given the options.
    options.real_time = true;
  }
  int net_status = 0;
  // Called without a network too; the mode in net_options tells which case it is. On failure
  // net_status, not a fixed 2, becomes the exit status.
  if (!net::open(net_options, wiring, error, net_status)) {
    std::fprintf(stderr, "zindrel-headless: %s\n", error.c_str());
    return net_status;
  }

  // Comes before the seed and the allocation limit are set, because it puts the emulated PC back
  // to its program-start state.
  headless::install(events, options);
  if (seeded) {
    set_fixed_seed(static_cast<uint32_t>(seed));
  }
  if (alloc_limit != 0) {
    set_alloc_limit(static_cast<size_t>(alloc_limit));
  }
  install_stop_signals();
  net::begin(); // replay::begin, and the network's part when there is one
  headless::attach_state_log();
  const int program_status = app::zindrel_main();
  std::fflush(stdout);
  // The replay part finishes first and its result goes through net::finish, so status may differ
  // from program_status from here on.
  int status = net::finish(replay::finish(program_status, "zindrel-headless"));
  // Gets the program's own status, so the end line of the state log does not depend on what the
  // replay or network part made of it.
  if (!headless::finish_run(program_status, error)) {
    std::fprintf(stderr, "zindrel-headless: %s\n", error.c_str());
    // An output that could not be written turns a success into 2; a status that already tells of a
    // failure is kept.
    status = status == 0 ? 2 : status;
  }
  return status;
}
