// The secrets that the programs and the page share, over libsodium: its
// start, the secure random source, the password's key and a room's proof.

#include "platform/net/secure.h"

#include <sodium.h>

#include <cstring>

namespace platform::net {

bool start_secrets() {
  return sodium_init() >= 0;
}

void random_bytes(void* out, size_t size) {
  randombytes_buf(out, size);
}

void wipe(void* data, size_t size) {
  sodium_memzero(data, size);
}

bool same_bytes(const uint8_t* a, const uint8_t* b, size_t size) {
  return sodium_memcmp(a, b, size) == 0;
}

bool password_key(const std::string& password, const uint8_t salt[SALT_SIZE], Key& key) {
  static_assert(SALT_SIZE == crypto_pwhash_SALTBYTES);
  return crypto_pwhash(key.data(), key.size(), password.data(), password.size(), salt,
                       crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                       crypto_pwhash_ALG_ARGON2ID13) == 0;
}

namespace {

inline constexpr char PROOF_LABEL[] = "zindrel room password proof";

// What a room's proof is made of: the label, the room's code, the nonce.
std::vector<uint8_t> proof_message(const std::string& code, const uint8_t* nonce, size_t nonce_size) {
  // Sized once and filled in place: the label with its terminating zero,
  // the code and its zero, the nonce.
  std::vector<uint8_t> message(sizeof(PROOF_LABEL) + code.size() + 1 + nonce_size, 0);
  uint8_t* at = message.data();
  std::memcpy(at, PROOF_LABEL, sizeof(PROOF_LABEL));
  at += sizeof(PROOF_LABEL);
  std::memcpy(at, code.data(), code.size());
  at += code.size() + 1;
  if (nonce_size > 0) {
    std::memcpy(at, nonce, nonce_size);
  }
  return message;
}

} // namespace

Key room_proof(const Key& key, const std::string& code, const uint8_t* nonce, size_t nonce_size) {
  static_assert(KEY_SIZE == crypto_auth_hmacsha256_KEYBYTES && KEY_SIZE == crypto_auth_hmacsha256_BYTES);
  const std::vector<uint8_t> message = proof_message(code, nonce, nonce_size);
  Key proof;
  crypto_auth_hmacsha256(proof.data(), message.data(), message.size(), key.data());
  return proof;
}

bool room_proof_ok(const Key& proof, const Key& key, const std::string& code, const uint8_t* nonce,
                   size_t nonce_size) {
  const std::vector<uint8_t> message = proof_message(code, nonce, nonce_size);
  return crypto_auth_hmacsha256_verify(proof.data(), message.data(), message.size(), key.data()) == 0;
}

} // namespace platform::net
