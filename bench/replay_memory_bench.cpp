// The memory a playback of a huge recording takes: writes a valid recording
// of RECORDS key records (default 16,500,000: about 63 MiB, near the size
// limit), plays it back with zindrel-headless and prints the file's size,
// the playback's peak resident memory and its time.
//
// usage: replay_memory_bench [RECORDS] [ZINDREL_HEADLESS]
//   (default: the zindrel-headless of this build folder)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/replay/format.h"

namespace {

void put_varint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// The key file read (and not found), X pressed and released at every wait
// from the first on, then a stop.
std::vector<uint8_t> huge_recording(uint64_t records) {
  std::vector<uint8_t> out(platform::replay::MAGIC, platform::replay::MAGIC + 4);
  put_varint(out, platform::replay::FORMAT_VERSION);
  put_varint(out, 1); // seed
  put_varint(out, 0); // alloc_limit
  put_varint(out, 0); // clock: virtual
  out.reserve(out.size() + records * 4 + 64);
  const std::string key_file = "zindrel.cfg"; // read at the start, not there
  out.push_back(4);
  put_varint(out, 0);
  put_varint(out, 0);
  put_varint(out, key_file.size());
  out.insert(out.end(), key_file.begin(), key_file.end());
  put_varint(out, 0);
  put_varint(out, 0);
  for (uint64_t i = 0; i < records; ++i) {
    const bool down = i % 2 == 0;
    out.push_back(down ? 1 : 2);    // key down / key up
    out.push_back(down ? 1 : 0);    // wait_delta
    out.push_back(0);               // ms_delta
    out.push_back(45);              // X
  }
  out.push_back(0); // the end: a stop at the wait after the last key
  put_varint(out, 1);
  put_varint(out, 0);
  put_varint(out, 1); // stopped in its wait
  put_varint(out, 0); // status
  put_varint(out, 1); // notice
  for (int i = 0; i < 8; ++i) {
    out.push_back(0);
  }
  const uint32_t crc = platform::replay::crc32(out.data(), out.size());
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  }
  return out;
}

std::string own_folder() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  std::string self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("./x");
  return self.substr(0, self.rfind('/'));
}

} // namespace

int main(int argc, char** argv) {
  const uint64_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 16500000;
  const std::string headless = argc > 2 ? argv[2] : own_folder() + "/../zindrel-headless";
  char dir[] = "/tmp/zindrel-replay-bench-XXXXXX";
  if (!::mkdtemp(dir)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = std::string(dir) + "/huge.zrp";
  const std::vector<uint8_t> bytes = huge_recording(records);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) {
      ::_exit(127);
    }
    ::execl(headless.c_str(), headless.c_str(), "--replay", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("recording: %llu records, %.1f MiB\n", static_cast<unsigned long long>(records),
              static_cast<double>(bytes.size()) / (1 << 20));
  std::printf("playback: peak resident memory %.1f MiB, %.1f s, exit status %d\n",
              static_cast<double>(usage.ru_maxrss) / 1024, seconds, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  ::unlink(path.c_str());
  ::rmdir(dir);
  return 0;
}
