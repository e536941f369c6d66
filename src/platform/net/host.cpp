// The host: streams its run to its peers and takes their players'
// directions.
//
// [SECTION] State
// [SECTION] Peers, handshake, directions
// [SECTION] The stream
// [SECTION] Open, begin, finish

#include "platform/net/host.h"

#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/backend.h"
#include "platform/net/rules_fingerprint.h"
#include "platform/net/session.h"

namespace platform::net {

// ---------------------------------------------------------------------------
// [SECTION] State
// ---------------------------------------------------------------------------

namespace {

// Connections the host keeps at once: players, spectators, and a few more
// that are being refused (in a room every player is a peer).
inline constexpr int MAX_CONNECTIONS = MAX_PLAYERS + MAX_SPECTATORS + 4;
// A peer must say hello within this time after connecting.
inline constexpr double HANDSHAKE_MS = 3000;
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
  int conn = -1;             // the link's connection; -1: a free entry
  std::string address;       // for messages
  uint8_t nonce[NONCE_SIZE] = {};
  double connected_ms = 0;
  bool joined = false;       // the handshake passed: it gets the stream
  bool closing = false;      // refused or dropped: waiting for the link to let go
  Role role = Role::PLAYER;
  int slot = -1;             // player slot 1-3, or -1
  bool make_human = false;   // its slot is still to be made a human one
  bool held[4] = {};         // directions it holds down
  uint64_t order = 0;        // when it joined: in a room the earliest player owns it
  std::vector<int> keys;     // the owner's other keys it holds down
  bool made_room = false;    // in a room: this peer made it (and may set its password)
  bool password_ok = false;  // in a room with a password: it gave the right one
  RateLimit limit;
};

struct HostState {
  HostPeer peers[MAX_CONNECTIONS];
  Backend inner;             // the backend that begin wrapped
  size_t sent = 0;           // records of the run streamed so far
  uint64_t done_wait = 0;    // the last wait streamed as finished
  uint64_t stream_ms = 0;    // the latest time in the stream
  double last_hash_ms = -HASH_EVERY_MS;
  uint64_t joins = 0;        // peers joined so far
  int owner = -1;            // in a room: the owner's connection, or -1
  std::string room_hash;     // in a room: its password's memory-hard hash, or ""
  double next_try_ms = 0;    // a wrong room password: the next try is heard from then on
};

HostState host;

const Link& link() {
  return *session().link;
}

void send(const HostPeer& p, const std::vector<uint8_t>& bytes) {
  link().send(p.conn, bytes);
}

// A room on zindrel-server: no keyboard of its own; its players are all
// peers, and its owner's keys are the setup screen's.
bool in_room() {
  return !session().options.room.empty();
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Peers, handshake, directions
// ---------------------------------------------------------------------------

namespace {

HostPeer* entry_of(int conn) {
  for (HostPeer& p : host.peers) {
    if (p.conn == conn) {
      return &p;
    }
  }
  return nullptr;
}

uint8_t guest_slots() {
  uint8_t mask = 0;
  for (const HostPeer& p : host.peers) {
    if (p.conn >= 0 && p.joined && p.slot >= 0) {
      mask = static_cast<uint8_t>(mask | (1u << p.slot));
    }
  }
  return mask;
}

void show_host_title() {
  const Wiring& wiring = session().wiring;
  if (!wiring.show_title || in_room()) {
    return;
  }
  std::string title = "Zindrel - host on port " + std::to_string(session().options.port) + " - player 1 here";
  const uint8_t mask = guest_slots();
  for (int s = 1; s < MAX_PLAYERS; ++s) {
    if (mask & (1u << s)) {
      title += ", player " + std::to_string(s + 1) + " a guest";
    }
  }
  wiring.show_title(title);
}

// In a room: the earliest joined player that is still there owns it.
void choose_owner() {
  const HostPeer* owner = nullptr;
  for (const HostPeer& p : host.peers) {
    if (p.conn >= 0 && p.joined && !p.closing && p.slot >= 0 && (!owner || p.order < owner->order)) {
      owner = &p;
    }
  }
  const int conn = owner ? owner->conn : -1;
  if (conn != host.owner && owner) {
    note("player " + std::to_string(owner->slot + 1) + " (" + owner->address + ") owns the room now");
  }
  host.owner = conn;
}

RoomInfo room_info() {
  RoomInfo info;
  info.players = guest_slots();
  for (const HostPeer& p : host.peers) {
    if (p.conn >= 0 && p.joined && !p.closing && p.role == Role::SPECTATOR) {
      ++info.spectators;
    }
    if (p.conn == host.owner && host.owner >= 0) {
      info.owner = static_cast<uint8_t>(p.slot);
    }
  }
  return info;
}

void send_players() {
  const std::vector<uint8_t> message = encode_players(guest_slots());
  std::vector<uint8_t> info;
  if (in_room()) {
    choose_owner();
    info = encode_room_info(room_info());
  }
  for (HostPeer& p : host.peers) {
    if (p.conn >= 0 && p.joined && !p.closing) {
      send(p, message);
      if (!info.empty()) {
        send(p, info);
      }
    }
  }
  show_host_title();
}

// The room's owner presses a key of the setup screen (or of the match:
// Esc, the pause): any key but those that steer a player, which go only as
// directions.
void owner_key(HostPeer& p, int key, bool down) {
  const Wiring& wiring = session().wiring;
  for (int slot = 0; slot < MAX_PLAYERS; ++slot) {
    for (int d = 0; d < 4; ++d) {
      if (wiring.player_key && wiring.player_key(slot, d) == key) {
        return;
      }
    }
  }
  const auto held = std::find(p.keys.begin(), p.keys.end(), key);
  if (down == (held != p.keys.end())) {
    return;
  }
  if (down) {
    p.keys.push_back(key);
  } else {
    p.keys.erase(held);
  }
  key_event(key, down);
}

// A direction of a slot pressed or released, as the keys bound to it.
void press(int slot, int direction, bool down) {
  const Wiring& wiring = session().wiring;
  const int key = wiring.player_key ? wiring.player_key(slot, direction) : 0;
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
  for (int key : p.keys) {
    key_event(key, false);
  }
  p.keys.clear();
}

// Turns a peer away: the reason goes to it, then the connection.
void refuse(HostPeer& p, Refusal reason, const std::string& why) {
  note("turned away " + p.address + ": " + why);
  if (p.joined && p.slot >= 0) {
    release_all(p);
  }
  const bool was_player = p.joined && p.slot >= 0;
  send(p, encode_refuse(reason));
  link().disconnect(p.conn, false);
  p.closing = true;
  p.joined = false;
  p.slot = -1;
  if (was_player) {
    send_players();
  }
}

void send_catch_up(HostPeer& p);

void handle_hello(HostPeer& p, const uint8_t* data, size_t size) {
  const Options& options = session().options;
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
  if (in_room() && !host.room_hash.empty() && !p.password_ok) {
    refuse(p, Refusal::PASSWORD, "the password is missing or wrong");
    return;
  }
  if (options.password) {
    const Digest expected = password_proof(options.password_key, p.nonce);
    if (!same_bytes(expected.data(), hello.proof.data(), expected.size())) {
      refuse(p, Refusal::PASSWORD, "the password is missing or wrong");
      return;
    }
  }
  int slot = -1;
  if (hello.role == Role::PLAYER) {
    const uint8_t taken = guest_slots();
    for (int s = in_room() ? 0 : 1; s < MAX_PLAYERS && slot < 0; ++s) {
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
    for (const HostPeer& other : host.peers) {
      watching += (other.conn >= 0 && other.joined && other.role == Role::SPECTATOR) ? 1 : 0;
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
  p.order = ++host.joins;
  send(p, encode_welcome(slot >= 0 ? static_cast<uint8_t>(slot) : SPECTATOR_SLOT));
  send_catch_up(p);
  note(p.address + (slot >= 0 ? " joined as player " + std::to_string(slot + 1) : " joined as a spectator"));
  send_players();
}

// A room's password, before the hello: the peer that made the room sets it
// (only a hash made with a random salt of its own is kept); any other is
// checked against it, one wrong try a second at most for the room.
void room_password(HostPeer& p, const uint8_t* data, size_t size) {
  std::string password(reinterpret_cast<const char*>(data), size);
  if (p.made_room && host.room_hash.empty() && host.joins == 0) {
    char hash[crypto_pwhash_STRBYTES];
    if (sodium_init() < 0 ||
        crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
      sodium_memzero(&password[0], password.size());
      refuse(p, Refusal::PROTOCOL, "the room's password could not be kept (out of memory)");
      return;
    }
    host.room_hash = hash;
    p.password_ok = true;
    note("the room has a password");
  } else if (!host.room_hash.empty()) {
    if (now_ms() < host.next_try_ms) {
      sodium_memzero(&password[0], password.size());
      refuse(p, Refusal::PASSWORD, "a password try too soon after a wrong one");
      return;
    }
    p.password_ok = crypto_pwhash_str_verify(host.room_hash.c_str(), password.data(), password.size()) == 0;
    if (!p.password_ok) {
      host.next_try_ms = now_ms() + 1000;
    }
  }
  sodium_memzero(&password[0], password.size());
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
  if (!p.joined && rule->type == MSG_PASSWORD && in_room()) {
    room_password(p, data + 1, size - 1);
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
  if (rule->type == MSG_KEY && in_room() && p.slot >= 0) {
    int key = 0;
    bool down = false;
    if (!decode_key(data, size, key, down, error)) {
      refuse(p, Refusal::PROTOCOL, error);
      return;
    }
    if (p.conn == host.owner) {
      owner_key(p, key, down);
    }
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

void handle_connect(int conn) {
  HostPeer* p = entry_of(-1);
  if (!p) {
    link().disconnect(conn, true);
    return;
  }
  *p = HostPeer{};
  p->conn = conn;
  p->address = link().address(conn);
  p->connected_ms = now_ms();
  // The challenge is only as good as its nonce: without the system's
  // random bytes the peer is turned away.
  if (getrandom(p->nonce, NONCE_SIZE, 0) != static_cast<ssize_t>(NONCE_SIZE)) {
    link().disconnect(conn, true);
    *p = HostPeer{};
    return;
  }
  Challenge challenge;
  challenge.rules = RULES_FINGERPRINT;
  std::memcpy(challenge.nonce, p->nonce, NONCE_SIZE);
  challenge.password = session().options.password || !host.room_hash.empty();
  p->made_room = in_room() && room_link_made_room(conn);
  send(*p, encode_challenge(challenge));
}

void handle_disconnect(int conn) {
  HostPeer* p = entry_of(conn);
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
  const Wiring& wiring = session().wiring;
  if (!wiring.slot_is_computer || receiver_installed() || !key_queue_empty()) {
    return;
  }
  for (HostPeer& p : host.peers) {
    if (p.conn < 0 || !p.joined || !p.make_human) {
      continue;
    }
    p.make_human = false;
    if (wiring.slot_is_computer(p.slot)) {
      key_event(KEY_F1 + p.slot, true);
      key_event(KEY_F1 + p.slot, false);
      return; // one key at a time: the next waits until the queue is read
    }
  }
}

void host_event(const LinkEvent& event) {
  switch (event.kind) {
  case LinkEvent::CONNECT: handle_connect(event.conn); break;
  case LinkEvent::RECEIVE:
    if (HostPeer* p = entry_of(event.conn)) {
      handle_message(*p, event.data.data(), event.data.size());
    }
    break;
  case LinkEvent::DISCONNECT: handle_disconnect(event.conn); break;
  case LinkEvent::NONE: break;
  }
}

// Everything that came in since the last look, without waiting.
void host_service() {
  LinkEvent event;
  while (link().receive(event, 0)) {
    host_event(event);
  }
  const double now = now_ms();
  for (HostPeer& p : host.peers) {
    if (p.conn >= 0 && !p.joined && !p.closing && now - p.connected_ms > HANDSHAKE_MS) {
      refuse(p, Refusal::TIMEOUT, "no handshake in time");
    }
  }
  make_slots_human();
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] The stream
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
    while (to < host.sent && (bytes < STREAM_PIECE || records[to].wait == records[to - 1].wait)) {
      bytes += 24 + records[to].name.size() + records[to].data.size();
      ++to;
    }
    // A piece that stops inside the run ends just before the wait of the
    // next record, which the next piece completes.
    const bool last = to >= host.sent;
    const uint64_t wait = last ? host.done_wait : records[to].wait - 1;
    uint64_t ms = to > 0 ? records[to - 1].ms : 0;
    if (last) {
      ms = host.stream_ms;
    }
    send(p, stream_message(MSG_STREAM, from, to, progress_end(std::max(wait, to > 0 ? records[to - 1].wait : 0), ms)));
    from = to;
  } while (from < host.sent);
}

void broadcast(const std::vector<uint8_t>& message) {
  for (HostPeer& p : host.peers) {
    if (p.conn >= 0 && p.joined && !p.closing) {
      send(p, message);
    }
  }
}

bool anyone_joined() {
  for (const HostPeer& p : host.peers) {
    if (p.conn >= 0 && p.joined && !p.closing) {
      return true;
    }
  }
  return false;
}

// The end of host wait `wait`: its records (or just that it is finished)
// to every peer.
void stream_wait(uint64_t wait) {
  const std::vector<replay::Record>& records = replay::run().records;
  if (host.sent < records.size()) {
    host.stream_ms = std::max(host.stream_ms, records.back().ms);
  }
  if (anyone_joined()) {
    if (host.sent < records.size()) {
      broadcast(stream_message(MSG_STREAM, host.sent, records.size(), progress_end(wait, host.stream_ms)));
    } else {
      broadcast(encode_position(MSG_PROGRESS, Position{wait, host.stream_ms}));
    }
  }
  host.sent = records.size();
  host.done_wait = wait;
  link().flush();
}

// Every wait of the host: the state hash now and then at its start, then
// the wait itself, then the peers' messages (their directions arrive in
// this wait) and the stream.
template <typename Wait>
void host_wait(Wait wait) {
  const uint64_t w = wait_count();
  const double now = now_ms();
  if (now - host.last_hash_ms >= HASH_EVERY_MS && anyone_joined()) {
    host.last_hash_ms = now;
    broadcast(encode_position(MSG_HASH, Position{w, replay::state_hash()}));
  }
  wait();
  host_service();
  stream_wait(w);
}

// While the program sleeps long, the link answers the peers by itself (see
// Link::keep_alive); what it received is handled at the end of the wait.
void host_sleep(int ms) {
  host_wait([ms]() {
    if (ms < LONG_WAIT_MS) {
      host.inner.sleep_ms(ms);
      return;
    }
    link().keep_alive(true);
    host.inner.sleep_ms(ms);
    link().keep_alive(false);
  });
}

void host_wait_event() {
  host_wait([]() { host.inner.wait_event(); });
}

void host_poll() {
  host_wait([]() { host.inner.poll(); });
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Open, begin, finish
// ---------------------------------------------------------------------------

bool host_open(std::string& error) {
  const Options& options = session().options;
  if (!link().listen(options.port, MAX_CONNECTIONS, error)) {
    return false;
  }
  if (in_room()) {
    note("room " + options.room + " open" + (options.password ? " (with a password)" : ""));
  } else {
    note("hosting on port " + std::to_string(options.port) + (options.password ? " (with a password)" : ""));
  }
  return true;
}

void host_begin() {
  replay::begin();
  host.inner = layer_waits(host_sleep, host_wait_event, host_poll);
  show_host_title();
}

// After the run: the records not yet streamed and how it ended, then every
// peer let go (within FAREWELL_MS).
void host_finish() {
  const replay::Recording& run = replay::run();
  if (anyone_joined()) {
    broadcast(stream_message(MSG_END, host.sent, run.records.size(), run.ending));
  }
  for (HostPeer& p : host.peers) {
    if (p.conn >= 0) {
      link().disconnect(p.conn, false);
    }
  }
  const double until = now_ms() + FAREWELL_MS;
  LinkEvent event;
  for (;;) {
    bool left = false;
    for (const HostPeer& p : host.peers) {
      left = left || p.conn >= 0;
    }
    if (!left || now_ms() > until) {
      break;
    }
    if (link().receive(event, 10) && event.kind == LinkEvent::DISCONNECT) {
      if (HostPeer* p = entry_of(event.conn)) {
        *p = HostPeer{};
      }
    }
  }
}

void reset_host() {
  host = HostState{};
}

} // namespace platform::net
