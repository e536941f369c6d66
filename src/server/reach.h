// Where others reach a server that listens on every address: the
// machine's own addresses, for the page's address and so its invite links.
#pragma once

#include <string>

namespace server {

// A line for the server's standard error: the page's address at each of
// this machine's network addresses (IPv4, and IPv6 other than link-local),
// or, with none, that only this machine reaches it. Each names "open the
// page at http://".
std::string reach_text(int port);

} // namespace server
