// The user's configuration folder (zindrel --user-config): which folder the
// environment names, how it is made, and that the key file then lives there.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/backend.h"
#include "platform/machine.h"
#include "platform/host/user_config.h"
#include "process_support.h"
#include "test_support.h"

namespace {

struct FolderCase {
  const char* name;
  const char* xdg_config_home;
  const char* home;
  const char* expected; // nullptr: refused
};

const FolderCase FOLDER_CASES[] = {
    {"XDG_CONFIG_HOME wins", "/x/conf", "/home/u", "/x/conf/zindrel"},
    {"trailing slashes dropped", "/x/conf//", "/home/u", "/x/conf/zindrel"},
    {"unset: HOME/.config", nullptr, "/home/u", "/home/u/.config/zindrel"},
    {"empty: HOME/.config", "", "/home/u", "/home/u/.config/zindrel"},
    {"relative XDG_CONFIG_HOME ignored", "conf", "/home/u", "/home/u/.config/zindrel"},
    {"root as XDG_CONFIG_HOME", "/", "/home/u", "/zindrel"},
    {"no absolute path at all", "conf", "home", nullptr},
    {"nothing set", nullptr, nullptr, nullptr},
    {"dot-dot step in XDG_CONFIG_HOME", "/x/../etc", "/home/u", nullptr},
    {"dot step in HOME", nullptr, "/home/./u", nullptr},
    {"dot-dot at the end", "/x/..", "/home/u", nullptr},
    {"dots inside a name are fine", "/x/..conf../a.b", "/home/u", "/x/..conf../a.b/zindrel"},
};

TEST(UserConfig, FolderFromTheEnvironment) {
  for (const FolderCase& c : FOLDER_CASES) {
    SCOPED_TRACE(c.name);
    std::string folder, error;
    const bool ok = platform::user_config_folder(c.xdg_config_home, c.home, folder, error);
    if (c.expected) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(folder, c.expected);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_FALSE(error.empty());
    }
  }
  std::string folder, error;
  EXPECT_FALSE(platform::user_config_folder(("/" + std::string(5000, 'a')).c_str(), nullptr, folder, error));
}

TEST(UserConfig, MakesMissingFoldersPrivate) {
  const std::string root = test_support::make_temp_dir();
  const mode_t old_mask = ::umask(022);
  std::string error;
  const std::string folder = root + "/conf/deeper/zindrel";
  EXPECT_TRUE(platform::make_folders(folder, error)) << error;
  for (const std::string& step : {root + "/conf", root + "/conf/deeper", folder}) {
    SCOPED_TRACE(step);
    struct stat info;
    ASSERT_EQ(::stat(step.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  // Made already: fine, and left as it is.
  ::chmod(folder.c_str(), 0750);
  EXPECT_TRUE(platform::make_folders(folder, error)) << error;
  struct stat info;
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750u);
  // A file where a folder should be.
  test_support::write_bytes(root + "/plain", {1});
  EXPECT_FALSE(platform::make_folders(root + "/plain/zindrel", error));
  EXPECT_NE(error.find("plain is not a folder"), std::string::npos) << error;
  ::umask(old_mask);
}

TEST(UserConfig, OnlyAFolderOfOnesOwnThatOthersMayNotWrite) {
  const std::string root = test_support::make_temp_dir();
  const std::string folder = root + "/zindrel";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::string error;
  EXPECT_TRUE(platform::folder_is_own(folder, error)) << error;
  ::chmod(folder.c_str(), 0750);
  EXPECT_TRUE(platform::folder_is_own(folder, error)) << error;
  ::chmod(folder.c_str(), 0770); // the others in its group could swap the key file
  EXPECT_FALSE(platform::folder_is_own(folder, error));
  EXPECT_NE(error.find("may be written by its group"), std::string::npos) << error;
  ::chmod(folder.c_str(), 0777);
  EXPECT_FALSE(platform::folder_is_own(folder, error));
  EXPECT_NE(error.find("may be written by anyone"), std::string::npos) << error;
  ::chmod(folder.c_str(), 0700);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), test_support::NOBODY, test_support::NOBODY), 0);
    EXPECT_FALSE(platform::folder_is_own(folder, error));
    EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
  }
  EXPECT_FALSE(platform::folder_is_own(root + "/missing", error));
  // A link to a folder of one's own: the folder may be swapped by changing
  // the link.
  const std::string elsewhere = root + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (root + "/linked").c_str()), 0);
  EXPECT_FALSE(platform::folder_is_own(root + "/linked", error));
  EXPECT_NE(error.find("is a symbolic link"), std::string::npos) << error;
}

