// The host: streams its run to its peers and takes their players'
// directions.
//
// [SECTION] State
// [SECTION] Peers, handshake, directions
// [SECTION] The stream
// [SECTION] Open, begin, finish

#include "platform/net/host.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/backend.h"
#include "platform/machine.h"
#include "platform/net/room_channel.h"
#include "platform/net/rules_fingerprint.h"
#include "platform/net/session.h"

namespace platform::net {

// ---------------------------------------------------------------------------
// [SECTION] State
// ---------------------------------------------------------------------------

namespace {

// Connections the host keeps at once: players, spectators, and those that
// have yet to prove themselves (or are being refused). Of the last, at most
// MAX_PENDING at once and PENDING_PER_ADDRESS from one address: a place in
// the game goes only to a peer that has finished its handshake.
inline constexpr int MAX_CONNECTIONS = 64;
inline constexpr int MAX_PENDING = 16;
inline constexpr int PENDING_PER_ADDRESS = 4;
// Connections turned away for those limits are told about at most this often.
inline constexpr double BUSY_NOTE_EVERY_MS = 5000;
// A peer must say hello within this time after connecting.
inline constexpr double HANDSHAKE_MS = 3000;
// The host sends its state hash about this often.
inline constexpr double HASH_EVERY_MS = 1000;
// Catching up, the stream goes in pieces of about this size, cut between waits.
inline constexpr size_t STREAM_PIECE = 32 * 1024;
// At the end the host lets its peers go, once they have the whole stream,
// within this time.
inline constexpr double FAREWELL_MS = 10000;
// A host sleep at least this long (every tick of a match, the start delay,
// a fade's pause) keeps the connections going while it lasts (see
// host_sleep); so does every wait for input.
inline constexpr int KEEP_ALIVE_MS = 4;

// Wrong passwords from one address: the next try waits BACKOFF_MS, doubled
// at each further one up to BACKOFF_MAX_MS.
inline constexpr double BACKOFF_MS = 500;
inline constexpr double BACKOFF_MAX_MS = 60000;
// Joining costs the host the whole run so far: one address may join
// JOIN_BURST times at once, and once every JOIN_EVERY_MS after that.
inline constexpr double JOIN_BURST = 6;
inline constexpr double JOIN_EVERY_MS = 10000;
// A player that lost its connection may come back into its place (with
// the token it got when it joined) within this time.
inline constexpr double KEEP_PLACE_MS = 15000;
// The round trips to the guests are looked at this often (for the status).
inline constexpr double PING_EVERY_MS = 1000;
// The addresses the host remembers that of.
inline constexpr size_t ADDRESSES = 64;

struct HostPeer {
  int conn = -1;             // the link's connection; -1: a free entry
  std::string address;       // for messages
  uint8_t nonce[NONCE_SIZE] = {};
  double connected_ms = 0;
  KeyPair keys;              // this connection's own
  Channel channel;           // set once its hello came
  bool proved = false;       // its first sealed message opened: messages to it go sealed
  uint64_t forged = 0;       // its messages that did not open
  bool joined = false;       // the handshake passed: it gets the stream
  bool closing = false;      // refused or dropped: waiting for the link to let go
  Role role = Role::PLAYER;
  int slot = -1;             // player slot 1-3, or -1
  uint8_t token[TOKEN_SIZE] = {}; // a player's, to come back into its place
  bool make_human = false;   // its slot is still to be made a human one
  bool held[4] = {};         // directions its guest holds down
  bool applied[4] = {};      // directions whose keys are down on this machine
  uint64_t pressed_at[4] = {}; // the wait at which each went down
  uint64_t order = 0;        // when it joined: in a room the earliest player owns it
  std::vector<int> owner_keys; // in a room: the owner's other keys it holds down
  bool refusal_noted = false; // in a room: a key of its was refused, and the log said so
  bool made_room = false;    // in a room: this peer made it (and may set its password)
  bool password_ok = false;  // in a room with a password: its proof was right
  bool password_tried = false; // in a room: it gave a key or a proof
  Auth back;                 // in a room: a player's proof that it comes back, before its hello
  RateLimit limit;
};

struct AddressRecord {
  std::string address;       // without the port
  int wrong = 0;             // wrong passwords in a row
  double until_ms = 0;       // no try before
  double joins = JOIN_BURST; // joins it may make now
  double joins_ms = 0;       // when joins was last brought up to date
};

// The place of a player whose connection went, kept for its return.
struct KeptPlace {
  bool kept = false;
  uint8_t token[TOKEN_SIZE] = {};
  double until_ms = 0;
  uint64_t order = 0;        // when it first joined (in a room, who owns it)
};

struct HostState {
  HostPeer peers[MAX_CONNECTIONS];
  KeptPlace kept[MAX_PLAYERS]; // by slot
  uint8_t salt[SALT_SIZE] = {}; // this host's (or room's), for the password's key
  Key password_key = {};     // all zero without a password (in a room: the key its maker sent)
  std::vector<AddressRecord> addresses;
  int busy = 0;              // turned away for the limits since the last note
  double busy_noted_ms = -BUSY_NOTE_EVERY_MS;
  Backend inner;             // the backend that begin wrapped
  size_t sent = 0;           // records of the run streamed so far
  uint64_t done_wait = 0;    // the last wait streamed as finished
  uint64_t stream_ms = 0;    // the latest time in the stream
  double last_hash_ms = -HASH_EVERY_MS;
  double ping_looked_ms = -PING_EVERY_MS; // when the round trips were last looked at
  uint64_t joins = 0;        // peers joined so far
  int owner = -1;            // in a room: the owner's connection, or -1
  bool room_has_password = false; // in a room: its maker set a password (password_key)
};

HostState host;

const Link& link() {
  return *session().link;
}

void send_players();
void release_all(HostPeer& p);

// A room on zindrel-server: no keyboard of its own; its players are all
// peers, and its owner's keys are the setup screen's. Its link is the
// server's WebSocket (TCP, TLS behind a proxy), which no one can forge
// into as into UDP: a room's messages go in the clear, without a key
// exchange; its password is proved (MSG_PASSWORD), never sent.
bool in_room() {
  return !session().options.room.empty();
}

// Lets a peer go at once, without a word to it.
void drop(HostPeer& p, const std::string& why) {
  note("dropped " + p.address + ": " + why);
  if (p.joined) {
    status_notice(p.slot >= 0 ? "player " + std::to_string(p.slot + 1) + " was dropped" : "a spectator was dropped");
  }
  const bool was_player = p.joined && p.slot >= 0;
  if (was_player) {
    release_all(p);
  }
  link().disconnect(p.conn, true);
  p = HostPeer{};
  if (was_player) {
    send_players();
  }
}

// A message to a peer. One that cannot go drops the peer, whose stream
// would have a hole: false then, and p is a free entry.
// Once the peer has proved itself, messages to it go sealed.
bool send(HostPeer& p, const std::vector<uint8_t>& bytes) {
  if (link().send(p.conn, p.proved && !in_room() ? seal(p.channel, MSG_SEALED_HOST, bytes) : bytes)) {
    return true;
  }
  drop(p, "a message of " + std::to_string(bytes.size()) + " bytes could not be sent to it");
  return false;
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
  for (int s = 0; s < MAX_PLAYERS; ++s) {
    if (host.kept[s].kept) {
      mask = static_cast<uint8_t>(mask | (1u << s));
    }
  }
  for (const HostPeer& p : host.peers) {
    if (p.conn >= 0 && p.joined && p.slot >= 0) {
      mask = static_cast<uint8_t>(mask | (1u << p.slot));
    }
  }
  return mask;
}

// Who is who, in the status and the window's title.
void show_host_title() {
  Status& status = session().status;
  status.role = Status::Role::HOST;
  status.slot = 0;
  status.guests = guest_slots();
  status.spectators = 0;
  for (const HostPeer& p : host.peers) {
    status.spectators += (p.conn >= 0 && p.joined && p.role == Role::SPECTATOR) ? 1 : 0;
  }
  show_status();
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
      if (send(p, message) && !info.empty()) {
        send(p, info);
      }
    }
  }
  show_host_title();
}

