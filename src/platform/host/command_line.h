// A program's command line from one table of its options, read with the
// system's getopt_long: "--name value" and "--name=value" both work (an
// optional value also as the next word, where that is no option), and the
// help lists the table.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// One option. The row's index in the table is what the reader hands back.
struct OptionRow {
  // SECRET: a required value that is overwritten in argv once taken, so
  // that the process list does not show it.
  enum Value { NONE, REQUIRED, OPTIONAL, SECRET };
  const char* name;       // without the leading "--"
  char letter;            // a one-letter form ("-h"), or 0
  Value value;            // whether it takes a value
  const char* value_name; // the value in the help ("FILE"); "" for none
  const char* help;       // the help text; "\n" starts a line of its own
  const char* missing;    // what a missing value is called ("value", "file")
};

// Called for each option found, in order: the row and its value (nullptr
// when it has none; a SECRET one lasts only for the call). False with a
// reason stops the reading.
using TakeOption = bool (*)(void* context, const OptionRow& row, size_t index, const char* value, std::string& error);

// Reads argv against rows; false with a reason ("unknown option --x",
// "missing file after --record", "--watch takes no value", "unknown
// argument x", or take's own) on the first fault.
bool read_command_line(int argc, char** argv, const OptionRow* rows, size_t count, TakeOption take, void* context,
                       std::string& error);

// The help lines of the rows, one option a line (its text's further lines
// beneath it), as GNU programs print them.
std::string option_help(const OptionRow* rows, size_t count);

} // namespace platform
