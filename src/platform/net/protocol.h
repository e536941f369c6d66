// The messages of network play, as bytes: what each one holds, and the
// checks every message passes before it is used.
//
// Every message is one message of the link (link.h), reliable and in
// order; its first byte is its type. CHALLENGE, HELLO and REFUSE keep their
// layout in every protocol version, so that two versions can tell each
// other apart.
//
// The handshake goes in the clear: the host's CHALLENGE, the peer's HELLO
// with its public key, the host's KEYS with its own and its password salt.
// From then on every message goes sealed (secure.h) under the session's
// keys, SEALED_PEER from the peer and SEALED_HOST from the host: first the
// peer's AUTH, then the host's WELCOME (or a refusal), the run's STREAM,
// PROGRESS, HASH, PLAYERS and END, and the player's DIRECTIONs. A REFUSE
// in the clear is taken only before the welcome.
//
//   CHALLENGE  "ZNET" version:u16 rules:u64 nonce:16 password:u8      32 bytes
//   HELLO      "ZNET" version:u16 rules:u64 role:u8 key:32            48 bytes
//   KEYS       key:32 salt:16                                          49 bytes
//   AUTH       (nothing: that it opens is the proof)                    1 byte
//              or token:16 have:u64 (coming back: its place's token and 25 bytes
//              the number of the run's records it has)
//   TOKEN      token:16 (a player's, to come back into its place)      17 bytes
//   REFUSE     reason:u8 version:u16                                    4 bytes
//   WELCOME    slot:u8 (0-3 a player slot, 255 a spectator)             2 bytes
//   PLAYERS    guests:u8 (bit s: slot s is a guest's)                   2 bytes
//   DIRECTION  code:u8 (bits 0-1 direction, bit 2 pressed)              2 bytes
//   PROGRESS   wait:u64 ms:u64 (the host has finished that wait)       17 bytes
//   HASH       wait:u64 state:u64 (state_hash at that wait's start)    17 bytes
//   STREAM     a recording (.zrp) of the records since the last one;
//              its end record stands for PROGRESS at its wait
//   END        a recording (.zrp) without records: how the run ended
// In a room on zindrel-server (room_channel.h, invite.h) the same messages
// go as WebSocket messages, and these:
//   ROOM       code:10 (the room's code; from the server, first)           11 bytes
//   SALT       salt:16 (the room's password salt; from the room, right     17 bytes
//              after its CHALLENGE)
//   ROOM_INFO  owner:u8 (slot, 255 none) players:u8 (bit s) spectators:u8  4 bytes
//   KEY        key:u8 down:u8 (a key of the room's owner, for the setup)   3 bytes
//   KEY_REFUSED key:u8 why:u8 (the room did not press a KEY it was sent:   3 bytes
//              1 an Esc that leaves the room, 2 the sender owns it no more)
//   PASSWORD   what:u8 bytes:32, before the hello (the password itself     34 bytes
//              never goes): 1 the room's password key (password_key with
//              the room's salt), from the peer that made the room, which
//              sets it; 2 a proof (room_proof of the CHALLENGE's nonce and
//              the room's code under that key), from any other, checked
// Numbers are little-endian. A direction is 0 up, 1 right, 2 down, 3 left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/secure.h"

