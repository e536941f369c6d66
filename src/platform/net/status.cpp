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
  switch (status.role) {
  case Status::Role::HOST: who = "You: " + player(status.slot) + ", the host"; break;
  case Status::Role::PLAYER: who = "You: " + player(status.slot) + SEPARATOR + "Host: player 1"; break;
  case Status::Role::SPECTATOR: who = "You: watching" + SEPARATOR + "Host: player 1"; break;
  }
  std::string guests;
  int count = 0;
  for (int s = 1; s < PLAYERS; ++s) {
    // A guest's own slot is named already.
    if ((status.guests & (1u << s)) && !(status.role == Status::Role::PLAYER && s == status.slot)) {
      guests += (guests.empty() ? "" : ", ") + std::to_string(s + 1);
      ++count;
    }
  }
  if (count > 0) {
    who += SEPARATOR + (count > 1 ? "Guests: players " : "Guest: player ") + guests;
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
    news = "waiting for the host to start";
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
