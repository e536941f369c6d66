// The link over ENet: one ENet host (the listening one, or the peer's own
// with its one connection) and one reliable, ordered channel. A connection
// is the index of its ENetPeer in the ENet host's table.

#include <arpa/inet.h>
#include <enet/enet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/net/datagrams.h"
#include "platform/net/link.h"
#include "platform/net/protocol.h"

namespace platform::net {

namespace {

// ENet's timeouts: a silent peer is given up after 2-5 s.
inline constexpr enet_uint32 TIMEOUT_MIN_MS = 2000;
inline constexpr enet_uint32 TIMEOUT_MAX_MS = 5000;

// While the program sleeps, ENet still has to answer and to read the
// socket: a peer's datagrams that wait unread are acknowledged late, and
// ENet takes the whole sleep for the round trip (its retransmission timeout
// then grows to seconds, and the ordered stream stalls behind a loss); and
// under a flood of junk the socket's buffer fills, and the kernel drops the
// peers' datagrams with the junk. So during every sleep another thread runs
// ENet (the program's thread leaves the link alone until the sleep is
// over); what it received waits, in order, for the next receive. The
// thread lives as long as the link and waits, paused, between sleeps:
// starting one for every tick would cost the tick a quarter of a
// millisecond.
class LinkKeeper {
public:
  explicit LinkKeeper(ENetHost* host) : host_(host), thread_([this]() { run(); }) {}
  ~LinkKeeper() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      active_ = false;
    }
    resumed_.notify_all();
    thread_.join();
  }
  LinkKeeper(const LinkKeeper&) = delete;
  LinkKeeper& operator=(const LinkKeeper&) = delete;
  // The thread takes over the link.
  void resume() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      active_ = true;
    }
    resumed_.notify_all();
  }
  // Takes the link back at once and hands over what the thread received:
  // the thread touches ENet only under the mutex and while active, and
  // finds that it no longer is when it next looks.
  std::deque<ENetEvent> pause() {
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = false;
    return std::move(events_);
  }

private:
  // While active, ENet is serviced whenever a datagram comes, and at least
  // every millisecond (its resends and pings go on time).
  void run() {
    ENetEvent event;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (!active_) {
        resumed_.wait(lock, [this]() { return active_ || stop_; });
        continue;
      }
      while (active_ && enet_host_service(host_, &event, 0) > 0) {
        events_.push_back(event);
      }
      lock.unlock();
      pollfd wait = {host_->socket, POLLIN, 0};
      ::poll(&wait, 1, 1);
      lock.lock();
    }
  }
  ENetHost* host_;
  std::mutex mutex_;                 // ENet, events_ and the flags: the thread's while active
  std::condition_variable resumed_;
  bool active_ = false;
  bool stop_ = false;
  std::deque<ENetEvent> events_;
  std::thread thread_;
};

// A connection that has not finished ENet's handshake (its CONNECT came,
// its acknowledgement not) holds an ENet peer: it is given up after
// HALF_OPEN_MS, and an address may hold at most HALF_OPEN_PER_ADDRESS.
inline constexpr double HALF_OPEN_MS = 2000;
inline constexpr int HALF_OPEN_PER_ADDRESS = 4;
// Given-up connections are told about at most this often.
inline constexpr double NOTICE_EVERY_MS = 5000;
// The socket's receive buffer the host asks for (the system grants at most
// its own limit, net.core.rmem_max on Linux): room for a flood's datagrams
// between two looks, so that the peers' own are not dropped by the kernel.
inline constexpr int RECEIVE_BUFFER = 4 * 1024 * 1024;
// One ENet service reads at most 256 datagrams; receive goes on reading
// while the socket holds more, for at most this long a look.
inline constexpr double DRAIN_MS = 5;

struct HalfOpen {
  enet_uint32 connect_id = 0; // which connection of the peer entry
  double since_ms = 0;        // first seen half-open
};

