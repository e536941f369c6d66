// The headless runner's script reader on arbitrary text: parse_script either
// refuses it with a clear message ("NAME:LINE: reason", no events) or
// returns events that make sense (times in order, known keys, raw bytes,
// plain dump names, INT, TERM, HUP or PIPE), and the events written out
// again as a script read back the same (unless a line written out grows past
// the line limit: a "bytes" line of one-digit bytes does). key_from_name on any text gives a KeyCode,
// Pause or -1.

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/backend.h"
#include "platform/headless/headless.h"

namespace {

using platform::headless::ScriptEvent;

const char HARNESS[] = "script_fuzz";

bool plain_name(const std::string& name) {
  if (name.empty() || name[0] == '.' || name.size() > 100) {
    return false;
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool known_key(int key) {
  return (key >= 1 && key <= 254) || key == platform::KEY_PAUSE;
}

// One event as a script line.
std::string line_of(const ScriptEvent& e) {
  std::string line = std::to_string(e.ms) + " ";
  const std::string key = e.key == platform::KEY_PAUSE ? "Pause" : "#" + std::to_string(e.key);
  switch (e.kind) {
  case ScriptEvent::PRESS: return line + "press " + key;
  case ScriptEvent::RELEASE: return line + "release " + key;
  case ScriptEvent::BYTES: {
    line += "bytes";
    static const char HEX[] = "0123456789ABCDEF";
    for (uint8_t b : e.bytes) {
      line += ' ';
      line += HEX[b >> 4];
      line += HEX[b & 15];
    }
    return line;
  }
  case ScriptEvent::DUMP: return line + "dump " + e.name;
  case ScriptEvent::SIGNAL: {
    const char* name = e.key == SIGINT ? "INT" : e.key == SIGTERM ? "TERM" : e.key == SIGHUP ? "HUP" : "PIPE";
    return line + "signal " + name;
  }
  }
  return line;
}

bool same(const ScriptEvent& a, const ScriptEvent& b) {
  return a.ms == b.ms && a.kind == b.kind && a.key == b.key && a.bytes == b.bytes && a.name == b.name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int key = platform::headless::key_from_name(text);
  fuzz_support::check(key == -1 || known_key(key), HARNESS, "key_from_name gave " + std::to_string(key));

  std::vector<ScriptEvent> events;
  std::string error;
  if (!platform::headless::parse_script(text, "fuzz", events, error)) {
    fuzz_support::check(events.empty(), HARNESS, "a refused script left events");
    const bool clear = error.rfind("fuzz:", 0) == 0 && error.size() > 5 && error[5] >= '1' && error[5] <= '9' &&
                       error.find(": ", 5) != std::string::npos;
    fuzz_support::check(clear, HARNESS, "unclear message: " + error);
    return 0;
  }

  std::string again;
  uint64_t last_ms = 0;
  int last_line = 0;
  for (const ScriptEvent& e : events) {
    fuzz_support::check(e.ms >= last_ms && e.line > last_line, HARNESS, "events out of order");
    last_ms = e.ms;
    last_line = e.line;
    switch (e.kind) {
    case ScriptEvent::PRESS:
    case ScriptEvent::RELEASE: fuzz_support::check(known_key(e.key), HARNESS, "unknown key taken"); break;
    case ScriptEvent::BYTES: fuzz_support::check(!e.bytes.empty(), HARNESS, "bytes without bytes"); break;
    case ScriptEvent::DUMP: fuzz_support::check(plain_name(e.name), HARNESS, "dump name " + e.name); break;
    case ScriptEvent::SIGNAL:
      fuzz_support::check(e.key == SIGINT || e.key == SIGTERM || e.key == SIGHUP || e.key == SIGPIPE, HARNESS,
                          "signal " + std::to_string(e.key));
      break;
    default: fuzz_support::fail(HARNESS, "unknown event kind");
    }
    const std::string line = line_of(e);
    if (line.size() > platform::headless::MAX_SCRIPT_LINE) {
      return 0;
    }
    again += line + "\n";
  }

  std::vector<ScriptEvent> reread;
  fuzz_support::check(platform::headless::parse_script(again, "again", reread, error), HARNESS,
                      "the events written out are refused: " + error);
  fuzz_support::check(reread.size() == events.size(), HARNESS, "the events written out read back differently");
  for (size_t i = 0; i < events.size(); ++i) {
    fuzz_support::check(same(events[i], reread[i]), HARNESS, "event " + std::to_string(i) + " reads back differently");
  }
  return 0;
}
