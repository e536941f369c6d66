// SHA-256 and HMAC-SHA-256, for the password proof of the handshake, and a
// comparison of byte strings that takes the same time wherever they differ.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform::net {

using Digest = std::array<uint8_t, 32>;

Digest sha256(const uint8_t* data, size_t size);
Digest hmac_sha256(const uint8_t* key, size_t key_size, const uint8_t* data, size_t size);

// True when a and b (size bytes each) are equal; looks at every byte.
bool same_bytes(const uint8_t* a, const uint8_t* b, size_t size);

// Overwrites size bytes in a way the compiler may not leave out.
void wipe(void* data, size_t size);

} // namespace platform::net