// Whether anyone but p is in the room or has a place kept in it.
bool others_here(const HostPeer& p) {
  for (const HostPeer& other : host.peers) {
    if (other.conn >= 0 && other.conn != p.conn && other.joined && !other.closing) {
      return true;
    }
  }
  for (const KeptPlace& kept : host.kept) {
    if (kept.kept) {
      return true;
    }
  }
  return false;
}

// A player's KEY: the room's owner presses the keys of the setup screen (or
// of the match: Esc, the pause), any key but those that steer a player,
// which go only as directions. The room decides with its own state, which
// the sender sees a moment late: it may own the room no more, others may
// have come in, the screen may have moved on with its own earlier keys. A
// press the room does not make is refused to its sender, never dropped
// unsaid: Esc where it would end the room's game while others are there
// (or come back) leaves the room instead, as anyone's Esc there does; a
// setup key of a player who owns the room no more goes nowhere. A release
// lets go of what the sender's own press holds down, whoever owns the room
// by then.
void owner_key(HostPeer& p, int key, bool down) {
  const Wiring& wiring = session().wiring;
  const auto held = std::find(p.owner_keys.begin(), p.owner_keys.end(), key);
  if (!down) {
    if (held != p.owner_keys.end()) {
      p.owner_keys.erase(held);
      key_event(key, false);
    }
    return;
  }
  if (held != p.owner_keys.end()) {
    return;
  }
  for (int slot = 0; slot < MAX_PLAYERS; ++slot) {
    for (int d = 0; d < 4; ++d) {
      if (wiring.player_key && wiring.player_key(slot, d) == key) {
        return;
      }
    }
  }
  const bool leaves = key == KEY_ESC && esc_would_quit() && others_here(p);
  if (leaves || p.conn != host.owner) {
    if (!p.refusal_noted) { // (once a peer: its keys do not fill the log)
      p.refusal_noted = true;
      note("player " + std::to_string(p.slot + 1) +
           (leaves ? "'s Esc on the setup screen leaves the room (others are there)"
                   : "'s key " + std::to_string(key) + " went nowhere (it does not own the room)"));
    }
    send(p, encode_key_refused(key, leaves ? KeyRefusal::LEAVE : KeyRefusal::NOT_OWNER));
    return;
  }
  p.owner_keys.push_back(key);
  key_event(key, true);
}

