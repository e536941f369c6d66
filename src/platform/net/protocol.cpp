// The messages of network play: their checks, encoders and decoders.

#include "platform/net/protocol.h"

#include <algorithm>
#include <cstring>

namespace platform::net {

namespace {

// Writes the low byte first whatever the byte order of the machine, so 0x0102 goes out as 02 01.
// get_u16 reads it back the same way, and a change to one needs the same change to the other.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
}

// The bytes widen to int before the shift, and << binds tighter than |, so the bytes 02 01 give
// 0x02 | 0x0100 = 0x0102. It reads two bytes unchecked: the caller makes sure they are there.
uint16_t get_u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    // The cast must come before the shift: a plain byte widens only to int, which cannot be
    // shifted by the 32 to 56 places the upper bytes need.
    v |= static_cast<uint64_t>(p[i]) << (8 * i);
  }
  return v;
}

void put_bytes(std::vector<uint8_t>& out, const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(bytes[i]);
  }
}

// Reads bytes 1 to 4, just behind the type byte, without a size check. Decoders therefore call it
// after fits, whose size rule guarantees those bytes. NET_MAGIC is an array of four chars without
// a terminator, so sizeof compares exactly four.
bool has_magic(const uint8_t* data) {
  return std::memcmp(data + 1, NET_MAGIC, sizeof(NET_MAGIC)) == 0;
}

// Every decoder is handed a message whose type and size check_message passed.
bool fits(const uint8_t* data, size_t size, MessageType type) {
  for (const MessageRule& rule : MESSAGE_RULES) {
    if (rule.type == type) {
      // The size comparison stands first so that data[0] is read only when there is a byte to
      // read; no rule has a min_size below 1.
      return size >= rule.min_size && size <= rule.max_size && data[0] == type;
    }
  }
  return false;
}

} // namespace

// Looks up the rule by the type byte, then tests the sender, then the size, so error names the
// first thing that is wrong. No type appears twice in the table, so the first match decides. The
// returned pointer leads into the constant table and stays valid; error is left alone on success.
const MessageRule* check_message(const uint8_t* data, size_t size, Sender sender, std::string& error) {
  if (size == 0) {
    error = "an empty message";
    return nullptr;
  }
  for (const MessageRule& rule : MESSAGE_RULES) {
    if (rule.type != data[0]) {
      continue;
    }
    if (rule.sender != sender) {
      error = std::string("a ") + rule.name + " message, which only the " +
              (rule.sender == Sender::HOST ? "host" : "peers") + " may send";
      return nullptr;
    }
    if (size < rule.min_size || size > rule.max_size) {
      error = std::string("a ") + rule.name + " message of " + std::to_string(size) + " bytes";
      return nullptr;
    }
    return &rule;
  }
  error = "a message of unknown type " + std::to_string(data[0]);
  return nullptr;
}

