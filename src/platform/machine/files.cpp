// The machine's files: the folder that names without one live in, the
// hooks that stand in for the disk (recording, playback), and the open,
// read, write and replace operations of machine.h. How a save replaces a
// file on the host is host/files.h's.

#include "platform/backend.h"
#include "platform/host/files.h"
#include "platform/machine/parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace platform {

namespace {

struct FileState {
  FileHooks file_hooks;    // stand in for the disk (recording, playback)
  std::string file_folder; // where files named without a folder live; "": here
  std::string named;       // the one file kept at a path of its own, and the path
  std::string named_path;
  SaveFailureReporter save_failure = nullptr; // told of every failed save
};

FileState files;

} // namespace

void set_file_hooks(const FileHooks& hooks) {
  files.file_hooks = hooks;
}

struct File {
  std::FILE* stream = nullptr;
};

void set_file_folder(const std::string& folder) {
  files.file_folder = folder;
}

void set_file_path(const char* name, const std::string& path) {
  files.named = path.empty() ? "" : name;
  files.named_path = path;
}

void set_save_failure_reporter(SaveFailureReporter reporter) {
  files.save_failure = reporter;
}

std::string host_file_path(const char* name) {
  if (!files.named.empty() && files.named == name) {
    return files.named_path;
  }
  if (files.file_folder.empty() || std::strchr(name, '/')) {
    return name;
  }
  return files.file_folder + "/" + name;
}

File* open_file(const char* name, const char* mode) {
  std::FILE* hooked = nullptr;
  if (files.file_hooks.open && files.file_hooks.open(name, mode, &hooked)) {
    return hooked ? new File{hooked} : nullptr;
  }
  const std::string path = host_file_path(name);
  std::string refused;
  if (!link_may_be_followed(path, refused)) {
    return nullptr; // as the kernel refuses such a link where it protects them
  }
  const bool writing = mode && mode[0] == 'w';
  const int flags = writing ? (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)
                            : (O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    return nullptr;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* stream = ::fdopen(fd, writing ? "wb" : "rb");
  if (!stream) {
    ::close(fd);
    return nullptr;
  }
  return new File{stream};
}

size_t read_file(File* file, void* buffer, size_t size) {
  return file ? std::fread(buffer, 1, size, file->stream) : 0;
}

size_t write_file(File* file, const void* data, size_t size) {
  return file ? std::fwrite(data, 1, size, file->stream) : 0;
}

void close_file(File* file) {
  if (file) {
    std::fclose(file->stream);
    delete file;
  }
}

bool replace_file(const char* name, const void* data, size_t size) {
  bool hooked_ok = false;
  if (files.file_hooks.replace && files.file_hooks.replace(name, data, size, &hooked_ok)) {
    return hooked_ok;
  }
  const std::string path = host_file_path(name);
  std::string reason;
  if (replace_file_at(path, data, size, reason)) {
    return true;
  }
  if (files.save_failure) {
    files.save_failure(path, reason);
  }
  return false;
}

void remove_stale_temporaries(const char* name) {
  if (files.file_hooks.replace) {
    return; // a playback's saves never reach the disk
  }
  remove_stale_temporaries_at(host_file_path(name));
}

void reset_files() {
  files = FileState{};
}

} // namespace platform
