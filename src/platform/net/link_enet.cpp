// The link over ENet: one ENet host (the listening one, or the peer's own
// with its one connection) and one reliable, ordered channel. A connection
// is the index of its ENetPeer in the ENet host's table.

#include <enet/enet.h>

#include <atomic>
#include <deque>
#include <memory>
#include <thread>

#include "platform/net/link.h"

namespace platform::net {

namespace {

// ENet's timeouts: a silent peer is given up after 2-5 s.
inline constexpr enet_uint32 TIMEOUT_MIN_MS = 2000;
inline constexpr enet_uint32 TIMEOUT_MAX_MS = 5000;

// While the program sleeps long, ENet still has to answer: a peer's
// datagrams that wait unread in the socket are acknowledged late, and ENet
// takes the whole sleep for the round trip. Its retransmission timeout then
// grows to seconds (a round trip of 1.4 s after the match's 1.5 s start
// delay), and a datagram lost in the next moments is sent again only that
// much later, doubled at each loss, while the ordered stream behind it
// stalls: the peer falls seconds behind. So during a long sleep another
// thread runs ENet (the program's thread leaves the link alone until the
// sleep is over); what it received waits, in order, for the next receive.
class LinkKeeper {
public:
  explicit LinkKeeper(ENetHost* host) : host_(host), thread_([this]() { run(); }) {}
  ~LinkKeeper() {
    stop_ = true;
    thread_.join();
  }
  LinkKeeper(const LinkKeeper&) = delete;
  LinkKeeper& operator=(const LinkKeeper&) = delete;
  std::deque<ENetEvent> events;

private:
  void run() {
    ENetEvent event;
    while (!stop_) {
      if (enet_host_service(host_, &event, 1) > 0) {
        events.push_back(event);
      }
    }
  }
  ENetHost* host_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct EnetLinkState {
  bool started = false;        // enet_initialize succeeded
  ENetHost* host = nullptr;    // the host's, or the peer's own
  int client = -1;             // the peer's connection to its host
  std::deque<ENetEvent> deferred; // what came in during a long sleep, in order
  std::unique_ptr<LinkKeeper> keeper;
};

EnetLinkState state;

// The stream is small and must not fall behind on a lossy line: ENet's
// throttle, which would shrink the window of data in flight on every sign
// of loss or jitter, is kept at its full value.
void configure_peer(ENetPeer* peer) {
  enet_peer_timeout(peer, 0, TIMEOUT_MIN_MS, TIMEOUT_MAX_MS);
  enet_peer_throttle_configure(peer, ENET_PEER_PACKET_THROTTLE_INTERVAL, ENET_PEER_PACKET_THROTTLE_SCALE, 0);
}

ENetPeer* peer_of(int conn) {
  if (!state.host || conn < 0 || static_cast<size_t>(conn) >= state.host->peerCount) {
    return nullptr;
  }
  return &state.host->peers[conn];
}

int conn_of(const ENetPeer* peer) {
  return static_cast<int>(peer - state.host->peers);
}

bool start(std::string& error) {
  if (!state.started) {
    if (enet_initialize() != 0) {
      error = "cannot start the network library";
      return false;
    }
    state.started = true;
  }
  return true;
}

bool listen(uint16_t port, int max_connections, std::string& error) {
  if (!start(error)) {
    return false;
  }
  ENetAddress address;
  address.host = ENET_HOST_ANY;
  address.port = port;
  state.host = enet_host_create(&address, static_cast<size_t>(max_connections), 1, 0, 0);
  if (!state.host) {
    error = "cannot listen on port " + std::to_string(port) + " (is it in use?)";
    return false;
  }
  // Peers send only small messages: a longer one up to this size is
  // dropped with its peer; ENet ignores anything longer unread.
  state.host->maximumPacketSize = 8192;
  state.host->maximumWaitingData = 64 * 1024;
  return true;
}

int connect(const std::string& name, uint16_t port, std::string& error) {
  if (!start(error)) {
    return -1;
  }
  ENetAddress address;
  if (enet_address_set_host(&address, name.c_str()) != 0) {
    error = "cannot find the host " + name;
    return -1;
  }
  address.port = port;
  state.host = enet_host_create(nullptr, 1, 1, 0, 0);
  if (!state.host) {
    error = "cannot open a network socket";
    return -1;
  }
  state.host->maximumPacketSize = MAX_STREAM_SIZE;
  ENetPeer* server = enet_host_connect(state.host, &address, 1, 0);
  if (!server) {
    error = "cannot connect to " + name;
    return -1;
  }
  enet_peer_timeout(server, 0, TIMEOUT_MIN_MS, TIMEOUT_MAX_MS);
  state.client = conn_of(server);
  return state.client;
}

bool translate(const ENetEvent& in, LinkEvent& out) {
  out = LinkEvent{};
  out.conn = conn_of(in.peer);
  switch (in.type) {
  case ENET_EVENT_TYPE_CONNECT:
    configure_peer(in.peer);
    out.kind = LinkEvent::CONNECT;
    return true;
  case ENET_EVENT_TYPE_RECEIVE:
    out.kind = LinkEvent::RECEIVE;
    out.data.assign(in.packet->data, in.packet->data + in.packet->dataLength);
    enet_packet_destroy(in.packet);
    return true;
  case ENET_EVENT_TYPE_DISCONNECT:
    out.kind = LinkEvent::DISCONNECT;
    if (out.conn == state.client) {
      state.client = -1;
    }
    return true;
  case ENET_EVENT_TYPE_NONE: break;
  }
  return false;
}

bool receive(LinkEvent& event, int timeout_ms) {
  if (!state.host) {
    return false;
  }
  while (!state.deferred.empty()) {
    const ENetEvent in = state.deferred.front();
    state.deferred.pop_front();
    if (translate(in, event)) {
      return true;
    }
  }
  ENetEvent in;
  while (enet_host_service(state.host, &in, static_cast<enet_uint32>(timeout_ms)) > 0) {
    if (translate(in, event)) {
      return true;
    }
  }
  return false;
}

bool send(int conn, const std::vector<uint8_t>& bytes) {
  ENetPeer* peer = peer_of(conn);
  if (!peer) {
    return false;
  }
  ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
  if (!packet) {
    return false;
  }
  if (enet_peer_send(peer, 0, packet) != 0) {
    enet_packet_destroy(packet);
    return false;
  }
  return true;
}

void flush() {
  if (state.host) {
    enet_host_flush(state.host);
  }
}

void disconnect(int conn, bool at_once) {
  ENetPeer* peer = peer_of(conn);
  if (!peer) {
    return;
  }
  if (at_once) {
    enet_peer_disconnect_now(peer, 0);
    if (conn == state.client) {
      state.client = -1;
    }
  } else {
    enet_peer_disconnect_later(peer, 0);
  }
}

std::string address(int conn) {
  const ENetPeer* peer = peer_of(conn);
  if (!peer) {
    return "?";
  }
  char name[64] = "?";
  enet_address_get_host_ip(&peer->address, name, sizeof(name));
  return std::string(name) + ":" + std::to_string(peer->address.port);
}

void keep_alive(bool on) {
  if (on && state.host && !state.keeper) {
    state.keeper = std::make_unique<LinkKeeper>(state.host);
  } else if (!on && state.keeper) {
    std::deque<ENetEvent> events = std::move(state.keeper->events);
    state.keeper.reset();
    state.deferred.insert(state.deferred.end(), events.begin(), events.end());
  }
}

Traffic sent_and_received() {
  Traffic t;
  if (state.host) {
    t.sent = state.host->totalSentData;
    t.received = state.host->totalReceivedData;
  }
  return t;
}

void close() {
  keep_alive(false);
  for (const ENetEvent& event : state.deferred) {
    if (event.type == ENET_EVENT_TYPE_RECEIVE) {
      enet_packet_destroy(event.packet);
    }
  }
  state.deferred.clear();
  if (state.host) {
    if (state.client >= 0) {
      enet_peer_disconnect_now(peer_of(state.client), 0);
    }
    enet_host_destroy(state.host);
  }
  if (state.started) {
    enet_deinitialize();
  }
  state.host = nullptr;
  state.client = -1;
  state.started = false;
}

} // namespace

const Link& enet_link() {
  static const Link link = [] {
    Link l;
    l.listen = listen;
    l.connect = connect;
    l.receive = receive;
    l.send = send;
    l.flush = flush;
    l.disconnect = disconnect;
    l.address = address;
    l.keep_alive = keep_alive;
    l.traffic = sent_and_received;
    l.close = close;
    return l;
  }();
  return link;
}

} // namespace platform::net
