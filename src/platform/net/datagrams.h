// Every ENet datagram of an established connection carries a keyed tag in
// the 32 bits ENet keeps for a checksum of its own (its checksum hook):
// ENet's header, its acknowledgements, pings and disconnects as well as the
// messages inside. Before the handshake has made the connection's keys the
// tag is ENet's CRC-32, which anyone can compute.
//
// ENet computes the tag over the whole datagram with its checksum field
// holding the connection's connectID, taken from its own record of the
// connection (0 before one exists), never from the datagram: the tag is
// looked up by that id. A side that has the keys sends tagged datagrams
// once it knows the other side has them too (the host: from the peer's
// proof; the peer: from the first tagged datagram that came); a side takes
// the CRC-32 on a connection only until the first tagged datagram came on
// it. Whatever is dropped in the switch ENet sends again.
#pragma once

#include <enet/enet.h>

#include <cstdint>

#include "platform/net/secure.h"

namespace platform::net {

// Sets the checksum hook and its interceptor on an ENet host (both ends).
void guard_datagrams(ENetHost* host);
// The keys of the connection with that connectID, its handshake done; the
// host sends tagged at once (send_now), the peer once a tagged one came.
// False when another connection already has that id.
bool guard_connection(uint32_t connect_id, const DatagramKeys& keys, bool send_now);
// Forgets a connection's keys (it ended).
void forget_connection(uint32_t connect_id);
// Forgets every connection's keys (all of this process's).
void forget_connections();
// The address of the last datagram that looked like a CONNECT of a program
// without tags (an older version), once; false when none came since.
bool untagged_connect(ENetAddress& from);

} // namespace platform::net
