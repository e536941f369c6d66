// The key file in hostile places: a folder that cannot be written, a
// "zindrel.cfg" that is a folder, a named pipe, a symbolic link (to nothing,
// to /dev/zero, to a folder, to itself, to a named pipe), a file that cannot
// be read, a file of 1 GiB. Whatever lies there, the whole program starts,
// shows the setup screen, saves from the change-keys prompt, plays a match,
// quits with status 0, and never blocks on the file.
//
// Then the places where a new file cannot simply stand in for the old one
// (links, a folder that cannot be written, a file of another owner): the
// save reaches the file there as writing it over would, and a save cut short
// keeps the old file whole. And saves killed part-way leave nothing behind
// once the program starts again.
//
// Each run plays in a folder "game" of its own, with the script, the dumps
// and the console output one level up. When the tests run as root, the runs
// that rely on file permissions drop to an unprivileged user.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "process_support.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::read_bytes;
using test_support::read_text;

const Bytes BUILT_IN_FILE = test_support::fixture("bindings_builtin.cfg");
// Players 1 and 2 swapped: player 1's up key is W.
const Bytes CUSTOM_FILE = test_support::fixture("bindings_players_1_2_swapped.cfg");
const Bytes ZERO_FILE(18, 0); // sixteen KeyCodes 0 and their sum 0: a valid file

// Setup screen, change-keys prompt left at once (a save), a one-player match
// ended with Esc, quit.
const char SCRIPT[] =
    "0 dump first\n"
    "10 press C\n20 release C\n"
    "30 press Esc\n40 release Esc\n"
    "50 press 1\n60 release 1\n"
    "4000 dump match\n"
    "4100 press Esc\n4200 release Esc\n"
    "7000 press Esc\n7010 release Esc\n";


// Code points col .. col + count - 1 of a line of a text dump (UTF-8).
std::string text_at(const std::string& dump, int row, int col, int count) {
  size_t pos = 0;
  for (int r = 0; r < row; ++r) {
    pos = dump.find('\n', pos) + 1;
  }
  auto next = [&](size_t p) {
    do {
      ++p;
    } while (p < dump.size() && (static_cast<uint8_t>(dump[p]) & 0xC0) == 0x80);
    return p;
  };
  for (int c = 0; c < col; ++c) {
    pos = next(pos);
  }
  size_t end = pos;
  for (int c = 0; c < count; ++c) {
    end = next(end);
  }
  return dump.substr(pos, end - pos);
}

enum class After {
  KEEPS_OLD,   // zindrel.cfg still holds CUSTOM_FILE, nothing else appeared
  STAYS_FOLDER, // zindrel.cfg is still an empty folder, nothing else appeared
  SAVED,       // zindrel.cfg is now a plain file with the saved bytes
};

struct Place {
  const char* name;
  std::function<void(const std::string& base, const std::string& game)> prepare;
  bool needs_nobody;    // relies on permissions: as root, run as an unprivileged user
  const char* up_name;  // player 1's up key as the first setup screen shows it
  After after;
  Bytes saved;          // for SAVED
};

void make_file(const std::string& path, const Bytes& bytes) {
  test_support::write_bytes(path, bytes);
}

void must(bool ok, const char* what) {
  ASSERT_TRUE(ok) << what << ": " << std::strerror(errno);
}

// A new folder with a folder "game" in it for the program to run in. With
// as_nobody both are the unprivileged user's (the script, dumps and output go
// in the outer one), so that the permissions under test hold for that user.
std::string make_run_folders(bool as_nobody) {
  const std::string base = test_support::make_temp_dir();
  const std::string game = base + "/game";
  must(::mkdir(game.c_str(), 0755) == 0, "mkdir");
  if (as_nobody) {
    must(::chown(base.c_str(), test_support::NOBODY, test_support::NOBODY) == 0, "chown");
    must(::chown(game.c_str(), test_support::NOBODY, test_support::NOBODY) == 0, "chown");
  }
  return base;
}

