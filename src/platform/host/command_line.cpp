// A program's command line from one table of its options (command_line.h).

#include "platform/host/command_line.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace platform {

namespace {

// Overwrites a value in argv with zeros, in a way the compiler may not
// leave out.
void wipe_word(char* word) {
  for (volatile char* at = word; *at != '\0'; ++at) {
    *at = '\0';
  }
}

} // namespace

bool read_command_line(int argc, char** argv, const OptionRow* rows, size_t count, TakeOption take, void* context,
                       std::string& error) {
  std::vector<option> longs;
  std::string letters = "-:"; // words in order (as option 1); missing values as ':'
  for (size_t i = 0; i < count; ++i) {
    const int has = rows[i].value == OptionRow::NONE       ? no_argument
                    : rows[i].value == OptionRow::OPTIONAL ? optional_argument
                                                           : required_argument;
    longs.push_back({rows[i].name, has, nullptr, static_cast<int>(256 + i)});
    if (rows[i].letter) {
      letters += rows[i].letter;
      letters += has == no_argument ? "" : has == required_argument ? ":" : "::";
    }
  }
  longs.push_back({nullptr, 0, nullptr, 0});
  const auto row_of = [&](int code) -> size_t {
    if (code >= 256) {
      return static_cast<size_t>(code - 256);
    }
    for (size_t i = 0; i < count; ++i) {
      if (rows[i].letter == code) {
        return i;
      }
    }
    return count;
  };
  // The name of the option just read, as the user wrote it.
  const auto written = [&](int at) {
    std::string word = at > 0 && at <= argc ? argv[at - 1] : "";
    const size_t equals = word.find('=');
    return equals == std::string::npos ? word : word.substr(0, equals);
  };
  optind = 0; // a fresh start (GNU), also after an earlier reading
  opterr = 0;
  for (;;) {
    const int code = getopt_long(argc, argv, letters.c_str(), longs.data(), nullptr);
    if (code == -1) {
      return true;
    }
    if (code == 1) {
      error = std::string("unknown argument ") + optarg;
      return false;
    }
    if (code == '?') {
      // getopt_long names the option that was given a value it does not take.
      error = optopt >= 256 ? written(optind) + " takes no value" : "unknown option " + written(optind);
      return false;
    }
    if (code == ':') {
      const size_t index = row_of(optopt);
      error = std::string("missing ") + (index < count ? rows[index].missing : "value") + " after " + written(optind);
      return false;
    }
    const size_t index = row_of(code);
    const char* value = optarg;
    // An optional value may also stand as the next word.
    if (rows[index].value == OptionRow::OPTIONAL && !value && optind < argc && argv[optind][0] != '-' &&
        argv[optind][0] != '\0') {
      value = argv[optind++];
    }
    const bool taken = take(context, rows[index], index, value, error);
    if (rows[index].value == OptionRow::SECRET) {
      wipe_word(optarg);
    }
    if (!taken) {
      return false;
    }
  }
}

std::string option_help(const OptionRow* rows, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    const OptionRow& row = rows[i];
    std::string left = row.letter ? std::string("  -") + row.letter + ", --" : std::string("      --");
    left += row.name;
    if (*row.value_name) {
      left += std::string(" ") + row.value_name;
    }
    const char* help = row.help;
    const char* end = std::strchr(help, '\n');
    char line[512];
    std::snprintf(line, sizeof(line), "%-26s %.*s\n", left.c_str(),
                  static_cast<int>(end ? end - help : std::strlen(help)), help);
    text += line;
    while (end) {
      help = end + 1;
      end = std::strchr(help, '\n');
      text += std::string(29, ' ') + std::string(help, end ? static_cast<size_t>(end - help) : std::strlen(help)) + "\n";
    }
  }
  return text;
}

} // namespace platform
