// Room codes and invite links.
//
// A room's code is 10 symbols of Crockford's base 32 (50 bits from the
// system's secure random source), shown as two groups of five: "7KQ2M-X9D4T".
// Typed in, case, spaces and dashes do not matter, and O, I and L stand for
// 0, 1 and 1. An invite link is the page's address with the code:
// "http://HOST:PORT/?room=7KQ2M-X9D4T" (https behind a TLS proxy); the page
// and the programs join the room over a WebSocket at /room/CODE on the same
// host ("/room/new" makes a room).
#pragma once

#include <cstdint>
#include <string>

namespace platform::net {

inline constexpr int ROOM_CODE_SYMBOLS = 10;

// A new code, or "" if the random source failed.
std::string make_room_code();
// The code in its shown form, or "" when text is no code.
std::string normalise_room_code(const std::string& text);

struct InviteLink {
  bool secure = false; // https: the WebSocket is wss
  std::string host;    // a name or address (IPv6 without its brackets)
  uint16_t port = 0;
  std::string code;    // shown form
  std::string path;    // the WebSocket's path: "/room/CODE"
};
// Takes "http[s]://HOST[:PORT]/...?room=CODE" (or "#room=CODE"); false with
// a reason otherwise. With new_room, takes the server's address alone
// ("http://HOST:PORT/"), for a new room: the path is /room/new, no code.
bool parse_invite_link(const std::string& link, InviteLink& invite, std::string& error, bool new_room = false);

} // namespace platform::net
