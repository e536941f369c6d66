// The page's secrets without libsodium (there is none for the page): the
// page plays only in rooms, whose messages go in the clear over the
// server's WebSocket (TLS behind a proxy) with no key exchange and no
// sealing, so only the plain helpers are needed; the rest refuses.

#include <unistd.h>

#include <algorithm>

#include "platform/net/secure.h"

namespace platform::net {

bool start_secrets() {
  return true;
}

void random_bytes(void* out, size_t size) {
  uint8_t* bytes = static_cast<uint8_t*>(out);
  while (size > 0) {
    const size_t n = std::min<size_t>(size, 256);
    if (getentropy(bytes, n) != 0) {
      std::fill(bytes, bytes + n, 0);
    }
    bytes += n;
    size -= n;
  }
}

void wipe(void* data, size_t size) {
  volatile uint8_t* bytes = static_cast<volatile uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = 0;
  }
}

bool same_bytes(const uint8_t* a, const uint8_t* b, size_t size) {
  uint8_t differ = 0;
  for (size_t i = 0; i < size; ++i) {
    differ = static_cast<uint8_t>(differ | (a[i] ^ b[i]));
  }
  return differ == 0;
}

bool password_key(const std::string&, const uint8_t*, Key&) {
  return false;
}

KeyPair new_key_pair() {
  return KeyPair{};
}

bool make_channel(bool, const KeyPair&, const Key&, const Key&, const uint8_t*, size_t, Channel&) {
  return false;
}

std::vector<uint8_t> seal(Channel&, uint8_t, const std::vector<uint8_t>&) {
  return {};
}

bool open_sealed(Channel&, const uint8_t*, size_t, std::vector<uint8_t>&) {
  return false;
}

DatagramKeys datagram_keys(const Channel&) {
  return DatagramKeys{};
}

uint32_t datagram_tag(const DatagramKey&, const uint8_t*, size_t) {
  return 0;
}

} // namespace platform::net
