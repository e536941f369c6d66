// What each side of network play is and sees, as a record the window draws
// (beside the picture, never in it: every side's screen stays the host's).
#pragma once

#include <cstdint>
#include <string>

namespace platform::net {

struct Status {
  enum class Role { HOST, PLAYER, SPECTATOR };
  Role role = Role::HOST;
  int slot = 0;             // this side's player slot 0-3 (the host's is 0); -1 as a spectator
  uint8_t guests = 0;       // the player slots guests hold (or whose place is kept), as bits 1 << slot
  int spectators = -1;      // how many look on; -1: not known on this side
  bool waiting = false;     // a guest outside a match: the host's keyboard starts the next
  bool coming_back = false; // a guest whose connection went, trying to come back into its place
  std::string own_keys[4];  // a player guest's own keys' names (up, right, down, left); "": none
  int ping_ms = -1;         // round trip to the host (the host: to its slowest guest); -1: none or
                            // not measured yet
  std::string notice;       // the latest join or leave, for a few seconds
  unsigned notice_count = 0; // counts notices, so that the same text again shows again
  std::string ended;        // why the connection ended; "" while it goes on
  bool room = false;        // a peer in a room of zindrel-server: guests are its other players
  int owner = -1;           // in a room, the owner's player slot; -1: no one
};

// The status as two lines of text: who is who, then what is going on
// ("" when nothing is). with_notice: the notice is still fresh.
void status_lines(const Status& status, bool with_notice, std::string& who, std::string& news);

} // namespace platform::net
