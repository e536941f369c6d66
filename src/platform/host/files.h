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
// With follow, a symbolic link at path is opened through as an ordinary
// open would.
bool write_in_place(const std::string& path, const void* data, size_t size, std::string& reason,
                    bool follow = false);

// The name write_through_temporary gives its temporary for path, with
// mkstemp's XXXXXX still in it.
std::string temporary_pattern(const std::string& path);

// Removes the temporaries of write_through_temporary(path) that a process
// killed part-way left beside path: only files named as they are whose
// process is gone and that are not locked (a save holds its temporary
// locked, so one in another PID namespace is safe). Nothing else is touched.
void remove_stale_temporaries_of(const std::string& path);

// Whether the two paths name one file: the same inode where both are there
// (also through links), the same name in the same folder where neither is.
bool same_file(const std::string& a, const std::string& b);

// False with a reason where path is a symbolic link that the kernel's
// protection of links in sticky folders refuses (whether or not it is
// switched on): a link in a sticky folder anyone may write, whose owner is
// neither this user nor the folder's owner. Anything else: true.
bool link_may_be_followed(const std::string& path, std::string& reason);

// Saves data as the host file path, keeping what the file had: a link to a
// file (one link_may_be_followed allows) is written through in place; a
// file with other names, with an access list or other attributes, or of an
// owner a new file cannot have, is written over in place; any other file is
// replaced through a temporary with its mode, owner and group; a new file
// gets 0666 less the umask (with create_in_place_ok, made in place where no
// temporary fits beside it). False with a reason on failure.
bool save_file(const std::string& path, const void* data, size_t size, bool create_in_place_ok, std::string& reason);

// Whether save_file(path, ..., false) can write there, checked without
// writing anything over it: the link allowed, a regular file this user may
// write or a new name whose temporary can be made. False with a reason.
bool check_save(const std::string& path, std::string& reason);

// What replace_file on the machine does to the host file at path (its hooks
// and folder already applied): save_file, a new file made in place where no
// temporary fits. reason says why on failure.
bool replace_file_at(const std::string& path, const void* data, size_t size, std::string& reason);
// remove_stale_temporaries_of path, and of the file it leads to if it is a
// symbolic link that may be followed.
void remove_stale_temporaries_at(const std::string& path);

} // namespace platform
