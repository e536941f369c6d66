// Key bindings, key names and the key file "zindrel.cfg".
//
// Every test runs in a temporary folder of its own as the current directory,
// where the key file is read and written.

#include "input/bindings.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/keyboard.h"
#include "process_support.h"
#include "test_support.h"

namespace {

using Keys = std::vector<uint8_t>;

// Four keys per player in the order up, right, down, left, the layout steer_human indexes with 4 *
// slot: player 1 has 200, 205, 208, 203 and player 2 starts at index 4.
const Keys BUILT_IN_KEYS = {200, 205, 208, 203, 17, 32, 31, 30, 23, 38, 37, 36, 72, 77, 76, 75};
// bindings_custom.cfg: players 1 and 2 swapped, players 3 and 4 swapped.
const Keys CUSTOM_KEYS = {17, 32, 31, 30, 200, 205, 208, 203, 72, 77, 76, 75, 23, 38, 37, 36};
// Bindings that no file fixture holds, put in force before a load so that
// a load that takes nothing can be told from one that takes the file.
const Keys SENTINEL_KEYS = {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116};

// Returns a copy, so a failed comparison prints all sixteen values and later loads cannot change
// the result.
Keys bindings_now() {
  return Keys(input::key_bindings.keys, input::key_bindings.keys + 16);
}

// The size check keeps memcpy from reading past a short vector. A failed ASSERT leaves only this
// helper, not the test that called it.
void set_bindings(const Keys& keys) {
  ASSERT_EQ(keys.size(), 16u);
  std::memcpy(input::key_bindings.keys, keys.data(), 16);
}

using test_support::fixture;


// Gives each test the built-in bindings and an empty current directory. The tests inspect files
// through absolute or dir_-based paths, while load_bindings and save_bindings work on the key file
// in the current directory, so both must mean the same folder.
class KeyFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    test_support::fresh_machine();
    char cwd[4096];
    // Taken before the chdir below, because TearDown needs the old directory to go back to.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    dir_ = test_support::make_temp_dir();
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  // The folder is made writable again first: one test closes it with mode 0555, and entries cannot
  // be removed from a folder without write permission.
  void TearDown() override {
    ::chmod(dir_.c_str(), 0755);
    // The process leaves the folder before it is removed; otherwise the next SetUp would call
    // getcwd in a directory that no longer exists.
    ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
    for (const std::string& name : test_support::folder_entries(dir_)) {
      const std::string path = dir_ + "/" + name;
      // unlink fails on a directory, so the tests that make the key file a folder are cleaned up
      // by rmdir instead.
      if (::unlink(path.c_str()) != 0) {
        ::rmdir(path.c_str());
      }
    }
    ::rmdir(dir_.c_str());
  }
  std::string key_file() const { return dir_ + "/" + input::KEY_FILE_NAME; }

  std::string old_cwd_;
  std::string dir_;
};

// ---- Loading ------------------------------------------------------------------

struct LoadCase {
  const char* name;
  const char* file;    // fixture copied to zindrel.cfg; nullptr: no file
  bool taken;          // the file's bindings are in force afterwards
  Keys expected;       // those bindings, when taken
};

// A valid file is 16 key bytes followed by their 16-bit sum, low byte first. The sum does not
// depend on order, so the swapped file still loads, and key values are not range-checked: 0 and
// 255 are taken as they are.
TEST_F(KeyFileTest, LoadTakesOnlyWholeFilesWithMatchingSum) {
  const LoadCase cases[] = {
      {"no file", nullptr, false, {}},
      {"0 bytes", "bindings_empty.cfg", false, {}},
      {"17 bytes", "bindings_17_bytes.cfg", false, {}},
      {"18 bytes", "bindings_custom.cfg", true, CUSTOM_KEYS},
      {"19 bytes: the extra byte is not read", "bindings_19_bytes.cfg", true, CUSTOM_KEYS},
      {"a changed byte with the old sum", "bindings_changed_byte.cfg", false, {}},
      {"the sum stored high byte first", "bindings_big_endian_sum.cfg", false, {}},
      {"bytes swapped among themselves", "bindings_swapped.cfg", true,
       {36, 32, 31, 72, 200, 205, 208, 203, 30, 77, 76, 75, 23, 38, 37, 17}},
      {"keys 0, 170, 212 and 255", "bindings_odd_keys.cfg", true,
       {0, 170, 212, 255, 17, 32, 31, 30, 23, 38, 37, 36, 72, 77, 76, 75}},
      {"the built-in file", "bindings_builtin.cfg", true, BUILT_IN_KEYS},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(key_file().c_str());
    if (c.file) {
      test_support::write_bytes(key_file(), fixture(c.file));
    }
    // Set again for each case, since a case that loads its file leaves other bindings behind.
    set_bindings(SENTINEL_KEYS);
    input::load_bindings();
    EXPECT_EQ(bindings_now(), c.taken ? c.expected : SENTINEL_KEYS);
  }
}

