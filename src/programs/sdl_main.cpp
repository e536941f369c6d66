// zindrel: the game in a window. Sets up the SDL backend, turns the stop
// signals (install_stop_signals) into a stop request (the program then ends
// as quitting does) and runs the program, recording it (--record) or
// playing a recording back (--replay) if asked. Installed, it keeps the key
// file in the user's configuration folder however it is started; run from
// its build tree, in the current folder (--config FILE names another).
// With --host or --join it plays over the network (platform/net).

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "app/entry.h"
#include "input/bindings.h"
#include "platform/backend.h"
#include "platform/host/command_line.h"
#include "platform/net/net.h"
#include "platform/host/program_info.h"
#include "platform/replay/player.h"
#include "platform/replay/replay.h"
#include "platform/sdl/sdl_backend.h"
#include "platform/sdl/sdl_status.h"
#include "platform/host/user_config.h"
#include "programs/session.h"

namespace {

using platform::OptionRow;

// The game goes on as if the keys were saved; the player who wonders where
// they went can read why here.
void report_failed_save(const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "zindrel: the keys were not saved in %s: %s\n", path.c_str(), reason.c_str());
}

// zindrel's options; the network's follow them, then help and version.
enum : size_t { SCALE, RECORD, REPLAY, CONFIG, USER_CONFIG, PAD_MAPPINGS, NETWORK_FIRST };
enum : size_t { HELP = NETWORK_FIRST + programs::NETWORK_OPTION_COUNT, VERSION };

const OptionRow OWN_OPTIONS[] = {
    {"scale", 0, OptionRow::REQUIRED, "MODE",
     "sharp: whole-multiple nearest, then smooth to the\nwindow (the default); nearest: nearest-neighbour", "value"},
    {"record", 0, OptionRow::REQUIRED, "FILE", "write a recording of the run to FILE at its end", "file"},
    {"replay", 0, OptionRow::REQUIRED, "FILE", "play the recording FILE back at its own speed", "file"},
    {"config", 0, OptionRow::REQUIRED, "FILE", "keep the keys in FILE (or ZINDREL_CONFIG=FILE)", "file"},
    {"user-config", 0, OptionRow::NONE, "",
     "keep the key file zindrel.cfg in\n$XDG_CONFIG_HOME/zindrel (else ~/.config/zindrel),\nas the installed game always does; a build run\nfrom its build tree keeps it in the current folder",
     ""},
    {"pad-mappings", 0, OptionRow::REQUIRED, "FILE", "extra gamepad mappings (SDL's gamecontrollerdb.txt form)",
     "value"},
};

std::vector<OptionRow> option_table() {
  std::vector<OptionRow> rows(std::begin(OWN_OPTIONS), std::end(OWN_OPTIONS));
  static const std::string host_help = "let others join this game over the network (port " +
                                       std::to_string(platform::net::DEFAULT_PORT) + "\nby default)";
  for (const OptionRow& row :
       programs::network_options(host_help.c_str(), "join a network game as a player, steering with the\nkeys of player 1",
                                 "with --join: look on as a spectator")) {
    rows.push_back(row);
  }
  rows.push_back({"help", 'h', OptionRow::NONE, "", "display this help and exit", ""});
  rows.push_back({"version", 0, OptionRow::NONE, "", "output version information and exit", ""});
  return rows;
}

// What the command line asks for, as it is read.
struct Reading {
  platform::sdl::Options options;
  platform::replay::Args replay;
  platform::net::OptionReading network; // the network's options
  bool help = false;
};

