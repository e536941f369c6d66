// Running zindrel-headless as a separate process that the test can watch,
// signal and time out, optionally as an unprivileged user (so that file
// permissions hold even when the tests run as root).
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// The user and group that a run "as nobody" takes.
inline constexpr uid_t NOBODY = 65534;

// In a forked child: becomes the program command[0] with the rest as its
// arguments (status 127 if it cannot).
[[noreturn]] inline void exec_program(std::vector<std::string> command) {
  std::vector<char*> argv;
  for (std::string& a : command) {
    argv.push_back(&a[0]);
  }
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// In a forked child: becomes zindrel-headless with args (status 127 if it
// cannot).
[[noreturn]] inline void exec_headless(const std::vector<std::string>& args) {
  std::vector<std::string> all = {ZINDREL_HEADLESS};
  all.insert(all.end(), args.begin(), args.end());
  exec_program(all);
}

// Starts the program command[0] with the rest as its arguments in the
// folder cwd, its standard output and error going to the files named;
// returns its process id.
inline pid_t start_program(const std::vector<std::string>& command, const std::string& cwd,
                           const std::string& out_path, const std::string& err_path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen(out_path.c_str(), "w", stdout) || !std::freopen(err_path.c_str(), "w", stderr) ||
        ::chdir(cwd.c_str()) != 0) {
      ::_exit(127);
    }
    exec_program(command);
  }
  return pid;
}

// Starts zindrel-headless with args in the folder cwd, its standard output
// and error going to the files named; returns its process id. With
// as_nobody (only possible for root) it drops to user and group NOBODY
// after opening those files. A file_size_limit other than 0 stops its
// writes at that many bytes into any file (as a full disk would), its
// output files included.
inline pid_t start_headless(const std::vector<std::string>& args, const std::string& cwd, const std::string& out_path,
                            const std::string& err_path, bool as_nobody = false, rlim_t file_size_limit = 0) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen(out_path.c_str(), "w", stdout) || !std::freopen(err_path.c_str(), "w", stderr)) {
      ::_exit(127);
    }
    if (file_size_limit != 0) {
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = file_size_limit;
      ::signal(SIGXFSZ, SIG_IGN);
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        ::_exit(124);
      }
    }
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) {
      ::_exit(126);
    }
    if (::chdir(cwd.c_str()) != 0) {
      ::_exit(125);
    }
    exec_headless(args);
  }
  return pid;
}

// A waitpid status as a number: the exit status, or 128 + the signal for a
// process killed by one.
inline int exit_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The exit status (as exit_status), or -1 if it did not end within the
// limit; it is then killed.
inline int wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return exit_status(status);
    }
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

} // namespace test_support
