// zindrel: the game in a window. Sets up the SDL backend, turns the stop
// signals (install_stop_signals) into a stop request (the program then ends
// as quitting does) and runs the program, recording it (--record) or
// playing a recording back (--replay) if asked. Installed, it keeps the key
// file in the user's configuration folder however it is started; run from
// its build tree, in the current folder (--config FILE names another).
// With --host or --join it plays over the network (platform/net).

#include <cstdio>
#include <string>

#include "app/entry.h"
#include "input/bindings.h"
#include "platform/backend.h"
#include "platform/net/net.h"
#include "platform/host/program_info.h"
#include "platform/replay/replay.h"
#include "platform/sdl/sdl_backend.h"
#include "platform/host/user_config.h"
#include "programs/session.h"

namespace {

// The game goes on as if the keys were saved; the player who wonders where
// they went can read why here.
void report_failed_save(const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "zindrel: the keys were not saved in %s: %s\n", path.c_str(), reason.c_str());
}

} // namespace

int main(int argc, char** argv) {
  platform::sdl::Options options;
  bool help = false;
  std::string error;
  platform::net::Options net;
  if (!platform::net::take_args(argc, argv, net, error)) {
    std::fprintf(stderr, "zindrel: %s\nTry 'zindrel --help' for more information.\n", error.c_str());
    return 2;
  }
  platform::replay::Args replay;
  if (!platform::replay::take_args(argc, argv, replay, error)) {
    std::fprintf(stderr, "zindrel: %s\nTry 'zindrel --help' for more information.\n", error.c_str());
    return 2;
  }
  if (!platform::sdl::parse_options(argc, argv, options, help, error)) {
    std::fprintf(stderr, "zindrel: %s\nTry 'zindrel --help' for more information.\n", error.c_str());
    return 2;
  }
  if (help) {
    std::fputs(platform::sdl::USAGE, stdout);
    return 0;
  }
  if (options.version) {
    std::fputs(platform::version_text("zindrel").c_str(), stdout);
    return 0;
  }
  if (!platform::use_key_file(input::KEY_FILE_NAME, options.config_file, options.user_config, error)) {
    std::fprintf(stderr, "zindrel: %s\n", error.c_str());
    return 1;
  }
  platform::set_save_failure_reporter(report_failed_save);
  platform::net::Wiring wiring;
  wiring.show_title = platform::sdl::set_title;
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
  platform::net::begin(); // replay::begin, and the network's part when there is one
  // A host lets its peers take the rest of the stream with its window closed.
  return programs::finish_run(app::zindrel_main(), "zindrel", platform::sdl::close_window);
}