TEST_F(KeyFileTest, LoadIgnoresAKeyFileThatIsAFolder) {
  ASSERT_EQ(::mkdir(key_file().c_str(), 0755), 0);
  // The name exists but gives no 18 bytes to read, so the bindings that SetUp put in force must
  // stay.
  input::load_bindings();
  EXPECT_EQ(bindings_now(), BUILT_IN_KEYS);
}

TEST_F(KeyFileTest, BuiltInFileFixtureHoldsTheDocumentedBytes) {
  // The sixteen built-in keys add up to 1360 = 0x0550, stored as 0x50, 0x05. Other tests compare
  // saved files with this fixture, so its bytes are spelled out here once.
  const Keys expected = {0xC8, 0xCD, 0xD0, 0xCB, 0x11, 0x20, 0x1F, 0x1E, 0x17,
                         0x26, 0x25, 0x24, 0x48, 0x4D, 0x4C, 0x4B, 0x50, 0x05};
  EXPECT_EQ(fixture("bindings_builtin.cfg"), expected);
  EXPECT_EQ(bindings_now(), BUILT_IN_KEYS);
}

// ---- Saving -------------------------------------------------------------------

TEST_F(KeyFileTest, SaveWritesTheBindingsAndTheirSum) {
  // Nothing has changed the bindings since SetUp, so the built-in set is what gets written.
  input::save_bindings();
  EXPECT_EQ(test_support::read_bytes(key_file()), fixture("bindings_builtin.cfg"));

  // The largest sum, 16 x 255 = 4080 = 0x0FF0, low byte first.
  set_bindings(Keys(16, 255));
  input::save_bindings();
  Keys expected(16, 255);
  expected.push_back(0xF0);
  expected.push_back(0x0F);
  EXPECT_EQ(test_support::read_bytes(key_file()), expected);
}

TEST_F(KeyFileTest, SaveReplacesALongerFileWholeAndLeavesNothingElse) {
  // The old file is one byte longer than a saved one: writing over it without cutting it to 18
  // bytes would leave the extra byte at the end.
  test_support::write_bytes(key_file(), fixture("bindings_19_bytes.cfg"));
  set_bindings(CUSTOM_KEYS);
  input::save_bindings();
  EXPECT_EQ(test_support::read_bytes(key_file()), fixture("bindings_custom.cfg"));
  // The key file must be the sole entry, so a temporary file left behind by the save fails the
  // test.
  EXPECT_EQ(test_support::folder_entries(dir_), std::vector<std::string>{input::KEY_FILE_NAME});

  // Other bindings go in first, so that getting CUSTOM_KEYS back proves they came from the file.
  set_bindings(SENTINEL_KEYS);
  input::load_bindings();
  EXPECT_EQ(bindings_now(), CUSTOM_KEYS);
}