// host_version matters only for VERSION; the other reasons ignore it.
std::string refusal_text(Refusal reason, uint16_t host_version) {
  switch (reason) {
  case Refusal::VERSION:
    return "the host speaks network protocol version " + std::to_string(host_version) + ", this program version " +
           std::to_string(PROTOCOL_VERSION);
  case Refusal::RULES: return "the host runs another build of the game, whose rules may differ";
  case Refusal::PASSWORD: return "the password is missing or wrong";
  case Refusal::FULL: return "every player slot is taken";
  case Refusal::SPECTATORS: return "every spectator place is taken";
  case Refusal::PROTOCOL: return "a message the other side could not accept";
  case Refusal::TIMEOUT: return "no handshake in time";
  case Refusal::WAIT: return "too many wrong passwords from this address: wait a while before the next try";
  case Refusal::GONE: return "its place in the game is no longer kept";
  case Refusal::BUSY: return "too many connections or joins from this address just now: wait a while";
  case Refusal::NO_ROOM: return "no room has this code (it may have closed)";
  case Refusal::ROOMS_FULL: return "the server runs as many rooms as it may; try again later";
  case Refusal::CLOSED: return "the room's game has ended";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new Refusal gets no text here.
  return "refused for an unknown reason " + std::to_string(static_cast<int>(reason));
}

std::vector<uint8_t> encode_challenge(const Challenge& c) {
  std::vector<uint8_t> out;
  // The sum of the fields: 1 type + 4 magic + 2 version + 8 rules + 16 nonce + 1 flag = 32, the
  // size check_message demands.
  out.reserve(32);
  out.push_back(MSG_CHALLENGE);
  put_bytes(out, NET_MAGIC, sizeof(NET_MAGIC));
  put_u16(out, c.version);
  put_u64(out, c.rules);
  put_bytes(out, c.nonce, NONCE_SIZE);
  out.push_back(c.password ? 1 : 0);
  return out;
}

std::vector<uint8_t> encode_hello(const Hello& h) {
  std::vector<uint8_t> out;
  out.reserve(48);
  out.push_back(MSG_HELLO);
  put_bytes(out, NET_MAGIC, sizeof(NET_MAGIC));
  put_u16(out, h.version);
  put_u64(out, h.rules);
  out.push_back(static_cast<uint8_t>(h.role));
  put_bytes(out, h.key.data(), h.key.size());
  return out;
}

std::vector<uint8_t> encode_keys(const Keys& k) {
  std::vector<uint8_t> out = {MSG_KEYS};
  put_bytes(out, k.key.data(), k.key.size());
  put_bytes(out, k.salt, SALT_SIZE);
  return out;
}

// Carries this program's own version whatever the reason, so the receiver of a VERSION refusal can
// hand it to refusal_text.
std::vector<uint8_t> encode_refuse(Refusal reason) {
  std::vector<uint8_t> out = {MSG_REFUSE, static_cast<uint8_t>(reason)};
  put_u16(out, PROTOCOL_VERSION);
  return out;
}

std::vector<uint8_t> encode_welcome(uint8_t slot) {
  return {MSG_WELCOME, slot};
}

std::vector<uint8_t> encode_players(uint8_t guests) {
  return {MSG_PLAYERS, guests};
}

// Packs both values into three bits: left (3) pressed gives 3 | 4 = 7, right (1) released gives 1.
// The mask keeps a direction outside 0 to 3 from spilling into the pressed bit.
std::vector<uint8_t> encode_direction(int direction, bool down) {
  return {MSG_DIRECTION, static_cast<uint8_t>((direction & 3) | (down ? 4 : 0))};
}

// Does not check type: the caller passes MSG_PROGRESS or MSG_HASH, the two that decode_position
// accepts.
std::vector<uint8_t> encode_position(MessageType type, const Position& p) {
  std::vector<uint8_t> out = {type};
  put_u64(out, p.wait);
  put_u64(out, p.value);
  return out;
}

// Offsets follow encode_challenge: type 0, magic 1-4, version 5-6, rules 7-14, nonce 15-30, flag
// 31. A bad flag is found after the other fields are stored, so c counts only when the result is
// true.
bool decode_challenge(const uint8_t* data, size_t size, Challenge& c, std::string& error) {
  if (!fits(data, size, MSG_CHALLENGE) || !has_magic(data)) {
    error = "a malformed challenge";
    return false;
  }
  c.version = get_u16(data + 5);
  c.rules = get_u64(data + 7);
  std::memcpy(c.nonce, data + 15, NONCE_SIZE);
  if (data[31] > 1) {
    error = "a challenge with a bad password flag";
    return false;
  }
  c.password = data[31] == 1;
  return true;
}

bool decode_hello(const uint8_t* data, size_t size, Hello& h, std::string& error) {
  if (!fits(data, size, MSG_HELLO) || !has_magic(data)) {
    error = "a malformed hello";
    return false;
  }
  h.version = get_u16(data + 5);
  h.rules = get_u64(data + 7);
  // Checked before the cast, so that h.role never holds a value outside the enum. By then version
  // and rules are already written, so a false result leaves h half filled.
  if (data[15] > static_cast<uint8_t>(Role::SPECTATOR)) {
    error = "a hello with an unknown role " + std::to_string(data[15]);
    return false;
  }
  h.role = static_cast<Role>(data[15]);
  std::memcpy(h.key.data(), data + 16, h.key.size());
  return true;
}

// A new peer sends the type byte alone; one coming back adds its token and record count, 1 + 16 +
// 8 = 25 bytes, exactly MAX_PEER_SEALED.
std::vector<uint8_t> encode_auth(const Auth& a) {
  std::vector<uint8_t> out = {MSG_AUTH};
  if (a.back) {
    put_bytes(out, a.token, TOKEN_SIZE);
    put_u64(out, a.have);
  }
  return out;
}

std::vector<uint8_t> encode_token(const uint8_t token[TOKEN_SIZE]) {
  std::vector<uint8_t> out = {MSG_TOKEN};
  put_bytes(out, token, TOKEN_SIZE);
  return out;
}

bool decode_auth(const uint8_t* data, size_t size, Auth& a) {
  // The rule table allows every size from 1 to 25, but only the two ends are real layouts. A
  // message of 10 bytes passes fits and is refused here.
  if (!fits(data, size, MSG_AUTH) || (size != 1 && size != 1 + TOKEN_SIZE + 8)) {
    return false;
  }
  // Clears what an earlier use left in a, so a one-byte proof cannot keep an old token or back
  // flag.
  a = Auth{};
  if (size > 1) {
    a.back = true;
    std::memcpy(a.token, data + 1, TOKEN_SIZE);
    a.have = get_u64(data + 1 + TOKEN_SIZE);
  }
  return true;
}

bool decode_token(const uint8_t* data, size_t size, uint8_t token[TOKEN_SIZE]) {
  if (!fits(data, size, MSG_TOKEN)) {
    return false;
  }
  std::memcpy(token, data + 1, TOKEN_SIZE);
  return true;
}

bool decode_keys(const uint8_t* data, size_t size, Keys& k) {
  if (!fits(data, size, MSG_KEYS)) {
    return false;
  }
  std::memcpy(k.key.data(), data + 1, k.key.size());
  std::memcpy(k.salt, data + 1 + KEY_SIZE, SALT_SIZE);
  return true;
}

bool decode_refuse(const uint8_t* data, size_t size, Refusal& reason, uint16_t& version, std::string& error) {
  // The range test keeps the cast below within the enum. A new Refusal must also raise
  // LAST_REFUSAL, or it is rejected here as malformed.
  if (!fits(data, size, MSG_REFUSE) || data[1] < 1 || data[1] > LAST_REFUSAL) {
    error = "a malformed refusal";
    return false;
  }
  reason = static_cast<Refusal>(data[1]);
  version = get_u16(data + 2);
  return true;
}

bool decode_welcome(const uint8_t* data, size_t size, uint8_t& slot, std::string& error) {
  // Accepts 0 to 3 and 255; 4 to 254 name no place.
  if (!fits(data, size, MSG_WELCOME) || (data[1] >= MAX_PLAYERS && data[1] != SPECTATOR_SLOT)) {
    error = "a welcome with a bad slot";
    return false;
  }
  slot = data[1];
  return true;
}

bool decode_players(const uint8_t* data, size_t size, uint8_t& guests, std::string& error) {
  // One bit for each of the four slots: 0x05 means that slots 0 and 2 are guests'. A higher bit
  // would stand for a slot that does not exist.
  if (!fits(data, size, MSG_PLAYERS) || data[1] > 0x0F) {
    error = "a player list with bad slots";
    return false;
  }
  guests = data[1];
  return true;
}

bool decode_direction(const uint8_t* data, size_t size, int& direction, bool& down, std::string& error) {
  if (!fits(data, size, MSG_DIRECTION) || data[1] > 7) {
    error = "a direction with a bad code";
    return false;
  }
  direction = data[1] & 3;
  down = (data[1] & 4) != 0;
  return true;
}

bool decode_position(const uint8_t* data, size_t size, Position& p) {
  // The message's own type goes to fits, which thus checks the size against that type's rule; the
  // second test then narrows it to the two types with this layout. data[0] is read before any size
  // check, so the message must not be empty.
  if (!fits(data, size, static_cast<MessageType>(data[0])) || (data[0] != MSG_PROGRESS && data[0] != MSG_HASH)) {
    return false;
  }
  p.wait = get_u64(data + 1);
  p.value = get_u64(data + 9);
  return true;
}

// Drops dashes and sends ten characters: "ABCDE-12345" goes as ABCDE12345. Longer codes are cut
// and shorter ones filled with the character '0'. The characters themselves are tested only by
// decode_room.
std::vector<uint8_t> encode_room(const std::string& code) {
  std::vector<uint8_t> out = {MSG_ROOM};
  for (char c : code) {
    if (c != '-' && out.size() < 11) {
      out.push_back(static_cast<uint8_t>(c));
    }
  }
  out.resize(11, '0');
  return out;
}

std::vector<uint8_t> encode_room_info(const RoomInfo& info) {
  return {MSG_ROOM_INFO, info.owner, info.players, info.spectators};
}

// Only the low byte of key travels, so it must lie in 1 to 255; decode_key refuses 0.
std::vector<uint8_t> encode_key(int key, bool down) {
  return {MSG_KEY, static_cast<uint8_t>(key), static_cast<uint8_t>(down ? 1 : 0)};
}

std::vector<uint8_t> encode_password(const RoomPassword& p) {
  std::vector<uint8_t> out = {MSG_PASSWORD, static_cast<uint8_t>(p.kind)};
  put_bytes(out, p.bytes.data(), p.bytes.size());
  return out;
}

bool decode_password(const uint8_t* data, size_t size, RoomPassword& p, std::string& error) {
  if (!fits(data, size, MSG_PASSWORD)) {
    error = "a malformed password message";
    return false;
  }
  if (data[1] != static_cast<uint8_t>(PasswordKind::KEY) && data[1] != static_cast<uint8_t>(PasswordKind::PROOF)) {
    error = "a password message of no known kind";
    return false;
  }
  p.kind = static_cast<PasswordKind>(data[1]);
  std::memcpy(p.bytes.data(), data + 2, KEY_SIZE);
  return true;
}

std::vector<uint8_t> encode_salt(const uint8_t salt[SALT_SIZE]) {
  std::vector<uint8_t> out = {MSG_SALT};
  put_bytes(out, salt, SALT_SIZE);
  return out;
}

bool decode_salt(const uint8_t* data, size_t size, uint8_t salt[SALT_SIZE]) {
  if (!fits(data, size, MSG_SALT)) {
    return false;
  }
  std::memcpy(salt, data + 1, SALT_SIZE);
  return true;
}

// The inverse of encode_room: the fixed size of 11 yields ten characters, and the dash goes back
// in after the fifth. Lower-case letters are refused. On a bad character, code holds the part read
// so far.
bool decode_room(const uint8_t* data, size_t size, std::string& code, std::string& error) {
  if (!fits(data, size, MSG_ROOM)) {
    error = "a malformed room message";
    return false;
  }
  code.clear();
  for (size_t i = 1; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) {
      error = "a room message with a bad code";
      return false;
    }
    code += c;
  }
  code = code.substr(0, 5) + "-" + code.substr(5);
  return true;
}