struct EnetLinkState {
  bool started = false;        // enet_initialize succeeded
  bool listening = false;      // the host's
  std::vector<HalfOpen> half_open; // by peer entry
  int given_up = 0;            // half-open connections given up since the last notice
  double noticed_ms = -NOTICE_EVERY_MS;
  double pruned_ms = 0;        // the last look at the half-open ones
  ENetHost* host = nullptr;    // the host's, or the peer's own
  int client = -1;             // the peer's connection to its host
  std::deque<ENetEvent> deferred; // what came in during a long sleep, in order
  std::unique_ptr<LinkKeeper> keeper; // made at the first keep_alive
  bool kept = false;           // the keeper has the link now
  std::vector<enet_uint32> guarded; // by peer entry: the connectID its datagram keys are under (0: none)
  double untagged_ms = -NOTICE_EVERY_MS; // the last notice of a program without datagram tags
};

EnetLinkState state;

double clock_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool half_open(const ENetPeer& peer) {
  return peer.state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT || peer.state == ENET_PEER_STATE_CONNECTION_PENDING ||
         peer.state == ENET_PEER_STATE_CONNECTION_SUCCEEDED;
}

// Gives up half-open connections that are too old or too many from one
// address; true (with the notice in event) when it is time to say so.
bool prune_half_open(LinkEvent& event) {
  const double now = clock_ms();
  if (now - state.pruned_ms < 20) {
    return false;
  }
  state.pruned_ms = now;
  std::map<enet_uint32, int> per_address;
  for (size_t i = 0; i < state.host->peerCount; ++i) {
    ENetPeer& peer = state.host->peers[i];
    HalfOpen& seen = state.half_open[i];
    if (!half_open(peer)) {
      seen = HalfOpen{};
      continue;
    }
    if (seen.connect_id != peer.connectID || seen.since_ms == 0) {
      seen = HalfOpen{peer.connectID, now};
    }
    if (now - seen.since_ms > HALF_OPEN_MS || ++per_address[peer.address.host] > HALF_OPEN_PER_ADDRESS) {
      enet_peer_reset(&peer);
      seen = HalfOpen{};
      ++state.given_up;
    }
  }
  if (state.given_up == 0 || now - state.noticed_ms < NOTICE_EVERY_MS) {
    return false;
  }
  const std::string text = "gave up " + std::to_string(state.given_up) +
                           " connection(s) that did not finish the link's handshake (too slow, or too many from "
                           "one address): someone may be trying to fill the host's places";
  event = LinkEvent{};
  event.kind = LinkEvent::NOTICE;
  event.data.assign(text.begin(), text.end());
  state.given_up = 0;
  state.noticed_ms = now;
  return true;
}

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
  // ENet applies this limit to what the host sends as well as to what it
  // receives: a peer's message that breaks its rule drops the peer; ENet
  // ignores anything longer unread.
  state.host->maximumPacketSize = MAX_LINK_MESSAGE;
  state.host->maximumWaitingData = 64 * 1024;
  guard_datagrams(state.host);
  state.guarded.assign(state.host->peerCount, 0);
  enet_socket_set_option(state.host->socket, ENET_SOCKOPT_RCVBUF, RECEIVE_BUFFER);
  state.listening = true;
  state.half_open.assign(state.host->peerCount, HalfOpen{});
  return true;
}

int connect(const std::string& name, uint16_t port, std::string& error) {
  if (!start(error)) {
    return -1;
  }
  ENetAddress address;
  if (enet_address_set_host(&address, name.c_str()) != 0) {
    error = "cannot find an IPv4 address for the host " + name + " (network play speaks IPv4 only)";
    return -1;
  }
  address.port = port;
  state.host = enet_host_create(nullptr, 1, 1, 0, 0);
  if (!state.host) {
    error = "cannot open a network socket";
    return -1;
  }
  state.host->maximumPacketSize = MAX_LINK_MESSAGE;
  guard_datagrams(state.host);
  state.guarded.assign(state.host->peerCount, 0);
  // ENet makes the connection's id from its seed, which it takes from the
  // clock's second and an address: a peer that comes back within the
  // second could have its old connection's id, whose datagram keys the
  // host still holds. A random one cannot.
  random_bytes(&state.host->randomSeed, sizeof(state.host->randomSeed));
  ENetPeer* server = enet_host_connect(state.host, &address, 1, 0);
  if (!server) {
    error = "cannot connect to " + name;
    return -1;
  }
  enet_peer_timeout(server, 0, TIMEOUT_MIN_MS, TIMEOUT_MAX_MS);
  state.client = conn_of(server);
  return state.client;
}

