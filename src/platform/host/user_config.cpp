// The user's configuration folder: found from the environment, checked, and
// made where missing; and the choice of where the window program's key file
// lives.

#include "platform/host/user_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/machine.h"

namespace platform {

namespace {

// Turns two environment values into one checked folder and hands it to the machine layer, where
// files named without a folder are then kept. The path is first built as text alone, then its
// folders are made on disk, then the result is tested for ownership and write permissions; the
// first step to fail stops the chain and leaves its reason in error. A program beside the build
// marker skips all this unless the user folder is asked for, and a named key file skips it always.
inline constexpr const char* GAME_FOLDER = "zindrel";

bool absolute(const char* path) {
  return path && path[0] == '/';
}

// True when no step of the path is "." or "..".
bool plain_steps(const std::string& path) {
  // Empty steps pass, so doubled slashes are accepted. For "/a/.." the steps are "", "a" and "..",
  // and the last one fails.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    const std::string step = path.substr(start, end - start);
    if (step == "." || step == "..") {
      return false;
    }
    start = end + 1;
  }
  return true;
}

} // namespace

// The choice between the variables is made once: an absolute XDG_CONFIG_HOME that fails a later
// check is an error, with no second try through HOME.
bool user_config_folder(const char* xdg_config_home, const char* home, std::string& folder, std::string& error) {
  std::string base;
  const char* from = nullptr;
  if (absolute(xdg_config_home)) {
    base = xdg_config_home;
    from = "XDG_CONFIG_HOME";
  } else if (absolute(home)) {
    base = std::string(home) + "/.config";
    from = "HOME";
  } else {
    error = "cannot find the configuration folder: neither XDG_CONFIG_HOME nor HOME is an absolute path";
    return false;
  }
  if (!plain_steps(base)) {
    error = std::string(from) + " holds a \".\" or \"..\" step";
    return false;
  }
  while (base.size() > 1 && base.back() == '/') {
    base.pop_back();
  }
  // A base of "/" is emptied first, giving "/zindrel" rather than "//zindrel".
  folder = (base == "/" ? "" : base) + "/" + GAME_FOLDER;
  if (folder.size() >= PATH_MAX - 64) {
    error = std::string(from) + " is too long";
    return false;
  }
  return true;
}

namespace {

// The nearest folder of folder (itself or above it) that is there.
std::string nearest_existing(const std::string& folder) {
  // lstat makes a symbolic link count as present even if it leads nowhere, so the climb stops at
  // it.
  std::string step = folder;
  struct stat info;
  while (::lstat(step.c_str(), &info) != 0) {
    const size_t slash = step.rfind('/');
    if (slash == std::string::npos || slash == 0) {
      return "/";
    }
    step.resize(slash);
  }
  return step;
}

} // namespace

bool make_folders(const std::string& folder, std::string& error) {
  // Folders are made only in a folder of this user's: root with another
  // user's HOME would make root's folders in it.
  const std::string existing = nearest_existing(folder);
  struct stat owner;
  // A folder that already exists in full passes here whoever owns it; folder_is_own judges it
  // afterwards.
  if (::stat(existing.c_str(), &owner) == 0 && owner.st_uid != ::geteuid() && existing != folder) {
    error = existing + " belongs to another user";
    return false;
  }
  size_t end = 0;
  while (end != std::string::npos) {
    // Each round takes a longer prefix: "/home/u" gives "/home", then, at npos, the whole path. A
    // prefix ending in a slash comes from a doubled slash and is skipped.
    end = folder.find('/', end + 1);
    const std::string step = folder.substr(0, end);
    if (step.empty() || step.back() == '/') {
      continue;
    }
    if (::mkdir(step.c_str(), 0700) == 0) {
      continue;
    }
    // Saved now because the stat below may overwrite errno.
    const int failure = errno;
    struct stat info;
    if (::stat(step.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        error = step + " is not a folder";
        return false;
      }
      continue;
    }
    error = "cannot make the folder " + step + ": " + std::strerror(failure);
    return false;
  }
  return true;
}

bool folder_is_own(const std::string& folder, std::string& error) {
  struct stat info;
  if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    error = folder + " is a symbolic link";
    return false;
  }
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    error = folder + " is not a folder";
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    error = folder + " belongs to another user";
    return false;
  }
  if (info.st_mode & S_IWOTH) {
    error = folder + " may be written by anyone";
    return false;
  }
  if (info.st_mode & S_IWGRP) {
    error = folder + " may be written by its group";
    return false;
  }
  return true;
}

bool use_user_config_folder(std::string& error) {
  std::string folder;
  if (!user_config_folder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"), folder, error) ||
      !make_folders(folder, error) || !folder_is_own(folder, error)) {
    return false;
  }
  // Reached only after every check passes, so a failure leaves the earlier file folder in force.
  set_file_folder(folder);
  return true;
}

bool runs_from_build_tree() {
  char exe[PATH_MAX];
  // readlink writes no terminating null, so the string below is built from the returned length.
  const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) {
    return false;
  }
  std::string folder(exe, static_cast<size_t>(length));
  // The slash is kept, so the marker's name can be appended directly.
  folder.erase(folder.rfind('/') + 1);
  struct stat info;
  return ::stat((folder + BUILD_TREE_MARKER).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool use_key_file(const char* file_name, const std::string& config_file, bool user_config, std::string& error) {
  if (!config_file.empty()) {
    set_file_path(file_name, config_file);
    return true;
  }
  if (user_config || !runs_from_build_tree()) {
    return use_user_config_folder(error);
  }
  return true;
}

} // namespace platform
