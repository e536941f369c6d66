// zindrel-server's acceptor: the listening sockets, and for each new
// connection its request line, looked at without being taken (MSG_PEEK),
// so that the service thread chosen for it adopts the connection whole and
// libwebsockets reads the request itself.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace server {

struct Acceptor {
  std::vector<int> listeners;
  int port = 0;
  // A new connection and its request line ("GET /room/... HTTP/1.1"), or
  // what came of it: "" when nothing whole came in time or it was too long.
  std::function<void(int fd, const std::string& request_line)> hand_off;
  // Other descriptors watched in the same loop: each called when readable.
  std::vector<std::pair<int, std::function<void()>>> watched;
  // The loop ends once this is true (looked at after each wake-up).
  std::function<bool()> done;
};

// Listens on bind ("" for every IPv6 and IPv4 address) at port (0: any
// free one); false with the reason.
bool open_listeners(const std::string& bind, int port, Acceptor& acceptor, std::string& error);

// Accepts connections and hands each on once its request line is in, until
// done(). Closes the listening sockets and any connection still waiting.
void run_acceptor(Acceptor& acceptor);

} // namespace server
