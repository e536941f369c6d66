// The key file loader and saver on arbitrary bytes: whatever "zindrel.cfg"
// holds, load_bindings reads and writes only within its buffers (the
// sanitizers watch), and takes the file's bindings exactly when it has 18
// bytes or more whose first 16 add up to the little-endian 16-bit sum in
// bytes 16-17; otherwise the bindings stay as they were. Bindings taken
// survive a save and a load.
//
// The save goes through each of its ways in turn, chosen by the input: an
// ordinary file, a file with another hard link, a symbolic link to a file,
// a link to nothing, a file with an extended attribute, and a write cut
// short as on a full disk (the old file must then be whole). No temporary
// is ever left behind. It works in the current directory.

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "input/bindings.h"

namespace {

const char HARNESS[] = "keyfile_fuzz";

// In force before each load; no valid file is needed to tell them apart.
const uint8_t BEFORE[16] = {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116};

enum Place { PLAIN, HARD_LINKED, LINK_TO_FILE, LINK_TO_NOTHING, WITH_ATTRIBUTE, CUT_SHORT, PLACES };

const char TARGET[] = "target.cfg"; // what a link leads to, or another name of the file
bool attribute_set = false;         // WITH_ATTRIBUTE: the file system took the attribute

void check(bool ok, const std::string& what) {
  fuzz_support::check(ok, HARNESS, what);
}

void write_whole(const char* path, const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(path, "wb");
  check(file != nullptr, std::string("cannot write ") + path);
  check(size == 0 || std::fwrite(data, 1, size, file) == size, "short write");
  std::fclose(file);
}

std::vector<uint8_t> read_whole(const char* path) {
  std::vector<uint8_t> bytes;
  std::FILE* file = std::fopen(path, "rb");
  if (!file) {
    return bytes;
  }
  uint8_t buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  std::fclose(file);
  return bytes;
}

// Empties the current directory of what the last input left.
void clear_folder() {
  for (const char* name : {input::KEY_FILE_NAME, TARGET}) {
    ::unlink(name);
  }
}

// The names in the current directory other than the two this harness makes.
std::vector<std::string> strays() {
  std::vector<std::string> found;
  DIR* dir = ::opendir(".");
  check(dir != nullptr, "cannot read the folder");
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != input::KEY_FILE_NAME && name != TARGET) {
      found.push_back(name);
    }
  }
  ::closedir(dir);
  return found;
}

// Lays the key file out as place has it, holding data.
void prepare(Place place, const uint8_t* data, size_t size) {
  clear_folder();
  switch (place) {
  case LINK_TO_FILE:
    write_whole(TARGET, data, size);
    check(::symlink(TARGET, input::KEY_FILE_NAME) == 0, "cannot make a link");
    break;
  case LINK_TO_NOTHING:
    check(::symlink(TARGET, input::KEY_FILE_NAME) == 0, "cannot make a link");
    break;
  case HARD_LINKED:
    write_whole(input::KEY_FILE_NAME, data, size);
    check(::link(input::KEY_FILE_NAME, TARGET) == 0, "cannot make a hard link");
    break;
  case WITH_ATTRIBUTE:
    write_whole(input::KEY_FILE_NAME, data, size);
    // Where the file system has no user attributes this is a plain file.
    attribute_set = ::setxattr(input::KEY_FILE_NAME, "user.zindrel-fuzz", "kept", 4, 0) == 0;
    break;
  default:
    write_whole(input::KEY_FILE_NAME, data, size);
    break;
  }
}

// A save with writes stopped 10 bytes into any file.
void save_cut_short() {
  struct rlimit old {};
  check(::getrlimit(RLIMIT_FSIZE, &old) == 0, "getrlimit");
  struct rlimit cut = old;
  cut.rlim_cur = 10;
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  check(::setrlimit(RLIMIT_FSIZE, &cut) == 0, "setrlimit");
  input::save_bindings();
  check(::setrlimit(RLIMIT_FSIZE, &old) == 0, "setrlimit");
  ::signal(SIGXFSZ, old_handler);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unsigned pick = static_cast<unsigned>(size);
  for (size_t i = 0; i < size && i < 18; ++i) {
    pick = pick * 31 + data[i];
  }
  const Place place = static_cast<Place>(pick % PLACES);
  prepare(place, data, size);
  std::memcpy(input::key_bindings.keys, BEFORE, sizeof BEFORE);
  input::load_bindings();

  bool valid = size >= 18 && place != LINK_TO_NOTHING;
  if (valid) {
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i) {
      sum += data[i];
    }
    valid = sum == (static_cast<unsigned>(data[16]) | static_cast<unsigned>(data[17]) << 8);
  }
  const uint8_t* expected = valid ? data : BEFORE;
  check(std::memcmp(input::key_bindings.keys, expected, 16) == 0,
        valid ? "a valid key file was not taken" : "a bad key file changed the bindings");

  if (place == CUT_SHORT) {
    save_cut_short();
    check(read_whole(input::KEY_FILE_NAME) == std::vector<uint8_t>(data, data + size),
          "a save cut short damaged the key file");
    check(strays().empty(), "a save cut short left a file behind");
    return 0;
  }
  input::save_bindings();
  check(strays().empty(), "the save left a file behind");
  const std::vector<uint8_t> saved = read_whole(input::KEY_FILE_NAME);
  check(saved.size() == 18 && std::memcmp(saved.data(), expected, 16) == 0, "the save did not write the bindings");
  struct stat info {};
  switch (place) {
  case LINK_TO_FILE:
    check(::lstat(input::KEY_FILE_NAME, &info) == 0 && S_ISLNK(info.st_mode), "the link was replaced");
    check(read_whole(TARGET) == saved, "the save did not go where the link leads");
    break;
  case HARD_LINKED:
    check(read_whole(TARGET) == saved, "the file's other name lost the save");
    break;
  case WITH_ATTRIBUTE: {
    char value[8] = {};
    check(!attribute_set || (::getxattr(input::KEY_FILE_NAME, "user.zindrel-fuzz", value, sizeof value) == 4 &&
                             std::memcmp(value, "kept", 4) == 0),
          "the save lost an attribute");
    break;
  }
  default:
    check(::lstat(input::KEY_FILE_NAME, &info) == 0 && S_ISREG(info.st_mode), "the key file is no file");
    break;
  }
  std::memcpy(input::key_bindings.keys, BEFORE, sizeof BEFORE);
  input::load_bindings();
  check(std::memcmp(input::key_bindings.keys, expected, 16) == 0, "the saved bindings did not load again");
  return 0;
}
