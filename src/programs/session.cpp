// The start and the end of a run that the programs share (session.h).

#include "programs/session.h"

#include "app/entry.h"
#include "input/bindings.h"

namespace programs {

int bound_key(int slot, int direction) {
  return input::key_bindings.keys[4 * slot + direction];
}

bool slot_is_computer(int slot) {
  return app::game_options().player_kind[slot] != 0;
}

bool start_run(const platform::net::Options& net, platform::replay::Args& replay, platform::net::Wiring& wiring,
               StartFault& fault) {
  const bool networked = net.mode != platform::net::Options::Mode::OFF;
  fault = StartFault{};
  if (networked && !platform::net::prepare_run(replay, fault.message)) {
    fault.status = 2;
    fault.usage = true;
    return false;
  }
  if (!platform::replay::prepare(replay, fault.message)) {
    fault.status = 2;
    return false;
  }
  wiring.player_key = bound_key;
  wiring.slot_is_computer = slot_is_computer;
  if (networked) {
    // A peer steers with its own player-1 keys, from its own key file.
    input::load_bindings();
    for (int d = 0; d < 4; ++d) {
      wiring.own_keys[d] = input::key_bindings.keys[d];
    }
    input::reset_bindings();
  }
  int net_status = 0;
  if (!platform::net::open(net, wiring, fault.message, net_status)) {
    fault.status = net_status;
    return false;
  }
  return true;
}

int finish_run(int program_status, const char* program, void (*between)()) {
  const int status = platform::replay::finish(program_status, program);
  if (between) {
    between();
  }
  // A host lets its peers take the rest of the stream.
  return platform::net::finish(status);
}

} // namespace programs
