// The host: runs the program as a recording does and streams the run to
// every peer that passed the handshake; turns its players' directions into
// their keys. Called by net.cpp in the order open, begin, finish.
#pragma once

#include <string>

namespace platform::net {

bool host_open(std::string& error); // listens on the session's port
void host_begin();                  // wraps the backend's waits
void host_finish();                 // the rest of the stream, then every peer let go
void reset_host();

} // namespace platform::net