// No temporary file can be made beside the key file: it is written over as
// it stands.
TEST_F(KeyFileTest, SaveIntoAFolderThatCannotBeWrittenWritesTheFileInPlace) {
  // Both the fixture copy and the change of owner must come before the folder is closed;
  // afterwards no new entry can be made in it.
  test_support::write_bytes(key_file(), fixture("bindings_custom.cfg"));
  struct stat before {};
  ASSERT_EQ(::stat(key_file().c_str(), &before), 0);
  // As root, the save runs as an unprivileged user, for whom the folder is
  // closed as it is for any user.
  const bool root = ::geteuid() == 0;
  // Permission bits do not stop root. The file and folder are handed to the unprivileged user, who
  // can then write the file but, at mode 0555, cannot add entries to the folder.
  if (root) {
    ASSERT_EQ(::chown(dir_.c_str(), test_support::NOBODY, test_support::NOBODY), 0);
    ASSERT_EQ(::chown(key_file().c_str(), test_support::NOBODY, test_support::NOBODY), 0);
  }
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  set_bindings(SENTINEL_KEYS);
  if (root) {
    // Giving up root cannot be undone, so it happens in a child and the parent keeps the rights
    // TearDown needs. The child inherits the bindings set just above. It leaves through _exit, so
    // it neither runs the remaining tests nor flushes output buffers copied from the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The groups go first and the user last: once setuid has given up root, the process may no
      // longer change its groups.
      const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(test_support::NOBODY) == 0 &&
                           ::setuid(test_support::NOBODY) == 0;
      // Trying to make a folder shows whether the directory is really closed. Without this check
      // the save could take its usual way through a temporary file and the test would prove
      // nothing.
      const bool closed = ::mkdir((dir_ + "/probe").c_str(), 0755) != 0;
      if (dropped && closed) {
        input::save_bindings();
      }
      ::_exit(!dropped ? 2 : !closed ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A signal or a nonzero code in the child fails the test here; expectations inside the child
    // would not reach the parent's results.
    ASSERT_EQ(test_support::exit_status(status), 0) << "2: could not drop root; 3: the folder stayed writable";
  } else {
    ASSERT_NE(::mkdir((dir_ + "/probe").c_str(), 0755), 0) << "the folder stays writable";
    input::save_bindings();
  }
  struct stat after {};
  ASSERT_EQ(::stat(key_file().c_str(), &after), 0);
  // The same inode means the existing file was rewritten; a new file renamed over it would have
  // another number.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(test_support::folder_entries(dir_), std::vector<std::string>{input::KEY_FILE_NAME});
  // Replaces the sentinel bindings in memory, so the load has to bring them back from the file.
  set_bindings(CUSTOM_KEYS);
  input::load_bindings();
  EXPECT_EQ(bindings_now(), SENTINEL_KEYS);
}

// A link is followed to where it leads at the time of each save, and stays.
TEST_F(KeyFileTest, SaveThroughALinkGoesWhereTheLinkLeadsNow) {
  const std::string first = dir_ + "/first.cfg";
  const std::string second = dir_ + "/second.cfg";
  test_support::write_bytes(first, fixture("bindings_builtin.cfg"));
  test_support::write_bytes(second, fixture("bindings_builtin.cfg"));
  // The target is a relative path, which is resolved against the folder that holds the link, here
  // dir_.
  ASSERT_EQ(::symlink("first.cfg", key_file().c_str()), 0);
  set_bindings(CUSTOM_KEYS);
  input::save_bindings();
  // The link is pointed elsewhere between two saves, so a save that remembered the first target
  // would write first.cfg again.
  ASSERT_EQ(::unlink(key_file().c_str()), 0);
  ASSERT_EQ(::symlink("second.cfg", key_file().c_str()), 0);
  set_bindings(SENTINEL_KEYS);
  input::save_bindings();

  // The first target still holds what the first save wrote, so the second save did not reach it.
  EXPECT_EQ(test_support::read_bytes(first), fixture("bindings_custom.cfg"));
  struct stat info {};
  // lstat looks at the link itself where stat would follow it. A save that renamed its new file
  // onto the link would leave a regular file here.
  ASSERT_EQ(::lstat(key_file().c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(test_support::folder_entries(dir_), (std::vector<std::string>{"first.cfg", "second.cfg", "zindrel.cfg"}));
  // Loading goes through the link too and must find the second save's keys, not the custom ones in
  // memory or in first.cfg.
  set_bindings(CUSTOM_KEYS);
  input::load_bindings();
  EXPECT_EQ(bindings_now(), SENTINEL_KEYS);
}

TEST_F(KeyFileTest, SaveOverAKeyFileThatIsAFolderChangesNothing) {
  ASSERT_EQ(::mkdir(key_file().c_str(), 0755), 0);
  set_bindings(CUSTOM_KEYS);
  // The save has nowhere to put its bytes: the folder must survive, stay empty and gain no
  // temporary file beside it.
  input::save_bindings();
  EXPECT_EQ(bindings_now(), CUSTOM_KEYS);
  struct stat info {};
  ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(test_support::folder_entries(dir_), std::vector<std::string>{input::KEY_FILE_NAME});
  EXPECT_TRUE(test_support::folder_entries(key_file()).empty());
}

// The saved file has the mode the old one had; a new one the mode any new
// file of this user would get.
TEST_F(KeyFileTest, SaveKeepsTheFilesModeOrFollowsTheUmask) {
  struct ModeCase {
    const char* name;
    int old_mode; // -1: no file yet
    mode_t umask;
    mode_t expected;
  };
  // Each umask is chosen so that the two rules give different modes. A new file gets 0666 &
  // ~umask: 0644 for 022, 0600 for 077. Applied to the old files, that would turn 0600 into 0644
  // and 0640 into 0600, so the expected values prove the old mode was kept.
  const ModeCase cases[] = {
      {"private file", 0600, 022, 0600},
      {"group-readable file", 0640, 077, 0640},
      {"new file, umask 022", -1, 022, 0644},
      {"new file, umask 077", -1, 077, 0600},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(key_file().c_str());
    if (c.old_mode >= 0) {
      test_support::write_bytes(key_file(), fixture("bindings_19_bytes.cfg"));
      // chmod sets the exact mode whatever the umask, which the creation of the file does not.
      ASSERT_EQ(::chmod(key_file().c_str(), static_cast<mode_t>(c.old_mode)), 0);
    }
    // The umask belongs to the whole process, so it is changed for the save alone and put back
    // before anything can end the test early.
    const mode_t old_umask = ::umask(c.umask);
    input::save_bindings();
    ::umask(old_umask);
    struct stat info {};
    ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions and the setuid, setgid and sticky
    // bits.
    EXPECT_EQ(info.st_mode & 07777, c.expected);
    // The old file held the custom keys, so this also shows that the save took place and did not
    // merely leave the mode alone.
    EXPECT_EQ(test_support::read_bytes(key_file()), fixture("bindings_builtin.cfg"));
  }
}

// A write that fails part-way (here: a file size limit of 10 bytes, as a
// full disk would) must not cut the old file down: it stays whole and valid.
TEST_F(KeyFileTest, SaveThatFailsPartWayKeepsTheOldFile) {
  test_support::write_bytes(key_file(), fixture("bindings_custom.cfg"));
  set_bindings(SENTINEL_KEYS);

  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // Just the soft limit is lowered, since a process without privileges may raise it again up to
  // the hard limit. Ten bytes is less than the 18 of a key file, so the write cannot finish.
  small.rlim_cur = 10;
  // Going over the limit raises SIGXFSZ, which ends the process by default; with the signal
  // ignored, the write reports an error instead.
  void (*old_handler)(int) = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  input::save_bindings();
  // The limit is lifted before the checks below, as it would also apply to files the test program
  // itself writes.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::signal(SIGXFSZ, old_handler);

  // A failed save must not touch the bindings in memory: the player goes on with the sentinel set
  // while the file keeps the custom one.
  EXPECT_EQ(bindings_now(), SENTINEL_KEYS);
  EXPECT_EQ(test_support::read_bytes(key_file()), fixture("bindings_custom.cfg"));
  EXPECT_EQ(test_support::folder_entries(dir_), std::vector<std::string>{input::KEY_FILE_NAME});
  input::load_bindings();
  EXPECT_EQ(bindings_now(), CUSTOM_KEYS);
}

// ---- Key names ----------------------------------------------------------------

struct NameCase {
  int key;
  const char* name;
};

TEST(KeyNames, IrregularEntriesAndRangeEnds) {
  test_support::fresh_machine();
  const NameCase cases[] = {
      {1, "Esc"},    {2, "1"},       {11, "0"},      {12, "-"},      {14, "BackS"}, {16, "Q"},
      {25, "P"},     {28, "Enter"},  {29, "LCtrl"},  {30, "A"},      {38, "L"},     {40, "'"},
      {41, "`"},     {42, "LShif"},  {43, "\\"},     {44, "Z"},      {50, "M"},     {53, "/"},
      {54, "RShif"}, {55, "N*"},     {57, "Space"},  {58, "CapsL"},  {59, "F1"},    {68, "F10"},
      {69, "NumLo"}, {70, "ScrLo"},  {71, "N7"},     {74, "N-"},     {78, "N+"},    {82, "N0"},
      {83, "N,"},    {86, "\\<-z"},  {87, "F11"},    {88, "F12"},    {156, "NEntr"}, {157, "RCtrl"},
      {181, "N/"},   {183, "PrntS"}, {184, "RAlt"},  {199, "Home"},  {201, "PgUp"}, {207, "End"},
      {209, "PgDn"}, {210, "Ins"},   {211, "Del"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.key);
    // The table and key_name are checked side by side, because the function must hand out the
    // table's text unchanged for keys that have an entry.
    ASSERT_NE(input::key_names[c.key], nullptr);
    EXPECT_STREQ(input::key_names[c.key], c.name);
    EXPECT_STREQ(input::key_name(c.key), c.name);
  }
  // In the source the backslash is escaped, so the name has four characters: backslash, <, - and
  // z.
  EXPECT_EQ(std::strlen(input::key_names[86]), 4u);
  // Key 0 has a null pointer in the table, unlike the unnamed keys further up, which have empty
  // strings.
  EXPECT_EQ(input::key_names[0], nullptr);
}

TEST(KeyNames, EmptyRangesAndKeysWithoutAnEntry) {
  test_support::fresh_machine();
  // Both ends of a range are included, so {182, 182} is the single gap between 181 and 183.
  const int ranges[][2] = {{84, 85}, {89, 155}, {158, 180}, {182, 182}, {185, 198}, {202, 202}, {204, 204}, {206, 206}};
  for (const auto& range : ranges) {
    for (int key = range[0]; key <= range[1]; ++key) {
      SCOPED_TRACE(key);
      ASSERT_NE(input::key_names[key], nullptr);
      EXPECT_STREQ(input::key_names[key], "");
    }
  }
  // No entry at all: shown as a blank name, never read beyond the table.
  for (int key : {-1, 0, 212, 230, 255, 256}) {
    SCOPED_TRACE(key);
    EXPECT_STREQ(input::key_name(key), "");
  }
}

TEST(KeyNames, EveryNameFitsFiveColumns) {
  test_support::fresh_machine();
  // The first pass sees the blank arrow names and the second the glyphs that set_arrow_key_names
  // puts in.
  for (int pass = 0; pass < 2; ++pass) {
    // Starts at 1 because entry 0 is null, and strlen must not be given a null pointer.
    for (int key = 1; key < input::KEY_NAME_COUNT; ++key) {
      SCOPED_TRACE(key);
      ASSERT_NE(input::key_names[key], nullptr);
      EXPECT_LE(std::strlen(input::key_names[key]), 5u);
    }
    input::set_arrow_key_names();
  }
}

TEST(KeyNames, ArrowKeysGetTheirGlyphs) {
  test_support::fresh_machine();
  const NameCase blank[] = {{200, " "}, {203, " "}, {205, " "}, {208, " "}};
  // In the PC character set 0x18 is the up arrow, 0x1B left, 0x1A right and 0x19 down, matching
  // the order of player 1's built-in keys 200, 205, 208, 203 as up, right, down, left.
  const NameCase glyph[] = {{200, "\x18"}, {203, "\x1B"}, {205, "\x1A"}, {208, "\x19"}};
  for (const NameCase& c : blank) {
    SCOPED_TRACE(c.key);
    EXPECT_STREQ(input::key_names[c.key], c.name);
  }
  // The second call must change nothing: the names are replaced, not added to.
  for (int call = 0; call < 2; ++call) {
    input::set_arrow_key_names();
    for (const NameCase& c : glyph) {
      SCOPED_TRACE(c.key);
      EXPECT_STREQ(input::key_names[c.key], c.name);
    }
  }
  // Keys 199 and 202 lie next to the arrow keys and must keep their own entries.
  EXPECT_STREQ(input::key_names[199], "Home");
  EXPECT_STREQ(input::key_names[202], "");
  // Resetting the bindings also takes the glyphs away again, so the names are part of the state
  // that a fresh start restores.
  input::reset_bindings();
  for (const NameCase& c : blank) {
    SCOPED_TRACE(c.key);
    EXPECT_STREQ(input::key_names[c.key], c.name);
  }
}

} // namespace
