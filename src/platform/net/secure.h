// The secrets of network play, all from libsodium: the password's key, a
// room's password proof, the session keys of a connection and the sealed
// envelope that carries every message after the handshake.
//
// The handshake (host.cpp, peer.cpp) exchanges fresh X25519 keys; the
// session keys come from that exchange, bound to the host's challenge nonce
// and to the password's key (crypto_pwhash of the password with the host's
// own random salt). Only the two ends know them, and only when both know
// the password: a peer proves it with its first sealed message, the host
// with its welcome. A captured handshake gives nothing to guess the
// password against; a fake host that knows neither can only guess online,
// and each guess costs a memory-hard hash.
//
// A sealed message: type:u8 (SEALED_HOST or SEALED_PEER) counter:u64, then
// the message itself encrypted and authenticated (ChaCha20-Poly1305, the
// type and counter as its additional data). Counters go up by one a message
// in each direction; one that does not go up is a replay and is dropped.
//
// A room (on zindrel-server, reached by the page too) has no key exchange:
// its peers prove the password with room_proof, HMAC-SHA-256 under the
// password's key (made with the room's own random salt) of the room's
// fresh nonce for that connection and its code. The password never goes;
// a proof is good for one connection to one room only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::net {

inline constexpr size_t KEY_SIZE = 32;
inline constexpr size_t SALT_SIZE = 16;
inline constexpr size_t SEAL_OVERHEAD = 1 + 8 + 16;
inline constexpr size_t MAX_PASSWORD = 256; // bytes

using Key = std::array<uint8_t, KEY_SIZE>;

// Starts libsodium; false when it cannot (no secure random source).
bool start_secrets();

void random_bytes(void* out, size_t size); // the system's secure random source
void wipe(void* data, size_t size);        // in a way the compiler may not leave out
bool same_bytes(const uint8_t* a, const uint8_t* b, size_t size); // in constant time

// The key of a password with a salt: memory-hard and slow on purpose (some
// 0.1 s and 64 MiB). False when the memory is not there.
bool password_key(const std::string& password, const uint8_t salt[SALT_SIZE], Key& key);

// A room's password proof: HMAC-SHA-256 under the password's key of a fixed
// label, the room's code and the nonce of its challenge to this connection.
Key room_proof(const Key& key, const std::string& code, const uint8_t* nonce, size_t nonce_size);
// Whether a proof is that (in constant time).
bool room_proof_ok(const Key& proof, const Key& key, const std::string& code, const uint8_t* nonce,
                   size_t nonce_size);

struct KeyPair {
  Key public_key = {};
  Key secret_key = {};
};
KeyPair new_key_pair();

// One side's keys of a connection and its counters.
struct Channel {
  Key send_key = {};
  Key receive_key = {};
  uint64_t sent = 0;     // messages sealed so far
  uint64_t received = 0; // the counter of the last message opened
  bool open = false;     // the keys are set
};

// This side's channel from its own key pair, the other's public key, the
// password's key (all zero without a password) and the challenge nonce.
// False when the other's key is unusable.
bool make_channel(bool host, const KeyPair& own, const Key& other, const Key& password, const uint8_t* nonce,
                  size_t nonce_size, Channel& channel);

// A message sealed with type SEALED_HOST (host) or SEALED_PEER.
std::vector<uint8_t> seal(Channel& channel, uint8_t type, const std::vector<uint8_t>& message);
// The message inside a sealed one; false when it is forged, damaged or a
// replay (the channel is then as it was).
bool open_sealed(Channel& channel, const uint8_t* data, size_t size, std::vector<uint8_t>& message);

// The keys that tag a connection's datagrams (datagrams.h), one each way,
// derived from the channel's keys (never the same bytes).
inline constexpr size_t DATAGRAM_KEY_SIZE = 16;
using DatagramKey = std::array<uint8_t, DATAGRAM_KEY_SIZE>;
struct DatagramKeys {
  DatagramKey send = {};
  DatagramKey receive = {};
};
DatagramKeys datagram_keys(const Channel& channel);
// A datagram's tag: SipHash-2-4 under the key, its first 32 bits.
uint32_t datagram_tag(const DatagramKey& key, const uint8_t* data, size_t size);

} // namespace platform::net