// A folder is made only below a folder of the user's own: root with another
// user's HOME makes nothing there.
TEST(UserConfig, MakesNoFolderInAnotherUsersFolder) {
  if (::geteuid() != 0) {
    return; // another user's folder needs root to set up
  }
  const std::string root = test_support::make_temp_dir();
  const std::string home = root + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), test_support::NOBODY, test_support::NOBODY), 0);
  std::string error;
  EXPECT_FALSE(platform::make_folders(home + "/.config/zindrel", error));
  EXPECT_NE(error.find(home + " belongs to another user"), std::string::npos) << error;
  EXPECT_TRUE(test_support::folder_entries(home).empty()) << "a folder was made";
  // Where the folders are there already, they are checked as the last one is.
  ASSERT_EQ(::mkdir((home + "/.config").c_str(), 0700), 0);
  ASSERT_EQ(::chown((home + "/.config").c_str(), test_support::NOBODY, test_support::NOBODY), 0);
  EXPECT_FALSE(platform::make_folders(home + "/.config/zindrel", error));
  EXPECT_TRUE(test_support::folder_entries(home + "/.config").empty()) << "a folder was made";
  // The whole way from the environment, as zindrel --user-config goes.
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_FALSE(platform::use_user_config_folder(error));
  EXPECT_TRUE(test_support::folder_entries(home + "/.config").empty()) << "a folder was made";
  platform::set_file_folder("");
}

TEST(UserConfig, FilesByBareNameLiveInTheFolder) {
  const std::string root = test_support::make_temp_dir();
  const std::string folder = root + "/zindrel";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  platform::set_file_folder(folder);
  EXPECT_EQ(platform::host_file_path("zindrel.cfg"), folder + "/zindrel.cfg");
  EXPECT_EQ(platform::host_file_path("/elsewhere/x"), "/elsewhere/x");
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_TRUE(platform::replace_file("zindrel.cfg", data, sizeof data));
  EXPECT_EQ(test_support::read_bytes(folder + "/zindrel.cfg"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(test_support::files_left(folder), (std::vector<std::string>{"zindrel.cfg"}));
  platform::File* file = platform::open_file("zindrel.cfg", "rb");
  ASSERT_NE(file, nullptr);
  uint8_t back[4] = {};
  EXPECT_EQ(platform::read_file(file, back, sizeof back), 3u);
  platform::close_file(file);
  platform::set_file_folder("");
  EXPECT_EQ(platform::host_file_path("zindrel.cfg"), "zindrel.cfg");
}

// Where the window program keeps its key file. This test program stands in
// no build tree's top folder (no marker beside it), so it counts as
// installed: the configuration folder unless a file is named. (A program
// run from its build tree is the window test's.)
TEST(UserConfig, WhereTheKeyFileLives) {
  const std::string root = test_support::make_temp_dir();
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1), 0);
  struct Case {
    const char* name;
    std::string config_file;
    bool user_config;
    std::string expected;
  };
  const Case CASES[] = {
      {"installed", "", false, root + "/config/zindrel/zindrel.cfg"},
      {"--user-config", "", true, root + "/config/zindrel/zindrel.cfg"},
      {"--config wins", root + "/mine.cfg", true, root + "/mine.cfg"},
      {"--config, a relative name", "keys/mine.cfg", false, "keys/mine.cfg"},
  };
  EXPECT_FALSE(platform::runs_from_build_tree());
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    test_support::fresh_machine();
    std::string error;
    ASSERT_TRUE(platform::use_key_file("zindrel.cfg", c.config_file, c.user_config, error)) << error;
    EXPECT_EQ(platform::host_file_path("zindrel.cfg"), c.expected);
    EXPECT_EQ(platform::host_file_path("other.cfg"), c.config_file.empty() ? root + "/config/zindrel/other.cfg"
                                                                           : "other.cfg");
  }
  test_support::fresh_machine();
  ::unsetenv("XDG_CONFIG_HOME");
}

std::string failed_path;
std::string failed_reason;

void note_failed_save(const std::string& path, const std::string& reason) {
  failed_path = path;
  failed_reason = reason;
}

// A save that fails goes on as before for the game (false, nothing left
// behind) and tells the reporter the path and why; one that works tells
// it nothing.
TEST(UserConfig, AFailedSaveIsReportedWithItsPathAndReason) {
  const std::string root = test_support::make_temp_dir();
  test_support::fresh_machine();
  platform::set_save_failure_reporter(note_failed_save);
  const uint8_t data[3] = {1, 2, 3};
  failed_path = failed_reason = "";
  platform::set_file_path("zindrel.cfg", root + "/keys.cfg");
  EXPECT_TRUE(platform::replace_file("zindrel.cfg", data, sizeof data));
  EXPECT_EQ(failed_path, "");
  platform::set_file_path("zindrel.cfg", root + "/missing/keys.cfg");
  EXPECT_FALSE(platform::replace_file("zindrel.cfg", data, sizeof data));
  EXPECT_EQ(failed_path, root + "/missing/keys.cfg");
  EXPECT_NE(failed_reason.find("No such file or directory"), std::string::npos) << failed_reason;
  test_support::fresh_machine();
}

} // namespace
