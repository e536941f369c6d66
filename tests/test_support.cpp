// Helpers shared by the tests.

#include "test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <dirent.h>

#include <algorithm>

#include "app/entry.h"
#include "platform/headless/headless.h"
#include "process_support.h"

namespace test_support {

void fresh_machine() {
  platform::headless::install({}, platform::headless::Options{});
  app::reset_program_state();
}

namespace {

// Removes path and everything below it, first making each folder writable
// again (a test may have taken the rights away).
void remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  ::chmod(path.c_str(), 0700);
  for (const std::string& name : folder_entries(path)) {
    remove_tree(path + "/" + name);
  }
  ::rmdir(path.c_str());
}

// The folder that holds every folder make_temp_dir makes in this process;
// it goes when the process ends, but not when a forked child ends.
struct TempRoot {
  std::string path;
  pid_t owner = 0;
};

TempRoot temp_root;

void remove_temp_root() {
  if (::getpid() == temp_root.owner) {
    remove_tree(temp_root.path);
  }
}

const std::string& temp_root_path() {
  if (temp_root.path.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zindrel-test-XXXXXX";
    if (!::mkdtemp(&pattern[0])) {
      std::perror("mkdtemp");
      std::abort();
    }
    // Passable for the unprivileged user some tests run the program as.
    ::chmod(pattern.c_str(), 0711);
    temp_root.path = pattern;
    temp_root.owner = ::getpid();
    std::atexit(remove_temp_root);
  }
  return temp_root.path;
}

} // namespace

std::string make_temp_dir() {
  std::string pattern = temp_root_path() + "/XXXXXX";
  if (!::mkdtemp(&pattern[0])) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

std::string read_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << file.rdbuf();
  return buffer.str();
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  const std::string text = read_text(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<std::string> folder_entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint8_t> fixture(const std::string& name) {
  return read_bytes(std::string(ZINDREL_TEST_DATA) + "/" + name);
}

std::vector<std::string> files_left(const std::string& dir) {
  std::vector<std::string> names = folder_entries(dir);
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& name) {
                               return name == "script.txt" || name == "stdout.txt" || name == "stderr.txt";
                             }),
              names.end());
  return names;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

RunResult run_headless(const std::string& script, const std::vector<std::string>& args, const std::string& dir) {
  RunResult result;
  result.dir = dir.empty() ? make_temp_dir() : dir;
  const std::string script_path = result.dir + "/script.txt";
  {
    std::ofstream file(script_path, std::ios::binary);
    file << script;
  }
  const std::string out_path = result.dir + "/stdout.txt";
  const std::string err_path = result.dir + "/stderr.txt";
  std::vector<std::string> all = {"--script", script_path, "--dump-dir", result.dir};
  all.insert(all.end(), args.begin(), args.end());
  // A run that never ends (a match nobody stops) ends at a generous virtual
  // time limit instead of hanging the test.
  if (std::find(args.begin(), args.end(), "--max-ms") == args.end()) {
    all.push_back("--max-ms");
    all.push_back("86400000");
  }
  const pid_t pid = start_headless(all, result.dir, out_path, err_path);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = exit_status(status);
  result.out = read_text(out_path);
  result.err = read_text(err_path);
  return result;
}

} // namespace test_support
