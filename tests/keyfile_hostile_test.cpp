// The key file in hostile places: a folder that cannot be written, a
// "zindrel.cfg" that is a folder, a named pipe, a symbolic link (to a file,
// to nothing, to /dev/zero, to a folder, to itself, to a named pipe), a file
// that cannot be read, a file of 1 GiB. Whatever lies there, the whole program starts, shows the
// setup screen, saves from the change-keys prompt, plays a match, quits with
// status 0, and never blocks on the file.
//
// Each run plays in a folder "game" of its own, with the script, the dumps
// and the console output one level up. When the tests run as root, the runs
// that rely on file permissions drop to an unprivileged user.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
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
    {"a link to a file",
     [](const std::string& base, const std::string& game) {
       make_file(base + "/elsewhere.cfg", CUSTOM_FILE);
       must(::symlink((base + "/elsewhere.cfg").c_str(), (game + "/zindrel.cfg").c_str()) == 0, "symlink");
     },
     false, "W    ", After::SAVED, CUSTOM_FILE},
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
    const std::string base = test_support::make_temp_dir();
    const std::string game = base + "/game";
    ASSERT_EQ(::mkdir(game.c_str(), 0755), 0);
    const bool as_nobody = root && place.needs_nobody;
    if (as_nobody) {
      // The unprivileged user owns the outer folder (script, dumps, output)
      // and the game folder; the permissions under test then hold for it.
      ASSERT_EQ(::chown(base.c_str(), test_support::NOBODY, test_support::NOBODY), 0);
      ASSERT_EQ(::chown(game.c_str(), test_support::NOBODY, test_support::NOBODY), 0);
    }
    place.prepare(base, game);
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
    test_support::write_bytes(base + "/script.txt", Bytes(SCRIPT, SCRIPT + sizeof SCRIPT - 1));
    const std::string key_file = game + "/zindrel.cfg";
    struct stat before {};
    ::lstat(key_file.c_str(), &before);

    const pid_t pid = test_support::start_headless(
        {"--script", base + "/script.txt", "--dump-dir", base, "--seed", "2", "--max-ms", "100000"}, game,
        base + "/stdout.txt", base + "/stderr.txt", as_nobody);
    ASSERT_GT(pid, 0);
    const int status = test_support::wait_for_exit(pid, std::chrono::seconds(60));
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
    // A link is replaced by the saved file; what it pointed at stays as it was.
    if (::access((base + "/elsewhere.cfg").c_str(), F_OK) == 0) {
      EXPECT_EQ(read_bytes(base + "/elsewhere.cfg"), CUSTOM_FILE);
    }
  }
}

} // namespace
