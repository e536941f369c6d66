// Whole files on the host disk: the safe write through a temporary, the
// write in place, the clean-up after a killed write and the size-limited
// read (files.h); and the policy of replace_file on the machine: which of
// them a save takes, after the file's links, owner and other names.

#include "platform/host/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

// The folder path lies in.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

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

std::string temporary_pattern(const std::string& path) {
  return path + TEMPORARY_MARK + std::to_string(::getpid()) + "-XXXXXX";
}

namespace {

// A new temporary for path, locked for as long as it is open, so that a
// clean-up in another process (also one in another PID namespace, to which
// the process id means nothing) leaves it alone; -1 with errno otherwise.
int make_locked_temporary(const std::string& path, std::string& temp) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    temp = temporary_pattern(path);
    const int fd = ::mkstemp(&temp[0]);
    if (fd < 0) {
      return -1;
    }
    // A clean-up may have taken the new file for a dead one between its
    // making and the lock: then it is gone, and another is made.
    // (Where there are no locks at all, as in the page's file system, there
    // is no other process either.)
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    struct stat mine {};
    struct stat named {};
    if (locked && ::fstat(fd, &mine) == 0 && ::lstat(temp.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
        mine.st_dev == named.st_dev) {
      return fd;
    }
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

} // namespace

WriteResult write_through_temporary(const std::string& path, const void* data, size_t size, const NewFile& file,
                                    std::string& reason) {
  std::string temp;
  const int fd = make_locked_temporary(path, temp);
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
  if (!failure.empty()) {
    ::unlink(temp.c_str());
    ::close(fd);
    reason = failure;
    return WriteResult::FAILED;
  }
  // Renamed while still locked; the lock goes with the descriptor.
  const bool renamed = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!renamed) {
    reason = errno_text("cannot rename");
    ::unlink(temp.c_str());
  }
  ::close(fd);
  return renamed ? WriteResult::WRITTEN : WriteResult::NOT_RENAMED;
}

bool write_in_place(const std::string& path, const void* data, size_t size, std::string& reason, bool follow) {
  struct stat info {};
  const int nofollow = follow ? 0 : O_NOFOLLOW;
  int fd = open_regular(path, O_RDWR | nofollow, info, reason);
  const bool readable = fd >= 0;
  if (!readable) {
    fd = open_regular(path, O_WRONLY | nofollow, info, reason);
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
    // A process that is gone here (not one of another user's, which answers
    // EPERM) may still run in another PID namespace: its lock tells.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
      stale.push_back(name);
    }
  }
  for (const std::string& name : stale) {
    // Only a temporary that can be locked is dead: a save under way holds
    // its lock until the rename.
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) { // a temporary of a file this user may only write
      fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    struct stat locked {};
    struct stat named {};
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &locked) == 0 && S_ISREG(locked.st_mode) &&
        ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == locked.st_ino &&
        named.st_dev == locked.st_dev) {
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
    if (fd >= 0) {
      ::close(fd);
    }
  }
  ::closedir(folder);
}


namespace {

mode_t current_umask() {
#if defined(__EMSCRIPTEN__)
  return 022; // the page's umask is a stub that says 0777 and masks nothing
#else
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
#endif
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

namespace {

// path with its folder's real path; as it stands where the folder is not there.
std::string real_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  char* folder = ::realpath(folder_of(path).c_str(), nullptr);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string real = folder ? std::string(folder) + "/" + name : path;
  std::free(folder);
  return real;
}

} // namespace

bool same_file(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  const bool a_there = ::stat(a.c_str(), &first) == 0;
  const bool b_there = ::stat(b.c_str(), &second) == 0;
  if (a_there != b_there) {
    return false;
  }
  if (a_there) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }
  return real_name(a) == real_name(b);
}

bool link_may_be_followed(const std::string& path, std::string& reason) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
    return true;
  }
  struct stat folder {};
  if (::stat(folder_of(path).c_str(), &folder) != 0) {
    return true; // the open itself will fail
  }
  const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
  if (shared && link.st_uid != ::geteuid() && link.st_uid != folder.st_uid) {
    reason = "a symbolic link of another user's in a shared folder";
    return false;
  }
  return true;
}

namespace {

// Whether path has extended attributes (an access control list among
// them), which a new file would not have.
bool has_attributes(const std::string& path) {
#if defined(__EMSCRIPTEN__)
  (void)path;
  return false; // the page's file system has none
#else
  return ::llistxattr(path.c_str(), nullptr, 0) > 0;
#endif
}

} // namespace

bool save_file(const std::string& path, const void* data, size_t size, bool create_in_place_ok, std::string& reason) {
  struct stat old {};
  const bool there = ::lstat(path.c_str(), &old) == 0;
  if (there && S_ISLNK(old.st_mode)) {
    if (!link_may_be_followed(path, reason)) {
      return false;
    }
    // A link to a file is opened through, as an ordinary open would: the
    // file it leads to now is written over, and the link stays. A link to
    // nothing, or to no regular file, is replaced by a file.
    struct stat target {};
    if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
      return write_in_place(path, data, size, reason, true);
    }
  }
  const bool existing = there && S_ISREG(old.st_mode);
  if (!existing) {
    // Nothing, a link to nothing or to no regular file, a pipe: a new file,
    // made as any other file would be, takes its place.
    NewFile file;
    file.mode = 0666 & ~current_umask();
    const WriteResult result = write_through_temporary(path, data, size, file, reason);
    return result == WriteResult::WRITTEN ||
           (result == WriteResult::NO_TEMPORARY && create_in_place_ok && create_in_place(path, data, size, reason));
  }
  // A file this user may not write is left as it is.
  const int probe = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (probe < 0) {
    reason = errno_text("cannot write");
    return false;
  }
  ::close(probe);
  // A new file stands in for the old one only where it is the same to
  // everyone: no other name leads to the old one, the new one can have its
  // owner and group, and the old one has no access list or other attributes
  // that a new one would lack. Otherwise, and where no new file can be made
  // or put in its place, the old file is written over as it stands.
  if (old.st_nlink > 1 || !may_give_to(old.st_uid, old.st_gid) || has_attributes(path)) {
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

bool check_save(const std::string& path, std::string& reason) {
  if (!link_may_be_followed(path, reason)) {
    return false;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) {
      reason = "not a regular file";
      return false;
    }
    // Opened without truncating: nothing of it is lost by the check.
    const int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) {
      reason = std::strerror(errno);
      return false;
    }
    ::close(probe);
    return true;
  }
  struct stat link {};
  if (errno != ENOENT && !(::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) {
    reason = std::strerror(errno);
    return false;
  }
  // A new file: its temporary, named as the save will name it, must fit.
  std::string temp = temporary_pattern(path);
  const int fd = ::mkstemp(&temp[0]);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  ::close(fd);
  ::unlink(temp.c_str());
  return true;
}

bool replace_file_at(const std::string& path, const void* data, size_t size, std::string& reason) {
  return save_file(path, data, size, true, reason);
}

void remove_stale_temporaries_at(const std::string& path) {
  remove_stale_temporaries_of(path);
  std::string reason;
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) || !link_may_be_followed(path, reason)) {
    return;
  }
  char* target = ::realpath(path.c_str(), nullptr);
  if (target) {
    remove_stale_temporaries_of(target);
    std::free(target);
  }
}

} // namespace platform