bool take_option(void* context, const OptionRow& row, size_t index, const char* value, std::string& error) {
  Reading& reading = *static_cast<Reading*>(context);
  switch (index) {
  case SCALE:
    if (!platform::sdl::parse_scaling(value, reading.options.scaling)) {
      error = "--scale takes sharp or nearest, not \"" + std::string(value) + "\"";
      return false;
    }
    return true;
  case RECORD:
  case REPLAY: {
    const std::string name = std::string("--") + row.name;
    if (*value == '\0') {
      error = "missing file after " + name;
      return false;
    }
    std::string& path = index == RECORD ? reading.replay.record_path : reading.replay.replay_path;
    if (!path.empty()) {
      error = name + " is given twice";
      return false;
    }
    path = value;
    return true;
  }
  case CONFIG:
    if (*value == '\0') {
      error = "--config needs a file name";
      return false;
    }
    reading.options.config_file = value;
    return true;
  case USER_CONFIG: reading.options.user_config = true; return true;
  case PAD_MAPPINGS: reading.options.pad_mappings = value; return true;
  case HELP: reading.help = true; return true;
  case VERSION: reading.options.version = true; return true;
  default: return programs::take_network_option(reading.network, index - NETWORK_FIRST, value, error);
  }
}

void print_help(const std::vector<OptionRow>& rows) {
  std::printf("Usage: zindrel [OPTION]...\n"
              "Play Zindrel, a snake game for one to four players at one keyboard, in a window.\n\n");
  std::fputs(platform::option_help(rows.data(), rows.size()).c_str(), stdout);
  std::printf("\n%s\nReport bugs to: %s\n", platform::sdl::ENVIRONMENT_HELP, platform::BUG_REPORT_ADDRESS);
}

int usage_error(const std::string& reason) {
  std::fprintf(stderr, "zindrel: %s\nTry 'zindrel --help' for more information.\n", reason.c_str());
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  platform::block_stop_signals();
  std::string error;
  const std::vector<OptionRow> rows = option_table();
  Reading reading;
  // The environment first: the options win over it.
  if (!platform::sdl::read_environment(reading.options, error) ||
      !platform::read_command_line(argc, argv, rows.data(), rows.size(), take_option, &reading, error)) {
    return usage_error(error);
  }
  platform::sdl::Options& options = reading.options;
  platform::replay::Args& replay = reading.replay;
  if (reading.help) {
    print_help(rows);
    return 0;
  }
  if (options.version) {
    std::fputs(platform::version_text("zindrel").c_str(), stdout);
    return 0;
  }
  platform::net::Options net;
  if (!platform::net::end_options(reading.network, net, error)) {
    return usage_error(error);
  }
  if (!replay.record_path.empty() && !replay.replay_path.empty()) {
    return usage_error("--record and --replay cannot be used together");
  }
  if (!platform::sdl::check_options(options, error)) {
    return usage_error(error);
  }
  if (!platform::use_key_file(input::KEY_FILE_NAME, options.config_file, options.user_config, error)) {
    std::fprintf(stderr, "zindrel: %s\n", error.c_str());
    return 1;
  }
  platform::set_save_failure_reporter(report_failed_save);
  platform::net::Wiring wiring;
  wiring.show_title = platform::sdl::set_title;
  wiring.show_status = platform::sdl::set_net_status;
  programs::StartFault fault;
  if (!programs::start_run(net, replay, wiring, fault)) {
    std::fprintf(stderr, "zindrel: %s\n", fault.message.c_str());
    return fault.status;
  }
  platform::install_stop_signals();
  if (!platform::sdl::open_window(options, error)) {
    std::fprintf(stderr, "zindrel: %s\n", error.c_str());
    return 1;
  }
  platform::player_begin(!replay.replay_path.empty(), false, 0.0);
  platform::net::begin(); // replay::begin, and the network's part when there is one
  int status = app::zindrel_main();
  // A seek back in a playback: the recording runs again from its start,
  // fast to the seek's time, in the same window.
  while (platform::player_restart_due()) {
    platform::replay::finish(status, "zindrel"); // the playback stopped for the seek: nothing to say
    const platform::Backend window = platform::current_backend();
    platform::reset_machine();
    app::reset_program_state();
    platform::set_backend(window);
    if (!platform::replay::prepare(replay, error)) {
      std::fprintf(stderr, "zindrel: %s\n", error.c_str());
      platform::sdl::close_window();
      return 2;
    }
    platform::player_begin(true, false, 0.0);
    platform::replay::begin();
    status = app::zindrel_main();
  }
  platform::player_end_run();
  // A host lets its peers take the rest of the stream with its window closed.
  return programs::finish_run(status, "zindrel", platform::sdl::close_window);
}