// Runs the program in game on script (written to base/script.txt) with the
// options, its standard output and error in base, as start_headless does;
// its exit status, -1 if it did not start or blocked for a minute.
int run_script(const std::string& base, const std::string& game, const char* script, std::vector<std::string> options,
               bool as_nobody = false, rlim_t file_size_limit = 0) {
  test_support::write_bytes(base + "/script.txt", Bytes(script, script + std::strlen(script)));
  options.insert(options.begin(), {"--script", base + "/script.txt"});
  const pid_t pid = test_support::start_headless(options, game, base + "/stdout.txt", base + "/stderr.txt", as_nobody,
                                                 file_size_limit);
  EXPECT_GT(pid, 0) << "zindrel-headless did not start";
  return pid > 0 ? test_support::wait_for_exit(pid, std::chrono::seconds(60)) : -1;
}

const Place PLACES[] = {
    {"a folder that cannot be written",
     [](const std::string&, const std::string& game) {
       make_file(game + "/zindrel.cfg", CUSTOM_FILE);
       must(::chmod(game.c_str(), 0555) == 0, "chmod");
     },
     true, "W    ", After::KEEPS_OLD, {}},
    {"a folder named zindrel.cfg",
     [](const std::string&, const std::string& game) {
       must(::mkdir((game + "/zindrel.cfg").c_str(), 0755) == 0, "mkdir");
     },
     false, "\xE2\x86\x91    ", After::STAYS_FOLDER, {}},
    {"a named pipe",
     [](const std::string&, const std::string& game) {
       must(::mkfifo((game + "/zindrel.cfg").c_str(), 0644) == 0, "mkfifo");
     },
     false, "\xE2\x86\x91    ", After::SAVED, BUILT_IN_FILE},
    {"a link to nothing",
     [](const std::string& base, const std::string& game) {
       must(::symlink((base + "/missing.cfg").c_str(), (game + "/zindrel.cfg").c_str()) == 0, "symlink");
     },
     false, "\xE2\x86\x91    ", After::SAVED, BUILT_IN_FILE},
    {"a link to /dev/zero",
     [](const std::string&, const std::string& game) {
       must(::symlink("/dev/zero", (game + "/zindrel.cfg").c_str()) == 0, "symlink");
     },
     false, "\xE2\x86\x91    ", After::SAVED, BUILT_IN_FILE},
    {"a link to a folder",
     [](const std::string& base, const std::string& game) {
       must(::mkdir((base + "/folder").c_str(), 0755) == 0, "mkdir");
       must(::symlink((base + "/folder").c_str(), (game + "/zindrel.cfg").c_str()) == 0, "symlink");
     },
     false, "\xE2\x86\x91    ", After::SAVED, BUILT_IN_FILE},
    {"a link to itself",
     [](const std::string&, const std::string& game) {
       must(::symlink("zindrel.cfg", (game + "/zindrel.cfg").c_str()) == 0, "symlink");
     },
     false, "\xE2\x86\x91    ", After::SAVED, BUILT_IN_FILE},
    {"a link to a named pipe",
     [](const std::string& base, const std::string& game) {
       must(::mkfifo((base + "/pipe").c_str(), 0644) == 0, "mkfifo");
       must(::symlink((base + "/pipe").c_str(), (game + "/zindrel.cfg").c_str()) == 0, "symlink");
     },
     false, "\xE2\x86\x91    ", After::SAVED, BUILT_IN_FILE},
    {"a file that can be neither read nor written",
     [](const std::string&, const std::string& game) {
       make_file(game + "/zindrel.cfg", CUSTOM_FILE);
       must(::chmod((game + "/zindrel.cfg").c_str(), 0) == 0, "chmod");
     },
     true, "\xE2\x86\x91    ", After::KEEPS_OLD, {}},
    {"a file that can be read but not written",
     [](const std::string&, const std::string& game) {
       make_file(game + "/zindrel.cfg", CUSTOM_FILE);
       must(::chmod((game + "/zindrel.cfg").c_str(), 0444) == 0, "chmod");
     },
     true, "W    ", After::KEEPS_OLD, {}},
    // 1 GiB of zeros (sparse): its first 18 bytes are a valid file that binds
    // every key to KeyCode 0, which has a blank name.
    {"a file of 1 GiB",
     [](const std::string&, const std::string& game) {
       make_file(game + "/zindrel.cfg", {});
       must(::truncate((game + "/zindrel.cfg").c_str(), off_t{1} << 30) == 0, "truncate");
     },
     false, "     ", After::SAVED, ZERO_FILE},
    {"a file of 1 GiB that starts with good bindings",
     [](const std::string&, const std::string& game) {
       make_file(game + "/zindrel.cfg", CUSTOM_FILE);
       must(::truncate((game + "/zindrel.cfg").c_str(), off_t{1} << 30) == 0, "truncate");
     },
     false, "W    ", After::SAVED, CUSTOM_FILE},
};

