// The start and the end of a run that the programs share (session.h).

#include "programs/session.h"

#include <cstring>

#include "app/entry.h"
#include "input/bindings.h"
#include "platform/host/files.h"
#include "platform/machine.h"

namespace programs {

std::vector<platform::OptionRow> network_options(const char* host_help, const char* join_help,
                                                const char* watch_help) {
  using platform::OptionRow;
  return {
      {"host", 0, OptionRow::OPTIONAL, "[PORT]", host_help, "port"},
      {"join", 0, OptionRow::REQUIRED, "HOST[:PORT]", join_help, "HOST[:PORT]"},
      {"watch", 0, OptionRow::NONE, "", watch_help, ""},
      {"password", 0, OptionRow::REQUIRED, "WORD", "the network game's password (or ZINDREL_PASSWORD)", "password"},
      {"new-room", 0, OptionRow::REQUIRED, "URL", "make a room on the zindrel-server at URL and join it; --join also\ntakes a room's invite link", "URL"},
      {"room", 0, OptionRow::REQUIRED, "CODE", "run a room's game (zindrel-server starts these)", "CODE"},
  };
}

void keep_network_option(std::vector<char*>& kept, const platform::OptionRow& row, const char* value) {
  // The words as the network reads them; the value is argv's own, so that
  // a password is wiped where the process list shows it.
  static std::string names[] = {"--host", "--join", "--watch", "--password", "--new-room", "--room"};
  for (std::string& name : names) {
    if (name.compare(2, std::string::npos, row.name) == 0) {
      kept.push_back(&name[0]);
    }
  }
  if (value) {
    kept.push_back(const_cast<char*>(value));
  }
}

bool take_network_options(std::vector<char*>& kept, platform::net::Options& options, std::string& error) {
  static char program[] = "zindrel";
  kept.insert(kept.begin(), program);
  kept.push_back(nullptr);
  int count = static_cast<int>(kept.size()) - 1;
  if (!platform::net::take_args(count, kept.data(), options, error)) {
    return false;
  }
  if (count > 1) {
    error = std::string("unknown argument ") + kept[1];
    return false;
  }
  return true;
}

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
  const std::string key_file = platform::host_file_path(input::KEY_FILE_NAME);
  if (!replay.record_path.empty() && platform::same_file(replay.record_path, key_file)) {
    // The key file is read at the start and saved during the run.
    fault.status = 2;
    fault.message = "the recording " + replay.record_path + " is the same file as the key file " + key_file;
    return false;
  }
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
    input::set_arrow_key_names(); // named as the setup screen names them
    for (int d = 0; d < 4; ++d) {
      wiring.own_keys[d] = input::key_bindings.keys[d];
      wiring.own_key_names[d] = input::key_name(wiring.own_keys[d]);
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
