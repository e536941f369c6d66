// The start and the end of a run that the programs share (session.h).

#include "programs/session.h"

#include "app/entry.h"
#include "input/bindings.h"
#include "platform/host/files.h"
#include "platform/machine.h"

namespace programs {

namespace {

using platform::OptionRow;

// The network's options, each with its handler, in network_options' order;
// the programs give the first three rows' help.
struct NetworkOption {
  OptionRow row;
  bool (*take)(platform::net::OptionReading& reading, const char* value, std::string& error);
};

const NetworkOption NETWORK_OPTIONS[NETWORK_OPTION_COUNT] = {
    {{"host", 0, OptionRow::OPTIONAL, "[PORT]", "", "port"}, platform::net::take_host},
    {{"join", 0, OptionRow::REQUIRED, "HOST[:PORT]", "", "HOST[:PORT]"}, platform::net::take_join},
    {{"watch", 0, OptionRow::NONE, "", "", ""}, platform::net::take_watch},
    // The password is wiped from argv once taken: the process list shows blanks.
    {{"password", 0, OptionRow::SECRET, "WORD", "the network game's password (or ZINDREL_PASSWORD)", "password"},
     platform::net::take_password},
    {{"new-room", 0, OptionRow::REQUIRED, "URL",
      "make a room on the zindrel-server at URL and\njoin it (--join also takes a room's invite link)", "URL"},
     platform::net::take_new_room},
    {{"room", 0, OptionRow::REQUIRED, "CODE", "run a room's game (zindrel-server starts these)", "CODE"},
     platform::net::take_room},
};

} // namespace

std::vector<OptionRow> network_options(const char* host_help, const char* join_help, const char* watch_help) {
  std::vector<OptionRow> rows;
  for (const NetworkOption& option : NETWORK_OPTIONS) {
    rows.push_back(option.row);
  }
  rows[0].help = host_help;
  rows[1].help = join_help;
  rows[2].help = watch_help;
  return rows;
}

bool take_network_option(platform::net::OptionReading& reading, size_t index, const char* value,
                         std::string& error) {
  return NETWORK_OPTIONS[index].take(reading, value, error);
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