TEST(HostileKeyFile, TheProgramStartsPlaysAndQuitsWhateverLiesThere) {
  const bool root = ::geteuid() == 0;
  for (const Place& place : PLACES) {
    SCOPED_TRACE(place.name);
    const bool as_nobody = root && place.needs_nobody;
    const std::string base = make_run_folders(as_nobody);
    const std::string game = base + "/game";
    place.prepare(base, game);
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
    const std::string key_file = game + "/zindrel.cfg";
    struct stat before {};
    ::lstat(key_file.c_str(), &before);

    const int status =
        run_script(base, game, SCRIPT, {"--dump-dir", base, "--seed", "2", "--max-ms", "100000"}, as_nobody);
    ::chmod(game.c_str(), 0755);
    EXPECT_EQ(status, 0) << "(-1: it blocked) " << read_text(base + "/stderr.txt");
    EXPECT_NE(read_text(base + "/stdout.txt").find("We hope you've enjoyed the game."), std::string::npos);
    EXPECT_EQ(read_text(base + "/stderr.txt"), "");
    EXPECT_EQ(text_at(read_text(base + "/first.txt"), 15, 10, 5), place.up_name);
    EXPECT_EQ(read_bytes(base + "/match.vram").size(), 65536u) << "no match was played";

    struct stat info {};
    ASSERT_EQ(::lstat(key_file.c_str(), &info), 0);
    EXPECT_EQ(test_support::folder_entries(game), std::vector<std::string>{"zindrel.cfg"}) << "a temporary file was left behind";
    switch (place.after) {
    case After::KEEPS_OLD:
      EXPECT_EQ(info.st_ino, before.st_ino) << "the file was replaced";
      ::chmod(key_file.c_str(), 0644); // a test that is not root reads it back too
      EXPECT_EQ(read_bytes(key_file), CUSTOM_FILE);
      break;
    case After::STAYS_FOLDER:
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      EXPECT_TRUE(test_support::folder_entries(key_file).empty());
      break;
    case After::SAVED:
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(read_bytes(key_file), place.saved);
      break;
    }
  }
}

// ---- Where a new file cannot stand in for the old one ----------------------

// Player 1 rebinds to I, J, L, K from the change-keys prompt (a save of new
// bytes), then the program quits.
const char REBIND_SCRIPT[] =
    "100 press C\n150 release C\n"
    "200 press 1\n250 release 1\n"
    "1000 press I\n1050 release I\n"
    "2000 press J\n2050 release J\n"
    "3000 press L\n3050 release L\n"
    "4000 press K\n4050 release K\n"
    "5000 press Esc\n5050 release Esc\n"
    "5200 press Esc\n5250 release Esc\n";

// CUSTOM_FILE with player 1 on I L K J (up, right, down, left) and the sum
// made anew.
Bytes rebound_file() {
  Bytes bytes = CUSTOM_FILE;
  const uint8_t player_1[4] = {23, 38, 37, 36};
  std::copy(player_1, player_1 + 4, bytes.begin());
  unsigned sum = 0;
  for (int i = 0; i < 16; ++i) {
    sum += bytes[i];
  }
  bytes[16] = static_cast<uint8_t>(sum & 0xFF);
  bytes[17] = static_cast<uint8_t>((sum >> 8) & 0xFF);
  return bytes;
}

// A file of owner's (as root; otherwise of this user's).
void make_owned_file(const std::string& path, const Bytes& bytes, uid_t owner, mode_t mode) {
  make_file(path, bytes);
  if (::geteuid() == 0) {
    must(::chown(path.c_str(), owner, owner) == 0, "chown");
  }
  must(::chmod(path.c_str(), mode) == 0, "chmod");
}

struct SavePlace {
  const char* name;
  std::function<void(const std::string& base, const std::string& game)> prepare;
  bool needs_nobody;        // relies on permissions: as root, run as an unprivileged user
  bool needs_root;          // sets up files of root's: only when the tests run as root
  bool cut_short;           // writes stop 10 bytes into any file (a full disk)
  const char* holder;       // the file the save is for, under base
  const char* other;        // another name of it or a link on the way, under base ("" none)
  bool in_place;            // the same file (inode) holds the bytes afterwards
};

