// Whole files on the host disk: the safe write through a temporary, the
// write in place, the clean-up after a killed write and the size-limited
// read (files.h); and the policy of replace_file on the machine: which of
// them a save takes, after the file's links, owner and other names.

#include "platform/host/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace platform {

namespace {

// What the names of write_through_temporary's temporaries have after the
// name of the file.
inline constexpr const char* TEMPORARY_MARK = ".saving-";
inline constexpr size_t TEMPORARY_LETTERS = 6; // mkstemp's XXXXXX

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// pwrite of all of data at offset, going on after interruptions.
bool write_all_at(int fd, const void* data, size_t size, off_t offset) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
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

// pread of up to size bytes at offset 0; the count read, or -1.
ssize_t read_start(int fd, void* buffer, size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return -1;
    }
    if (n == 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// path opened with flags, if it is a regular file; otherwise -1 and a reason.
int open_regular(const std::string& path, int flags, struct stat& info, std::string& reason) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    reason = errno_text("cannot open");
    return -1;
  }
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    reason = "not a regular file";
    return -1;
  }
  return fd;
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
  struct stat info {};
  const int fd = open_regular(path, O_RDONLY, info, reason);
  if (fd < 0) {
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
  std::string temp = path + TEMPORARY_MARK + std::to_string(::getpid()) + "-XXXXXX";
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
  } else if (!write_all_at(fd, data, size, 0)) {
    failure = errno_text("cannot write");
  } else if (!sync_file(fd)) {
    failure = errno_text("cannot flush");
  }
  if (::close(fd) != 0 && failure.empty()) {
    failure = errno_text("cannot write");
  }
  if (!failure.empty()) {
    ::unlink(temp.c_str());
    reason = failure;
    return WriteResult::FAILED;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    reason = errno_text("cannot rename");
    ::unlink(temp.c_str());
    return WriteResult::NOT_RENAMED;
  }
  return WriteResult::WRITTEN;
}

bool write_in_place(const std::string& path, const void* data, size_t size, std::string& reason) {
  struct stat info {};
  int fd = open_regular(path, O_RDWR | O_NOFOLLOW, info, reason);
  const bool readable = fd >= 0;
  if (!readable) {
    fd = open_regular(path, O_WRONLY | O_NOFOLLOW, info, reason);
  }
  if (fd < 0) {
    return false;
  }
  // The bytes the new ones go over, to put back if the write fails.
  std::vector<unsigned char> old(std::min(size, static_cast<size_t>(info.st_size)));
  const ssize_t kept = readable ? read_start(fd, old.data(), old.size()) : -1;
  if (!write_all_at(fd, data, size, 0)) {
    reason = errno_text("cannot write");
    if (kept == static_cast<ssize_t>(old.size()) && write_all_at(fd, old.data(), old.size(), 0) &&
        size > old.size()) {
      const int cut = ::ftruncate(fd, info.st_size);
      (void)cut;
    }
    ::close(fd);
    return false;
  }
  bool ok = static_cast<size_t>(info.st_size) <= size || ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (!ok) {
    reason = errno_text("cannot truncate");
  } else if (!sync_file(fd)) {
    reason = errno_text("cannot flush");
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    reason = errno_text("cannot write");
    ok = false;
  }
  return ok;
}

namespace {

// The process id in name if it is the name of one of base's temporaries,
// otherwise 0.
pid_t temporary_owner(const std::string& name, const std::string& base) {
  const std::string start = base + TEMPORARY_MARK;
  if (name.size() <= start.size() + 1 + TEMPORARY_LETTERS || name.compare(0, start.size(), start) != 0) {
    return 0;
  }
  const size_t dash = name.size() - TEMPORARY_LETTERS - 1;
  if (name[dash] != '-') {
    return 0;
  }
  for (size_t i = dash + 1; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return 0;
    }
  }
  const std::string digits = name.substr(start.size(), dash - start.size());
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') {
    return 0;
  }
  pid_t pid = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return 0;
    }
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

} // namespace

void remove_stale_temporaries_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* folder = ::opendir(dir.c_str());
  if (!folder) {
    return;
  }
  const int dir_fd = ::dirfd(folder);
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    const pid_t pid = temporary_owner(name, base);
    struct stat info {};
    // A process that is gone (not one of another user's, which answers
    // EPERM) will not rename its temporary any more.
    if (pid > 0 && ::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        ::kill(pid, 0) != 0 && errno == ESRCH) {
      stale.push_back(name);
    }
  }
  for (const std::string& name : stale) {
    ::unlinkat(dir_fd, name.c_str(), 0);
  }
  ::closedir(folder);
}


namespace {

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Whether this process may make a file of its own belong to uid:gid.
bool may_give_to(uid_t uid, gid_t gid) {
  if (::geteuid() == 0) {
    return true;
  }
  if (uid != ::geteuid()) {
    return false;
  }
  if (gid == ::getegid()) {
    return true;
  }
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
  const int got = groups.empty() ? 0 : ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// A new file made at path and written there, when no temporary can be made
// beside it (as the plain save would make it); removed again if the write
// fails.
bool create_in_place(const std::string& path, const void* data, size_t size, std::string& reason) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    reason = errno_text("cannot make the file");
    return false;
  }
  ::close(fd);
  if (!write_in_place(path, data, size, reason)) {
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

} // namespace

bool replace_file_at(const std::string& where, const void* data, size_t size, std::string& reason) {
  // A symbolic link that leads to a regular file is saved through: the save
  // goes to the file it leads to now, and the link stays.
  std::string path = where;
  struct stat old {};
  const bool there = ::lstat(path.c_str(), &old) == 0;
  if (there && S_ISLNK(old.st_mode)) {
    char* target = ::realpath(path.c_str(), nullptr);
    struct stat info {};
    if (target && ::stat(target, &info) == 0 && S_ISREG(info.st_mode)) {
      path = target;
      old = info;
    }
    std::free(target);
  }
  const bool existing = there && S_ISREG(old.st_mode);
  if (!existing) {
    // Nothing, a link to nothing or to no regular file, a pipe: a new file,
    // made as any other file would be, takes its place.
    NewFile file;
    file.mode = 0666 & ~current_umask();
    const WriteResult result = write_through_temporary(path, data, size, file, reason);
    return result == WriteResult::WRITTEN || (result == WriteResult::NO_TEMPORARY && create_in_place(path, data, size, reason));
  }
  // A file this user may not write is left as it is.
  const int probe = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (probe < 0) {
    reason = errno_text("cannot write");
    return false;
  }
  ::close(probe);
  // A new file stands in for the old one only where it is the same to
  // everyone: no other name leads to the old one, and the new one can have
  // its owner and group. Otherwise, and where no new file can be made or
  // put in its place, the old file is written over as it stands.
  if (old.st_nlink > 1 || !may_give_to(old.st_uid, old.st_gid)) {
    return write_in_place(path, data, size, reason);
  }
  NewFile file;
  file.mode = old.st_mode & 07777;
  file.give_away = true;
  file.uid = old.st_uid;
  file.gid = old.st_gid;
  const WriteResult result = write_through_temporary(path, data, size, file, reason);
  if (result == WriteResult::NO_TEMPORARY || result == WriteResult::NOT_RENAMED) {
    return write_in_place(path, data, size, reason);
  }
  return result == WriteResult::WRITTEN;
}

void remove_stale_temporaries_at(const std::string& path) {
  remove_stale_temporaries_of(path);
  char* target = ::realpath(path.c_str(), nullptr);
  if (target) {
    remove_stale_temporaries_of(target);
    std::free(target);
  }
}

} // namespace platform