namespace platform::net {

inline constexpr uint16_t DEFAULT_PORT = 29170;
inline constexpr uint16_t PROTOCOL_VERSION = 4;
// The first version whose ENet datagrams carry a tag (datagrams.h): a
// program older than it and this one cannot read each other's datagrams.
inline constexpr uint16_t TAGGED_VERSION = 3;
inline constexpr int MAX_PLAYERS = 4;     // the host's keyboard and up to three guests
inline constexpr int MAX_SPECTATORS = 8;
inline constexpr size_t NONCE_SIZE = 16;
inline constexpr uint8_t SPECTATOR_SLOT = 255;
inline constexpr char NET_MAGIC[4] = {'Z', 'N', 'E', 'T'};

// A STREAM or END message holds at most this much (a file read of 64 KiB
// and its record fit).
inline constexpr size_t MAX_STREAM_SIZE = 80 * 1024;
// The most a link carries in one message: the largest message with room to
// spare for its envelope. (ENet applies one limit to both directions; the
// host drops a peer whose message breaks its rule.)
inline constexpr size_t MAX_LINK_MESSAGE = MAX_STREAM_SIZE + 64;
// The largest message a peer may send the host (the sealed proof of one
// that comes back; a room's password proof).
inline constexpr size_t MAX_PEER_MESSAGE = 64;
inline constexpr size_t MAX_ROOM_PASSWORD = 63; // bytes of a room's password, as typed
// The largest message a peer seals (AUTH, DIRECTION).
inline constexpr size_t MAX_PEER_SEALED = 25;
inline constexpr size_t TOKEN_SIZE = 16;

enum MessageType : uint8_t {
  MSG_CHALLENGE = 1,
  MSG_WELCOME = 2,
  MSG_REFUSE = 3,
  MSG_STREAM = 4,
  MSG_PROGRESS = 5,
  MSG_HASH = 6,
  MSG_PLAYERS = 7,
  MSG_END = 8,
  MSG_KEYS = 9,
  MSG_SEALED_HOST = 10,
  MSG_TOKEN = 11,
  MSG_ROOM = 13,
  MSG_ROOM_INFO = 14,
  MSG_HELLO = 16,
  MSG_DIRECTION = 17,
  MSG_AUTH = 18,
  MSG_SEALED_PEER = 19,
  MSG_KEY = 20,
  MSG_PASSWORD = 21,
  MSG_KEY_REFUSED = 22,
  MSG_SALT = 23,
};

// Who may send a message, and when.
enum class Sender : uint8_t { HOST, PEER };

struct MessageRule {
  uint8_t type;
  const char* name;
  Sender sender;
  size_t min_size; // the whole message, type byte included
  size_t max_size;
};

inline constexpr MessageRule MESSAGE_RULES[] = {
    {MSG_CHALLENGE, "challenge", Sender::HOST, 32, 32},
    {MSG_WELCOME, "welcome", Sender::HOST, 2, 2},
    {MSG_REFUSE, "refusal", Sender::HOST, 4, 4},
    {MSG_STREAM, "stream", Sender::HOST, 2, MAX_STREAM_SIZE},
    {MSG_PROGRESS, "progress", Sender::HOST, 17, 17},
    {MSG_HASH, "state hash", Sender::HOST, 17, 17},
    {MSG_PLAYERS, "player list", Sender::HOST, 2, 2},
    {MSG_END, "end", Sender::HOST, 2, MAX_STREAM_SIZE},
    {MSG_KEYS, "keys", Sender::HOST, 49, 49},
    {MSG_SEALED_HOST, "sealed", Sender::HOST, SEAL_OVERHEAD + 1, SEAL_OVERHEAD + MAX_STREAM_SIZE},
    {MSG_TOKEN, "token", Sender::HOST, 1 + TOKEN_SIZE, 1 + TOKEN_SIZE},
    {MSG_HELLO, "hello", Sender::PEER, 48, 48},
    {MSG_DIRECTION, "direction", Sender::PEER, 2, 2},
    {MSG_AUTH, "proof", Sender::PEER, 1, 1 + TOKEN_SIZE + 8},
    {MSG_SEALED_PEER, "sealed", Sender::PEER, SEAL_OVERHEAD + 1, SEAL_OVERHEAD + MAX_PEER_SEALED},
    {MSG_ROOM, "room", Sender::HOST, 11, 11},
    {MSG_ROOM_INFO, "room info", Sender::HOST, 4, 4},
    {MSG_KEY, "key", Sender::PEER, 3, 3},
    {MSG_PASSWORD, "password", Sender::PEER, 2 + KEY_SIZE, 2 + KEY_SIZE},
    {MSG_KEY_REFUSED, "key refusal", Sender::HOST, 3, 3},
    {MSG_SALT, "salt", Sender::HOST, 1 + SALT_SIZE, 1 + SALT_SIZE},
};
static_assert(sizeof(MESSAGE_RULES) / sizeof(MESSAGE_RULES[0]) == 21);

// The rule for a message of this sender, or nullptr when its type is unknown,
// belongs to the other side, or its size is outside the rule's.
const MessageRule* check_message(const uint8_t* data, size_t size, Sender sender, std::string& error);

// Why the host turns a peer away.
enum class Refusal : uint8_t {
  VERSION = 1,    // another protocol version
  RULES = 2,      // another build of the game's rules
  PASSWORD = 3,   // a password missing or wrong
  FULL = 4,       // every player slot is taken
  SPECTATORS = 5, // every spectator place is taken
  PROTOCOL = 6,   // a message out of place, malformed or too many
  TIMEOUT = 7,    // no handshake in time
  WAIT = 8,       // too many wrong passwords from its address just now
  BUSY = 9,       // too many connections, joins or new rooms from its address
  GONE = 10,      // it came back, but its place is no longer kept
  NO_ROOM = 11,   // no room has this code (or it has closed)
  ROOMS_FULL = 12, // the server runs as many rooms as it may
  CLOSED = 13,    // the room's game ended or failed
};
inline constexpr uint8_t LAST_REFUSAL = 13;
// What a refusal means, for the messages on both sides.
std::string refusal_text(Refusal reason, uint16_t host_version);

enum class Role : uint8_t { PLAYER = 0, SPECTATOR = 1 };

struct Challenge {
  uint16_t version = PROTOCOL_VERSION;
  uint64_t rules = 0;
  uint8_t nonce[NONCE_SIZE] = {};
  bool password = false; // the host wants one
};

struct Hello {
  uint16_t version = PROTOCOL_VERSION;
  uint64_t rules = 0;
  Role role = Role::PLAYER;
  Key key = {}; // the peer's public key for this connection
};

// A peer's proof: a new peer, or one that comes back.
struct Auth {
  bool back = false;
  uint8_t token[TOKEN_SIZE] = {}; // back: its place's
  uint64_t have = 0;              // back: the run's records it has
};

struct Keys {
  Key key = {};                 // the host's public key for this connection
  uint8_t salt[SALT_SIZE] = {}; // the host's password salt
};

struct Position {
  uint64_t wait = 0;
  uint64_t value = 0; // PROGRESS: the host's ms; HASH: the state hash
};

std::vector<uint8_t> encode_challenge(const Challenge& c);
std::vector<uint8_t> encode_hello(const Hello& h);
std::vector<uint8_t> encode_keys(const Keys& k);
std::vector<uint8_t> encode_auth(const Auth& a);
std::vector<uint8_t> encode_token(const uint8_t token[TOKEN_SIZE]);
std::vector<uint8_t> encode_refuse(Refusal reason);
std::vector<uint8_t> encode_welcome(uint8_t slot);
std::vector<uint8_t> encode_players(uint8_t guests);
std::vector<uint8_t> encode_direction(int direction, bool down);
std::vector<uint8_t> encode_position(MessageType type, const Position& p); // PROGRESS or HASH

// Rooms.
struct RoomInfo {
  uint8_t owner = SPECTATOR_SLOT; // the owner's player slot, SPECTATOR_SLOT for none
  uint8_t players = 0;            // bit s: slot s is a connected peer's
  uint8_t spectators = 0;
};
std::vector<uint8_t> encode_room(const std::string& code);
std::vector<uint8_t> encode_room_info(const RoomInfo& info);
std::vector<uint8_t> encode_key(int key, bool down);
// Why a room did not press an owner's KEY. The room decides with its own
// state (its owner, who is there, its screen), which a peer sees a moment
// late: the sender learns what became of the press.
enum class KeyRefusal : uint8_t {
  LEAVE = 1,     // Esc on the setup screen with others in the room: the sender leaves it
  NOT_OWNER = 2, // another player owns the room now: its setup keys are theirs
};
std::vector<uint8_t> encode_key_refused(int key, KeyRefusal why);
// A room's password, as its peers give it: the room's key or a proof.
enum class PasswordKind : uint8_t {
  KEY = 1,   // the key itself, from the peer that made the room: it sets the password
  PROOF = 2, // room_proof under the key, from any other peer
};
struct RoomPassword {
  PasswordKind kind = PasswordKind::PROOF;
  Key bytes = {};
};
std::vector<uint8_t> encode_password(const RoomPassword& p);
bool decode_password(const uint8_t* data, size_t size, RoomPassword& p, std::string& error);
std::vector<uint8_t> encode_salt(const uint8_t salt[SALT_SIZE]);
bool decode_salt(const uint8_t* data, size_t size, uint8_t salt[SALT_SIZE]);
bool decode_room(const uint8_t* data, size_t size, std::string& code, std::string& error);
bool decode_room_info(const uint8_t* data, size_t size, RoomInfo& info, std::string& error);
bool decode_key(const uint8_t* data, size_t size, int& key, bool& down, std::string& error);
bool decode_key_refused(const uint8_t* data, size_t size, int& key, KeyRefusal& why, std::string& error);

// Each takes a message that passed check_message with its type and checks
// its fields' ranges; false with a reason otherwise.
bool decode_challenge(const uint8_t* data, size_t size, Challenge& c, std::string& error);
bool decode_hello(const uint8_t* data, size_t size, Hello& h, std::string& error);
bool decode_keys(const uint8_t* data, size_t size, Keys& k);
bool decode_auth(const uint8_t* data, size_t size, Auth& a);
bool decode_token(const uint8_t* data, size_t size, uint8_t token[TOKEN_SIZE]);
bool decode_refuse(const uint8_t* data, size_t size, Refusal& reason, uint16_t& version, std::string& error);
bool decode_welcome(const uint8_t* data, size_t size, uint8_t& slot, std::string& error);
bool decode_players(const uint8_t* data, size_t size, uint8_t& guests, std::string& error);
bool decode_direction(const uint8_t* data, size_t size, int& direction, bool& down, std::string& error);
bool decode_position(const uint8_t* data, size_t size, Position& p);

// A peer's allowance of messages: a bucket of BURST that refills RATE a
// second; a message that finds it empty is one too many.
struct RateLimit {
  static constexpr double RATE = 60.0;
  static constexpr double BURST = 120.0;
  double tokens = BURST;
  double last_ms = -1.0;
};
bool take_message(RateLimit& limit, double now_ms);

} // namespace platform::net
