// The page is only ever a peer: network play's host side is left out of
// it (the room runs on the server).

#include <string>

#include "platform/net/host.h"

namespace platform::net {

bool host_open(std::string& error) {
  error = "the page cannot host a network game";
  return false;
}

void host_begin() {}
void host_finish() {}
void reset_host() {}

} // namespace platform::net
