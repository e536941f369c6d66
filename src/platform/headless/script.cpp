// Scripts of the headless runner: key names, the line format, numbers.

#include "platform/headless/script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/backend.h"

namespace platform::headless {

// Accepts 1 to 19 decimal digits, few enough that the sum cannot overflow 64 bits, and then
// compares with limit, which is itself allowed. On failure value may already be changed: "12x"
// leaves 12, and a number over the limit is stored whole.
bool parse_number(const std::string& text, uint64_t limit, uint64_t& value) {
  if (text.empty() || text.size() > 19) {
    return false;
  }
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= limit;
}

// Makes a word from a script fit for an error message on one line. Quotes and backslashes get a
// backslash, and bytes outside printable ASCII become \x and two hex digits, so a byte 7 shows as
// \x07. The limit counts characters of the word, not of the result, so an escape is never cut in
// half.
std::string quote(const std::string& word) {
  constexpr size_t MOST = 40; // characters of the word shown
  static const char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < word.size() && i < MOST; ++i) {
    const unsigned char c = static_cast<unsigned char>(word[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  out += '"';
  if (word.size() > MOST) {
    out += " (cut short)";
  }
  return out;
}

// ---------------------------------------------------------------------------
// Key names and script lines
// ---------------------------------------------------------------------------

namespace {

// The signals a script may raise, by name.
struct SignalRow {
  const char* name;
  // Must not be 0 in any row, since parse_script takes 0 to mean that no name matched.
  int number;
};
inline constexpr SignalRow SCRIPT_SIGNALS[] = {
    {"INT", SIGINT},
    {"TERM", SIGTERM},
    {"HUP", SIGHUP},
    {"PIPE", SIGPIPE},
};

struct KeyNameRow {
  const char* name;
  int key;
};

// Names of the physical keys for scripts, by KeyCode.
inline constexpr KeyNameRow SCRIPT_KEY_NAMES[] = {
    {"Esc", 1},     {"1", 2},       {"2", 3},      {"3", 4},      {"4", 5},      {"5", 6},
    {"6", 7},       {"7", 8},       {"8", 9},      {"9", 10},     {"0", 11},     {"-", 12},
    {"=", 13},      {"BackS", 14},  {"Tab", 15},   {"Q", 16},     {"W", 17},     {"E", 18},
    {"R", 19},      {"T", 20},      {"Y", 21},     {"U", 22},     {"I", 23},     {"O", 24},
    {"P", 25},      {"[", 26},      {"]", 27},     {"Enter", 28}, {"LCtrl", 29}, {"A", 30},
    {"S", 31},      {"D", 32},      {"F", 33},     {"G", 34},     {"H", 35},     {"J", 36},
    {"K", 37},      {"L", 38},      {";", 39},     {"'", 40},     {"`", 41},     {"LShif", 42},
    {"\\", 43},     {"Z", 44},      {"X", 45},     {"C", 46},     {"V", 47},     {"B", 48},
    {"N", 49},      {"M", 50},      {",", 51},     {".", 52},     {"/", 53},     {"RShif", 54},
    {"N*", 55},     {"LAlt", 56},   {"Space", 57}, {"CapsL", 58}, {"F1", 59},    {"F2", 60},
    {"F3", 61},     {"F4", 62},     {"F5", 63},    {"F6", 64},    {"F7", 65},    {"F8", 66},
    {"F9", 67},     {"F10", 68},    {"NumLo", 69}, {"ScrLo", 70}, {"N7", 71},    {"N8", 72},
    {"N9", 73},     {"N-", 74},     {"N4", 75},    {"N5", 76},    {"N6", 77},    {"N+", 78},
    {"N1", 79},     {"N2", 80},     {"N3", 81},    {"N0", 82},    {"N,", 83},    {"\\<-z", 86},
    {"F11", 87},    {"F12", 88},    {"NEntr", 156}, {"RCtrl", 157}, {"N/", 181},  {"PrntS", 183},
    {"RAlt", 184},  {"Home", 199},  {"Up", 200},   {"PgUp", 201}, {"Left", 203}, {"Right", 205},
    {"End", 207},   {"Down", 208},  {"PgDn", 209}, {"Ins", 210},  {"Del", 211},  {"Pause", KEY_PAUSE},
};

// The lengths are compared first, so the loop stays inside both strings and a prefix does not
// match: "lshif" equals "LShif", but "LShift" does not.
bool same_ignoring_case(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 0x7F can have.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Takes one or two hex digits without a prefix: "1b" gives 1 * 16 + 11 = 27 and "7" gives 7, while
// "0x7" is too long. value is written only on success.
bool parse_hex_byte(const std::string& text, uint8_t& value) {
  if (text.empty() || text.size() > 2) {
    return false;
  }
  unsigned v = 0;
  for (char c : text) {
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (c >= 'a' && c <= 'f')                     ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F')                     ? c - 'A' + 10
                                                               : -1;
    if (d < 0) {
      return false;
    }
    v = v * 16 + static_cast<unsigned>(d);
  }
  value = static_cast<uint8_t>(v);
  return true;
}

// A dump name is a plain file name: letters, digits, '_', '-', '.', not
// starting with '.', so a script can never write outside the dump folder.
bool valid_dump_name(const std::string& name) {
  // The test for empty comes first, so name[0] exists. Refusing a leading dot also rules out "."
  // and "..", and the loop below refuses '/'.
  if (name.empty() || name.size() > 100 || name[0] == '.') {
    return false;
  }
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Splits at any white space and never returns an empty word. A carriage return counts as space, so
// lines ending in CR LF parse like those ending in LF.
std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
    }
    const size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
    }
    // False after trailing spaces, where the first inner loop has already reached the end of the
    // line.
    if (i > start) {
      words.push_back(line.substr(start, i - start));
    }
  }
  return words;
}

} // namespace

// A name is looked up in the table without regard to case; "#" and a number from 1 to 254 gives
// the key code directly. So "1" is the digit key, code 2, while "#1" is code 1, Esc. Returns -1
// for anything else, including "#0", "#255" and a lone "#".
int key_from_name(const std::string& name) {
  if (name.size() > 1 && name[0] == '#') {
    uint64_t n = 0;
    if (parse_number(name.substr(1), 254, n) && n >= 1) {
      return static_cast<int>(n);
    }
    return -1;
  }
  for (const KeyNameRow& row : SCRIPT_KEY_NAMES) {
    if (same_ignoring_case(name, row.name)) {
      return row.key;
    }
  }
  return -1;
}

// Goes through the text once, line by line, and gives all events or none: the first bad line
// empties events and sets error to "name:line: reason". name is used only for that message. An
// empty text, or one with only blank and comment lines, succeeds without events.
bool parse_script(const std::string& text, const std::string& name, std::vector<ScriptEvent>& events,
                  std::string& error) {
  events.clear();
  uint64_t last_ms = 0;
  int line_number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack its newline.
    if (end == std::string::npos) {
      end = text.size();
    }
    const size_t length = end - pos;
    const size_t start = pos;
    // Moves on before the line is looked at, because the continue for blank and comment lines
    // would otherwise read the same line forever.
    pos = end + 1;
    ++line_number;
    // Always returns false, so a check can end parsing with "return fail(...)".
    auto fail = [&](const std::string& reason) {
      error = name + ":" + std::to_string(line_number) + ": " + reason;
      events.clear();
      return false;
    };
    if (length > MAX_SCRIPT_LINE) {
      return fail("line longer than " + std::to_string(MAX_SCRIPT_LINE) + " bytes");
    }
    const std::vector<std::string> words = split_words(text.substr(start, length));
    // Only a '#' that starts the line's first word makes a comment. Later ones are ordinary text:
    // "100 press #30" names a key, and "100 press A # note" fails for the extra words.
    if (words.empty() || words[0][0] == '#') {
      continue;
    }
    ScriptEvent event;
    event.line = line_number;
    if (!parse_number(words[0], UINT64_C(1) << 53, event.ms)) {
      return fail("expected a time in milliseconds, found " + quote(words[0]));
    }
    // Equal times pass, so several events can share a moment; they stay in the order of their
    // lines.
    if (event.ms < last_ms) {
      return fail("time " + words[0] + " goes back before " + std::to_string(last_ms));
    }
    if (words.size() < 2) {
      return fail("missing verb (press, release, bytes, dump or signal)");
    }
    const std::string& verb = words[1];
    if (verb == "press" || verb == "release") {
      if (words.size() < 3) {
        return fail("missing key after " + verb);
      }
      if (words.size() > 3) {
        return fail("unexpected text after the key");
      }
      event.kind = verb == "press" ? ScriptEvent::PRESS : ScriptEvent::RELEASE;
      event.key = key_from_name(words[2]);
      if (event.key < 0) {
        return fail("unknown key " + quote(words[2]));
      }
    } else if (verb == "bytes") {
      if (words.size() < 3) {
        return fail("missing bytes after bytes");
      }
      event.kind = ScriptEvent::BYTES;
      // Each word is one byte, kept in order: "5 bytes 1b 5b 41" makes a single event with the
      // bytes 27, 91 and 65.
      for (size_t i = 2; i < words.size(); ++i) {
        uint8_t b = 0;
        if (!parse_hex_byte(words[i], b)) {
          return fail("not a hexadecimal byte: " + quote(words[i]));
        }
        event.bytes.push_back(b);
      }
    } else if (verb == "dump") {
      if (words.size() < 3) {
        return fail("missing name after dump");
      }
      if (words.size() > 3) {
        return fail("unexpected text after the dump name");
      }
      if (!valid_dump_name(words[2])) {
        return fail("bad dump name " + quote(words[2]) + " (letters, digits, '_', '-', '.' only)");
      }
      event.kind = ScriptEvent::DUMP;
      event.name = words[2];
    } else if (verb == "signal") {
      event.kind = ScriptEvent::SIGNAL;
      // For a signal event key holds the signal number. It stays 0 if no row matches.
      event.key = 0;
      for (const SignalRow& row : SCRIPT_SIGNALS) {
        // The word count is part of the match, so a missing name, extra words and an unknown name
        // all end in the same error. Unlike key names, signal names must be in capitals.
        if (words.size() == 3 && words[2] == row.name) {
          event.key = row.number;
        }
      }
      if (event.key == 0) {
        return fail("signal takes INT, TERM, HUP or PIPE");
      }
    } else {
      return fail("unknown verb " + quote(verb));
    }
    last_ms = event.ms;
    events.push_back(std::move(event));
  }
  return true;
}