inline constexpr uid_t ROOT = 0;

void own_file(const std::string&, const std::string& game) {
  make_owned_file(game + "/zindrel.cfg", CUSTOM_FILE, test_support::NOBODY, 0644);
}

void own_file_in_locked_folder(const std::string&, const std::string& game) {
  make_owned_file(game + "/zindrel.cfg", CUSTOM_FILE, test_support::NOBODY, 0644);
  must(::chmod(game.c_str(), 0555) == 0, "chmod");
}

void link_to_file(const std::string& base, const std::string& game) {
  make_file(base + "/elsewhere.cfg", CUSTOM_FILE);
  must(::symlink((base + "/elsewhere.cfg").c_str(), (game + "/zindrel.cfg").c_str()) == 0, "symlink");
}

void link_to_link_to_file(const std::string& base, const std::string& game) {
  make_file(base + "/elsewhere.cfg", CUSTOM_FILE);
  must(::symlink("elsewhere.cfg", (base + "/middle.cfg").c_str()) == 0, "symlink");
  must(::symlink("../middle.cfg", (game + "/zindrel.cfg").c_str()) == 0, "symlink");
}

void link_to_own_file_in_locked_folder(const std::string& base, const std::string& game) {
  must(::mkdir((base + "/locked").c_str(), 0755) == 0, "mkdir");
  make_owned_file(base + "/locked/keys.cfg", CUSTOM_FILE, test_support::NOBODY, 0644);
  must(::chmod((base + "/locked").c_str(), 0555) == 0, "chmod");
  must(::symlink("../locked/keys.cfg", (game + "/zindrel.cfg").c_str()) == 0, "symlink");
}

// A file of this user's that a named user (uid 1234) may also write, by an
// access control list, with an extended attribute of the user's own.
void file_with_acl_and_xattr(const std::string& base, const std::string& game) {
  own_file(base, game);
  const std::string path = game + "/zindrel.cfg";
  struct Entry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
  };
  const uint32_t NONE = UINT32_MAX;
  struct {
    uint32_t version = 2;
    Entry entries[5];
  } acl = {2, {{0x01, 6, NONE}, {0x02, 6, 1234}, {0x04, 4, NONE}, {0x10, 6, NONE}, {0x20, 4, NONE}}};
  must(::setxattr(path.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0, "set the ACL");
  must(::setxattr(path.c_str(), "user.zindrel-test", "kept", 4, 0) == 0, "set an attribute");
}

void hard_linked_file(const std::string& base, const std::string& game) {
  make_file(game + "/zindrel.cfg", CUSTOM_FILE);
  must(::link((game + "/zindrel.cfg").c_str(), (base + "/other.cfg").c_str()) == 0, "link");
}

void roots_open_file(const std::string&, const std::string& game) {
  make_owned_file(game + "/zindrel.cfg", CUSTOM_FILE, ROOT, 0666);
}

void roots_open_file_in_sticky_folder(const std::string&, const std::string& game) {
  must(::chown(game.c_str(), ROOT, ROOT) == 0 && ::chmod(game.c_str(), 01777) == 0, "sticky folder");
  make_owned_file(game + "/zindrel.cfg", CUSTOM_FILE, ROOT, 0666);
}

