// The headless runner's scripts: timed input events and dumps, one a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::headless {

inline constexpr size_t MAX_SCRIPT_LINE = 4096;       // bytes of one line
inline constexpr size_t MAX_SCRIPT_SIZE = 16 << 20;    // bytes of a whole script

struct ScriptEvent {
  enum Kind { PRESS, RELEASE, BYTES, DUMP, SIGNAL };
  uint64_t ms = 0;             // time since program start (virtual; real with Options::real_time)
  Kind kind = PRESS;
  int key = 0;                 // PRESS, RELEASE: a KeyCode or KEY_PAUSE; SIGNAL: SIGINT, SIGTERM, SIGHUP, SIGPIPE
  std::vector<uint8_t> bytes;  // BYTES
  std::string name;            // DUMP: file name without extension
  int line = 0;                // where it stands in its script
};

// Reads a script: one event per line, "<ms> <verb> [<arg>]", with blank lines
// and lines starting with '#' ignored. Besides the input and dump verbs,
// "signal INT" (TERM, HUP, PIPE) raises that signal in the process at its
// time, for testing how the program stops at any moment. On a bad line
// (also one longer than MAX_SCRIPT_LINE) returns false and sets error to
// "NAME:LINE: reason", quoting at most a short, escaped part of the line.
bool parse_script(const std::string& text, const std::string& name, std::vector<ScriptEvent>& events,
                  std::string& error);

// The KeyCode of a key name ("Esc", "A", "Up", "#30", "Pause", ...), matched
// without regard to case; -1 if unknown.
int key_from_name(const std::string& name);

// Reads the script file path ("-": standard input), of at most
// MAX_SCRIPT_SIZE bytes; it stops early after a line longer than
// MAX_SCRIPT_LINE, which parse_script then names. False with a reason (a
// folder, an unreadable file, one too large: "PATH:LINE: ...").
bool read_script(const std::string& path, std::string& text, std::string& error);

// A word of outside input for a message: in double quotes, at most 40
// characters, anything but printable ASCII as \xNN.
std::string quote(const std::string& word);

// A decimal number of at most 19 digits, no sign, no spaces, up to limit.
// The one number reader of scripts and of the runner's options.
bool parse_number(const std::string& text, uint64_t limit, uint64_t& value);

} // namespace platform::headless