// A direction of a slot pressed or released, as the keys bound to it.
void press(int slot, int direction, bool down) {
  const Wiring& wiring = session().wiring;
  const int key = wiring.player_key ? wiring.player_key(slot, direction) : 0;
  if (key >= 1 && key <= 254) {
    key_event(key, down);
  }
}

// A guest's keys reach the program only in a match, where the keyboard
// handler is installed and the screen is the match's: the setup screen, its
// key dialog and its options belong to the host's keyboard.
bool in_match() {
  return receiver_installed() && video_mode() == MODE_GRAPHICS;
}

// Brings the keys of direction d of p's slot to what its guest holds. A
// press goes down only in a match; a release waits until its press has been
// down through a wait of the program (a tick of the match), so that a tap
// whose press and release arrive together still turns its snake. Keys still
// down when the match ends went with it.
void apply(HostPeer& p, int d) {
  const uint64_t now = wait_count();
  if (p.held[d] && !p.applied[d] && in_match()) {
    press(p.slot, d, true);
    p.applied[d] = true;
    p.pressed_at[d] = now;
  } else if (!p.held[d] && p.applied[d]) {
    if (!in_match()) {
      p.applied[d] = false;
    } else if (now > p.pressed_at[d]) {
      press(p.slot, d, false);
      p.applied[d] = false;
    }
  }
}

// The guest has gone: its keys come up at once.
void release_all(HostPeer& p) {
  for (int d = 0; d < 4; ++d) {
    if (p.applied[d] && in_match()) {
      press(p.slot, d, false);
    }
    p.applied[d] = false;
    p.held[d] = false;
  }
  for (int key : p.owner_keys) {
    key_event(key, false);
  }
  p.owner_keys.clear();
}

// Turns a peer away: the reason goes to it, then the connection.
void refuse(HostPeer& p, Refusal reason, const std::string& why) {
  note("turned away " + p.address + ": " + why);
  if (p.joined && p.slot >= 0) {
    release_all(p);
  }
  const bool was_player = p.joined && p.slot >= 0;
  if (!send(p, encode_refuse(reason))) {
    return;
  }
  link().disconnect(p.conn, false);
  p.closing = true;
  p.joined = false;
  p.slot = -1;
  if (was_player) {
    send_players();
  }
}

