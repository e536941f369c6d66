// SHA-256 as FIPS 180-4 gives it, and HMAC over it (RFC 2104).

#include "platform/net/sha256.h"

#include <cstring>

namespace platform::net {

namespace {

// One constant a round, taken in order by compress.
inline constexpr uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
static_assert(sizeof(ROUND_CONSTANTS) / sizeof(ROUND_CONSTANTS[0]) == 64);

inline constexpr uint32_t INITIAL_HASH[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must be 1 to 31, since shifting a 32-bit value by 32 is undefined; the calls here pass 2 to
// 25.
uint32_t rotate_right(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

// Mixes one 64-byte block into the running hash h, in place. The sums are meant to wrap at 32
// bits, which unsigned arithmetic guarantees.
void compress(uint32_t h[8], const uint8_t block[64]) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    // Words are read big-endian, as the standard asks: bytes 01 02 03 04 give 0x01020304.
    w[i] = static_cast<uint32_t>(block[4 * i]) << 24 | static_cast<uint32_t>(block[4 * i + 1]) << 16 |
           static_cast<uint32_t>(block[4 * i + 2]) << 8 | static_cast<uint32_t>(block[4 * i + 3]);
  }
  // Each further word depends on words up to 16 places back, so the schedule is filled in rising
  // order.
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The eighth working variable is k, because h already names the hash.
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t s1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
    const uint32_t choice = (e & f) ^ (~e & g);
    const uint32_t t1 = k + s1 + choice + ROUND_CONSTANTS[i] + w[i];
    const uint32_t s0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
    const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = s0 + majority;
    // Shifted from the last to the first, so that each variable takes its neighbour's value from
    // before this round; t1 and t2 were worked out from the old values above.
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Added to the old hash, not put in its place, so each block's result carries on from the blocks
  // before it.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

// SHA-256 of two pieces one after the other (HMAC's inner and outer hashes).
Digest sha256_of_two(const uint8_t* first, size_t first_size, const uint8_t* second, size_t second_size) {
  uint32_t h[8];
  std::memcpy(h, INITIAL_HASH, sizeof(h));
  uint8_t block[64];
  size_t filled = 0;
  // Gathers bytes across calls and compresses whenever a block is full, so where one piece ends
  // and the next begins makes no difference. A null pointer is fine with size 0, as sha256 passes
  // for its second piece.
  auto take = [&](const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      block[filled++] = data[i];
      if (filled == 64) {
        compress(h, block);
        filled = 0;
      }
    }
  };
  take(first, first_size);
  take(second, second_size);
  const uint64_t bits = static_cast<uint64_t>(first_size + second_size) * 8;
  const uint8_t one = 0x80;
  take(&one, 1);
  const uint8_t zero = 0;
  // Leaves exactly 8 bytes of a block for the length. A 3-byte message has filled = 4 after the
  // 0x80 and takes 52 zeros. With 60 bytes filled is 61, so three zeros complete that block and 56
  // more go into a new one.
  while (filled != 56) {
    take(&zero, 1);
  }
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) {
    length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  }
  // These 8 bytes fill the block, so take compresses it and h is final afterwards.
  take(length, 8);
  Digest out;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) {
      out[static_cast<size_t>(4 * i + j)] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
    }
  }
  // The block may still hold bytes of the message or of a key.
  wipe(block, sizeof(block));
  return out;
}

} // namespace

Digest sha256(const uint8_t* data, size_t size) {
  return sha256_of_two(data, size, nullptr, 0);
}

Digest hmac_sha256(const uint8_t* key, size_t key_size, const uint8_t* data, size_t size) {
  uint8_t padded[64] = {};
  // A key over 64 bytes is replaced by its 32-byte hash; a shorter one keeps its bytes and is
  // filled up with zeros. One of exactly 64 goes in as it is.
  if (key_size > 64) {
    const Digest short_key = sha256(key, key_size);
    std::memcpy(padded, short_key.data(), short_key.size());
  } else if (key_size > 0) {
    std::memcpy(padded, key, key_size);
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) {
    pad[i] = padded[i] ^ 0x36;
  }
  // The inner hash has to be finished before pad is overwritten for the outer one.
  const Digest inner = sha256_of_two(pad, 64, data, size);
  for (int i = 0; i < 64; ++i) {
    pad[i] = padded[i] ^ 0x5c;
  }
  const Digest out = sha256_of_two(pad, 64, inner.data(), inner.size());
  // Both buffers give away the key: pad is the padded key under a fixed XOR.
  wipe(padded, sizeof(padded));
  wipe(pad, sizeof(pad));
  return out;
}

bool same_bytes(const uint8_t* a, const uint8_t* b, size_t size) {
  // Gathers the differing bits of all bytes with no early exit, and volatile keeps the compiler
  // from adding one. With size 0 the result is true.
  volatile uint8_t difference = 0;
  for (size_t i = 0; i < size; ++i) {
    difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
  }
  return difference == 0;
}

void wipe(void* data, size_t size) {
  // Writes through a volatile pointer count as visible effects, so they stay even when the buffer
  // is never read again.
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    p[i] = 0;
  }
}

} // namespace platform::net