bool decode_room_info(const uint8_t* data, size_t size, RoomInfo& info, std::string& error) {
  if (!fits(data, size, MSG_ROOM_INFO) || (data[1] >= MAX_PLAYERS && data[1] != SPECTATOR_SLOT) || data[2] > 0x0F ||
      data[3] > MAX_SPECTATORS) {
    error = "a malformed room info";
    return false;
  }
  info.owner = data[1];
  info.players = data[2];
  info.spectators = data[3];
  return true;
}

bool decode_key(const uint8_t* data, size_t size, int& key, bool& down, std::string& error) {
  if (!fits(data, size, MSG_KEY) || data[1] == 0 || data[2] > 1) {
    error = "a malformed key message";
    return false;
  }
  key = data[1];
  down = data[2] == 1;
  return true;
}

std::vector<uint8_t> encode_key_refused(int key, KeyRefusal why) {
  return {MSG_KEY_REFUSED, static_cast<uint8_t>(key), static_cast<uint8_t>(why)};
}

bool decode_key_refused(const uint8_t* data, size_t size, int& key, KeyRefusal& why, std::string& error) {
  // The bounds 1 and 2 are the values of KeyRefusal, so a new reason there needs a wider range
  // here.
  if (!fits(data, size, MSG_KEY_REFUSED) || data[1] == 0 || data[2] < 1 || data[2] > 2) {
    error = "a malformed key refusal";
    return false;
  }
  key = data[1];
  why = static_cast<KeyRefusal>(data[2]);
  return true;
}

// Refills the bucket by the time passed, then takes one token for this message. At 60 a second,
// 500 ms bring back 30 tokens, and the cap holds the total at 120 after a long silence. The first
// call finds last_ms negative and only starts the clock on a full bucket.
bool take_message(RateLimit& limit, double now_ms) {
  if (limit.last_ms >= 0 && now_ms > limit.last_ms) {
    limit.tokens += (now_ms - limit.last_ms) * RateLimit::RATE / 1000.0;
    if (limit.tokens > RateLimit::BURST) {
      limit.tokens = RateLimit::BURST;
    }
  }
  // A time that does not advance neither refills nor moves last_ms back; otherwise the same
  // stretch would be credited twice.
  if (limit.last_ms < 0 || now_ms > limit.last_ms) {
    limit.last_ms = now_ms;
  }
  // A refused message costs nothing, and the fraction stays in the bucket: from empty, a whole
  // token is back after about 17 ms.
  if (limit.tokens < 1.0) {
    return false;
  }
  limit.tokens -= 1.0;
  return true;
}

} // namespace platform::net
