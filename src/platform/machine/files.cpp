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

std::string host_file_path(const char* name) {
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
  return replace_file_at(host_file_path(name), data, size);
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
