// zindrel: the game in a window. Sets up the SDL backend, turns the stop
// signals (install_stop_signals) into a stop request (the program then ends
// as quitting does) and runs the program, recording it (--record) or
// playing a recording back (--replay) if asked. Started from the menu entry
// (--user-config) it keeps the key file in the user's configuration folder.
// With --host or --join it plays over the network (platform/net).

#include <cstdio>
#include <string>

#include "app/entry.h"
#include "input/bindings.h"
#include "platform/backend.h"
#include "platform/net/net.h"
#include "platform/player.h"
#include "platform/program_info.h"
#include "platform/replay.h"
#include "platform/sdl/sdl_backend.h"
#include "platform/user_config.h"

namespace {

// Network play: the key bound to a player's direction, and whether a slot is
// a computer player, as the game has them now.
int bound_key(int slot, int direction) {
  return input::key_bindings.keys[4 * slot + direction];
}

bool slot_is_computer(int slot) {
  return app::game_options().player_kind[slot] != 0;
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
  if (options.user_config && !platform::use_user_config_folder(error)) {
    std::fprintf(stderr, "zindrel: %s\n", error.c_str());
    return 1;
  }
  const bool networked = net.mode != platform::net::Options::Mode::OFF;
  if (networked && !platform::net::prepare_run(replay, error)) {
    std::fprintf(stderr, "zindrel: %s\n", error.c_str());
    return 2;
  }
  if (!platform::replay::prepare(replay, error)) {
    std::fprintf(stderr, "zindrel: %s\n", error.c_str());
    return 2;
  }
  platform::net::Wiring wiring;
  wiring.player_key = bound_key;
  wiring.slot_is_computer = slot_is_computer;
  wiring.show_title = platform::sdl::set_title;
  if (networked) {
    input::load_bindings(); // a peer steers with its own player-1 keys
    for (int d = 0; d < 4; ++d) {
      wiring.own_keys[d] = input::key_bindings.keys[d];
    }
    input::reset_bindings();
  }
  int net_status = 0;
  if (!platform::net::open(net, wiring, error, net_status)) {
    std::fprintf(stderr, "zindrel: %s\n", error.c_str());
    return net_status;
  }
  platform::install_stop_signals();
  if (!platform::sdl::open_window(options, error)) {
    std::fprintf(stderr, "zindrel: %s\n", error.c_str());
    return 1;
  }
  platform::player_begin(!replay.replay_path.empty(), false, 0.0);
  platform::net::begin(); // replay::begin, and the network's part when there is one
  int status = platform::replay::finish(app::zindrel_main(), "zindrel");
  platform::player_end_run();
  // A seek back in a playback: the recording runs again from its start,
  // fast to the seek's time, in the same window.
  while (platform::player_restart_due()) {
    const platform::Backend window = platform::current_backend();
    platform::reset_machine();
    app::reset_program_state();
    platform::set_backend(window);
    if (!platform::replay::prepare(replay, error)) {
      std::fprintf(stderr, "zindrel: %s\n", error.c_str());
      status = 2;
      break;
    }
    platform::player_begin(true, false, 0.0);
    platform::replay::begin();
    status = platform::replay::finish(app::zindrel_main(), "zindrel");
    platform::player_end_run();
  }
  platform::sdl::close_window();
  // A host lets its peers take the rest of the stream with its window closed.
  return platform::net::finish(status);
}
