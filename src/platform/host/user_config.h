// The user's own folder for the game's files, used by the installed game
// however it is started (and by zindrel --user-config): $XDG_CONFIG_HOME/zindrel,
// or $HOME/.config/zindrel where XDG_CONFIG_HOME is unset, empty or not an
// absolute path. A build run from its build tree keeps its files in the
// current folder, as the tests and recordings expect.
#pragma once

#include <string>

namespace platform {

// The folder given by the two variables' values (either may be null). False
// with a reason where neither is an absolute path, or where the one used
// holds a "." or ".." step or is too long.
bool user_config_folder(const char* xdg_config_home, const char* home, std::string& folder, std::string& error);

// Makes folder and every missing folder above it, each with mode 0700 (less
// the umask), but only below a folder of this user's (the nearest one there
// must be its). False with a reason where it is another user's, or a step
// is not a folder or cannot be made.
bool make_folders(const std::string& folder, std::string& error);

// True where folder is a folder of this user's (not a symbolic link) that
// neither its group nor anyone else may write into (a key file there cannot
// be swapped by someone else); false with a reason otherwise.
bool folder_is_own(const std::string& folder, std::string& error);

// The three above from the environment, then set_file_folder: files named
// without a folder (the key file) are kept there. Called by zindrel's main.
bool use_user_config_folder(std::string& error);

// The name of the marker file that the build leaves beside the programs it
// builds: a program with this file in its own folder runs from its build
// tree, not from where it was installed.
inline constexpr const char* BUILD_TREE_MARKER = "zindrel-build-tree";

// Whether the running program's executable (/proc/self/exe) stands beside
// BUILD_TREE_MARKER. False where it cannot be told (then it counts as
// installed).
bool runs_from_build_tree();

// Where the window program keeps its key file (file_name): at config_file
// if one is named (--config, ZINDREL_CONFIG), wherever that is; else in the
// user's configuration folder (use_user_config_folder) where the game is
// installed or user_config asks for it; else in the current folder. False
// with a reason where the configuration folder cannot be used.
bool use_key_file(const char* file_name, const std::string& config_file, bool user_config, std::string& error);

} // namespace platform
