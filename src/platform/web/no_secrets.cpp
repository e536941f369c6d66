// The page's secrets without a key exchange: the page plays only in rooms,
// whose messages go in the clear over the server's WebSocket (TLS behind a
// proxy) with no key exchange and no sealing, so these refuse. The
// password's key and a room's proof are libsodium's, as in the programs
// (password.cpp).

#include "platform/net/secure.h"

namespace platform::net {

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
