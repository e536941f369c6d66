// Whole files on the host disk: the safe write through a temporary and the
// size-limited read (files.h).

#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Writes all of data to fd, going on after interruptions; false (with errno
// set) on the first real failure.
bool write_all(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = EIO;
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool sync_file(int fd) {
  int result = 0;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

} // namespace

bool read_regular_file(const std::string& path, size_t limit, std::vector<uint8_t>& bytes, std::string& reason) {
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    reason = errno_text("cannot open");
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    reason = "not a regular file";
    return false;
  }
  const std::string too_large = "larger than " + std::to_string(limit) + " bytes";
  if (static_cast<uint64_t>(info.st_size) > limit) {
    ::close(fd);
    reason = too_large;
    return false;
  }
  // The file may grow while it is read: reading on to one byte past the
  // limit shows that it has become too large.
  const size_t most = limit < SIZE_MAX ? limit + 1 : limit;
  bytes.resize(std::min(most, static_cast<size_t>(info.st_size) + 1));
  size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      if (done >= most) {
        break;
      }
      bytes.resize(std::min(most, bytes.size() * 2));
    }
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      reason = errno_text("cannot read");
      ::close(fd);
      bytes.clear();
      return false;
    }
    if (n == 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done > limit) {
    bytes.clear();
    reason = too_large;
    return false;
  }
  bytes.resize(done);
  return true;
}

WriteResult write_through_temporary(const std::string& path, const void* data, size_t size, const NewFile& file,
                                    std::string& reason) {
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(&temp[0]);
  if (fd < 0) {
    reason = errno_text("cannot make a temporary file");
    return WriteResult::NO_TEMPORARY;
  }
  if (file.give_away && ::fchown(fd, file.uid, file.gid) != 0) {
    // Only root may give a file away; the group stays where this user is in
    // it, and the mode still says who may use the file.
    const int group_kept = ::fchown(fd, static_cast<uid_t>(-1), file.gid);
    (void)group_kept;
  }
  std::string failure;
  if (::fchmod(fd, file.mode) != 0) {
    failure = errno_text("cannot set the mode");
  } else if (!write_all(fd, data, size)) {
    failure = errno_text("cannot write");
  } else if (!sync_file(fd)) {
    failure = errno_text("cannot flush");
  }
  if (::close(fd) != 0 && failure.empty()) {
    failure = errno_text("cannot write");
  }
  if (failure.empty() && ::rename(temp.c_str(), path.c_str()) != 0) {
    failure = errno_text("cannot rename");
  }
  if (!failure.empty()) {
    ::unlink(temp.c_str());
    reason = failure;
    return WriteResult::FAILED;
  }
  return WriteResult::WRITTEN;
}

} // namespace platform
