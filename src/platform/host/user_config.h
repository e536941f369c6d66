// The user's own folder for the game's files, used when the game is started
// from the desktop menu (zindrel --user-config): $XDG_CONFIG_HOME/zindrel,
// or $HOME/.config/zindrel where XDG_CONFIG_HOME is unset, empty or not an
// absolute path.
#pragma once

#include <string>

namespace platform {

// The folder given by the two variables' values (either may be null). False
// with a reason where neither is an absolute path, or where the one used
// holds a "." or ".." step or is too long.
bool user_config_folder(const char* xdg_config_home, const char* home, std::string& folder, std::string& error);

// Makes folder and every missing folder above it, each with mode 0700 (less
// the umask). False with a reason where a step is not a folder or cannot be
// made.
bool make_folders(const std::string& folder, std::string& error);

// True where folder is a folder of this user's that others may not write
// into (a key file there cannot be swapped by someone else); false with a
// reason otherwise.
bool folder_is_own(const std::string& folder, std::string& error);

// The three above from the environment, then set_file_folder: files named
// without a folder (the key file) are kept there. Called by zindrel's main.
bool use_user_config_folder(std::string& error);

} // namespace platform
