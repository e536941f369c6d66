// Whole files on the host disk, for the machine's own use (the key file,
// recordings): written through a temporary so that a failed or cut-short
// write keeps the old file, or over the file itself where a new one cannot
// stand in for it; the temporaries a killed process left removed; a file read
// whole with a size limit. Plain paths; no file hooks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Reads the whole of the regular file path into bytes. Refuses anything but
// a regular file (without blocking on a pipe or device) and a file of more
// than limit bytes; on failure bytes is empty and reason says why
// ("cannot open: ...", "not a regular file", "larger than N bytes",
// "cannot read: ...").
bool read_regular_file(const std::string& path, size_t limit, std::vector<uint8_t>& bytes, std::string& reason);

// Who a written file belongs to and who may use it.
struct NewFile {
  mode_t mode = 0644;     // permission bits (the umask does not apply)
  bool give_away = false; // hand it to uid:gid, as far as this user may
  uid_t uid = 0;
  gid_t gid = 0;
};

enum class WriteResult {
  WRITTEN,      // path now holds the data
  NO_TEMPORARY, // no temporary file could be made beside path; nothing changed
  NOT_RENAMED,  // the temporary was complete but not allowed over path; path is as it was
  FAILED,       // the write or the flush failed; path is as it was
};

// Writes data as path through a temporary file beside it, flushed to the
// disk and renamed over path only once complete: a failed write leaves path
// as it was and removes the temporary. Writes cut short by a signal go on.
// The temporary is named path + ".saving-" + the process id + "-" and six
// letters or digits, so that remove_stale_temporaries_of knows it again if
// the process is killed part-way. reason says why on failure.
WriteResult write_through_temporary(const std::string& path, const void* data, size_t size, const NewFile& file,
                                    std::string& reason);

// Writes data over the regular file path itself, as truncating and writing
// it would: it stays the same file, with its owner, mode and other names.
// Where the write fails part-way, the old bytes go back (if this user may
// read them), so the old file is whole again. reason says why on failure.
bool write_in_place(const std::string& path, const void* data, size_t size, std::string& reason);

// Removes the temporaries of write_through_temporary(path) that a process
// killed part-way left beside path: only files named as they are whose
// process has ended. Nothing else is touched.
void remove_stale_temporaries_of(const std::string& path);

// What replace_file on the machine does to the host file at path (its hooks
// and folder already applied): the choice between the write through a
// temporary and the write in place, after the file's links, owner and other
// names, as machine.h says. reason says why on failure.
bool replace_file_at(const std::string& path, const void* data, size_t size, std::string& reason);
// remove_stale_temporaries_of path, and of the file it leads to if it is a
// symbolic link.
void remove_stale_temporaries_at(const std::string& path);

} // namespace platform
