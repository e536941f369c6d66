// Whole files on the host disk: the size-limited read, and the write through
// a temporary file where none can be made (the key file's tests cover the
// rest of the write).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/files.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Filler content: the one write that uses it is expected to fail, so no byte of it should reach
// the disk.
const Bytes NEW_FILE(18, 0x2A);

struct ReadCase {
  const char* name;
  // Runs on a path where nothing exists yet. An ASSERT inside it returns from the lambda alone, so
  // the case still goes on to the read after a failed setup.
  std::function<void(const std::string& path)> prepare;
  size_t limit;
  bool ok;
  const char* reason; // the start of the reason on failure
  Bytes bytes;        // on success
};

// The pipe and the device show why the type matters as well as the size: a blocking open of a pipe
// with no writer would hang the test, and /dev/zero never reaches an end. Links are followed, so
// what counts is the target's type.
TEST(ReadRegularFile, RefusesWhatIsNotASmallRegularFile) {
  const ReadCase cases[] = {
      {"an empty file", [](const std::string& p) { test_support::write_bytes(p, {}); }, 4, true, "", {}},
      {"exactly the limit", [](const std::string& p) { test_support::write_bytes(p, {1, 2, 3, 4}); }, 4, true, "",
       {1, 2, 3, 4}},
      {"one byte over the limit", [](const std::string& p) { test_support::write_bytes(p, {1, 2, 3, 4, 5}); }, 4,
       false, "larger than 4 bytes", {}},
      {"a sparse 1 GiB file", [](const std::string& p) {
         // Growing an empty file by truncate gives it a length of 1 GiB without writing any data,
         // far over the limit of 1 << 20 = 1048576 bytes.
         test_support::write_bytes(p, {});
         ASSERT_EQ(::truncate(p.c_str(), off_t{1} << 30), 0);
       }, 1 << 20, false, "larger than 1048576 bytes", {}},
      {"nothing there", [](const std::string&) {}, 4, false, "cannot open: No such file", {}},
      {"a folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, 4, false,
       "not a regular file", {}},
      {"a named pipe with no writer", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, 4,
       false, "not a regular file", {}},
      {"a link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, 4,
       false, "not a regular file", {}},
      {"a link to a file", [](const std::string& p) {
         test_support::write_bytes(p + ".target", {7, 8});
         ASSERT_EQ(::symlink((p + ".target").c_str(), p.c_str()), 0);
       }, 4, true, "", {7, 8}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = test_support::make_temp_dir();
    const std::string path = dir + "/file";
    c.prepare(path);
    // Stale content, so that a read which leaves the vector alone is noticed: failed cases and the
    // empty file both expect it to come back empty.
    Bytes bytes = {9, 9};
    std::string reason;
    EXPECT_EQ(platform::read_regular_file(path, c.limit, bytes, reason), c.ok);
    EXPECT_EQ(bytes, c.bytes);
    if (!c.ok) {
      // A prefix match, which leaves the rest of the system's error text open.
      EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
    }
    // Removes a link itself, not what it points to, so /dev/zero is not touched.
    std::filesystem::remove_all(dir);
  }
}

TEST(WriteThroughTemporary, AFolderThatIsNotThereGetsNoTemporary) {
  const std::string dir = test_support::make_temp_dir();
  const std::string path = dir + "/missing/zindrel.cfg";
  std::string reason;
  EXPECT_EQ(platform::write_through_temporary(path, NEW_FILE.data(), NEW_FILE.size(), {}, reason),
            platform::WriteResult::NO_TEMPORARY);
  EXPECT_EQ(reason.rfind("cannot make a temporary file: No such file", 0), 0u) << reason;
  std::filesystem::remove_all(dir);
}

TEST(SameFile, ByInodeWhereThereAndByFolderAndNameWhereNot) {
  const std::string dir = test_support::make_temp_dir();
  test_support::write_bytes(dir + "/a", {1});
  // The relative target is looked up from the link's own folder, so it means the file just
  // written.
  ASSERT_EQ(::symlink("a", (dir + "/link").c_str()), 0);
  // Has to exist for the paths through "sub/.." to resolve.
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    bool same;
  };
  // "new" and "other" are never created, so they have no inode to compare.
  const Case cases[] = {
      {"one file", dir + "/a", dir + "/a", true},
      {"through a link", dir + "/link", dir + "/a", true},
      {"through a step up", dir + "/sub/../a", dir + "/a", true},
      {"two files", dir + "/a", dir + "/sub", false},
      {"a new name and a file", dir + "/new", dir + "/a", false},
      {"one new name, two ways", dir + "/sub/../new", dir + "/new", true},
      {"two new names", dir + "/new", dir + "/other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::same_file(c.first, c.second), c.same);
  }
}

} // namespace
