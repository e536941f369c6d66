// The secrets of network play over libsodium: the key exchange and the
// sealed messages (password.cpp has the rest, which the page shares).

#include "platform/net/secure.h"

#include <sodium.h>

#include <cstring>

namespace platform::net {

KeyPair new_key_pair() {
  // libsodium writes its own fixed sizes into these arrays, so a different KEY_SIZE must not
  // compile.
  static_assert(KEY_SIZE == crypto_kx_PUBLICKEYBYTES && KEY_SIZE == crypto_kx_SECRETKEYBYTES);
  KeyPair pair;
  crypto_kx_keypair(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

namespace {

// A session key bound to the password's key and the challenge nonce.
Key bound(const uint8_t exchanged[crypto_kx_SESSIONKEYBYTES], const Key& password, const uint8_t* nonce,
          size_t nonce_size) {
  // A keyed BLAKE2b hash: the password's key is the hash key, the exchanged key and then the nonce
  // are the input. Both ends must feed the same bytes in the same order, or their session keys
  // differ and no message opens.
  Key out;
  crypto_generichash_state state;
  crypto_generichash_init(&state, password.data(), password.size(), out.size());
  crypto_generichash_update(&state, exchanged, crypto_kx_SESSIONKEYBYTES);
  crypto_generichash_update(&state, nonce, nonce_size);
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

void put_counter(uint8_t* out, uint64_t counter) {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(counter >> (8 * i));
  }
}

uint64_t get_counter(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v |= static_cast<uint64_t>(in[i]) << (8 * i);
  }
  return v;
}

} // namespace

bool make_channel(bool host, const KeyPair& own, const Key& other, const Key& password, const uint8_t* nonce,
                  size_t nonce_size, Channel& channel) {
  uint8_t rx[crypto_kx_SESSIONKEYBYTES];
  uint8_t tx[crypto_kx_SESSIONKEYBYTES];
  // The two ends must call this with opposite values of host: libsodium pairs the server's tx with
  // the client's rx and the other way round, so one end's send_key equals the other's receive_key.
  const int made = host ? crypto_kx_server_session_keys(rx, tx, own.public_key.data(), own.secret_key.data(),
                                                         other.data())
                        : crypto_kx_client_session_keys(rx, tx, own.public_key.data(), own.secret_key.data(),
                                                         other.data());
  // The caller's channel is still untouched when the exchange fails.
  if (made != 0) {
    return false;
  }
  // Starts both counters at 0 along with the new keys. The first message sealed then carries 1,
  // the lowest counter that open_sealed takes.
  channel = Channel{};
  channel.send_key = bound(tx, password, nonce, nonce_size);
  channel.receive_key = bound(rx, password, nonce, nonce_size);
  channel.open = true;
  wipe(rx, sizeof(rx));
  wipe(tx, sizeof(tx));
  return true;
}

std::vector<uint8_t> seal(Channel& channel, uint8_t type, const std::vector<uint8_t>& message) {
  static_assert(SEAL_OVERHEAD == 1 + 8 + crypto_aead_chacha20poly1305_ietf_ABYTES);
  std::vector<uint8_t> out(SEAL_OVERHEAD + message.size());
  out[0] = type;
  // Counted up before use, so no two messages under one send_key share a nonce, which
  // ChaCha20-Poly1305 depends on.
  put_counter(&out[1], ++channel.sent);
  // The nonce is 12 bytes: the counter's 8 as they stand in the message, then four zeros. The
  // other end rebuilds it from the message alone.
  uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  std::memcpy(nonce, &out[1], 8);
  unsigned long long length = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(&out[9], &length, message.data(), message.size(), out.data(), 9,
                                            nullptr, nonce, channel.send_key.data());
  out.resize(9 + static_cast<size_t>(length));
  return out;
}

bool open_sealed(Channel& channel, const uint8_t* data, size_t size, std::vector<uint8_t>& message) {
  if (!channel.open || size < SEAL_OVERHEAD) {
    return false;
  }
  const uint64_t counter = get_counter(data + 1);
  // Only a higher counter passes, but gaps are fine: after 3, a 5 opens and a later 4 is refused.
  if (counter <= channel.received) {
    return false;
  }
  uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  std::memcpy(nonce, data + 1, 8);
  message.resize(size - SEAL_OVERHEAD);
  unsigned long long length = 0;
  // The first 9 bytes are authenticated though not encrypted, so a changed type or counter fails
  // here just as changed text does.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(message.data(), &length, nullptr, data + 9, size - 9, data, 9, nonce,
                                                channel.receive_key.data()) != 0) {
    message.clear();
    return false;
  }
  message.resize(static_cast<size_t>(length));
  // Moved on only once the message has proved genuine; otherwise a forged one with a huge counter
  // would shut out the real ones after it.
  channel.received = counter;
  return true;
}

DatagramKeys datagram_keys(const Channel& channel) {
  static_assert(DATAGRAM_KEY_SIZE == crypto_shorthash_KEYBYTES && DATAGRAM_KEY_SIZE >= crypto_kdf_BYTES_MIN);
  static_assert(KEY_SIZE == crypto_kdf_KEYBYTES);
  static const char CONTEXT[crypto_kdf_CONTEXTBYTES + 1] = "zdgramtg";
  DatagramKeys keys;
  // Both directions use subkey number 1, since their master keys already differ. This end's send
  // key matches the other end's receive key, as in the channel itself.
  crypto_kdf_derive_from_key(keys.send.data(), keys.send.size(), 1, CONTEXT, channel.send_key.data());
  crypto_kdf_derive_from_key(keys.receive.data(), keys.receive.size(), 1, CONTEXT, channel.receive_key.data());
  return keys;
}

uint32_t datagram_tag(const DatagramKey& key, const uint8_t* data, size_t size) {
  uint8_t hash[crypto_shorthash_BYTES];
  crypto_shorthash(hash, data, size, key.data());
  uint32_t tag = 0;
  // Keeps four of the hash's eight bytes, in the machine's own byte order.
  std::memcpy(&tag, hash, sizeof(tag));
  return tag;
}

} // namespace platform::net
