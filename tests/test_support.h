// Helpers shared by the tests: a fresh headless machine, and running the
// zindrel-headless program on a script.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// Resets the emulated PC and every module's lasting state, and makes the
// headless machine (clock at 0, no events) the backend.
void fresh_machine();

struct RunResult {
  int status = -1;      // exit status of zindrel-headless
  std::string out;      // its standard output
  std::string err;      // its standard error
  std::string dir;      // the folder it ran in (dumps, key file)
};

// Runs zindrel-headless in a new empty folder with the script text and the
// extra arguments; the folder stays for the caller to inspect until the
// test process ends.
RunResult run_headless(const std::string& script, const std::vector<std::string>& args = {},
                       const std::string& dir = "");

// A new empty folder under the test temporary directory. It and all it
// holds are removed when the test process ends.
std::string make_temp_dir();

std::string read_text(const std::string& path);
std::vector<uint8_t> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

// The bytes of a file in tests/data.
std::vector<uint8_t> fixture(const std::string& name);

// The names in a folder, "." and ".." left out, sorted; empty if it cannot
// be read.
std::vector<std::string> folder_entries(const std::string& dir);
// The same without the files run_headless itself writes (script.txt,
// stdout.txt, stderr.txt).
std::vector<std::string> files_left(const std::string& dir);

} // namespace test_support
