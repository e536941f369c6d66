// The channel between zindrel-server and the process that runs one room:
// a SOCK_SEQPACKET socket, one packet per message, each
//   kind:u8 connection:u32 payload
// OPEN (server to room): a client connected; the payload is a flags byte
// (OPEN_MADE_ROOM: this client made the room) and its address.
// DATA (either way): one network message (protocol.h) from or to that client.
// CLOSE (either way): the connection is over; from the room, after its last
// DATA, with the payload's text (if any) as the reason the server logs; from
// the server, the payload CLOSE_LEFT when the client closed its WebSocket
// itself (it left), none when its connection went.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::net {

enum class ChannelKind : uint8_t { OPEN = 1, DATA = 2, CLOSE = 3 };

inline constexpr size_t CHANNEL_HEADER = 5;
inline constexpr uint8_t OPEN_MADE_ROOM = 1;
inline constexpr uint8_t CLOSE_LEFT = 1;
// A room's process reads its channel from this descriptor (--room-fd).
inline constexpr int ROOM_CHANNEL_FD = 3;

struct ChannelPacket {
  ChannelKind kind = ChannelKind::DATA;
  uint32_t connection = 0;
  const uint8_t* payload = nullptr;
  size_t size = 0;
};

std::vector<uint8_t> channel_packet(ChannelKind kind, uint32_t connection, const uint8_t* payload, size_t size);
// False for a packet too short or of an unknown kind.
bool parse_channel_packet(const uint8_t* data, size_t size, ChannelPacket& packet);

} // namespace platform::net