bool send_catch_up(HostPeer& p, size_t from);

std::string without_port(const std::string& address) {
  const size_t colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

// What the host remembers of the peer's address (the oldest one is
// forgotten to make room), its join allowance brought up to date.
AddressRecord& record_of(const HostPeer& p) {
  const std::string address = without_port(p.address);
  AddressRecord* found = nullptr;
  for (AddressRecord& r : host.addresses) {
    found = r.address == address ? &r : found;
  }
  if (!found) {
    if (host.addresses.size() >= ADDRESSES) {
      host.addresses.erase(host.addresses.begin());
    }
    host.addresses.push_back(AddressRecord{address});
    found = &host.addresses.back();
    found->joins_ms = now_ms();
  }
  const double now = now_ms();
  found->joins = std::min(JOIN_BURST, found->joins + (now - found->joins_ms) / JOIN_EVERY_MS);
  found->joins_ms = now;
  return *found;
}

// A wrong password: the next try from its address waits, longer each time.
void wrong_password(HostPeer& p) {
  AddressRecord& b = record_of(p);
  const std::string address = b.address;
  ++b.wrong;
  const double wait = std::min(BACKOFF_MAX_MS, BACKOFF_MS * static_cast<double>(1u << std::min(b.wrong - 1, 20)));
  b.until_ms = now_ms() + wait;
  const int wrong = b.wrong;
  refuse(p, Refusal::PASSWORD,
         "the password is missing or wrong (" + std::to_string(wrong) + " in a row from " + address +
             "; its next try waits " + std::to_string(static_cast<int>(wait / 1000 + 0.5)) + " s)");
}

void admit(HostPeer& p, const Auth& auth);

// The hello: a peer of this version and rules gets this connection's keys.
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
  const AddressRecord& record = record_of(p);
  if ((session().options.password || host.room_has_password) && now_ms() < record.until_ms) {
    refuse(p, Refusal::WAIT, "a try too soon after a wrong password");
    return;
  }
  if (record.joins < 1) {
    refuse(p, Refusal::BUSY, "too many joins from " + record.address + " just now");
    return;
  }
  if (in_room()) {
    // No key exchange in a room: the password's proof was checked as it
    // came. A missing proof is no guess; a wrong one makes the next wait.
    if (host.room_has_password && !p.password_ok) {
      if (p.password_tried) {
        wrong_password(p);
      } else {
        refuse(p, Refusal::PASSWORD, "no password for a room that has one");
      }
      return;
    }
    p.role = hello.role;
    p.proved = true;
    admit(p, p.back);
    return;
  }
  p.keys = new_key_pair();
  if (!make_channel(true, p.keys, hello.key, host.password_key, p.nonce, NONCE_SIZE, p.channel)) {
    refuse(p, Refusal::PROTOCOL, "an unusable key");
    return;
  }
  p.role = hello.role;
  Keys keys;
  keys.key = p.keys.public_key;
  std::memcpy(keys.salt, host.salt, SALT_SIZE);
  send(p, encode_keys(keys));
}

// A player that comes back: the slot its token was given for, kept or still
// held by its old connection (which the host may not have found dead
// yet), or -1; order, when it first joined.
int slot_of_token(const uint8_t token[TOKEN_SIZE], uint64_t& order) {
  for (int s = in_room() ? 0 : 1; s < MAX_PLAYERS; ++s) {
    if (host.kept[s].kept && same_bytes(host.kept[s].token, token, TOKEN_SIZE)) {
      order = host.kept[s].order;
      host.kept[s] = KeptPlace{};
      return s;
    }
  }
  for (HostPeer& old : host.peers) {
    if (old.conn >= 0 && old.joined && old.slot >= 0 && same_bytes(old.token, token, TOKEN_SIZE)) {
      const int slot = old.slot;
      order = old.order;
      release_all(old);
      link().disconnect(old.conn, true);
      old = HostPeer{};
      return slot;
    }
  }
  return -1;
}

