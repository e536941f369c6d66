// The headless runner's scripts: timed input events and dumps, one a line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::headless {

struct ScriptEvent {
  enum Kind { PRESS, RELEASE, BYTES, DUMP, SIGNAL };
  uint64_t ms = 0;             // virtual time since program start
  Kind kind = PRESS;
  int key = 0;                 // PRESS, RELEASE: a KeyCode or KEY_PAUSE; SIGNAL: SIGINT or SIGTERM
  std::vector<uint8_t> bytes;  // BYTES
  std::string name;            // DUMP: file name without extension
  int line = 0;                // where it stands in its script
};

// Reads a script: one event per line, "<ms> <verb> [<arg>]", with blank lines
// and lines starting with '#' ignored. Besides the input and dump verbs,
// "signal INT" or "signal TERM" raises that signal in the process at its
// time, for testing how the program stops at any moment. On a bad line
// returns false and sets error to "NAME:LINE: reason".
bool parse_script(const std::string& text, const std::string& name, std::vector<ScriptEvent>& events,
                  std::string& error);

// The KeyCode of a key name ("Esc", "A", "Up", "#30", "Pause", ...), matched
// without regard to case; -1 if unknown.
int key_from_name(const std::string& name);

// A decimal number of at most 19 digits, no sign, no spaces, up to limit.
// The one number reader of scripts and of the runner's options.
bool parse_number(const std::string& text, uint64_t limit, uint64_t& value);

} // namespace platform::headless