const SavePlace SAVE_PLACES[] = {
    {"an ordinary file", own_file, true, false, false, "game/zindrel.cfg", "", false},
    {"an ordinary file, the write cut short", own_file, true, false, true, "game/zindrel.cfg", "", false},
    {"a file of this user's in a folder this user may not write", own_file_in_locked_folder, true, false, false,
     "game/zindrel.cfg", "", true},
    {"a file of this user's in a folder this user may not write, the write cut short", own_file_in_locked_folder,
     true, false, true, "game/zindrel.cfg", "", true},
    {"a symbolic link to a file", link_to_file, false, false, false, "elsewhere.cfg", "game/zindrel.cfg", false},
    {"a link to a link to a file", link_to_link_to_file, false, false, false, "elsewhere.cfg", "middle.cfg", false},
    {"a symbolic link to a file, the write cut short", link_to_file, false, false, true, "elsewhere.cfg",
     "game/zindrel.cfg", false},
    {"a link to a file of this user's in a folder this user may not write", link_to_own_file_in_locked_folder, true,
     false, false, "locked/keys.cfg", "game/zindrel.cfg", true},
    {"a file with an access control list and an extended attribute", file_with_acl_and_xattr, true, false, false,
     "game/zindrel.cfg", "", true},
    {"a file with another hard link", hard_linked_file, false, false, false, "game/zindrel.cfg", "other.cfg", true},
    {"a file with another hard link, the write cut short", hard_linked_file, false, false, true, "game/zindrel.cfg",
     "other.cfg", true},
    {"a world-writable file of root's in this user's folder", roots_open_file, true, true, false, "game/zindrel.cfg",
     "", true},
    {"a world-writable file of root's in a sticky world-writable folder", roots_open_file_in_sticky_folder, true,
     true, false, "game/zindrel.cfg", "", true},
    {"a world-writable file of root's in a sticky world-writable folder, the write cut short",
     roots_open_file_in_sticky_folder, true, true, true, "game/zindrel.cfg", "", true},
};

// The extended attributes of path (its access control list among them), by
// name.
std::map<std::string, std::string> attributes(const std::string& path) {
  std::map<std::string, std::string> found;
  char names[4096];
  const ssize_t size = ::listxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    char value[1024];
    const ssize_t length = ::getxattr(path.c_str(), names + at, value, sizeof value);
    found[names + at] = length >= 0 ? std::string(value, static_cast<size_t>(length)) : "?";
  }
  return found;
}

// Names anywhere below dir that are not in keep.
std::vector<std::string> strays(const std::string& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> found;
  for (const std::string& name : test_support::folder_entries(dir)) {
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) {
      found.push_back(name);
    }
  }
  return found;
}

TEST(KeyFileSave, ReachesTheFileAsWritingItOverWouldAndKeepsItWholeWhenCutShort) {
  const bool root = ::geteuid() == 0;
  const Bytes rebound = rebound_file();
  for (const SavePlace& place : SAVE_PLACES) {
    SCOPED_TRACE(place.name);
    if (place.needs_root && !root) {
      continue;
    }
    const bool as_nobody = root && place.needs_nobody;
    const std::string base = make_run_folders(as_nobody);
    const std::string game = base + "/game";
    place.prepare(base, game);
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
    const std::string holder = base + "/" + place.holder;
    const std::string other = place.other[0] ? base + "/" + place.other : "";
    struct stat before {};
    struct stat other_before {};
    ASSERT_EQ(::stat(holder.c_str(), &before), 0);
    if (!other.empty()) {
      ASSERT_EQ(::lstat(other.c_str(), &other_before), 0);
    }
    const std::map<std::string, std::string> attributes_before = attributes(holder);

    const int status = run_script(base, game, REBIND_SCRIPT, {"--seed", "2", "--max-ms", "100000"}, as_nobody,
                                  place.cut_short ? 10 : 0);
    ::chmod(game.c_str(), 0755);
    ::chmod((base + "/locked").c_str(), 0755);
    // The limit cuts the exit notice on standard output short as well: the
    // run says so and ends with status 2.
    EXPECT_EQ(status, place.cut_short ? 2 : 0) << "(-1: it blocked) " << read_text(base + "/stderr.txt");

    const Bytes expected = place.cut_short ? CUSTOM_FILE : rebound;
    EXPECT_EQ(read_bytes(holder), expected);
    EXPECT_EQ(read_bytes(game + "/zindrel.cfg"), expected);
    struct stat after {};
    ASSERT_EQ(::stat(holder.c_str(), &after), 0);
    if (place.in_place || place.cut_short) {
      EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    }
    EXPECT_EQ(after.st_uid, before.st_uid) << "the file changed owner";
    EXPECT_EQ(after.st_gid, before.st_gid) << "the file changed group";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(attributes(holder), attributes_before) << "the file lost its access list or attributes";
    if (!other.empty()) {
      struct stat other_after {};
      ASSERT_EQ(::lstat(other.c_str(), &other_after), 0);
      EXPECT_EQ(other_after.st_ino, other_before.st_ino) << place.other << " was replaced";
      EXPECT_EQ(read_bytes(other), expected);
    }
    EXPECT_EQ(strays(game, {"zindrel.cfg"}), std::vector<std::string>{}) << "a temporary file was left behind";
    EXPECT_EQ(strays(base, {"game", "script.txt", "stdout.txt", "stderr.txt", "elsewhere.cfg", "middle.cfg",
                            "other.cfg", "locked"}),
              std::vector<std::string>{})
        << "a temporary file was left behind";
    if (::access((base + "/locked").c_str(), F_OK) == 0) {
      EXPECT_EQ(strays(base + "/locked", {"keys.cfg"}), std::vector<std::string>{});
    }
    std::filesystem::remove_all(base);
  }
}