// The peer's proof came: it gets a player slot or a spectator's place (a
// player that comes back, its own), and the run from where it stands.
void admit(HostPeer& p, const Auth& auth) {
  AddressRecord& record = record_of(p);
  record.wrong = 0;
  record.until_ms = 0;
  int slot = -1;
  uint64_t order = 0;
  if (auth.back && auth.have > host.sent) {
    refuse(p, Refusal::PROTOCOL, "more of the run than there is");
    return;
  }
  if (auth.back && p.role == Role::PLAYER) {
    slot = slot_of_token(auth.token, order);
    if (slot < 0) {
      refuse(p, Refusal::GONE, "it came back, but its place is no longer kept");
      return;
    }
    std::memcpy(p.token, auth.token, TOKEN_SIZE);
  } else if (p.role == Role::PLAYER) {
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
  record.joins -= 1;
  p.joined = true;
  p.slot = slot;
  p.make_human = slot >= 0 && !auth.back;
  // One that comes back keeps its turn to own a room.
  p.order = order > 0 ? order : ++host.joins;
  if (slot >= 0 && !auth.back) {
    random_bytes(p.token, TOKEN_SIZE);
  }
  if (!send(p, encode_welcome(slot >= 0 ? static_cast<uint8_t>(slot) : SPECTATOR_SLOT)) ||
      (slot >= 0 && !send(p, encode_token(p.token))) || !send_catch_up(p, auth.back ? auth.have : 0)) {
    return;
  }
  const std::string as = slot >= 0 ? "player " + std::to_string(slot + 1) : "a spectator";
  note(p.address + (auth.back ? " came back as " : " joined as ") + as);
  status_notice(as + (auth.back ? " came back" : " joined"));
  send_players();
}

// A sealed message that does not open is dropped: forged, damaged or
// replayed. Before the proof it is a wrong password.
// Notes now and then how many of a peer's messages did not open.
void forged(HostPeer& p) {
  ++p.forged;
  if (p.forged == 1 || p.forged == 10 || p.forged == 100 || p.forged % 1000 == 0) {
    note("dropped " + std::to_string(p.forged) + " message(s) said to be from " + p.address +
         " that did not open (forged, damaged or replayed)");
  }
}

void handle_sealed(HostPeer& p, const uint8_t* data, size_t size) {
  std::vector<uint8_t> inner;
  if (!open_sealed(p.channel, data, size, inner)) {
    if (!p.proved) {
      if (session().options.password) {
        wrong_password(p);
      } else {
        refuse(p, Refusal::PROTOCOL, "a proof that does not open");
      }
      return;
    }
    forged(p);
    return;
  }
  if (p.proved && !take_message(p.limit, now_ms())) {
    refuse(p, Refusal::PROTOCOL, "too many messages");
    return;
  }
  std::string error;
  const MessageRule* rule = check_message(inner.data(), inner.size(), Sender::PEER, error);
  if (!rule) {
    refuse(p, Refusal::PROTOCOL, error);
    return;
  }
  if (!p.proved) {
    if (rule->type != MSG_AUTH) {
      refuse(p, Refusal::PROTOCOL, std::string("a ") + rule->name + " message before its proof");
      return;
    }
    Auth auth;
    if (!decode_auth(inner.data(), inner.size(), auth)) {
      refuse(p, Refusal::PROTOCOL, "a malformed proof");
      return;
    }
    // The proof shows that the peer has the keys: from now on the link's
    // own datagrams to and from it carry a tag under them too.
    if (link().guard && !link().guard(p.conn, datagram_keys(p.channel), true)) {
      drop(p, "its link's id is another connection's");
      return;
    }
    p.proved = true;
    admit(p, auth);
    return;
  }
  if (rule->type != MSG_DIRECTION || p.slot < 0) {
    refuse(p, Refusal::PROTOCOL, std::string("a ") + rule->name + " message out of place");
    return;
  }
  int direction = 0;
  bool down = false;
  if (!decode_direction(inner.data(), inner.size(), direction, down, error)) {
    refuse(p, Refusal::PROTOCOL, error);
    return;
  }
  p.held[direction] = down;
  apply(p, direction);
}

// A room's password, before the hello: the peer that made the room sets it
// with the password's key (made with the room's salt; the room keeps it in
// memory only); any other proves it with room_proof of its challenge's
// nonce, which is checked as it comes (the hello then says whether it was
// right). A check is an HMAC: the room's ticks do not wait for it.
void room_password(HostPeer& p, const uint8_t* data, size_t size) {
  RoomPassword given;
  std::string error;
  if (!decode_password(data, size, given, error)) {
    refuse(p, Refusal::PROTOCOL, error);
    return;
  }
  p.password_tried = true;
  if (given.kind == PasswordKind::KEY) {
    if (!p.made_room || host.room_has_password || host.joins != 0) {
      wipe(given.bytes.data(), given.bytes.size());
      refuse(p, Refusal::PROTOCOL, "a password's key from a peer that may not set it");
      return;
    }
    host.password_key = given.bytes;
    host.room_has_password = true;
    p.password_ok = true;
    note("the room has a password");
  } else if (host.room_has_password) {
    if (now_ms() < record_of(p).until_ms) {
      refuse(p, Refusal::WAIT, "a try too soon after a wrong password");
      return;
    }
    p.password_ok = room_proof_ok(given.bytes, host.password_key, session().options.room, p.nonce, NONCE_SIZE);
  }
  wipe(given.bytes.data(), given.bytes.size());
}

// A room's peers speak in the clear: before the hello its password's key
// or proof, then its hello; a player's directions and the owner's keys
// after it.
void handle_room_message(HostPeer& p, const MessageRule& rule, const uint8_t* data, size_t size) {
  std::string error;
  if (!p.joined) {
    if (rule.type == MSG_PASSWORD && !p.password_tried) {
      room_password(p, data, size);
    } else if (rule.type == MSG_AUTH && !p.back.back) {
      if (!decode_auth(data, size, p.back) || !p.back.back) {
        refuse(p, Refusal::PROTOCOL, "a malformed proof of coming back");
      }
    } else if (rule.type == MSG_HELLO) {
      handle_hello(p, data, size);
    } else {
      refuse(p, Refusal::PROTOCOL, std::string("a ") + rule.name + " message before its hello");
    }
    return;
  }
  if (!take_message(p.limit, now_ms())) {
    refuse(p, Refusal::PROTOCOL, "too many messages");
    return;
  }
  if (rule.type == MSG_KEY && p.slot >= 0) {
    int key = 0;
    bool down = false;
    if (!decode_key(data, size, key, down, error)) {
      refuse(p, Refusal::PROTOCOL, error);
    } else {
      owner_key(p, key, down);
    }
    return;
  }
  if (rule.type != MSG_DIRECTION || p.slot < 0) {
    refuse(p, Refusal::PROTOCOL, std::string("a ") + rule.name + " message out of place");
    return;
  }
  int direction = 0;
  bool down = false;
  if (!decode_direction(data, size, direction, down, error)) {
    refuse(p, Refusal::PROTOCOL, error);
    return;
  }
  p.held[direction] = down;
  apply(p, direction);
}

// Once a peer has proved itself, only its sealed messages that open are its
// own: anything else may come from someone who forged its address, and is
// dropped without a word (and without counting against its allowance).
void handle_message(HostPeer& p, const uint8_t* data, size_t size) {
  if (p.closing) {
    return;
  }
  if (!p.proved && !take_message(p.limit, now_ms())) {
    refuse(p, Refusal::PROTOCOL, "too many messages");
    return;
  }
  std::string error;
  const MessageRule* rule = check_message(data, size, Sender::PEER, error);
  if (in_room()) {
    if (!rule) {
      refuse(p, Refusal::PROTOCOL, error);
    } else {
      handle_room_message(p, *rule, data, size);
    }
    return;
  }
  if (p.proved && (!rule || rule->type != MSG_SEALED_PEER)) {
    forged(p);
    return;
  }
  if (!rule) {
    refuse(p, Refusal::PROTOCOL, error);
    return;
  }
  if (!p.channel.open) {
    if (rule->type != MSG_HELLO) {
      refuse(p, Refusal::PROTOCOL, std::string("a ") + rule->name + " message before its hello");
      return;
    }
    handle_hello(p, data, size);
    return;
  }
  if (rule->type != MSG_SEALED_PEER) {
    refuse(p, Refusal::PROTOCOL, std::string("a ") + rule->name + " message in the clear after the hello");
    return;
  }
  handle_sealed(p, data, size);
}

// Whether one more connection from this address may try its handshake.
bool room_for_pending(const std::string& address) {
  int pending = 0;
  int here = 0;
  for (const HostPeer& p : host.peers) {
    if (p.conn >= 0 && !p.proved && !p.closing) {
      ++pending;
      here += without_port(p.address) == address ? 1 : 0;
    }
  }
  return pending < MAX_PENDING && here < PENDING_PER_ADDRESS;
}

void handle_connect(int conn) {
  HostPeer* p = entry_of(-1);
  const std::string address = link().address(conn);
  if (!p || !room_for_pending(without_port(address))) {
    if (p) {
      link().send(conn, encode_refuse(Refusal::BUSY));
      link().disconnect(conn, false);
    } else {
      link().disconnect(conn, true);
    }
    ++host.busy;
    if (now_ms() - host.busy_noted_ms >= BUSY_NOTE_EVERY_MS) {
      note("turned away " + std::to_string(host.busy) + " connection(s) (the last from " + address +
           "): too many at once that have not finished their handshake");
      host.busy = 0;
      host.busy_noted_ms = now_ms();
    }
    return;
  }
  *p = HostPeer{};
  p->conn = conn;
  p->address = address;
  p->connected_ms = now_ms();
  random_bytes(p->nonce, NONCE_SIZE);
  Challenge challenge;
  challenge.rules = RULES_FINGERPRINT;
  std::memcpy(challenge.nonce, p->nonce, NONCE_SIZE);
  challenge.password = session().options.password || host.room_has_password;
  p->made_room = in_room() && room_link_made_room(conn);
  send(*p, encode_challenge(challenge));
  if (in_room()) {
    send(*p, encode_salt(host.salt)); // for its password's key, which the room's maker sets
  }
}

void handle_disconnect(int conn, bool left) {
  HostPeer* p = entry_of(conn);
  if (!p) {
    return;
  }
  const bool was_player = p->joined && p->slot >= 0;
  if (was_player && left) {
    release_all(*p);
    note("player " + std::to_string(p->slot + 1) + " (" + p->address + ") left");
    status_notice("player " + std::to_string(p->slot + 1) + " left");
  } else if (was_player) {
    release_all(*p);
    KeptPlace& kept = host.kept[p->slot];
    kept.kept = true;
    std::memcpy(kept.token, p->token, TOKEN_SIZE);
    kept.until_ms = now_ms() + KEEP_PLACE_MS;
    kept.order = p->order;
    note("player " + std::to_string(p->slot + 1) + " (" + p->address + ") left; its place is kept for " +
         std::to_string(static_cast<int>(KEEP_PLACE_MS / 1000)) + " s");
    status_notice("player " + std::to_string(p->slot + 1) + " left; its place is kept for " +
                  std::to_string(static_cast<int>(KEEP_PLACE_MS / 1000)) + " s");
  } else if (p->joined) {
    note("the spectator at " + p->address + " left");
    status_notice("a spectator left");
    show_host_title();
  }
  const bool was_spectator = p->joined && p->slot < 0;
  *p = HostPeer{};
  if (was_player || (was_spectator && in_room())) {
    send_players(); // a room's info counts its spectators too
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
  case LinkEvent::DISCONNECT:
    handle_disconnect(event.conn, in_room() && event.data.size() == 1 && event.data[0] == CLOSE_LEFT);
    break;
  case LinkEvent::NOTICE: note(std::string(event.data.begin(), event.data.end())); break;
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
  for (int s = 0; s < MAX_PLAYERS; ++s) {
    if (host.kept[s].kept && now > host.kept[s].until_ms) {
      host.kept[s] = KeptPlace{};
      note("player " + std::to_string(s + 1) + "'s place is free again");
      status_notice("player " + std::to_string(s + 1) + "'s place is free again");
      send_players();
    }
  }
  for (HostPeer& p : host.peers) {
    if (p.conn >= 0 && !p.joined && !p.closing && now - p.connected_ms > HANDSHAKE_MS) {
      refuse(p, Refusal::TIMEOUT, "no handshake in time");
    }
    if (p.conn >= 0 && p.joined && p.slot >= 0) {
      for (int d = 0; d < 4; ++d) {
        apply(p, d);
      }
    }
  }
  make_slots_human();
  if (now - host.ping_looked_ms >= PING_EVERY_MS && link().round_trip_ms) {
    host.ping_looked_ms = now;
    int slowest = -1;
    for (const HostPeer& p : host.peers) {
      if (p.conn >= 0 && p.joined && !p.closing) {
        slowest = std::max(slowest, link().round_trip_ms(p.conn));
      }
    }
    if (slowest != session().status.ping_ms) {
      session().status.ping_ms = slowest;
      show_status();
    }
  }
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

// The records [from, to) of the run as STREAM messages, the last one
// ending at (end_wait, end_ms). A piece holds whole waits and, where a
// wait allows, at most STREAM_PIECE bytes; a piece that stops inside the
// run ends just before the wait of the next record, which the next piece
// completes.
std::vector<std::vector<uint8_t>> stream_pieces(size_t from, size_t to, uint64_t end_wait, uint64_t end_ms) {
  const std::vector<replay::Record>& records = replay::run().records;
  std::vector<std::vector<uint8_t>> pieces;
  do {
    size_t cut = from;
    size_t bytes = 1 + replay::RECORDING_FRAME;
    while (cut < to) {
      const replay::Record* before = cut > from ? &records[cut - 1] : nullptr;
      const size_t more = replay::record_size(records[cut], before);
      if (before && before->wait != records[cut].wait && bytes + more > STREAM_PIECE) {
        break;
      }
      bytes += more;
      ++cut;
    }
    const bool last = cut >= to;
    uint64_t wait = last ? end_wait : records[cut].wait - 1;
    uint64_t ms = last ? end_ms : records[cut - 1].ms;
    if (cut > from) {
      wait = std::max(wait, records[cut - 1].wait);
    }
    pieces.push_back(stream_message(MSG_STREAM, from, cut, progress_end(wait, ms)));
    from = cut;
  } while (from < to);
  return pieces;
}

// The run so far to a peer that just joined: records [from, sent) (from 0,
// or from where one that comes back stands), the last piece ending at
// done_wait.
bool send_catch_up(HostPeer& p, size_t from) {
  for (const std::vector<uint8_t>& piece : stream_pieces(from, host.sent, host.done_wait, host.stream_ms)) {
    if (!send(p, piece)) {
      return false;
    }
  }
  return true;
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
      for (const std::vector<uint8_t>& piece : stream_pieces(host.sent, records.size(), wait, host.stream_ms)) {
        broadcast(piece);
      }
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

// While the program sleeps or waits for input, the link answers the peers
// and reads its socket by itself (see Link::keep_alive); what it received is
// handled at the end of the wait. A socket left unread for a whole wait
// fills up under a flood of junk, and the kernel then drops the peers'
// datagrams with the junk: ENet would retransmit them later and later, and
// at last give the peer up.
template <typename Wait>
void kept_alive(Wait wait) {
  link().keep_alive(true);
  wait();
  link().keep_alive(false);
}

void host_sleep(int ms) {
  host_wait([ms]() {
    if (ms < KEEP_ALIVE_MS) {
      host.inner.sleep_ms(ms);
    } else {
      kept_alive([ms]() { host.inner.sleep_ms(ms); });
    }
  });
}

void host_wait_event() {
  host_wait([]() { kept_alive([]() { host.inner.wait_event(); }); });
}

void host_poll() {
  host_wait([]() { host.inner.poll(); });
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Open, begin, finish
// ---------------------------------------------------------------------------

bool host_open(std::string& error) {
  Options& options = session().options;
  random_bytes(host.salt, SALT_SIZE);
  if (options.password) {
    const bool made = password_key(options.secret, host.salt, host.password_key);
    wipe(&options.secret[0], options.secret.size());
    options.secret.clear();
    if (!made) {
      error = "not enough memory for the password's key";
      return false;
    }
  }
  if (!link().listen(options.port, MAX_CONNECTIONS, error)) {
    return false;
  }
  if (in_room()) {
    note("room " + options.room + " open");
  } else {
    note("hosting on port " + std::to_string(options.port) + (options.password ? " (with a password)" : "") +
         ": others join at " + link().where());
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
  wipe(host.password_key.data(), host.password_key.size());
  for (HostPeer& p : host.peers) {
    wipe(&p.channel, sizeof(p.channel));
    wipe(&p.keys, sizeof(p.keys));
  }
  host = HostState{};
}

} // namespace platform::net
