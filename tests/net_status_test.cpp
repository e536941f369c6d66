// The network status as the window's strip says it: who is who, who looks
// on, the ping, and the one piece of news that matters most.

#include <gtest/gtest.h>

#include <string>

#include "platform/net/status.h"

namespace {

using platform::net::Status;

// Builds the host's view. It never sets role or slot, so these cases rely on a default Status
// being the host in player 1's seat. Bit n of guests stands for slot n, shown as player n+1:
// 0b1010 has bits 1 and 3 set and reads "players 2, 4". A ping of -1 leaves the ping out of the
// line.
Status host_with(uint8_t guests, int spectators, int ping) {
  Status s;
  s.guests = guests;
  s.spectators = spectators;
  s.ping_ms = ping;
  return s;
}

// Builds a peer that joined a host. The guests mask may hold the peer's own bit, which the line
// must leave out: slot 1 with 0b0110 lists only player 3.
Status guest(int slot, uint8_t guests, bool waiting) {
  Status s;
  // A negative slot means the peer has no seat and only watches.
  s.role = slot >= 0 ? Status::Role::PLAYER : Status::Role::SPECTATOR;
  s.slot = slot;
  s.guests = guests;
  s.waiting = waiting;
  return s;
}

// Takes the Status by value, so these helpers can be nested in one table row without changing each
// other's input. An empty string means there is no such news.
Status with(Status s, const std::string& notice, const std::string& ended) {
  s.notice = notice;
  s.ended = ended;
  return s;
}

// A player guest that steers with W D S A (up, right, down, left).
Status with_keys(Status s) {
  const char* names[4] = {"W", "D", "S", "A"};
  // The index is the direction, not the display order: the expected text shows up, left, down,
  // right, so it reads entries 0, 3, 2, 1.
  for (int d = 0; d < 4; ++d) {
    s.own_keys[d] = names[d];
  }
  return s;
}

// A peer in a room: players holds the room's players (bits), owner the
// owner's slot (-1: no one), spectators how many watch.
Status in_room(Status s, uint8_t players, int owner, int spectators) {
  s.room = true;
  // Replaces the mask that guest() set, which is why the room cases pass 0 there. Here bit 0
  // counts as well, since player 1 is an ordinary player in a room: 0b0111 seen from slot 1 with
  // owner 0 leaves only player 3 under "With".
  s.guests = players;
  s.owner = owner;
  s.spectators = spectators;
  return s;
}

// Leaves waiting and notice as they are, so a case can show that this news outranks both.
Status coming_back(Status s) {
  s.coming_back = true;
  return s;
}

// The rows pin the order of the news: the reason for the end, then coming back, then a fresh
// notice, then waiting, else an empty line.
TEST(NetStatus, LinesSayWhoIsWhoAndTheNewsThatMattersMost) {
  const struct {
    const char* name;
    Status status;
    // Whether the notice is still recent is decided by the caller. When false, the notice text
    // stays in the Status but isn't shown.
    bool fresh_notice;
    const char* who;
    const char* news;
  } cases[] = {
      {"host alone", host_with(0, 0, -1), false, "You: player 1, the host  Watching: 0", ""},
      {"host with two guests, a spectator and a ping", host_with(0b1010, 1, 12), false,
       "You: player 1, the host  Guests: players 2, 4  Watching: 1  Ping 12 ms", ""},
      {"guest before the match", guest(1, 0b0010, true), false, "You: player 2  Host: player 1",
       "waiting for the host to start"},
      {"guest in the match", guest(2, 0b1110, false), false,
       "You: player 3  Host: player 1  Guests: players 2, 4", ""},
      {"spectator", guest(-1, 0b0010, true), false, "You: watching  Host: player 1  Guest: player 2",
       "waiting for the host to start"},
      {"a fresh notice goes before waiting", with(guest(1, 0b0110, true), "player 3 joined", ""), true,
       "You: player 2  Host: player 1  Guest: player 3", "player 3 joined"},
      {"an old notice is gone", with(guest(1, 0b0110, false), "player 3 joined", ""), false,
       "You: player 2  Host: player 1  Guest: player 3", ""},
      {"why the connection ended goes before everything",
       with(guest(1, 0b0010, true), "player 3 joined", "the connection to the host was lost"), true,
       "You: player 2  Host: player 1", "Connection ended: the connection to the host was lost"},
      {"a player guest waiting is told its own keys", with_keys(guest(1, 0b0010, true)), false,
       "You: player 2  Host: player 1", "waiting for the host to start  Your keys: \x18=W \x1B=A \x19=S \x1A=D"},
      {"its keys only on the setup screen", with_keys(guest(1, 0b0010, false)), false,
       "You: player 2  Host: player 1", ""},
      {"coming back goes before a notice and waiting",
       coming_back(with(with_keys(guest(1, 0b0110, true)), "player 3 joined", "")), true,
       "You: player 2  Host: player 1  Guest: player 3", "the connection to the host went: coming back"},
      {"and after why it ended", coming_back(with(guest(1, 0b0010, true), "", "the connection to the host was lost")),
       false, "You: player 2  Host: player 1", "Connection ended: the connection to the host was lost"},
      // In a room the server hosts, and the owner runs the setup screen.
      {"a room's player, player 1 the owner", with_keys(in_room(guest(1, 0, true), 0b0111, 0, 1)), false,
       "You: player 2  Owner: player 1  With: player 3  Watching: 1",
       "waiting for the owner to start  Your keys: \x18=W \x1B=A \x19=S \x1A=D"},
      {"a room's player who owns it now (player 1 left)", with_keys(in_room(guest(1, 0, true), 0b1010, 1, 0)), false,
       "You: player 2, the owner  With: player 4  Watching: 0",
       "the setup keys are yours  Your keys: \x18=W \x1B=A \x19=S \x1A=D"},
      {"a room's spectator, player 3 the owner", in_room(guest(-1, 0, true), 0b0100, 2, 2), false,
       "You: watching  Owner: player 3  Watching: 2", "waiting for the owner to start"},
      {"a room with no owner", in_room(guest(-1, 0, true), 0, -1, 1), false, "You: watching  Watching: 1",
       "waiting for a player to own the room"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both strings start filled so that a call which appends, or leaves news untouched when there
    // is none, fails the comparison.
    std::string who = "stale";
    std::string news = "stale";
    platform::net::status_lines(c.status, c.fresh_notice, who, news);
    EXPECT_EQ(who, c.who);
    EXPECT_EQ(news, c.news);
  }
}

} // namespace
