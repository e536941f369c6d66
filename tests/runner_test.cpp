// The zindrel-headless runner as a user meets it: its help and version, and
// hostile files, options and signals, each with the exit status and message
// it must give.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "process_support.h"
#include "test_support.h"

namespace {

using test_support::make_temp_dir;
using test_support::read_text;

struct Outcome {
  int status = -1; // -1: it did not end in time (and was killed)
  std::string out;
  std::string err;
};

// Runs zindrel-headless with exactly these arguments in dir, killed after
// limit.
Outcome run_in(const std::string& dir, const std::vector<std::string>& args,
           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const std::string out = dir + "/runner.out";
  const std::string err = dir + "/runner.err";
  const pid_t pid = test_support::start_headless(args, dir, out, err);
  Outcome run;
  run.status = test_support::wait_for_exit(pid, limit);
  run.out = read_text(out);
  run.err = read_text(err);
  return run;
}

TEST(Runner, HelpAndVersionInTheUsualForm) {
  const std::string dir = make_temp_dir();
  const Outcome help = run_in(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("Usage: zindrel-headless [OPTION]...\n", 0), 0u) << help.out;
  for (const char* option : {"--seed N", "--script FILE", "--record FILE", "--replay FILE", "--max-ms N",
                             "--frames-to MS", "--help", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  const Outcome version = run_in(dir, {"--version"});
  EXPECT_EQ(version.status, 0);
  // The first line: "zindrel-headless (Zindrel) " and a dotted version of digits.
  const std::string prefix = "zindrel-headless (Zindrel) ";
  ASSERT_EQ(version.out.rfind(prefix, 0), 0u) << version.out;
  const std::string number = version.out.substr(prefix.size(), version.out.find('\n') - prefix.size());
  EXPECT_TRUE(!number.empty() && std::isdigit(static_cast<unsigned char>(number[0])) &&
              number.find('.') != std::string::npos && number.find_first_not_of("0123456789.") == std::string::npos &&
              version.out.find('\n') != std::string::npos)
      << version.out;
  const Outcome bad = run_in(dir, {"--sed", "1"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "zindrel-headless: unknown option --sed\nTry 'zindrel-headless --help' for more information.\n");
  EXPECT_EQ(bad.out, "");
}

} // namespace