// Reads the whole file, or standard input for "-", without checking the script's lines. On failure
// text is empty and error has the reason.
bool read_script(const std::string& path, std::string& text, std::string& error) {
  text.clear();
  const bool from_stdin = path == "-";
  const int fd = from_stdin ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  struct stat info {};
  // errno comes from whichever call failed, as fstat is skipped when open fails. The message is
  // built before the close below, which could change errno.
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    error = "cannot read the script " + path + ": " + std::strerror(errno);
    if (fd > 0) {
      ::close(fd);
    }
    return false;
  }
  // Opening a folder for reading succeeds, so it has to be told apart here. Standard input can be
  // a folder too, but is not closed.
  if (S_ISDIR(info.st_mode)) {
    error = "cannot read the script " + path + ": it is a folder";
    if (!from_stdin) {
      ::close(fd);
    }
    return false;
  }
  // Reads on to one byte past either limit, so that parse_script or the
  // size check below can name it.
  size_t line_start = 0;
  int line = 1;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    // A signal interrupted the read before any data came; it is tried again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      error = "cannot read the script " + path + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) {
      break;
    }
    // Only the newly added part is searched for newlines; line_start and line carry over from one
    // read to the next.
    const size_t before = text.size();
    text.append(buffer, static_cast<size_t>(n));
    for (size_t i = before; i < text.size(); ++i) {
      if (text[i] == '\n') {
        line_start = i + 1;
        ++line;
      }
    }
    // Measures only the unfinished last line, which could otherwise grow without end. ok stays
    // true, so the text read so far goes back to the caller. This test comes before the one for
    // size, so an overlong last line is left to parse_script even if the script is too large as
    // well.
    if (text.size() - line_start > MAX_SCRIPT_LINE) {
      break; // parse_script names the line
    }
    if (text.size() > MAX_SCRIPT_SIZE) {
      error = path + ":" + std::to_string(line) + ": the script is longer than " + std::to_string(MAX_SCRIPT_SIZE) +
              " bytes";
      ok = false;
      break;
    }
  }
  if (!from_stdin) {
    ::close(fd);
  }
  if (!ok) {
    // Drops what was read before the failure, so a caller never gets part of a script along with
    // false.
    text.clear();
  }
  return ok;
}

} // namespace platform::headless
