// zindrel: the game in a window. Sets up the SDL backend, turns SIGTERM and
// SIGINT into a stop request (the program then ends as quitting does) and
// runs the program, recording it (--record) or playing a recording back
// (--replay) if asked. Started from the menu entry (--user-config) it keeps
// the key file in the user's configuration folder.

#include <cstdio>
#include <string>

#include "app/entry.h"
#include "platform/backend.h"
#include "platform/program_info.h"
#include "platform/replay.h"
#include "platform/sdl/sdl_backend.h"
#include "platform/user_config.h"

int main(int argc, char** argv) {
  platform::sdl::Options options;
  bool help = false;
  std::string error;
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
  if (!platform::replay::prepare(replay, error)) {
    std::fprintf(stderr, "zindrel: %s\n", error.c_str());
    return 2;
  }
  platform::install_stop_signals();
  if (!platform::sdl::open_window(options, error)) {
    std::fprintf(stderr, "zindrel: %s\n", error.c_str());
    return 1;
  }
  platform::replay::begin();
  const int status = platform::replay::finish(app::zindrel_main(), "zindrel");
  platform::sdl::close_window();
  return status;
}
