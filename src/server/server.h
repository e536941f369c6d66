// zindrel-server: the web page and the rooms, on one HTTP port.
//
// Every room is its own process: zindrel-headless in room mode, the host of
// one network game in real time, talking to the server over a socket pair
// (platform/net/room_channel.h). The server relays each WebSocket client's
// messages to its room and back, each way through a bounded queue: a client
// that does not read is dropped, a room that does not read is ended, and a
// room that fails takes only its own clients with it. Its service threads
// share the rooms out: a room and every client of it belong to one.
#pragma once

#include <string>

namespace server {

struct Config {
  std::string bind;          // "" for every address (IPv6 and IPv4)
  int port = 29180;          // 0: any free port
  std::string web_dir;       // the built page
  std::string record_dir;    // "" for no recordings
  std::string room_program;  // zindrel-headless
  int max_rooms = 2000;
  int per_address = 60;      // connections a minute from one address (0: no limit)
  int rooms_per_address = 10; // new rooms a minute from one address (0: no limit)
  int idle_seconds = 60;     // an empty room closes after this long
  // What may wait for a client that reads slowly (a late joiner's catch-up:
  // an hour of play is about 120 KB) before it is dropped.
  size_t client_queue = 2 * 1024 * 1024;
  // Behind a reverse proxy on this machine: a client's address is the last
  // one of the X-Forwarded-For header the proxy sets (for the limits and
  // the log), for connections from a loopback address.
  bool behind_proxy = false;
  // The first symbol of every room code ('\0': random), so that a load
  // balancer can send a room's connections to the server that runs it.
  char code_mark = '\0';
  // Service threads, each with its own event loop and its own rooms.
  int threads = 1;
};

// Serves until a stop signal; prints the address it serves as its first
// line. Returns the exit status.
int run(const Config& config);

} // namespace server
