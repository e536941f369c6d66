/*
 * Builds and reads the room channel's packets, with each u32 little-endian whatever the machine's
 * own byte order. The two builders copy their input into a new vector. The parser copies no
 * payload: a parsed ChannelPacket points into the buffer it came from, so that buffer must outlive
 * it, and channel_fanout_connection reads the list through those same pointers.
 */
#include "platform/net/room_channel.h"

#include <cstring>

namespace platform::net {

namespace {

void put_u32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint32_t get_u32(const uint8_t* in) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value |= static_cast<uint32_t>(in[i]) << (8 * i);
  }
  return value;
}

} // namespace

std::vector<uint8_t> channel_packet(ChannelKind kind, uint32_t connection, const uint8_t* payload, size_t size) {
  std::vector<uint8_t> out(CHANNEL_HEADER + size);
  out[0] = static_cast<uint8_t>(kind);
  put_u32(&out[1], connection);
  if (size > 0) {
    std::memcpy(&out[CHANNEL_HEADER], payload, size);
  }
  return out;
}

std::vector<uint8_t> channel_fanout_packet(const std::vector<uint32_t>& connections, const uint8_t* payload,
                                           size_t size) {
  const size_t list = 4 * connections.size();
  std::vector<uint8_t> out(CHANNEL_HEADER + list + size);
  out[0] = static_cast<uint8_t>(ChannelKind::DATA_MANY);
  // The connection field carries the count here; parse_channel_packet refuses 0 or more than
  // CHANNEL_MAX_FANOUT.
  put_u32(&out[1], static_cast<uint32_t>(connections.size()));
  for (size_t i = 0; i < connections.size(); ++i) {
    put_u32(&out[CHANNEL_HEADER + 4 * i], connections[i]);
  }
  if (size > 0) {
    std::memcpy(&out[CHANNEL_HEADER + list], payload, size);
  }
  return out;
}

bool parse_channel_packet(const uint8_t* data, size_t size, ChannelPacket& packet) {
  // The size is tested first, so an empty packet's data is never read.
  if (size < CHANNEL_HEADER || data[0] < 1 || data[0] > 4) {
    return false;
  }
  packet.kind = static_cast<ChannelKind>(data[0]);
  packet.connection = get_u32(data + 1);
  packet.connections = nullptr;
  packet.payload = data + CHANNEL_HEADER;
  packet.size = size - CHANNEL_HEADER;
  if (packet.kind == ChannelKind::DATA_MANY) {
    // The count is bounded before the list's length is compared, so 4 * count is at most 1024 and
    // cannot wrap. With n = 3, at least 12 bytes must follow the header; exactly 12 means an empty
    // message.
    if (packet.connection == 0 || packet.connection > CHANNEL_MAX_FANOUT || packet.size < 4 * packet.connection) {
      return false;
    }
    packet.connections = packet.payload;
    packet.payload += 4 * packet.connection;
    packet.size -= 4 * packet.connection;
  }
  return true;
}

uint32_t channel_fanout_connection(const ChannelPacket& packet, size_t i) {
  // There is no range check: i must be below packet.connection, in a packet parsed as DATA_MANY.
  return get_u32(packet.connections + 4 * i);
}

} // namespace platform::net
