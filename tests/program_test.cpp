// The whole program on the headless machine: start-up, quitting, the memory
// check, and the switch into a match and back.

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

using test_support::read_bytes;
using test_support::run_headless;

const char EXIT_NOTICE_START[] =
    "\n\n\n"
    "If you find any suggests or bugs, send us a note (contact addresses below)\n"
    "Or if You really liked the game, send us a note$ (we're hungry but please \n"
    "don't send any more pizza).\n"
    "But anyway, please, PLEASE, send us that postcard!\n";
const char EXIT_NOTICE_END[] = "\nWe hope you've enjoyed the game.\n";

TEST(Program, EscOnTheFirstScreenPrintsTheExitNotice) {
  const auto run = run_headless("0 press Esc\n", {"--seed", "1"});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.out.rfind(EXIT_NOTICE_START, 0), 0u) << run.out;
  const std::string end = EXIT_NOTICE_END;
  ASSERT_GE(run.out.size(), end.size());
  EXPECT_EQ(run.out.substr(run.out.size() - end.size()), end);
  EXPECT_EQ(run.err, "");
}

TEST(Program, FailedMemoryCheckEndsWithStatusOne) {
  const auto run = run_headless("0 press Esc\n", {"--alloc-limit", "59999"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "\nCan't allocate enough memory!\nProgram terminated\n");
}

TEST(Program, ExactlyEnoughMemoryPasses) {
  const auto run = run_headless("0 press Esc\n", {"--alloc-limit", "60000"});
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST(Program, OnePlayerMatchAndBack) {
  // '1' starts a match: the start flash takes 127 x 15 ms, then the arena
  // stands through the 1.5 s start delay. Esc as a raw byte reaches the game only through its own key
  // handler, so the match ending proves the handler is installed.
  const auto run = run_headless(
      "0 press 1\n"
      "10 release 1\n"
      "2500 dump match\n"
      "3500 bytes 01\n"
      "3600 bytes 81\n"
      "9000 dump back\n"
      "9100 press Esc\n",
      {"--seed", "7"});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto vram = read_bytes(run.dir + "/match.vram");
  ASSERT_EQ(vram.size(), 65536u);
  EXPECT_EQ(vram[12 * 320 + 100], 1);  // top frame line
  EXPECT_EQ(vram[100 * 320 + 3], 1);   // left double line
  EXPECT_EQ(vram[100 * 320 + 316], 1); // right double line
  EXPECT_EQ(vram[188 * 320 + 3], 1);   // bottom left corner
  const auto dac = read_bytes(run.dir + "/match.dac");
  ASSERT_EQ(dac.size(), 768u);
  EXPECT_EQ(dac[1 * 3 + 2], 63); // the game palette is loaded
  EXPECT_FALSE(test_support::read_text(run.dir + "/match.png").empty());
  // No text dump in the graphics mode; back on the text screen there is one.
  EXPECT_TRUE(test_support::read_text(run.dir + "/match.txt").empty());
  EXPECT_EQ(test_support::read_text(run.dir + "/back.txt").size() > 0, true);
  EXPECT_EQ(test_support::read_text(run.dir + "/back.attr").size(), 25u * 161u);
}

TEST(Program, KeysTypedDuringTheMatchNeverReachTheMenu) {
  // A '2' typed in the match would start a two-player match on the next
  // setup screen if it had gone to the ordinary queue; instead the script
  // runs out while the menu waits (status 3).
  const auto run = run_headless(
      "0 press 1\n"
      "10 release 1\n"
      "2500 press 2\n"
      "2510 release 2\n"
      "3500 press Esc\n"
      "3600 release Esc\n",
      {"--seed", "7"});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("no more events"), std::string::npos) << run.err;
}

TEST(Program, KeysTypedDuringTheFadeOutWaitForTheNextMenu) {
  // The fade-out starts once Esc is seen (after 1905 ms of flash and 1500 ms
  // of start delay) and lasts 1.76 s; Esc typed in it quits at the next menu.
  const auto run = run_headless(
      "0 press 1\n"
      "10 release 1\n"
      "3400 press Esc\n"
      "3500 release Esc\n"
      "4000 press Esc\n"
      "4010 release Esc\n",
      {"--seed", "7"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("We hope you've enjoyed the game."), std::string::npos);
}

// Esc held to end a match goes on repeating (a make code every 33 ms, as
// a desktop's auto-repeat sends it) through the fade-out and on the setup
// screen: the repeats are no press there, so the game stays; only Esc let
// go and pressed again quits. The match ends at 3400 ms, the setup screen
// stands from about 5200 ms.
TEST(Program, EscHeldAcrossTheEndOfAMatchDoesNotQuit) {
  struct Case {
    const char* name;
    int held_until;   // the last repeat; released 10 ms later
    bool press_again; // a fresh Esc afterwards
    int status;
  };
  const Case CASES[] = {
      {"held through the fade-out", 5000, false, 3},
      {"held well into the setup screen", 8000, false, 3},
      {"let go and pressed again", 8000, true, 0},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    std::string script = "0 press 1\n10 release 1\n";
    for (int t = 3400; t <= c.held_until; t += 33) {
      script += std::to_string(t) + " press Esc\n";
    }
    script += std::to_string(c.held_until + 10) + " release Esc\n";
    script += std::to_string(c.held_until + 500) + " dump setup\n";
    if (c.press_again) {
      script += std::to_string(c.held_until + 600) + " press Esc\n";
      script += std::to_string(c.held_until + 610) + " release Esc\n";
    }
    const auto run = run_headless(script, {"--seed", "7"});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(test_support::read_text(run.dir + "/setup.txt").find("Human"), std::string::npos)
        << "the setup screen is not shown after the match";
    EXPECT_EQ(run.out.find("We hope you've enjoyed the game.") != std::string::npos, c.status == 0);
  }
}

TEST(Program, TimeLimitEndsTheRunWithStatusThree) {
  const auto run = run_headless("0 press 1\n", {"--max-ms", "5000"});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("5000"), std::string::npos) << run.err;
}

} // namespace
