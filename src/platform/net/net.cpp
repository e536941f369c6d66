// Network play over ENet: the host, that streams its run, and the peers,
// that play it back live.
//
// [SECTION] State
// [SECTION] Options
// [SECTION] Sending
// [SECTION] Host: peers, handshake, directions
// [SECTION] Host: the stream
// [SECTION] Peer: receiving the stream
// [SECTION] Peer: the live playback
// [SECTION] Start and finish

#include "platform/net/net.h"

#include <enet/enet.h>
#include <sys/random.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "platform/backend.h"
#include "platform/net/rules_fingerprint.h"

namespace platform::net {

// ---------------------------------------------------------------------------
// [SECTION] State
// ---------------------------------------------------------------------------

namespace {

using SteadyClock = std::chrono::steady_clock;

// Connections the host keeps at once: players, spectators, and a few more
// that are being refused.
inline constexpr int MAX_CONNECTIONS = (MAX_PLAYERS - 1) + MAX_SPECTATORS + 4;
// A peer must say hello within this time after connecting.
inline constexpr double HANDSHAKE_MS = 3000;
// How long a peer waits for the host's answers before it gives up.
inline constexpr double JOIN_TIMEOUT_MS = 5000;
// ENet's timeouts: a silent peer is given up after 2-5 s.
inline constexpr enet_uint32 TIMEOUT_MIN_MS = 2000;
inline constexpr enet_uint32 TIMEOUT_MAX_MS = 5000;

// The stream is small and must not fall behind on a lossy line: ENet's
// throttle, which would shrink the window of data in flight on every sign
// of loss or jitter, is kept at its full value.
void configure_peer(ENetPeer* peer) {
  enet_peer_timeout(peer, 0, TIMEOUT_MIN_MS, TIMEOUT_MAX_MS);
  enet_peer_throttle_configure(peer, ENET_PEER_PACKET_THROTTLE_INTERVAL, ENET_PEER_PACKET_THROTTLE_SCALE, 0);
}
// The host sends its state hash about this often.
inline constexpr double HASH_EVERY_MS = 1000;
// Catching up, the stream goes in pieces of about this size, cut between waits.
inline constexpr size_t STREAM_PIECE = 32 * 1024;
// At the end the host lets its peers go, once they have the whole stream,
// within this time.
inline constexpr double FAREWELL_MS = 10000;
// A host wait at least this long (the match's start delay, a fade's pause)
// keeps the connections going while it lasts (see host_sleep).
inline constexpr int LONG_WAIT_MS = 50;

struct HostPeer {
  ENetPeer* peer = nullptr;  // nullptr: a free entry
  std::string address;       // for messages
  uint8_t nonce[NONCE_SIZE] = {};
  double connected_ms = 0;
  bool joined = false;       // the handshake passed: it gets the stream
  bool closing = false;      // refused or dropped: waiting for ENet to let go
  Role role = Role::PLAYER;
  int slot = -1;             // player slot 1-3, or -1
  bool make_human = false;   // its slot is still to be made a human one
  bool held[4] = {};         // directions it holds down
  RateLimit limit;
};

struct NetState {
  Options options;
  Wiring wiring;
  bool open = false;
  bool enet_started = false;
  ENetHost* host = nullptr;  // the host's, or the peer's own
  SteadyClock::time_point start;
  Backend inner;             // the backend that begin wrapped (host)
  // Host
  HostPeer peers[MAX_CONNECTIONS];
  size_t sent = 0;           // records of the run streamed so far
  uint64_t done_wait = 0;    // the last wait streamed as finished
  uint64_t stream_ms = 0;    // the latest time in the stream
  double last_hash_ms = -HASH_EVERY_MS;
  std::vector<ENetEvent> deferred; // what came in during a long wait, in order
  // Peer
  ENetPeer* server = nullptr;
  int slot = -1;             // its player slot, or -1 as a spectator
  uint8_t guests = 0;        // PLAYERS: the slots held by guests
  replay::Recording start_run; // the first STREAM: seed, allocation limit, clock and records
  bool have_start = false;
  bool live = false;         // the live playback has begun
  unsigned quiet_waits = 0;  // waits played without a look at the network
  uint64_t known_wait = 0;   // the stream is complete through this wait
  bool ended = false;        // END came
  bool lost = false;         // the connection went without END
  std::string lost_reason;
  std::deque<Position> hashes; // the host's state hashes still to compare
  bool held[4] = {};         // directions sent as held
};

NetState state;

double now_ms() {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - state.start).count();
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Options
// ---------------------------------------------------------------------------

namespace {

bool parse_port(const std::string& text, uint16_t& port) {
  if (text.empty() || text.size() > 5) {
    return false;
  }
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) {
    return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

// A host name or address: letters, digits, '.', '-', ':' (IPv6 in
// brackets), nothing that a resolver could take for something else.
bool plain_host_name(const std::string& name) {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-';
    if (!ok) {
      return false;
    }
  }
  return name[0] != '-';
}

} // namespace

bool take_args(int& argc, char** argv, Options& options, std::string& error) {
  int kept = 1;
  bool host = false;
  bool join = false;
  std::string password;
  bool password_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--host") {
      if (host) {
        error = "--host is given twice";
        return false;
      }
      host = true;
      if (i + 1 < argc && argv[i + 1][0] != '-' && argv[i + 1][0] != '\0') {
        if (!parse_port(argv[i + 1], options.port)) {
          error = std::string("--host takes a port number 1-65535, not ") + argv[i + 1];
          return false;
        }
        ++i;
      }
    } else if (arg == "--join") {
      if (join) {
        error = "--join is given twice";
        return false;
      }
      join = true;
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        error = "missing HOST[:PORT] after --join";
        return false;
      }
      std::string target = argv[++i];
      const size_t colon = target.rfind(':');
      if (colon != std::string::npos) {
        if (!parse_port(target.substr(colon + 1), options.port)) {
          error = "--join takes HOST[:PORT] with a port number 1-65535, not " + target;
          return false;
        }
        target = target.substr(0, colon);
      }
      if (!plain_host_name(target)) {
        error = "--join takes a host name or IPv4 address, not " + target;
        return false;
      }
      options.host = target;
    } else if (arg == "--watch") {
      options.watch = true;
    } else if (arg == "--password") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        error = "missing password after --password";
        return false;
      }
      ++i;
      password = argv[i];
      password_given = true;
      wipe(argv[i], std::strlen(argv[i]));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  if (!password_given) {
    if (const char* env = std::getenv("ZINDREL_PASSWORD"); env && *env) {
      password = env;
      password_given = true;
    }
  }
  if (host && join) {
    error = "--host and --join cannot be used together";
    return false;
  }
  if (options.watch && !join) {
    error = "--watch goes with --join";
    return false;
  }
  if (password_given && !host && !join) {
    error = "--password goes with --host or --join";
    return false;
  }
  options.mode = host ? Options::Mode::HOST : join ? Options::Mode::JOIN : Options::Mode::OFF;
  if (password_given) {
    options.password = true;
    options.password_key = password_key(password);
    wipe(&password[0], password.size());
  }
  return true;
}

