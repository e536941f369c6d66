// Every way out of the program: Esc from the setup screen, and a stop
// request (SIGINT, SIGTERM) at any moment, from the setup screen, the
// change-keys prompt, the key dialog, the start flash, the start delay, the
// match and the fade-out. Each ends as quitting does: the exit notice on the
// console, status 0, the key file whole.
//
// The headless runner's "signal" script verb raises a signal in the process
// at a virtual moment, so each screen can be hit exactly; a signal sent from
// outside while a match runs shows the same for a truly asynchronous stop.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "input/keyboard.h"
#include "match/match.h"
#include "platform/backend.h"
#include "platform/machine.h"
#include "process_support.h"
#include "test_support.h"

namespace {

using test_support::files_left;
using test_support::read_bytes;
using test_support::read_text;
using test_support::run_headless;

// What quitting from the first setup screen prints.
std::string normal_exit_notice() {
  const auto run = run_headless("0 press Esc\n", {"--seed", "1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("We hope you've enjoyed the game."), std::string::npos);
  return run.out;
}

// A key file that is not the built-in one: players 1 and 2 swapped.
const std::vector<uint8_t> CUSTOM_KEY_FILE = test_support::fixture("bindings_players_1_2_swapped.cfg");

// ---- In process ------------------------------------------------------------------

// A stop request in the middle of a match unwinds through run_match; the
// bodies must be given back on the way, or the next match of a program that
// lives on (a test, a fuzzer) could not have its 60,000 bytes.
TEST(ExitInProcess, StopDuringAMatchGivesBackTheBodies) {
  test_support::fresh_machine();
  platform::set_alloc_limit(60000);
  platform::set_video_mode(platform::MODE_GRAPHICS);
  input::install_keys();
  auto stop_at_tick_50 = [](void*, const match::TickInfo& info) {
    if (info.tick == 50) {
      platform::request_shutdown();
    }
  };
  EXPECT_THROW(match::run_match(3, 1, 1, 1, 1, 1, 1, stop_at_tick_50, nullptr), platform::Shutdown);
  input::remove_keys();
  void* block = platform::alloc_zeroed(30000, 2);
  EXPECT_NE(block, nullptr) << "the four bodies of the stopped match were not freed";
  platform::free_block(block);
}

// ---- The whole program: a signal at each moment ------------------------------------

struct Moment {
  const char* name;
  const char* script;  // up to the moment; "dump before" and the signal follow
  uint64_t signal_ms;  // when the signal comes
  bool graphics;       // the game screen is up at that moment
  int row, col;        // a text cell to check at that moment (-1: none) ...
  const char* attr;    // ... and its attribute, two hex digits
};

// The start flash runs 1,905 ms from the '1', the start delay 1,500 ms after
// it, the fade-out 1,760 ms from the tick that finds Esc held.
const Moment MOMENTS[] = {
    {"setup screen", "", 100, false, -1, -1, ""},
    {"change-keys prompt", "0 press C\n10 release C\n", 100, false, 12, 27, "0e"},
    // Player 2's up key is taken (Q), the left one is asked for: highlighted.
    {"key dialog", "0 press C\n10 release C\n20 press 2\n30 release 2\n600 press Q\n610 release Q\n", 1200,
     false, 17, 23, "70"},
    {"start flash", "0 press 1\n10 release 1\n", 500, true, -1, -1, ""},
    {"start delay", "0 press 1\n10 release 1\n", 2500, true, -1, -1, ""},
    {"match", "0 press F1\n5 release F1\n10 press 1\n20 release 1\n", 20000, true, -1, -1, ""},
    {"fade-out", "0 press 1\n10 release 1\n3400 press Esc\n3500 release Esc\n", 4500, true, -1, -1, ""},
    {"setup screen after a match", "0 press 1\n10 release 1\n3400 press Esc\n3500 release Esc\n", 6000, false, 7,
     9, "01"},
};

TEST(ExitProgram, SignalAtAnyMomentEndsAsQuittingDoes) {
  const std::string notice = normal_exit_notice();
  for (const char* sig : {"INT", "TERM"}) {
    for (const Moment& m : MOMENTS) {
      SCOPED_TRACE(std::string(m.name) + ", SIG" + sig);
      const std::string dir = test_support::make_temp_dir();
      test_support::write_bytes(dir + "/zindrel.cfg", CUSTOM_KEY_FILE);
      const std::string script = std::string(m.script) + std::to_string(m.signal_ms - 1) + " dump before\n" +
                                 std::to_string(m.signal_ms) + " signal " + sig + "\n";
      const auto run = run_headless(script, {"--seed", "5"}, dir);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, notice);
      EXPECT_EQ(run.err, "");
      // The moment was the one named.
      EXPECT_EQ(read_text(dir + "/before.txt").empty(), m.graphics);
      if (m.row >= 0) {
        const std::string attrs = read_text(dir + "/before.attr");
        ASSERT_EQ(attrs.size(), 25u * 161u);
        EXPECT_EQ(attrs.substr(static_cast<size_t>(m.row) * 161 + static_cast<size_t>(m.col) * 2, 2), m.attr);
      }
      // No save was under way: the key file is the old one, and nothing else
      // (no half-written temporary) lies beside it.
      EXPECT_EQ(read_bytes(dir + "/zindrel.cfg"), CUSTOM_KEY_FILE);
      const std::vector<std::string> files = files_left(dir);
      const std::vector<std::string> expected = m.graphics
                                                    ? std::vector<std::string>{"before.dac", "before.png",
                                                                               "before.vram", "zindrel.cfg"}
                                                    : std::vector<std::string>{"before.attr", "before.dac",
                                                                               "before.png", "before.txt",
                                                                               "before.vram", "zindrel.cfg"};
      EXPECT_EQ(files, expected);
    }
  }
}

// ---- The whole program: a signal from outside ---------------------------------------

bool file_exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

TEST(ExitProgram, SignalFromOutsideDuringAMatchEndsAsQuittingDoes) {
  const std::string notice = normal_exit_notice();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    const std::string dir = test_support::make_temp_dir();
    // A computer player that nobody stops plays on for as long as the test
    // waits; the dump shows that the match is under way.
    const std::string script = "0 press F1\n5 release F1\n10 press 1\n20 release 1\n60000 dump inmatch\n";
    test_support::write_bytes(dir + "/script.txt", std::vector<uint8_t>(script.begin(), script.end()));
    const pid_t pid = test_support::start_headless(
        {"--script", "script.txt", "--seed", "3", "--max-ms", "1000000000000"}, dir, dir + "/stdout.txt",
        dir + "/stderr.txt");
    ASSERT_GT(pid, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!file_exists(dir + "/inmatch.vram") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!file_exists(dir + "/inmatch.vram")) {
      ::kill(pid, SIGKILL);
      test_support::wait_for_exit(pid, std::chrono::seconds(10));
      FAIL() << "the match never got under way: " << read_text(dir + "/stderr.txt");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::kill(pid, sig), 0);
    EXPECT_EQ(test_support::wait_for_exit(pid, std::chrono::seconds(30)), 0) << read_text(dir + "/stderr.txt");
    EXPECT_EQ(read_text(dir + "/stdout.txt"), notice);
    EXPECT_EQ(read_text(dir + "/stderr.txt"), "");
  }
}

} // namespace
