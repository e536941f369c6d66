// Peers of a test's own for the network tests and benchmarks: an ENet peer
// that speaks the handshake itself (and can then break the rules), and a
// flood of junk datagrams, all on 127.0.0.0/8.
#pragma once

#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/datagrams.h"
#include "platform/net/protocol.h"
#include "platform/net/secure.h"
#include "test_support.h"

namespace test_support {

// A peer of the test's own, speaking ENet to the host on 127.0.0.1 (from
// the address `from`, 127.0.0.1 unless told).
struct RawPeer {
  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;
  bool connected = false;
  bool disconnected = false;
  std::vector<std::vector<uint8_t>> received;

  explicit RawPeer(uint16_t port, const char* from = nullptr) {
    ENetAddress own;
    own.port = 0;
    if (from) {
      enet_address_set_host_ip(&own, from);
    }
    host = enet_host_create(from ? &own : nullptr, 1, 1, 0, 0);
    platform::net::guard_datagrams(host);
    platform::net::random_bytes(&host->randomSeed, sizeof(host->randomSeed)); // as the link does
    ENetAddress address;
    enet_address_set_host(&address, "127.0.0.1");
    address.port = port;
    peer = enet_host_connect(host, &address, 1, 0);
  }
  ~RawPeer() {
    platform::net::forget_connection(guarded);
    enet_host_destroy(host);
  }

  void service(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    ENetEvent event;
    while (std::chrono::steady_clock::now() < until) {
      if (enet_host_service(host, &event, 5) <= 0) {
        continue;
      }
      if (event.type == ENET_EVENT_TYPE_CONNECT) {
        connected = true;
      } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
        disconnected = true;
      } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        received.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
        enet_packet_destroy(event.packet);
      }
    }
  }

  // Services until a message of that type came (or the span passed).
  const std::vector<uint8_t>* await(uint8_t type, std::chrono::milliseconds span = std::chrono::milliseconds(3000)) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until && !disconnected) {
      for (const auto& m : received) {
        if (!m.empty() && m[0] == type) {
          return &m;
        }
      }
      service(std::chrono::milliseconds(10));
    }
    for (const auto& m : received) {
      if (!m.empty() && m[0] == type) {
        return &m;
      }
    }
    return nullptr;
  }

  void send(const std::vector<uint8_t>& bytes) {
    enet_peer_send(peer, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
    enet_host_flush(host);
  }

  // A message sealed under the session's keys (after hello).
  void send_sealed(const std::vector<uint8_t>& bytes) {
    send(platform::net::seal(channel, platform::net::MSG_SEALED_PEER, bytes));
  }

  // The handshake up to the welcome (or a refusal): what the host answered,
  // MSG_WELCOME or REFUSED | the reason (0: nothing).
  uint8_t hello(platform::net::Hello h, const std::string& password = "") {
    using namespace platform::net;
    const std::vector<uint8_t>* challenge = await(MSG_CHALLENGE);
    if (!challenge) {
      return 0;
    }
    Challenge c;
    std::string error;
    decode_challenge(challenge->data(), challenge->size(), c, error);
    const KeyPair own = new_key_pair();
    h.key = own.public_key;
    send(encode_hello(h));
    for (int i = 0; i < 300 && !disconnected; ++i) {
      service(std::chrono::milliseconds(10));
      for (const auto& m : received) {
        if (m[0] == MSG_REFUSE) {
          return static_cast<uint8_t>(0x80 | m[1]);
        }
        if (m[0] == MSG_KEYS && !channel.open) {
          Keys keys;
          decode_keys(m.data(), m.size(), keys);
          Key key = {};
          if (!password.empty()) {
            password_key(password, keys.salt, key);
          }
          make_channel(false, own, keys.key, key, c.nonce, NONCE_SIZE, channel);
          guarded = peer->connectID;
          guard_connection(guarded, datagram_keys(channel), false);
          send_sealed({MSG_AUTH});
        }
        std::vector<uint8_t> inner;
        if (m[0] == MSG_SEALED_HOST && open_sealed(channel, m.data(), m.size(), inner)) {
          return inner[0] == MSG_REFUSE ? static_cast<uint8_t>(0x80 | inner[1]) : inner[0];
        }
      }
    }
    return 0;
  }

  // A datagram of ENet's own on this connection as anyone who has seen its
  // address, port and ids can make it: ENet's header (its 32-bit check
  // field, when checked, holding ENet's CRC-32; none otherwise, as ENet
  // without a checksum hook sends) and one command. It goes from this
  // peer's own address and port.
  void forge(bool checked, const std::vector<uint8_t>& command) {
    const unsigned id = peer->outgoingPeerID | (peer->outgoingSessionID << ENET_PROTOCOL_HEADER_SESSION_SHIFT) |
                        ENET_PROTOCOL_HEADER_FLAG_SENT_TIME;
    std::vector<uint8_t> datagram = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x12, 0x34};
    if (checked) {
      const enet_uint32 connect_id = peer->connectID;
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&connect_id);
      datagram.insert(datagram.end(), bytes, bytes + 4);
    }
    datagram.insert(datagram.end(), command.begin(), command.end());
    ENetBuffer buffer;
    buffer.data = datagram.data();
    buffer.dataLength = datagram.size();
    if (checked) {
      const enet_uint32 crc = enet_crc32(&buffer, 1);
      std::memcpy(&datagram[4], &crc, sizeof(crc));
    }
    enet_socket_send(host->socket, &peer->address, &buffer, 1);
  }

  platform::net::Channel channel;
  uint32_t guarded = 0; // the connectID its datagram keys are under
};

// The datagrams the kernel dropped for a full receive buffer on the UDP
// socket at that port (the last column of /proc/net/udp).
long socket_drops(uint16_t port) {
  char local[16];
  std::snprintf(local, sizeof(local), ":%04X", port);
  std::istringstream in(test_support::read_text("/proc/net/udp"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (f.size() == 13 && f[1].size() > 5 && f[1].substr(f[1].size() - 5) == local) {
      return std::stol(f[12]);
    }
  }
  return -1;
}

// Sends random junk of every size (and some beyond any MTU) to the port
// on 127.0.0.1 from four addresses of its own: per_second datagrams for
// span. Returns how many went.
long flood(uint16_t port, long per_second, std::chrono::milliseconds span) {
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  int fds[4];
  for (int i = 0; i < 4; ++i) {
    fds[i] = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(i));
    ::bind(fds[i], reinterpret_cast<sockaddr*>(&from), sizeof(from));
  }
  std::mt19937 random(5);
  std::vector<uint8_t> junk(65000);
  for (uint8_t& b : junk) {
    b = static_cast<uint8_t>(random());
  }
  long sent = 0;
  for (size_t size : {5000u, 9000u, 65000u}) {
    sent += ::sendto(fds[0], junk.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) > 0 ? 1 : 0;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto now = start; now - start < span; now = std::chrono::steady_clock::now()) {
    const long due = per_second * std::chrono::duration_cast<std::chrono::microseconds>(now - start).count() / 1000000;
    for (; sent < due; ++sent) {
      const size_t at = random() % 64000;
      ::sendto(fds[sent % 4], junk.data() + at, 1 + random() % 200, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int fd : fds) {
    ::close(fd);
  }
  return sent;
}

} // namespace test_support
