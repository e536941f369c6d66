#include "platform/net/room_channel.h"

namespace platform::net {

std::vector<uint8_t> channel_packet(ChannelKind kind, uint32_t connection, const uint8_t* payload, size_t size) {
  std::vector<uint8_t> out(CHANNEL_HEADER + size);
  out[0] = static_cast<uint8_t>(kind);
  for (int i = 0; i < 4; ++i) {
    out[1 + i] = static_cast<uint8_t>(connection >> (8 * i));
  }
  for (size_t i = 0; i < size; ++i) {
    out[CHANNEL_HEADER + i] = payload[i];
  }
  return out;
}

bool parse_channel_packet(const uint8_t* data, size_t size, ChannelPacket& packet) {
  if (size < CHANNEL_HEADER || data[0] < 1 || data[0] > 3) {
    return false;
  }
  packet.kind = static_cast<ChannelKind>(data[0]);
  packet.connection = 0;
  for (int i = 0; i < 4; ++i) {
    packet.connection |= static_cast<uint32_t>(data[1 + i]) << (8 * i);
  }
  packet.payload = data + CHANNEL_HEADER;
  packet.size = size - CHANNEL_HEADER;
  return true;
}

} // namespace platform::net
