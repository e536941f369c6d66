// The tags of ENet's datagrams: its checksum hook, and an interceptor that
// sees each datagram before ENet does (ENet puts the connectID in the
// checksum field before it asks the hook, so the tag that came is kept
// here first).

#include "platform/net/datagrams.h"

#include <cstring>
#include <vector>

namespace platform::net {

namespace {

struct Guarded {
  uint32_t connect_id = 0;
  DatagramKeys keys;
  bool sending = false; // this side sends tagged
  bool seen = false;    // a tagged datagram came: the CRC-32 no longer does
};

struct DatagramsState {
  std::vector<Guarded> guarded;
  const uint8_t* received = nullptr; // the datagram ENet is about to check
  uint32_t received_tag = 0;         // the tag it came with
  bool untagged = false;             // an untagged CONNECT came from untagged_from
  ENetAddress untagged_from = {};
};

DatagramsState state;

// ENet's header: the peer id with its flags, the sent time when flagged,
// then the 32 bits of the checksum. 0 when the datagram is shorter.
size_t header_size(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const unsigned flags = static_cast<unsigned>(data[0] << 8 | data[1]);
  const size_t header = (flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME ? 4 : 2) + sizeof(enet_uint32);
  return size < header ? 0 : header;
}

bool connect_datagram(const uint8_t* data) {
  const unsigned id = static_cast<unsigned>(data[0] << 8 | data[1]) &
                      ~static_cast<unsigned>(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
  return id == ENET_PROTOCOL_MAXIMUM_PEER_ID;
}

Guarded* guarded(uint32_t connect_id) {
  if (connect_id == 0) {
    return nullptr;
  }
  for (Guarded& g : state.guarded) {
    if (g.connect_id == connect_id) {
      return &g;
    }
  }
  return nullptr;
}

// Keeps the datagram's tag; drops a CONNECT that names the id of a guarded
// connection (its answers would go out under that connection's key), and
// notes one of a program without tags.
int intercept(ENetHost* host, ENetEvent*) {
  const uint8_t* data = host->receivedData;
  const size_t size = host->receivedDataLength;
  state.received = nullptr;
  const size_t header = header_size(data, size);
  if (header == 0) {
    return 1;
  }
  if (connect_datagram(data)) {
    const size_t untagged_header = header - sizeof(enet_uint32);
    if (size == untagged_header + sizeof(ENetProtocolConnect) &&
        (data[untagged_header] & ENET_PROTOCOL_COMMAND_MASK) == ENET_PROTOCOL_COMMAND_CONNECT) {
      state.untagged = true;
      state.untagged_from = host->receivedAddress;
      return 1;
    }
    if (size >= header + sizeof(ENetProtocolConnect)) {
      uint32_t id = 0;
      std::memcpy(&id, data + header + offsetof(ENetProtocolConnect, connectID), sizeof(id));
      if (guarded(id)) {
        return 1;
      }
    }
  }
  std::memcpy(&state.received_tag, data + header - sizeof(enet_uint32), sizeof(enet_uint32));
  state.received = data;
  return 0;
}

// ENet asks for the tag of a datagram it sends (its buffers, the first its
// header) or of one it received (one buffer, the interceptor's datagram).
enet_uint32 checksum(const ENetBuffer* buffers, size_t count) {
  const uint8_t* first = static_cast<const uint8_t*>(buffers[0].data);
  const bool receiving = count == 1 && first == state.received;
  const size_t header = header_size(first, buffers[0].dataLength);
  uint32_t connect_id = 0;
  if (header != 0) {
    std::memcpy(&connect_id, first + header - sizeof(enet_uint32), sizeof(connect_id));
  }
  Guarded* g = guarded(connect_id);
  if (!receiving) {
    if (!g || !(g->sending || g->seen)) {
      return enet_crc32(buffers, count);
    }
    uint8_t bytes[ENET_PROTOCOL_MAXIMUM_MTU];
    size_t size = 0;
    for (size_t i = 0; i < count; ++i) {
      if (size + buffers[i].dataLength > sizeof(bytes)) {
        return 0; // no datagram of ENet's is longer
      }
      std::memcpy(bytes + size, buffers[i].data, buffers[i].dataLength);
      size += buffers[i].dataLength;
    }
    return datagram_tag(g->keys.send, bytes, size);
  }
  state.received = nullptr;
  const uint32_t came = state.received_tag;
  if (g && datagram_tag(g->keys.receive, first, buffers[0].dataLength) == came) {
    g->seen = true;
    return came;
  }
  if ((!g || !g->seen) && enet_crc32(buffers, count) == came) {
    return came;
  }
  return ~came;
}

} // namespace

void guard_datagrams(ENetHost* host) {
  host->checksum = checksum;
  host->intercept = intercept;
}

bool guard_connection(uint32_t connect_id, const DatagramKeys& keys, bool send_now) {
  Guarded* g = guarded(connect_id);
  if (g || connect_id == 0) {
    return false;
  }
  Guarded entry;
  entry.connect_id = connect_id;
  entry.keys = keys;
  entry.sending = send_now;
  state.guarded.push_back(entry);
  return true;
}

void forget_connection(uint32_t connect_id) {
  for (size_t i = 0; i < state.guarded.size(); ++i) {
    if (state.guarded[i].connect_id == connect_id) {
      wipe(&state.guarded[i].keys, sizeof(DatagramKeys));
      state.guarded.erase(state.guarded.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void forget_connections() {
  for (Guarded& g : state.guarded) {
    wipe(&g.keys, sizeof(DatagramKeys));
  }
  state = DatagramsState{};
}

bool untagged_connect(ENetAddress& from) {
  if (!state.untagged) {
    return false;
  }
  from = state.untagged_from;
  state.untagged = false;
  return true;
}

} // namespace platform::net
