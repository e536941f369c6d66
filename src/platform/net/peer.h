// The peer: joins a host, then plays its stream back live and sends its
// player's directions. Called by net.cpp in the order open, begin, finish.
#pragma once

#include <string>

namespace platform::net {

bool peer_open(std::string& error, int& status); // the handshake and the start of the run
void peer_begin();                              // starts the live playback
void peer_finish();                             // says how the game ended
void reset_peer();

} // namespace platform::net
