// zindrel: the game in a window. Sets up the SDL backend, turns the stop
// signals (install_stop_signals) into a stop request (the program then ends
// as quitting does) and runs the program, recording it (--record) or
// playing a recording back (--replay) if asked. Started from the menu entry
// (--user-config) it keeps the key file in the user's configuration folder.
// With --host or --join it plays over the network (platform/net).

#include <cstdio>
#include <string>

#include "app/entry.h"
#include "platform/backend.h"
#include "platform/net/net.h"
#include "platform/host/program_info.h"
#include "platform/replay/replay.h"
#include "platform/sdl/sdl_backend.h"
#include "platform/host/user_config.h"
#include "programs/session.h"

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
  if (options.user_config && !platform::use_user_config_folder(error)) {
    std::fprintf(stderr, "zindrel: %s\n", error.c_str());
    return 1;
  }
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
