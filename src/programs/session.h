// The start and the end of a run that zindrel and zindrel-headless share:
// the network's and the recording's preparations, the network opened with
// the game's view of its players, and the statuses at the end.
#pragma once

#include <string>
#include <vector>

#include "platform/host/command_line.h"
#include "platform/net/net.h"
#include "platform/replay/replay.h"

namespace programs {

// The game's players as the network sees them: the key bound now to a
// player's direction (0 up, 1 right, 2 down, 3 left), and whether a slot
// is a computer player now.
int bound_key(int slot, int direction);
bool slot_is_computer(int slot);

// The network's options (--host [PORT], --join HOST[:PORT], --watch,
// --password WORD, --new-room URL, --room CODE), as rows of a program's
// table, with the program's help for the first three. How many rows
// network_options gives.
inline constexpr size_t NETWORK_OPTION_COUNT = 6;
std::vector<platform::OptionRow> network_options(const char* host_help, const char* join_help,
                                                const char* watch_help);
// Takes the value of the network option with this index among
// network_options' rows (its handler in the network layer). False with a
// reason; net::end_options checks them together after the command line.
bool take_network_option(platform::net::OptionReading& reading, size_t index, const char* value,
                         std::string& error);

// Why a run could not start.
struct StartFault {
  int status = 0;      // the status to end with
  std::string message; // what to tell the user
  bool usage = false;  // the options do not go together
};

// Before the backend is up: the network's preparation of the recording
// (network play), the recording's (or playback's), then the network opened
// with wiring (the players filled in; a peer's own keys from its key file).
// False with the fault when the run cannot start.
bool start_run(const platform::net::Options& net, platform::replay::Args& replay, platform::net::Wiring& wiring,
               StartFault& fault);

// After the program: the recording written, then between (if any; the
// window closed), then the network's end. Returns the status to exit with.
int finish_run(int program_status, const char* program, void (*between)() = nullptr);

} // namespace programs
