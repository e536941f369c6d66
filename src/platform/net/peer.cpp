// The peer: joins a host and plays its stream back live.
//
// [SECTION] State
// [SECTION] Receiving the stream
// [SECTION] The live playback
// [SECTION] Open, begin, finish

#include "platform/net/peer.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/backend.h"
#include "platform/machine.h"
#include "platform/net/rules_fingerprint.h"
#include "platform/net/session.h"
#include "platform/pads/pads.h"

namespace platform::net {

// ---------------------------------------------------------------------------
// [SECTION] State
// ---------------------------------------------------------------------------

namespace {

// How long a peer waits for the host's answers before it gives up.
inline constexpr double JOIN_TIMEOUT_MS = 5000;
// A peer whose connection went during the game tries to come back for this
// long.
inline constexpr double COME_BACK_MS = 10000;
// Tries to come back follow each other at least this far apart.
inline constexpr double RETRY_MS = 250;
// The round trip to the host is looked at this often (for the status).
inline constexpr double PING_EVERY_MS = 1000;
// Why the connection ended stays on the window this long before it closes.
inline constexpr double ENDED_SHOWN_MS = 3000;
// The page looks on with its Watch button, the programs with --watch.
#ifdef __EMSCRIPTEN__
inline constexpr bool IN_PAGE = true;
#else
inline constexpr bool IN_PAGE = false;
#endif

struct PeerState {
  int server = -1;           // the link's connection to the host; -1: none
  Backend inner;             // the backend the live playback runs over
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
  Channel channel;           // the session's keys, from the host's KEYS on
  uint64_t forged = 0;       // messages that did not open
  RoomInfo room;             // in a room: its owner and who is there
  bool sent_as_owner[256] = {}; // keys pressed to the room as its owner, as this side saw it
  std::string code;          // in a room: its code, as the server gave it
  Key password_key = {};     // made with the host's salt, kept for coming back
  uint8_t salt[SALT_SIZE] = {};
  bool have_key = false;
  uint8_t token[TOKEN_SIZE] = {}; // a player's, to come back into its place
  double link_lost_ms = -1;  // when the connection went during the game; -1: it is there
  double ping_looked_ms = -PING_EVERY_MS; // when the round trip was last looked at
};

PeerState peer;

const Link& link() {
  return *session().link;
}

bool in_room();
void show_room_title();

// Its pads steer its own player, with the keys it sends; in a room their
// Start asks for a match of everyone there (the room's highest player).
void steer_pads() {
  int players = 0;
  for (int s = 0; s < MAX_PLAYERS; ++s) {
    players = (peer.room.players & (1u << s)) ? s + 1 : players;
  }
  pads_steer_network_player(peer.slot, session().wiring.own_keys, in_room() ? players : 0);
}

// Who is who, in the status and the window's title, and what is going on
// (if anything).
void show_peer_title(const std::string& news) {
  Status& status = session().status;
  status.role = peer.slot >= 0 ? Status::Role::PLAYER : Status::Role::SPECTATOR;
  status.slot = peer.slot;
  for (int d = 0; d < 4; ++d) {
    status.own_keys[d] = peer.slot >= 0 ? session().wiring.own_key_names[d] : "";
  }
  status.room = in_room();
  status.owner = in_room() && peer.room.owner != SPECTATOR_SLOT ? peer.room.owner : -1;
  status.guests = in_room() ? peer.room.players : peer.guests;
  status.spectators = in_room() ? peer.room.spectators : -1;
  show_status();
  steer_pads();
  const Wiring& wiring = session().wiring;
  if (!wiring.show_title) {
    return;
  }
  if (in_room()) {
    show_room_title();
    return;
  }
  std::string title = "Zindrel - ";
  title += peer.slot >= 0 ? "player " + std::to_string(peer.slot + 1) + " here" : "watching";
  title += " - player 1 the host";
  for (int s = 1; s < MAX_PLAYERS; ++s) {
    if ((peer.guests & (1u << s)) && s != peer.slot) {
      title += ", player " + std::to_string(s + 1) + " a guest";
    }
  }
  wiring.show_title(news.empty() ? title : title + " - " + news);
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Receiving the stream
// ---------------------------------------------------------------------------

namespace {

void lose(const std::string& reason) {
  if (!peer.lost && !peer.ended) {
    peer.lost = true;
    peer.lost_reason = reason;
  }
}

// A host that breaks the protocol is left.
void leave(const std::string& reason) {
  lose("the host sent " + reason);
  if (peer.server >= 0) {
    link().disconnect(peer.server, true);
    peer.server = -1;
  }
}

bool take_stream(const uint8_t* data, size_t size, bool end) {
  replay::Recording piece;
  std::string error;
  if (!replay::decode(data + 1, size - 1, piece, error)) {
    leave("a damaged stream (" + error + ")");
    return false;
  }
  if (!peer.live) {
    if (peer.have_start) {
      leave("a second start of the run");
      return false;
    }
    peer.start_run = piece;
    peer.have_start = true;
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
      const bool finished = r.kind == replay::Record::FILE_READ ? r.wait < peer.known_wait : r.wait <= peer.known_wait;
      if (r.wait < last || finished) {
        leave("records out of order");
        return false;
      }
    }
    for (replay::Record& r : piece.records) {
      if (!replay::live_add(std::move(r))) {
        leave("a stream longer than a recording may be");
        return false;
      }
    }
  }
  if (end) {
    peer.ended = true;
    if (peer.live) {
      replay::live_end(piece.ending);
    } else {
      peer.start_run.ending = piece.ending;
    }
  } else if (piece.ending.wait >= peer.known_wait) {
    peer.known_wait = piece.ending.wait;
  } else {
    leave("a stream that goes back");
    return false;
  }
  return true;
}

bool in_room() {
  return !session().options.room.empty();
}

bool owns_room() {
  return in_room() && peer.slot >= 0 && peer.room.owner == peer.slot;
}

void show_room_title() {
  const Wiring& wiring = session().wiring;
  if (!wiring.show_title) {
    return;
  }
  std::string title = "Zindrel - room " + peer.code + " - ";
  title += peer.slot >= 0 ? "player " + std::to_string(peer.slot + 1) + " here" : "watching";
  if (owns_room()) {
    title += " (the owner: the setup keys are yours)";
  } else if (peer.room.owner != SPECTATOR_SLOT) {
    title += ", player " + std::to_string(peer.room.owner + 1) + " the owner";
  }
  for (int s = 0; s < MAX_PLAYERS; ++s) {
    if ((peer.room.players & (1u << s)) && s != peer.slot && s != peer.room.owner) {
      title += ", player " + std::to_string(s + 1);
    }
  }
  if (peer.room.spectators > 0) {
    title += ", " + std::to_string(peer.room.spectators) + " watching";
  }
  wiring.show_title(title);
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
    if (!peer.have_start || !decode_position(data, size, p) || p.wait < peer.known_wait) {
      leave("a progress message out of place");
      return;
    }
    peer.known_wait = p.wait;
    return;
  }
  case MSG_HASH: {
    Position p;
    if (!peer.have_start || !decode_position(data, size, p)) {
      leave("a state hash out of place");
      return;
    }
    peer.hashes.push_back(p);
    return;
  }
  case MSG_ROOM_INFO:
    if (!decode_room_info(data, size, peer.room, error)) {
      leave(error);
      return;
    }
    show_peer_title(""); // the status, the title and the pads
    return;
  case MSG_PLAYERS: {
    if (in_room()) {
      return; // the room's info says more
    }
    uint8_t guests = 0;
    if (!decode_players(data, size, guests, error)) {
      leave(error);
      return;
    }
    for (int s = 1; s < MAX_PLAYERS && peer.live; ++s) {
      const bool was = peer.guests & (1u << s);
      const bool is = guests & (1u << s);
      if (was != is && s != peer.slot) {
        status_notice("player " + std::to_string(s + 1) + (is ? " joined" : " is gone"));
      }
    }
    peer.guests = guests;
    show_peer_title("");
    return;
  }
  case MSG_KEY_REFUSED: {
    int key = 0;
    KeyRefusal why = KeyRefusal::LEAVE;
    if (!in_room() || !decode_key_refused(data, size, key, why, error)) {
      leave(in_room() ? error : "a key refusal out of place");
      return;
    }
    const bool as_owner = key >= 0 && key < 256 && peer.sent_as_owner[key];
    if (key >= 0 && key < 256) {
      peer.sent_as_owner[key] = false;
    }
    if (why == KeyRefusal::LEAVE) {
      note("left the room (Esc on the setup screen)");
      request_shutdown();
    } else {
      // A key this side pressed as the owner it no longer is: the owner
      // changed on the way. Any other player's setup key goes nowhere, as
      // the title already says.
      const std::string owner =
          peer.room.owner == SPECTATOR_SLOT ? "no one" : "player " + std::to_string(peer.room.owner + 1);
      if (as_owner) {
        note("a setup key went nowhere: " + owner + " owns the room now");
      }
      status_notice("the setup keys are " + owner + "'s" + (as_owner ? " now" : ""));
    }
    return;
  }
  case MSG_REFUSE: {
    Refusal refusal;
    uint16_t version = 0;
    if (!decode_refuse(data, size, refusal, version, error)) {
      leave(error);
      return;
    }
    lose("the host turned this program away: " + refusal_text(refusal, version));
    return;
  }
  default: leave(std::string("a ") + rule->name + " message out of place"); return;
  }
}

// A message of the host after the handshake: only a sealed one that opens
// counts; anything else may be forged and is dropped.
void peer_envelope(const uint8_t* data, size_t size) {
  if (in_room()) {
    peer_message(data, size); // a room's messages come in the clear (see host.cpp)
    return;
  }
  std::vector<uint8_t> inner;
  if (size == 0 || data[0] != MSG_SEALED_HOST || !open_sealed(peer.channel, data, size, inner)) {
    if (++peer.forged == 1) {
      note("dropped a message said to be from the host that did not open (forged, damaged or replayed)");
    }
    return;
  }
  peer_message(inner.data(), inner.size());
}

// Takes what came in; waits at most timeout_ms for the first event.
void peer_service(int timeout_ms) {
  LinkEvent event;
  int timeout = timeout_ms;
  while (link().receive(event, timeout)) {
    timeout = 0;
    if (event.kind == LinkEvent::RECEIVE) {
      if (peer.server >= 0 && !peer.lost) {
        peer_envelope(event.data.data(), event.data.size());
      }
    } else if (event.kind == LinkEvent::DISCONNECT) {
      peer.server = -1;
      if (peer.live && !peer.ended && !peer.lost && peer.link_lost_ms < 0) {
        peer.link_lost_ms = now_ms();
        note("the connection to the host went at wait " + std::to_string(peer.known_wait) + "; trying to come back");
      }
    }
  }
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Peer: the live playback
// ---------------------------------------------------------------------------

namespace {

void come_back();

// The status's parts that change with the waits: whether a match is on
// (outside one the host's keyboard starts the next) and the round trip.
void update_status() {
  Status& status = session().status;
  const bool waiting = video_mode() != MODE_GRAPHICS;
  bool changed = waiting != status.waiting;
  status.waiting = waiting;
  const double now = now_ms();
  if (now - peer.ping_looked_ms >= PING_EVERY_MS && link().round_trip_ms) {
    peer.ping_looked_ms = now;
    const int ping = peer.server >= 0 ? link().round_trip_ms(peer.server) : -1;
    changed = changed || ping != status.ping_ms;
    status.ping_ms = ping;
  }
  if (changed) {
    show_status();
  }
}

// The connection ended: why stays on the window for ENDED_SHOWN_MS (or
// until the window is closed), then the peer ends with status.
[[noreturn]] void end_here(const std::string& why, int status) {
  session().status.ended = why;
  session().status.ping_ms = -1;
  show_status();
  if (session().wiring.show_status) {
    const double until = now_ms() + ENDED_SHOWN_MS;
    try {
      while (now_ms() < until) {
        peer.inner.poll();
      }
    } catch (const Shutdown&) {
      // the window was closed: it goes at once
    }
  }
  throw Shutdown{status, false};
}

// Called by the playback: returns once the stream is complete through
// `wait`, or has ended. At the start of a wait it also compares the host's
// state hash of that wait, if one came.
void peer_await(uint64_t wait, bool wait_start) {
  // Catching up, the stream is already in: a look at the network every
  // QUIET_WAITS waits is enough.
  static constexpr unsigned QUIET_WAITS = 64;
  const bool known = peer.known_wait >= wait || peer.ended;
  if (!known || ++peer.quiet_waits >= QUIET_WAITS) {
    peer.quiet_waits = 0;
    peer_service(0);
  }
  for (;;) {
    if (peer.known_wait >= wait || peer.ended) {
      break;
    }
    if (peer.link_lost_ms >= 0 && !peer.lost) {
      come_back();
    }
    if (peer.lost) {
      note(peer.lost_reason + "; the game cannot go on here");
      end_here(peer.lost_reason, STATUS_LOST);
    }
    // Nothing to do until the host's next message: look at the window and
    // the keyboard (the peer's own directions go out from there).
    peer.inner.poll();
    peer_service(0);
  }
  update_status();
  if (!wait_start) {
    return;
  }
  while (!peer.hashes.empty() && peer.hashes.front().wait < wait) {
    peer.hashes.pop_front();
  }
  if (!peer.hashes.empty() && peer.hashes.front().wait == wait) {
    const uint64_t expected = peer.hashes.front().value;
    peer.hashes.pop_front();
    if (replay::state_hash() != expected) {
      note("the screen went out of step with the host's at wait " + std::to_string(wait) + "; leaving the game");
      lose("out of step");
      end_here("the screen went out of step with the host's", STATUS_OUT_OF_STEP);
    }
  }
}

// The peer's own keyboard: its player's direction keys become directions
// for the host; a room's player sends its other keys as they are (the
// setup screen's, in a match Esc and the pause), which the room presses
// only for its owner (and refuses to anyone else); every other key goes
// nowhere. Outside a room they go sealed.
void send_to_host(const std::vector<uint8_t>& message) {
  if (!link().send(peer.server, in_room() ? message : seal(peer.channel, MSG_SEALED_PEER, message))) {
    lose("a key could not be sent to the host");
    return;
  }
  link().flush();
}

void peer_key(int kind, int key, bool down) {
  if (kind != 0 || peer.server < 0 || peer.lost) {
    return;
  }
  // Esc on the setup screen ends the program, and in a room the room's
  // game for everyone: there anyone but its owner leaves the room instead.
  // The owner's Esc goes to the room, which alone knows (this screen being
  // a moment late) whether it still stands on the setup screen and whether
  // anyone else is there: if so, it answers that the Esc leaves the room
  // (KEY_REFUSED), else it ends the game as it would alone.
  if (in_room() && key == KEY_ESC && down && esc_would_quit() && !owns_room()) {
    note("left the room (Esc on the setup screen)");
    request_shutdown();
    return;
  }
  if (peer.slot < 0) {
    return;
  }
  for (int d = 0; d < 4; ++d) {
    if (session().wiring.own_keys[d] == key) {
      if (peer.held[d] != down) {
        peer.held[d] = down;
        send_to_host(encode_direction(d, down));
      }
      return;
    }
  }
  // Not only the owner's, as this side sees it: a player the room has just
  // made its owner hears so a moment later, and its first keys must not be
  // lost on the way; the room decides by its own state.
  if (in_room() && key >= 1 && key <= 255) {
    if (down) {
      peer.sent_as_owner[key] = owns_room();
    }
    send_to_host(encode_key(key, down));
  }
}

// The handshake: challenge, hello, then the welcome (or a refusal) and the
// start of the run.
// The handshake: challenge, hello, keys, proof, then the welcome (or a
// refusal) and the start of the run; coming back (back), the rest of the
// run from where this side stands, into its own place.
bool join(std::string& error, int& status, bool back) {
  status = STATUS_REFUSED;
  Options& options = session().options;
  peer.server = link().connect(options.host, options.port, error);
  if (peer.server < 0) {
    return false;
  }
  const bool ipv6 = options.host.find(':') != std::string::npos;
  const std::string address = (ipv6 ? "[" + options.host + "]" : options.host) + ":" + std::to_string(options.port);
  const std::string where = !in_room()                 ? address
                            : options.room == NEW_ROOM ? "a new room at " + address
                                                       : "room " + options.room + " at " + address;
  // Who answers: in a room, the room itself (its server runs no host of
  // its own that a player would know of).
  const std::string host_at = in_room() ? where : "the host at " + where;
  // SALTED: in a room with a password, challenged and waiting for its salt.
  enum { CONNECTING, SALTED, CHALLENGED, PROVED, WELCOMED } stage = CONNECTING;
  if (!back) {
    peer.slot = -2;
  }
  bool streamed = false;
  const double until = now_ms() + JOIN_TIMEOUT_MS;
  KeyPair own;
  uint8_t nonce[NONCE_SIZE] = {};
  bool wants_password = false;
  bool linked = false; // the link's own handshake is done
  // The hello, after (in a room) the password's key or proof and, coming
  // back, its token (and what it has of the run) in the clear: a room has no
  // key exchange, and its welcome follows the hello.
  const auto send_hello = [&](const RoomPassword* password) {
    Hello hello;
    hello.rules = RULES_FINGERPRINT;
    hello.role = options.watch ? Role::SPECTATOR : Role::PLAYER;
    hello.key = own.public_key;
    Auth auth;
    auth.back = back;
    std::memcpy(auth.token, peer.token, TOKEN_SIZE);
    auth.have = back ? replay::run().records.size() : 0;
    const bool sent = (!password || link().send(peer.server, encode_password(*password))) &&
                      (!in_room() || !back || link().send(peer.server, encode_auth(auth))) &&
                      link().send(peer.server, encode_hello(hello));
    if (!sent) {
      error = "the handshake could not be sent to " + host_at;
      return false;
    }
    link().flush();
    return true;
  };
  LinkEvent event;
  while (back ? !streamed : !peer.have_start) {
    if (peer.live) {
      peer.inner.poll(); // the window goes on drawing meanwhile
    }
    const double left = until - now_ms();
    if (left <= 0) {
      error = "no answer from " + host_at;
      if (!linked && !in_room()) {
        error += " (is it running? a host older than network protocol version " + std::to_string(TAGGED_VERSION) +
                 " cannot answer this program)";
      }
      return false;
    }
    // Live, the window is drawn and its events taken between short looks.
    if (!link().receive(event, static_cast<int>(std::min(left, peer.live ? 10.0 : 100.0) + 1))) {
      continue;
    }
    if (event.kind == LinkEvent::DISCONNECT) {
      peer.server = -1;
      error = event.data.empty() ? host_at + " closed the connection"
                                 : "cannot connect to " + where + ": " + std::string(event.data.begin(), event.data.end());
      return false;
    }
    linked = linked || event.kind == LinkEvent::CONNECT;
    if (event.kind != LinkEvent::RECEIVE) {
      continue;
    }
    std::vector<uint8_t> bytes = std::move(event.data);
    std::string reason;
    const MessageRule* rule = check_message(bytes.data(), bytes.size(), Sender::HOST, reason);
    // From its proof on, the host's messages come sealed (a refusal of a
    // wrong password cannot: the host has no keys in common with this side).
    if (stage >= PROVED && rule && rule->type == MSG_SEALED_HOST && !in_room()) {
      std::vector<uint8_t> inner;
      if (!open_sealed(peer.channel, bytes.data(), bytes.size(), inner)) {
        error = stage == PROVED && wants_password
                    ? host_at + " did not prove that it knows the password"
                    : host_at + " sent a message that did not open";
        return false;
      }
      bytes = std::move(inner);
      rule = check_message(bytes.data(), bytes.size(), Sender::HOST, reason);
    } else if (stage >= PROVED && !in_room() && !(rule && rule->type == MSG_REFUSE && stage < WELCOMED)) {
      continue; // in the clear, and so perhaps forged
    }
    if (rule && rule->type == MSG_REFUSE) {
      Refusal refusal;
      uint16_t version = 0;
      if (!decode_refuse(bytes.data(), bytes.size(), refusal, version, reason)) {
        error = "the host sent " + reason;
      } else {
        error = host_at + " refused to let this program join: " + refusal_text(refusal, version);
        if (refusal == Refusal::FULL) {
          error += IN_PAGE ? " (press Watch to look on)" : " (join with --watch to look on)";
        }
      }
      return false;
    }
    if (stage == CONNECTING && rule && rule->type == MSG_ROOM && in_room()) {
      if (!decode_room(bytes.data(), bytes.size(), peer.code, reason)) {
        error = "the server sent " + reason;
        return false;
      }
      continue;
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
      wants_password = challenge.password;
      if (challenge.password && !options.password) {
        note("the host wants a password (--password)");
      }
      std::memcpy(nonce, challenge.nonce, NONCE_SIZE);
      own = new_key_pair();
      // With a password, a room's peer waits for the room's salt (SALT,
      // right after the challenge) to prove it.
      if (in_room() && options.password) {
        stage = SALTED;
        continue;
      }
      if (!send_hello(nullptr)) {
        return false;
      }
      stage = in_room() ? PROVED : CHALLENGED;
      continue;
    }
    if (rule && rule->type == MSG_SALT && in_room() && stage != WELCOMED) {
      uint8_t salt[SALT_SIZE] = {};
      decode_salt(bytes.data(), bytes.size(), salt);
      if (stage != SALTED) {
        continue; // no password here: the salt is of no use
      }
      if (!(peer.have_key && same_bytes(peer.salt, salt, SALT_SIZE))) {
        if (!password_key(options.secret, salt, peer.password_key)) {
          error = "not enough memory for the password's key";
          return false;
        }
        std::memcpy(peer.salt, salt, SALT_SIZE);
        peer.have_key = true;
      }
      // The peer that makes the room sets its password with the key; any
      // other (also the maker when it comes back) proves that it has it.
      RoomPassword given;
      if (options.room == NEW_ROOM && !back) {
        given.kind = PasswordKind::KEY;
        given.bytes = peer.password_key;
      } else {
        given.kind = PasswordKind::PROOF;
        given.bytes = room_proof(peer.password_key, peer.code, nonce, NONCE_SIZE);
      }
      const bool sent = send_hello(&given);
      wipe(given.bytes.data(), given.bytes.size());
      if (!sent) {
        return false;
      }
      stage = PROVED;
      continue;
    }
    if (stage == CHALLENGED && rule && rule->type == MSG_KEYS) {
      Keys keys;
      decode_keys(bytes.data(), bytes.size(), keys);
      if (options.password && !(peer.have_key && same_bytes(peer.salt, keys.salt, SALT_SIZE))) {
        if (!password_key(options.secret, keys.salt, peer.password_key)) {
          error = "not enough memory for the password's key";
          return false;
        }
        std::memcpy(peer.salt, keys.salt, SALT_SIZE);
        peer.have_key = true;
      }
      const bool made = make_channel(false, own, keys.key, peer.password_key, nonce, NONCE_SIZE, peer.channel);
      wipe(&own, sizeof(own));
      if (!made) {
        error = host_at + " sent an unusable key";
        return false;
      }
      // The link's own datagrams carry a tag under these keys once the
      // host has them (its first tagged datagram says so).
      if (link().guard && !link().guard(peer.server, datagram_keys(peer.channel), false)) {
        error = "the link to " + host_at + " cannot take its keys";
        return false;
      }
      Auth auth;
      auth.back = back;
      std::memcpy(auth.token, peer.token, TOKEN_SIZE);
      auth.have = back ? replay::run().records.size() : 0;
      if (!link().send(peer.server, seal(peer.channel, MSG_SEALED_PEER, encode_auth(auth)))) {
        error = "the handshake could not be sent to " + host_at;
        return false;
      }
      link().flush();
      stage = PROVED;
      continue;
    }
    if (stage == PROVED && rule && rule->type == MSG_WELCOME) {
      uint8_t slot = 0;
      if (!decode_welcome(bytes.data(), bytes.size(), slot, reason)) {
        error = "the host sent " + reason;
        return false;
      }
      if ((slot == SPECTATOR_SLOT) != options.watch || (slot == 0 && !in_room()) || (back && slot != SPECTATOR_SLOT && slot != peer.slot)) {
        error = "the host gave a slot this program did not ask for";
        return false;
      }
      peer.slot = slot == SPECTATOR_SLOT ? -1 : slot;
      stage = WELCOMED;
      continue;
    }
    if (stage == WELCOMED && rule && rule->type == MSG_TOKEN) {
      decode_token(bytes.data(), bytes.size(), peer.token);
      continue;
    }
    if (stage == WELCOMED && rule && (rule->type == MSG_STREAM || rule->type == MSG_END)) {
      if (!take_stream(bytes.data(), bytes.size(), rule->type == MSG_END)) {
        error = peer.lost_reason;
        return false;
      }
      streamed = true;
      continue;
    }
    error = host_at + " sent " + (rule ? std::string("a ") + rule->name + " message out of place" : reason);
    return false;
  }
  if (back) {
    note("came back into the game at " + where);
  } else {
    note(peer.slot >= 0 ? "joined " + where + " as player " + std::to_string(peer.slot + 1)
                        : "watching the game at " + where);
  }
  if (in_room() && !back) {
    // Coming back goes to this room, also when joining made it.
    options.room = peer.code;
    options.room_path = "/room/" + peer.code;
    note("invite others with " + std::string(options.secure ? "https://" : "http://") +
         (options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host) + ":" +
         std::to_string(options.port) + "/?room=" + peer.code);
  }
  return true;
}

// The connection went during the game: new ones, until one takes this side
// back into its place or COME_BACK_MS have passed.
void come_back() {
  std::string error;
  int status = 0;
  // The strip says so for as long as it lasts (join keeps the window going).
  session().status.coming_back = true;
  session().status.ping_ms = -1;
  show_peer_title("the connection to the host went: coming back");
  while (!peer.lost && now_ms() - peer.link_lost_ms < COME_BACK_MS) {
    link().close();
    peer.channel = Channel{};
    if (join(error, status, true)) {
      peer.link_lost_ms = -1;
      session().status.coming_back = false;
      peer.ping_looked_ms = -PING_EVERY_MS; // the new connection's, once measured
      show_peer_title("");
      return;
    }
    peer.server = -1;
    if (error.find("refused") != std::string::npos) {
      break; // the host said no: trying again will not help
    }
    // A try that failed at once (nothing listens) waits a little before
    // the next, the window going on meanwhile.
    const double next = now_ms() + RETRY_MS;
    while (now_ms() < next) {
      peer.inner.poll(); // each naps a moment
    }
  }
  session().status.coming_back = false;
  lose("the connection to the host was lost (the stream was complete through wait " +
       std::to_string(peer.known_wait) + ")" + (error.empty() ? "" : "; coming back failed: " + error));
  show_peer_title("the connection to the host was lost");
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Open, begin, finish
// ---------------------------------------------------------------------------

bool peer_open(std::string& error, int& status) {
  const bool joined = join(error, status, false);
  // Coming back, the key made from the password is used again (with the
  // same salt): the password itself is not kept.
  std::string& secret = session().options.secret;
  wipe(&secret[0], secret.size());
  secret.clear();
  return joined;
}

void peer_begin() {
  peer.inner = current_backend();
  replay::Live live;
  live.await = peer_await;
  live.key = peer_key;
  replay::begin_live(peer.start_run, live);
  peer.live = true;
  peer.start_run.records = {}; // the playback has its own copy
  if (peer.ended) {
    replay::live_end(peer.start_run.ending);
  }
  show_peer_title("");
}

// How long a peer that leaves waits for the host to take its leave (in a
// room: to answer its WebSocket's close frame).
inline constexpr int LEAVE_MS = 1000;

void peer_finish() {
  if (peer.ended && !peer.lost) {
    note("the host ended the game");
    return;
  }
  if (peer.lost || peer.server < 0) {
    return;
  }
  // The program stopped here (a signal, the window closed): the host is
  // told at once, so that it frees the slot and releases the player's keys.
  link().disconnect(peer.server, false);
  const double until = now_ms() + LEAVE_MS;
  LinkEvent event;
  while (peer.server >= 0 && now_ms() < until) {
    if (link().receive(event, 10) && event.kind == LinkEvent::DISCONNECT) {
      peer.server = -1;
    }
  }
  note("left the game");
}

RoomView room_view() {
  RoomView view;
  if (!in_room() || peer.code.empty()) {
    return view;
  }
  view.code = peer.code;
  view.player = peer.slot >= 0 ? peer.slot + 1 : 0;
  view.owner = peer.room.owner == SPECTATOR_SLOT ? 0 : peer.room.owner + 1;
  view.players = peer.room.players;
  view.spectators = peer.room.spectators;
  view.ended = peer.ended || peer.lost;
  return view;
}

void reset_peer() {
  wipe(&peer.channel, sizeof(peer.channel));
  wipe(peer.password_key.data(), peer.password_key.size());
  wipe(peer.token, sizeof(peer.token));
  peer = PeerState{};
}

} // namespace platform::net
