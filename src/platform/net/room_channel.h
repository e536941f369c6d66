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
// DATA_MANY (room to server): one network message to several clients at
// once (a tick's stream goes to every peer), so that a tick costs one
// packet: its connection field is the count n, then n connections (u32
// each), then the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::net {

enum class ChannelKind : uint8_t { OPEN = 1, DATA = 2, CLOSE = 3, DATA_MANY = 4 };

inline constexpr size_t CHANNEL_HEADER = 5;
inline constexpr uint8_t OPEN_MADE_ROOM = 1;
inline constexpr uint8_t CLOSE_LEFT = 1;
// A room's process reads its channel from this descriptor (--room-fd).
inline constexpr int ROOM_CHANNEL_FD = 3;
// The most connections one DATA_MANY packet names.
inline constexpr size_t CHANNEL_MAX_FANOUT = 256;

struct ChannelPacket {
  ChannelKind kind = ChannelKind::DATA;
  uint32_t connection = 0;        // DATA_MANY: the count of connections
  const uint8_t* connections = nullptr; // DATA_MANY: the connections (u32 each)
  const uint8_t* payload = nullptr;
  size_t size = 0;
};

std::vector<uint8_t> channel_packet(ChannelKind kind, uint32_t connection, const uint8_t* payload, size_t size);
// A DATA_MANY packet of one message to every connection of `connections`.
std::vector<uint8_t> channel_fanout_packet(const std::vector<uint32_t>& connections, const uint8_t* payload,
                                           size_t size);
// False for a packet too short or of an unknown kind.
bool parse_channel_packet(const uint8_t* data, size_t size, ChannelPacket& packet);
// The i-th connection of a DATA_MANY packet.
uint32_t channel_fanout_connection(const ChannelPacket& packet, size_t i);

} // namespace platform::net