void forget(int conn) {
  if (conn >= 0 && static_cast<size_t>(conn) < state.guarded.size() && state.guarded[conn] != 0) {
    forget_connection(state.guarded[conn]);
    state.guarded[conn] = 0;
  }
}

bool guard(int conn, const DatagramKeys& keys, bool send_now) {
  ENetPeer* peer = peer_of(conn);
  if (!peer || peer->state != ENET_PEER_STATE_CONNECTED || state.guarded[conn] != 0 ||
      !guard_connection(peer->connectID, keys, send_now)) {
    return false;
  }
  state.guarded[conn] = peer->connectID;
  return true;
}

// A CONNECT without a datagram tag comes from a program of an older
// version, which cannot be answered: the host says so now and then.
bool untagged_notice(LinkEvent& event) {
  ENetAddress from;
  if (!untagged_connect(from)) {
    return false;
  }
  const double now = clock_ms();
  if (now - state.untagged_ms < NOTICE_EVERY_MS) {
    return false;
  }
  state.untagged_ms = now;
  char name[64] = "?";
  enet_address_get_host_ip(&from, name, sizeof(name));
  const std::string text = std::string("a program of an older version tried to join from ") + name +
                           " (its network protocol is older than version " + std::to_string(TAGGED_VERSION) +
                           "): it cannot join this host";
  event = LinkEvent{};
  event.kind = LinkEvent::NOTICE;
  event.data.assign(text.begin(), text.end());
  return true;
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
    forget(out.conn);
    if (out.conn == state.client) {
      state.client = -1;
    }
    return true;
  case ENET_EVENT_TYPE_NONE: break;
  }
  return false;
}

bool datagrams_waiting() {
  enet_uint32 condition = ENET_SOCKET_WAIT_RECEIVE;
  return enet_socket_wait(state.host->socket, &condition, 0) == 0 && (condition & ENET_SOCKET_WAIT_RECEIVE);
}

bool receive(LinkEvent& event, int timeout_ms) {
  if (!state.host) {
    return false;
  }
  if (state.listening && !state.kept && (prune_half_open(event) || untagged_notice(event))) {
    return true;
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
  // Whatever else waits in the socket is read now too (a flood of junk must
  // not leave the peers' datagrams behind it to overflow the buffer).
  const double until = clock_ms() + DRAIN_MS;
  while (datagrams_waiting() && clock_ms() < until) {
    if (enet_host_service(state.host, &in, 0) > 0 && translate(in, event)) {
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
    forget(conn);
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

// ENet starts from a guess of 500 ms; its first acknowledgement (which sets
// lastReceiveTime) measures one.
int round_trip_ms(int conn) {
  const ENetPeer* peer = peer_of(conn);
  return peer && peer->state == ENET_PEER_STATE_CONNECTED && peer->lastReceiveTime > 0
             ? static_cast<int>(peer->roundTripTime)
             : -1;
}

std::string where() {
  std::string text = "UDP port " + std::to_string(state.host ? state.host->address.port : 0) + " (IPv4 only)";
  std::string local;
  std::string others;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) {
        continue;
      }
      char name[INET_ADDRSTRLEN] = "";
      const in_addr ip = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
      inet_ntop(AF_INET, &ip, name, sizeof(name));
      std::string& into = (ntohl(ip.s_addr) >> 24) == 127 ? local : others;
      into += (into.empty() ? "" : ", ") + std::string(name);
    }
    freeifaddrs(list);
  }
  return text + " at " + (others.empty() ? local + " (this machine only)" : others);
}

void keep_alive(bool on) {
  if (on && state.host && !state.kept) {
    if (!state.keeper) {
      state.keeper = std::make_unique<LinkKeeper>(state.host);
    }
    state.keeper->resume();
    state.kept = true;
  } else if (!on && state.kept) {
    std::deque<ENetEvent> events = state.keeper->pause(); // the thread lets go first
    state.kept = false;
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
  state.keeper.reset(); // its thread ends before the ENet host goes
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
  forget_connections();
  state = EnetLinkState{};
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
    l.where = where;
    l.keep_alive = keep_alive;
    l.round_trip_ms = round_trip_ms;
    l.guard = guard;
    l.traffic = sent_and_received;
    l.close = close;
    return l;
  }();
  return link;
}

} // namespace platform::net
