// The network status as text, for the window's status strip.

#include "platform/net/status.h"

namespace platform::net {

namespace {

inline constexpr int PLAYERS = 4;
const std::string SEPARATOR = "  "; // between the parts of a line
// CP437's arrows for up, right, down and left.
inline constexpr const char* ARROWS[4] = {"\x18", "\x1A", "\x19", "\x1B"};

std::string player(int slot) {
  return "player " + std::to_string(slot + 1);
}

} // namespace

void status_lines(const Status& status, bool with_notice, std::string& who, std::string& news) {
  // In a room the server is the host: its owner runs the setup screen.
  const bool owner_here = status.room && status.role == Status::Role::PLAYER && status.owner == status.slot;
  const std::string host = status.room ? (status.owner < 0 ? "" : SEPARATOR + "Owner: " + player(status.owner))
                                       : SEPARATOR + "Host: player 1";
  switch (status.role) {
  case Status::Role::HOST: who = "You: " + player(status.slot) + ", the host"; break;
  case Status::Role::PLAYER: who = "You: " + player(status.slot) + (owner_here ? ", the owner" : host); break;
  case Status::Role::SPECTATOR: who = "You: watching" + host; break;
  }
  std::string guests;
  int count = 0;
  for (int s = status.room ? 0 : 1; s < PLAYERS; ++s) {
    // A guest's own slot is named already, and so is a room's owner.
    if ((status.guests & (1u << s)) && !(status.role == Status::Role::PLAYER && s == status.slot) &&
        !(status.room && s == status.owner)) {
      guests += (guests.empty() ? "" : ", ") + std::to_string(s + 1);
      ++count;
    }
  }
  if (count > 0) {
    const char* many = status.room ? "With: players " : "Guests: players ";
    const char* one = status.room ? "With: player " : "Guest: player ";
    who += SEPARATOR + (count > 1 ? many : one) + guests;
  }
  if (status.spectators >= 0) {
    who += SEPARATOR + "Watching: " + std::to_string(status.spectators);
  }
  if (status.ping_ms >= 0) {
    who += SEPARATOR + "Ping " + std::to_string(status.ping_ms) + " ms";
  }
  if (!status.ended.empty()) {
    news = "Connection ended: " + status.ended;
  } else if (status.coming_back) {
    news = "the connection to the host went: coming back";
  } else if (with_notice && !status.notice.empty()) {
    news = status.notice;
  } else if (status.waiting) {
    // The setup screen is the host's, with the host's keys for this player:
    // the strip names the keys this side steers with.
    news = !status.room ? "waiting for the host to start"
           : owner_here     ? "the setup keys are yours"
           : status.owner < 0 ? "waiting for a player to own the room"
                              : "waiting for the owner to start";
    if (status.role == Status::Role::PLAYER && !status.own_keys[0].empty()) {
      news += SEPARATOR + "Your keys:";
      for (int d : {0, 3, 2, 1}) {
        news += std::string(" ") + ARROWS[d] + "=" + status.own_keys[d];
      }
    }
  } else {
    news.clear();
  }
}

} // namespace platform::net