// ---- Saves killed part-way ----------------------------------------------------

// The process id of a process that has ended.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

const char QUIT_SCRIPT[] = "100 press Esc\n150 release Esc\n";

TEST(KeyFileSave, SavesKilledPartWayLeaveNothingOnceTheProgramStartsAgain) {
  const std::string base = test_support::make_temp_dir();
  const std::string game = base + "/game";
  ASSERT_EQ(::mkdir(game.c_str(), 0755), 0);
  make_file(game + "/zindrel.cfg", CUSTOM_FILE);

  // Saves from the change-keys prompt, one every 40 ms of the run's time,
  // killed after a few milliseconds of real time: some kills land in a save.
  std::string script;
  for (int i = 0; i < 400; ++i) {
    const int t = 100 + 40 * i;
    script += std::to_string(t) + " press C\n" + std::to_string(t + 10) + " release C\n" + std::to_string(t + 20) +
              " press Esc\n" + std::to_string(t + 30) + " release Esc\n";
  }
  test_support::write_bytes(base + "/saves.txt", Bytes(script.begin(), script.end()));
  int left = 0;
  for (int kill = 0; kill < 40; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const pid_t pid = test_support::start_headless({"--script", base + "/saves.txt", "--max-ms", "1000000"}, game,
                                                   base + "/stdout.txt", base + "/stderr.txt");
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + 500 * (kill % 16)));
    ::kill(pid, SIGKILL);
    EXPECT_NE(test_support::wait_for_exit(pid, std::chrono::seconds(60)), -1);
    EXPECT_EQ(read_bytes(game + "/zindrel.cfg"), CUSTOM_FILE) << "a killed save damaged the key file";
    left += static_cast<int>(test_support::folder_entries(game).size()) - 1;
  }
  std::printf("temporaries left by 40 killed runs: %d\n", left);

  // One left for certain, and names that are not the save's temporaries (or
  // whose process still runs), which stay.
  const std::string ended = std::to_string(ended_process());
  const std::string alive = std::to_string(::getpid());
  make_file(game + "/zindrel.cfg.saving-" + ended + "-Qq11Qq", CUSTOM_FILE);
  const std::vector<std::string> others = {
      "zindrel.cfg.Ab12Cd",
      "zindrel.cfg.saving-" + alive + "-Ab12Cd",
      "zindrel.cfg.saving-" + ended + "-Ab12C",
      "zindrel.cfg.saving-" + ended + "-Ab12Cd.bak",
      "zindrel.cfg.saving-0" + ended + "-Ab12Cd",
      "zindrel.cfg.saving--Ab12Cd",
      "other.cfg.saving-" + ended + "-Ab12Cd",
  };
  for (const std::string& name : others) {
    make_file(game + "/" + name, CUSTOM_FILE);
  }
  // A save under way in another PID namespace: its process id means nothing
  // here, but it holds its temporary locked.
  const std::string saving = "zindrel.cfg.saving-" + ended + "-Lk33Lk";
  make_file(game + "/" + saving, CUSTOM_FILE);
  const int saving_fd = ::open((game + "/" + saving).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(saving_fd, 0);
  ASSERT_EQ(::flock(saving_fd, LOCK_EX), 0);
  const std::string folder = "zindrel.cfg.saving-" + ended + "-Zz99Zz";
  ASSERT_EQ(::mkdir((game + "/" + folder).c_str(), 0755), 0);

  EXPECT_EQ(run_script(base, game, QUIT_SCRIPT, {"--max-ms", "100000"}), 0) << read_text(base + "/stderr.txt");
  ::close(saving_fd);
  std::vector<std::string> expected = others;
  expected.push_back(saving);
  expected.push_back(folder);
  expected.push_back("zindrel.cfg");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(test_support::folder_entries(game), expected);
  EXPECT_EQ(read_bytes(game + "/zindrel.cfg"), CUSTOM_FILE);

  // Through a link, the temporaries lie beside the file it leads to.
  const std::string linked = base + "/linked";
  ASSERT_EQ(::mkdir(linked.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((linked + "/keys").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((linked + "/game").c_str(), 0755), 0);
  make_file(linked + "/keys/mine.cfg", CUSTOM_FILE);
  make_file(linked + "/keys/mine.cfg.saving-" + ended + "-Rr22Rr", CUSTOM_FILE);
  ASSERT_EQ(::symlink("../keys/mine.cfg", (linked + "/game/zindrel.cfg").c_str()), 0);
  EXPECT_EQ(run_script(linked, linked + "/game", QUIT_SCRIPT, {"--max-ms", "100000"}), 0)
      << read_text(linked + "/stderr.txt");
  EXPECT_EQ(test_support::folder_entries(linked + "/keys"), std::vector<std::string>{"mine.cfg"});
  std::filesystem::remove_all(base);
}

// ---- Links planted in a shared sticky folder ----------------------------------

// A link in a sticky folder that anyone may write is followed only if it is
// the folder owner's or the user's own, as the kernel's protection of such
// links does where it is switched on: another user's link is never followed,
// not for the key file and not for a recording.
TEST(KeyFileSave, ALinkPlantedInASharedStickyFolderIsNotFollowed) {
  if (::geteuid() != 0) {
    return; // planting another user's link needs root
  }
  struct Case {
    const char* name;
    uid_t folder_owner;
    uid_t link_owner;
    bool followed;
  };
  const Case CASES[] = {
      {"another user's link in root's sticky folder", ROOT, test_support::NOBODY, false},
      {"the folder owner's link", test_support::NOBODY, test_support::NOBODY, true},
      {"one's own link in another user's sticky folder", test_support::NOBODY, ROOT, true},
  };
  const Bytes rebound = rebound_file();
  const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const std::string base = test_support::make_temp_dir();
    const std::string shared = base + "/shared";
    const std::string hidden = base + "/hidden";
    ASSERT_EQ(::mkdir(hidden.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(::chown(shared.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    make_file(hidden + "/keys", CUSTOM_FILE);
    make_file(hidden + "/record", secret);
    for (const auto& [link, target] : {std::pair<std::string, std::string>{"zindrel.cfg", "keys"}, {"run.zrp", "record"}}) {
      ASSERT_EQ(::symlink((hidden + "/" + target).c_str(), (shared + "/" + link).c_str()), 0);
      ASSERT_EQ(::lchown((shared + "/" + link).c_str(), c.link_owner, c.link_owner), 0);
    }

    EXPECT_EQ(run_script(base, shared, REBIND_SCRIPT, {"--seed", "2", "--max-ms", "100000"}), 0)
        << read_text(base + "/stderr.txt");
    EXPECT_EQ(read_bytes(hidden + "/keys"), c.followed ? rebound : CUSTOM_FILE);
    const int recorded = run_script(base, shared, QUIT_SCRIPT, {"--max-ms", "100000", "--record", "run.zrp"});
    if (c.followed) {
      EXPECT_EQ(recorded, 0) << read_text(base + "/stderr.txt");
      EXPECT_NE(read_bytes(hidden + "/record"), secret);
    } else {
      EXPECT_EQ(recorded, 2);
      EXPECT_NE(read_text(base + "/stderr.txt").find("run.zrp"), std::string::npos) << read_text(base + "/stderr.txt");
      EXPECT_EQ(read_bytes(hidden + "/record"), secret);
    }
    struct stat info {};
    EXPECT_TRUE(::lstat((shared + "/zindrel.cfg").c_str(), &info) == 0 && S_ISLNK(info.st_mode));
    EXPECT_TRUE(::lstat((shared + "/run.zrp").c_str(), &info) == 0 && S_ISLNK(info.st_mode));
    EXPECT_EQ(strays(shared, {"zindrel.cfg", "run.zrp"}), std::vector<std::string>{});
    EXPECT_EQ(strays(hidden, {"keys", "record"}), std::vector<std::string>{});
    std::filesystem::remove_all(base);
  }
}

} // namespace