// ---------------------------------------------------------------------------
// [SECTION] Sending
// ---------------------------------------------------------------------------

namespace {

void send(ENetPeer* peer, const std::vector<uint8_t>& bytes) {
  ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
  if (packet && enet_peer_send(peer, 0, packet) != 0) {
    enet_packet_destroy(packet);
  }
}

std::string address_text(const ENetAddress& address) {
  char name[64] = "?";
  enet_address_get_host_ip(&address, name, sizeof(name));
  return std::string(name) + ":" + std::to_string(address.port);
}

void note(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", state.wiring.program, text.c_str());
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Host: peers, handshake, directions
// ---------------------------------------------------------------------------

namespace {

HostPeer* entry_of(ENetPeer* peer) {
  for (HostPeer& p : state.peers) {
    if (p.peer == peer) {
      return &p;
    }
  }
  return nullptr;
}

uint8_t guest_slots() {
  uint8_t mask = 0;
  for (const HostPeer& p : state.peers) {
    if (p.peer && p.joined && p.slot >= 0) {
      mask = static_cast<uint8_t>(mask | (1u << p.slot));
    }
  }
  return mask;
}

void show_host_title() {
  if (!state.wiring.show_title) {
    return;
  }
  std::string title = "Zindrel - host on port " + std::to_string(state.options.port) + " - player 1 here";
  const uint8_t mask = guest_slots();
  for (int s = 1; s < MAX_PLAYERS; ++s) {
    if (mask & (1u << s)) {
      title += ", player " + std::to_string(s + 1) + " a guest";
    }
  }
  state.wiring.show_title(title);
}

void send_players() {
  const std::vector<uint8_t> message = encode_players(guest_slots());
  for (HostPeer& p : state.peers) {
    if (p.peer && p.joined && !p.closing) {
      send(p.peer, message);
    }
  }
  show_host_title();
}

// A direction of a slot pressed or released, as the keys bound to it.
void press(int slot, int direction, bool down) {
  const int key = state.wiring.player_key ? state.wiring.player_key(slot, direction) : 0;
  if (key >= 1 && key <= 254) {
    key_event(key, down);
  }
}

void release_all(HostPeer& p) {
  for (int d = 0; d < 4; ++d) {
    if (p.held[d]) {
      p.held[d] = false;
      press(p.slot, d, false);
    }
  }
}

// Turns a peer away: the reason goes to it, then the connection.
void refuse(HostPeer& p, Refusal reason, const std::string& why) {
  note("turned away " + p.address + ": " + why);
  if (p.joined && p.slot >= 0) {
    release_all(p);
  }
  const bool was_player = p.joined && p.slot >= 0;
  send(p.peer, encode_refuse(reason));
  enet_peer_disconnect_later(p.peer, 0);
  p.closing = true;
  p.joined = false;
  p.slot = -1;
  if (was_player) {
    send_players();
  }
}

void send_catch_up(HostPeer& p);

void handle_hello(HostPeer& p, const uint8_t* data, size_t size) {
  Hello hello;
  std::string error;
  if (!decode_hello(data, size, hello, error)) {
    refuse(p, Refusal::PROTOCOL, error);
    return;
  }
  if (hello.version != PROTOCOL_VERSION) {
    refuse(p, Refusal::VERSION,
           "it speaks network protocol version " + std::to_string(hello.version) + ", this host version " +
               std::to_string(PROTOCOL_VERSION));
    return;
  }
  if (hello.rules != RULES_FINGERPRINT) {
    refuse(p, Refusal::RULES, "it runs another build of the game, whose rules may differ");
    return;
  }
  if (state.options.password) {
    const Digest expected = password_proof(state.options.password_key, p.nonce);
    if (!same_bytes(expected.data(), hello.proof.data(), expected.size())) {
      refuse(p, Refusal::PASSWORD, "the password is missing or wrong");
      return;
    }
  }
  int slot = -1;
  if (hello.role == Role::PLAYER) {
    const uint8_t taken = guest_slots();
    for (int s = 1; s < MAX_PLAYERS && slot < 0; ++s) {
      if (!(taken & (1u << s))) {
        slot = s;
      }
    }
    if (slot < 0) {
      refuse(p, Refusal::FULL, "every player slot is taken");
      return;
    }
  } else {
    int watching = 0;
    for (const HostPeer& other : state.peers) {
      watching += (other.peer && other.joined && other.role == Role::SPECTATOR) ? 1 : 0;
    }
    if (watching >= MAX_SPECTATORS) {
      refuse(p, Refusal::SPECTATORS, "every spectator place is taken");
      return;
    }
  }
  p.joined = true;
  p.role = hello.role;
  p.slot = slot;
  p.make_human = slot >= 0;
  send(p.peer, encode_welcome(slot >= 0 ? static_cast<uint8_t>(slot) : SPECTATOR_SLOT));
  send_catch_up(p);
  note(p.address + (slot >= 0 ? " joined as player " + std::to_string(slot + 1) : " joined as a spectator"));
  send_players();
}

void handle_message(HostPeer& p, const uint8_t* data, size_t size) {
  if (p.closing) {
    return;
  }
  if (!take_message(p.limit, now_ms())) {
    refuse(p, Refusal::PROTOCOL, "too many messages");
    return;
  }
  std::string error;
  const MessageRule* rule = check_message(data, size, Sender::PEER, error);
  if (!rule) {
    refuse(p, Refusal::PROTOCOL, error);
    return;
  }
  if (!p.joined) {
    if (rule->type != MSG_HELLO) {
      refuse(p, Refusal::PROTOCOL, std::string("a ") + rule->name + " message before its hello");
      return;
    }
    handle_hello(p, data, size);
    return;
  }
  if (rule->type != MSG_DIRECTION || p.slot < 0) {
    refuse(p, Refusal::PROTOCOL, std::string("a ") + rule->name + " message out of place");
    return;
  }
  int direction = 0;
  bool down = false;
  if (!decode_direction(data, size, direction, down, error)) {
    refuse(p, Refusal::PROTOCOL, error);
    return;
  }
  if (p.held[direction] != down) {
    p.held[direction] = down;
    press(p.slot, direction, down);
  }
}

void handle_connect(ENetPeer* peer) {
  HostPeer* p = entry_of(nullptr);
  if (!p) {
    enet_peer_disconnect_now(peer, 0);
    return;
  }
  *p = HostPeer{};
  p->peer = peer;
  p->address = address_text(peer->address);
  p->connected_ms = now_ms();
  if (getrandom(p->nonce, NONCE_SIZE, 0) != static_cast<ssize_t>(NONCE_SIZE)) {
    for (size_t i = 0; i < NONCE_SIZE; ++i) {
      p->nonce[i] = static_cast<uint8_t>(std::rand());
    }
  }
  configure_peer(peer);
  Challenge challenge;
  challenge.rules = RULES_FINGERPRINT;
  std::memcpy(challenge.nonce, p->nonce, NONCE_SIZE);
  challenge.password = state.options.password;
  send(peer, encode_challenge(challenge));
}

void handle_disconnect(ENetPeer* peer) {
  HostPeer* p = entry_of(peer);
  if (!p) {
    return;
  }
  const bool was_player = p->joined && p->slot >= 0;
  if (was_player) {
    release_all(*p);
    note("player " + std::to_string(p->slot + 1) + " (" + p->address + ") left");
  } else if (p->joined) {
    note("the spectator at " + p->address + " left");
  }
  *p = HostPeer{};
  if (was_player) {
    send_players();
  }
}

// The setup screen's F1-F4 switch a slot between human and computer.
inline constexpr int KEY_F1 = 59;

// A joined player's slot becomes human: once the setup screen reads keys
// from an empty queue (not in a match, where the slot's kind is fixed), its
// F key is pressed as if at the host's keyboard, so every peer sees it.
void make_slots_human() {
  if (!state.wiring.slot_is_computer || receiver_installed() || !key_queue_empty()) {
    return;
  }
  for (HostPeer& p : state.peers) {
    if (!p.peer || !p.joined || !p.make_human) {
      continue;
    }
    p.make_human = false;
    if (state.wiring.slot_is_computer(p.slot)) {
      key_event(KEY_F1 + p.slot, true);
      key_event(KEY_F1 + p.slot, false);
      return; // one key at a time: the next waits until the queue is read
    }
  }
}

void host_event(const ENetEvent& event) {
  switch (event.type) {
  case ENET_EVENT_TYPE_CONNECT: handle_connect(event.peer); break;
  case ENET_EVENT_TYPE_RECEIVE:
    if (HostPeer* p = entry_of(event.peer)) {
      handle_message(*p, event.packet->data, event.packet->dataLength);
    }
    enet_packet_destroy(event.packet);
    break;
  case ENET_EVENT_TYPE_DISCONNECT: handle_disconnect(event.peer); break;
  case ENET_EVENT_TYPE_NONE: break;
  }
}

// Everything that came in since the last look, without waiting.
void host_service() {
  for (const ENetEvent& event : state.deferred) {
    host_event(event);
  }
  state.deferred.clear();
  ENetEvent event;
  while (enet_host_service(state.host, &event, 0) > 0) {
    host_event(event);
  }
  const double now = now_ms();
  for (HostPeer& p : state.peers) {
    if (p.peer && !p.joined && !p.closing && now - p.connected_ms > HANDSHAKE_MS) {
      refuse(p, Refusal::TIMEOUT, "no handshake in time");
    }
  }
  make_slots_human();
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Host: the stream
// ---------------------------------------------------------------------------

namespace {

// A STREAM or END message: the records [from, to) of the run as a
// recording whose end record stands at (wait, ms).
std::vector<uint8_t> stream_message(MessageType type, size_t from, size_t to, const replay::Ending& end) {
  const replay::Recording& run = replay::run();
  replay::Recording piece;
  piece.seed = run.seed;
  piece.alloc_limit = run.alloc_limit;
  piece.clock = run.clock;
  piece.records.assign(run.records.begin() + static_cast<long>(from), run.records.begin() + static_cast<long>(to));
  piece.ending = end;
  std::vector<uint8_t> out = {type};
  const std::vector<uint8_t> bytes = replay::encode(piece);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

replay::Ending progress_end(uint64_t wait, uint64_t ms) {
  replay::Ending end;
  end.how = replay::Ending::EXIT;
  end.wait = wait;
  end.ms = ms;
  return end;
}

// The run so far to a peer that just joined: records [0, sent), in pieces
// cut between waits, the last one ending at done_wait.
void send_catch_up(HostPeer& p) {
  const std::vector<replay::Record>& records = replay::run().records;
  size_t from = 0;
  do {
    size_t to = from;
    size_t bytes = 0;
    while (to < state.sent && (bytes < STREAM_PIECE || records[to].wait == records[to - 1].wait)) {
      bytes += 24 + records[to].name.size() + records[to].data.size();
      ++to;
    }
    // A piece that stops inside the run ends just before the wait of the
    // next record, which the next piece completes.
    const bool last = to >= state.sent;
    const uint64_t wait = last ? state.done_wait : records[to].wait - 1;
    uint64_t ms = to > 0 ? records[to - 1].ms : 0;
    if (last) {
      ms = state.stream_ms;
    }
    send(p.peer, stream_message(MSG_STREAM, from, to, progress_end(std::max(wait, to > 0 ? records[to - 1].wait : 0), ms)));
    from = to;
  } while (from < state.sent);
}

void broadcast(const std::vector<uint8_t>& message) {
  for (HostPeer& p : state.peers) {
    if (p.peer && p.joined && !p.closing) {
      send(p.peer, message);
    }
  }
}

bool anyone_joined() {
  for (const HostPeer& p : state.peers) {
    if (p.peer && p.joined && !p.closing) {
      return true;
    }
  }
  return false;
}

// The end of host wait `wait`: its records (or just that it is finished)
// to every peer.
void stream_wait(uint64_t wait) {
  const std::vector<replay::Record>& records = replay::run().records;
  if (state.sent < records.size()) {
    state.stream_ms = std::max(state.stream_ms, records.back().ms);
  }
  if (anyone_joined()) {
    if (state.sent < records.size()) {
      broadcast(stream_message(MSG_STREAM, state.sent, records.size(), progress_end(wait, state.stream_ms)));
    } else {
      broadcast(encode_position(MSG_PROGRESS, Position{wait, state.stream_ms}));
    }
  }
  state.sent = records.size();
  state.done_wait = wait;
  enet_host_flush(state.host);
}

// Every wait of the host: the state hash now and then at its start, then
// the wait itself, then the peers' messages (their directions arrive in
// this wait) and the stream.
template <typename Wait>
void host_wait(Wait wait) {
  const uint64_t w = wait_count();
  const double now = now_ms();
  if (now - state.last_hash_ms >= HASH_EVERY_MS && anyone_joined()) {
    state.last_hash_ms = now;
    broadcast(encode_position(MSG_HASH, Position{w, replay::state_hash()}));
  }
  wait();
  host_service();
  stream_wait(w);
}

// While the program sleeps long, ENet still has to answer: a peer's
// datagrams that wait unread in the socket are acknowledged late, and ENet
// takes the whole sleep for the round trip. Its retransmission timeout then
// grows to seconds (a round trip of 1.4 s after the match's 1.5 s start
// delay), and a datagram lost in the next moments is sent again only that
// much later, doubled at each loss, while the ordered stream behind it
// stalls: the peer falls seconds behind. So during a long sleep another
// thread runs ENet (the program's thread leaves it alone until the sleep
// is over); what it received waits, in order, for the host's next look,
// so that every peer's message still arrives at a wait of the program.
class LinkKeeper {
public:
  LinkKeeper() : thread_([this]() { run(); }) {}
  ~LinkKeeper() {
    stop_ = true;
    thread_.join();
  }
  LinkKeeper(const LinkKeeper&) = delete;
  LinkKeeper& operator=(const LinkKeeper&) = delete;

private:
  void run() {
    ENetEvent event;
    while (!stop_) {
      if (enet_host_service(state.host, &event, 1) > 0) {
        state.deferred.push_back(event);
      }
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void host_sleep(int ms) {
  host_wait([ms]() {
    if (ms < LONG_WAIT_MS) {
      state.inner.sleep_ms(ms);
      return;
    }
    LinkKeeper keeper;
    state.inner.sleep_ms(ms);
  });
}

void host_wait_event() {
  host_wait([]() { state.inner.wait_event(); });
}

void host_poll() {
  host_wait([]() { state.inner.poll(); });
}

// After the run: the records not yet streamed and how it ended, then every
// peer let go (within FAREWELL_MS).
void host_farewell() {
  const replay::Recording& run = replay::run();
  if (anyone_joined()) {
    broadcast(stream_message(MSG_END, state.sent, run.records.size(), run.ending));
  }
  for (HostPeer& p : state.peers) {
    if (p.peer) {
      enet_peer_disconnect_later(p.peer, 0);
    }
  }
  const double until = now_ms() + FAREWELL_MS;
  ENetEvent event;
  for (;;) {
    bool left = false;
    for (const HostPeer& p : state.peers) {
      left = left || p.peer != nullptr;
    }
    if (!left || now_ms() > until) {
      break;
    }
    if (enet_host_service(state.host, &event, 10) > 0) {
      if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
        if (HostPeer* p = entry_of(event.peer)) {
          *p = HostPeer{};
        }
      } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        enet_packet_destroy(event.packet);
      }
    }
  }
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Peer: receiving the stream
// ---------------------------------------------------------------------------

namespace {

void lose(const std::string& reason) {
  if (!state.lost && !state.ended) {
    state.lost = true;
    state.lost_reason = reason;
  }
}

// A host that breaks the protocol is left.
void leave(const std::string& reason) {
  lose("the host sent " + reason);
  if (state.server) {
    enet_peer_disconnect_now(state.server, 0);
    state.server = nullptr;
  }
}

bool take_stream(const uint8_t* data, size_t size, bool end) {
  replay::Recording piece;
  std::string error;
  if (!replay::decode(data + 1, size - 1, piece, error)) {
    leave("a damaged stream (" + error + ")");
    return false;
  }
  if (!state.live) {
    if (state.have_start) {
      leave("a second start of the run");
      return false;
    }
    state.start_run = piece;
    state.have_start = true;
  } else {
    const replay::Recording& run = replay::run();
    if (piece.seed != run.seed || piece.alloc_limit != run.alloc_limit || piece.clock != run.clock) {
      leave("a stream of another run");
      return false;
    }
    // Records follow each other; an input event may not fall in a wait the
    // stream already finished (a file read may: it comes after its wait).
    const uint64_t last = run.records.empty() ? 0 : run.records.back().wait;
    for (const replay::Record& r : piece.records) {
      const bool finished = r.kind == replay::Record::FILE_READ ? r.wait < state.known_wait : r.wait <= state.known_wait;
      if (r.wait < last || finished) {
        leave("records out of order");
        return false;
      }
    }
    for (replay::Record& r : piece.records) {
      replay::live_add(std::move(r));
    }
  }
  if (end) {
    state.ended = true;
    if (state.live) {
      replay::live_end(piece.ending);
    } else {
      state.start_run.ending = piece.ending;
    }
  } else if (piece.ending.wait >= state.known_wait) {
    state.known_wait = piece.ending.wait;
  } else {
    leave("a stream that goes back");
    return false;
  }
  return true;
}

void peer_message(const uint8_t* data, size_t size) {
  std::string error;
  const MessageRule* rule = check_message(data, size, Sender::HOST, error);
  if (!rule) {
    leave(error);
    return;
  }
  switch (rule->type) {
  case MSG_STREAM:
  case MSG_END:
    take_stream(data, size, rule->type == MSG_END);
    return;
  case MSG_PROGRESS: {
    Position p;
    if (!state.have_start || !decode_position(data, size, p) || p.wait < state.known_wait) {
      leave("a progress message out of place");
      return;
    }
    state.known_wait = p.wait;
    return;
  }
  case MSG_HASH: {
    Position p;
    if (!state.have_start || !decode_position(data, size, p)) {
      leave("a state hash out of place");
      return;
    }
    state.hashes.push_back(p);
    return;
  }
  case MSG_PLAYERS: {
    uint8_t guests = 0;
    if (!decode_players(data, size, guests, error)) {
      leave(error);
      return;
    }
    state.guests = guests;
    if (state.wiring.show_title) {
      std::string title = "Zindrel - ";
      title += state.slot >= 0 ? "player " + std::to_string(state.slot + 1) + " here" : "watching";
      title += " - player 1 the host";
      for (int s = 1; s < MAX_PLAYERS; ++s) {
        if ((guests & (1u << s)) && s != state.slot) {
          title += ", player " + std::to_string(s + 1) + " a guest";
        }
      }
      state.wiring.show_title(title);
    }
    return;
  }
  default: leave(std::string("a ") + rule->name + " message out of place"); return;
  }
}

// Takes what came in; waits at most timeout_ms for the first event.
void peer_service(int timeout_ms) {
  if (!state.host) {
    return;
  }
  ENetEvent event;
  int timeout = timeout_ms;
  while (enet_host_service(state.host, &event, static_cast<enet_uint32>(timeout)) > 0) {
    timeout = 0;
    if (event.type == ENET_EVENT_TYPE_RECEIVE) {
      if (state.server && !state.lost) {
        peer_message(event.packet->data, event.packet->dataLength);
      }
      enet_packet_destroy(event.packet);
    } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
      state.server = nullptr;
      lose("the connection to the host was lost (the stream was complete through wait " +
           std::to_string(state.known_wait) + ")");
    }
    if (!state.host) {
      return;
    }
  }
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Peer: the live playback
// ---------------------------------------------------------------------------

namespace {

// Called by the playback: returns once the stream is complete through
// `wait`, or has ended. At the start of a wait it also compares the host's
// state hash of that wait, if one came.
void peer_await(uint64_t wait, bool wait_start) {
  // Catching up, the stream is already in: a look at the network every
  // QUIET_WAITS waits is enough.
  static constexpr unsigned QUIET_WAITS = 64;
  const bool known = state.known_wait >= wait || state.ended;
  if (!known || ++state.quiet_waits >= QUIET_WAITS) {
    state.quiet_waits = 0;
    peer_service(0);
  }
  for (;;) {
    if (state.known_wait >= wait || state.ended) {
      break;
    }
    if (state.lost) {
      note(state.lost_reason + "; the game cannot go on here");
      throw Shutdown{STATUS_LOST, false};
    }
    // Nothing to do until the host's next message: look at the window and
    // the keyboard (the peer's own directions go out from there).
    state.inner.poll();
    peer_service(0);
  }
  if (!wait_start) {
    return;
  }
  while (!state.hashes.empty() && state.hashes.front().wait < wait) {
    state.hashes.pop_front();
  }
  if (!state.hashes.empty() && state.hashes.front().wait == wait) {
    const uint64_t expected = state.hashes.front().value;
    state.hashes.pop_front();
    if (replay::state_hash() != expected) {
      note("the screen went out of step with the host's at wait " + std::to_string(wait) + "; leaving the game");
      lose("out of step");
      throw Shutdown{STATUS_OUT_OF_STEP, false};
    }
  }
}

// The peer's own keyboard: its player's direction keys become directions
// for the host; every other key goes nowhere.
void peer_key(int kind, int key, bool down) {
  if (kind != 0 || state.slot < 0 || !state.server || state.lost) {
    return;
  }
  for (int d = 0; d < 4; ++d) {
    if (state.wiring.own_keys[d] == key && state.held[d] != down) {
      state.held[d] = down;
      send(state.server, encode_direction(d, down));
      enet_host_flush(state.host);
    }
  }
}

// The handshake: challenge, hello, then the welcome (or a refusal) and the
// start of the run.
bool join(std::string& error, int& status) {
  status = STATUS_REFUSED;
  ENetAddress address;
  if (enet_address_set_host(&address, state.options.host.c_str()) != 0) {
    error = "cannot find the host " + state.options.host;
    return false;
  }
  address.port = state.options.port;
  state.host = enet_host_create(nullptr, 1, 1, 0, 0);
  if (!state.host) {
    error = "cannot open a network socket";
    return false;
  }
  state.host->maximumPacketSize = MAX_STREAM_SIZE;
  state.server = enet_host_connect(state.host, &address, 1, 0);
  if (!state.server) {
    error = "cannot connect to " + state.options.host;
    return false;
  }
  enet_peer_timeout(state.server, 0, TIMEOUT_MIN_MS, TIMEOUT_MAX_MS);
  const std::string where = state.options.host + ":" + std::to_string(state.options.port);
  enum { CONNECTING, CHALLENGED, WELCOMED } stage = CONNECTING;
  state.slot = -2;
  const double until = now_ms() + JOIN_TIMEOUT_MS;
  ENetEvent event;
  while (!state.have_start) {
    const double left = until - now_ms();
    if (left <= 0) {
      error = "no answer from the host at " + where;
      return false;
    }
    if (enet_host_service(state.host, &event, static_cast<enet_uint32>(std::min(left, 100.0) + 1)) <= 0) {
      continue;
    }
    if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
      state.server = nullptr;
      error = "the host at " + where + " closed the connection";
      return false;
    }
    if (event.type == ENET_EVENT_TYPE_CONNECT) {
      configure_peer(state.server);
      continue;
    }
    if (event.type != ENET_EVENT_TYPE_RECEIVE) {
      continue;
    }
    std::vector<uint8_t> bytes(event.packet->data, event.packet->data + event.packet->dataLength);
    enet_packet_destroy(event.packet);
    std::string reason;
    const MessageRule* rule = check_message(bytes.data(), bytes.size(), Sender::HOST, reason);
    if (rule && rule->type == MSG_REFUSE) {
      Refusal refusal;
      uint16_t version = 0;
      if (!decode_refuse(bytes.data(), bytes.size(), refusal, version, reason)) {
        error = "the host sent " + reason;
      } else {
        error = "the host at " + where + " refused to let this program join: " + refusal_text(refusal, version);
      }
      return false;
    }
    if (stage == CONNECTING && rule && rule->type == MSG_CHALLENGE) {
      Challenge challenge;
      if (!decode_challenge(bytes.data(), bytes.size(), challenge, reason)) {
        error = "the host sent " + reason;
        return false;
      }
      // The host refuses a peer of another version or rules with its reason;
      // this side says so too once the refusal comes.
      if (challenge.version != PROTOCOL_VERSION) {
        note("the host speaks network protocol version " + std::to_string(challenge.version) +
             ", this program version " + std::to_string(PROTOCOL_VERSION));
      } else if (challenge.rules != RULES_FINGERPRINT) {
        note("the host runs another build of the game, whose rules may differ");
      }
      if (challenge.password && !state.options.password) {
        note("the host wants a password (--password)");
      }
      Hello hello;
      hello.rules = RULES_FINGERPRINT;
      hello.role = state.options.watch ? Role::SPECTATOR : Role::PLAYER;
      if (state.options.password) {
        hello.proof = password_proof(state.options.password_key, challenge.nonce);
      }
      send(state.server, encode_hello(hello));
      enet_host_flush(state.host);
      stage = CHALLENGED;
      continue;
    }
    if (stage == CHALLENGED && rule && rule->type == MSG_WELCOME) {
      uint8_t slot = 0;
      if (!decode_welcome(bytes.data(), bytes.size(), slot, reason)) {
        error = "the host sent " + reason;
        return false;
      }
      if ((slot == SPECTATOR_SLOT) != state.options.watch || slot == 0) {
        error = "the host gave a slot this program did not ask for";
        return false;
      }
      state.slot = slot == SPECTATOR_SLOT ? -1 : slot;
      stage = WELCOMED;
      continue;
    }
    if (stage == WELCOMED && rule && (rule->type == MSG_STREAM || rule->type == MSG_END)) {
      if (!take_stream(bytes.data(), bytes.size(), rule->type == MSG_END)) {
        error = state.lost_reason;
        return false;
      }
      continue;
    }
    error = "the host at " + where + " sent " + (rule ? std::string("a ") + rule->name + " message out of place" : reason);
    return false;
  }
  note(state.slot >= 0 ? "joined " + where + " as player " + std::to_string(state.slot + 1)
                       : "watching the game at " + where);
  return true;
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Start and finish
// ---------------------------------------------------------------------------

bool active() {
  return state.open;
}

bool hosting() {
  return state.open && state.options.mode == Options::Mode::HOST;
}

bool prepare_run(replay::Args& args, std::string& error) {
  if (!args.replay_path.empty()) {
    error = "--replay cannot be used with --host or --join";
    return false;
  }
  args.keep_run = true;
  return true;
}

bool open(const Options& options, const Wiring& wiring, std::string& error, int& status) {
  reset_net();
  state.options = options;
  state.wiring = wiring;
  state.start = SteadyClock::now();
  status = STATUS_REFUSED;
  if (options.mode == Options::Mode::OFF) {
    return true;
  }
  if (enet_initialize() != 0) {
    error = "cannot start the network library";
    return false;
  }
  state.enet_started = true;
  if (options.mode == Options::Mode::HOST) {
    ENetAddress address;
    address.host = ENET_HOST_ANY;
    address.port = options.port;
    state.host = enet_host_create(&address, MAX_CONNECTIONS, 1, 0, 0);
    if (!state.host) {
      error = "cannot listen on port " + std::to_string(options.port) + " (is it in use?)";
      reset_net();
      return false;
    }
    // Peers send only small messages: a longer one up to this size is
    // dropped with its peer; ENet ignores anything longer unread.
    state.host->maximumPacketSize = 8192;
    state.host->maximumWaitingData = 64 * 1024;
    state.open = true;
    note("hosting on port " + std::to_string(options.port) +
         (options.password ? " (with a password)" : ""));
    return true;
  }
  if (!join(error, status)) {
    reset_net();
    return false;
  }
  state.open = true;
  return true;
}

void begin() {
  if (!state.open) {
    replay::begin();
    return;
  }
  if (state.options.mode == Options::Mode::HOST) {
    replay::begin();
    state.inner = layer_waits(host_sleep, host_wait_event, host_poll);
    show_host_title();
    return;
  }
  state.inner = current_backend();
  replay::Live live;
  live.await = peer_await;
  live.key = peer_key;
  replay::begin_live(state.start_run, live);
  state.live = true;
  if (state.ended) {
    replay::live_end(state.start_run.ending);
  }
  if (state.wiring.show_title) {
    state.wiring.show_title(state.slot >= 0 ? "Zindrel - player " + std::to_string(state.slot + 1) + " here"
                                            : "Zindrel - watching");
  }
}

int finish(int status) {
  if (!state.open) {
    return status;
  }
  if (state.options.mode == Options::Mode::HOST) {
    host_farewell();
  } else if (state.ended && !state.lost) {
    note("the host ended the game");
  }
  reset_net();
  return status;
}

Traffic traffic() {
  Traffic t;
  if (state.host) {
    t.sent = state.host->totalSentData;
    t.received = state.host->totalReceivedData;
  }
  return t;
}

void reset_net() {
  for (const ENetEvent& event : state.deferred) {
    if (event.type == ENET_EVENT_TYPE_RECEIVE) {
      enet_packet_destroy(event.packet);
    }
  }
  if (state.host) {
    if (state.server) {
      enet_peer_disconnect_now(state.server, 0);
    }
    enet_host_destroy(state.host);
  }
  if (state.enet_started) {
    enet_deinitialize();
  }
  state = NetState{};
}

} // namespace platform::net
