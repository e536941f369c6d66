// The key file loader on arbitrary bytes: whatever "zindrel.cfg" holds,
// load_bindings reads and writes only within its buffers (the sanitizers
// watch), and takes the file's bindings exactly when it has 18 bytes or more
// whose first 16 add up to the little-endian 16-bit sum in bytes 16-17;
// otherwise the bindings stay as they were. Bindings taken survive a save
// and a load. It writes zindrel.cfg in the current directory.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz_support.h"
#include "input/bindings.h"

namespace {

const char HARNESS[] = "keyfile_fuzz";

// In force before each load; no valid file is needed to tell them apart.
const uint8_t BEFORE[16] = {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116};

void write_key_file(const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(input::KEY_FILE_NAME, "wb");
  fuzz_support::check(file != nullptr, HARNESS, "cannot write zindrel.cfg");
  fuzz_support::check(size == 0 || std::fwrite(data, 1, size, file) == size, HARNESS, "short write");
  std::fclose(file);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  write_key_file(data, size);
  std::memcpy(input::key_bindings.keys, BEFORE, sizeof BEFORE);
  input::load_bindings();

  bool valid = size >= 18;
  if (valid) {
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i) {
      sum += data[i];
    }
    valid = sum == (static_cast<unsigned>(data[16]) | static_cast<unsigned>(data[17]) << 8);
  }
  const uint8_t* expected = valid ? data : BEFORE;
  fuzz_support::check(std::memcmp(input::key_bindings.keys, expected, 16) == 0, HARNESS,
                      valid ? "a valid key file was not taken" : "a bad key file changed the bindings");

  input::save_bindings();
  std::memcpy(input::key_bindings.keys, BEFORE, sizeof BEFORE);
  input::load_bindings();
  fuzz_support::check(std::memcmp(input::key_bindings.keys, expected, 16) == 0, HARNESS,
                      "the saved bindings did not load again");
  return 0;
}
