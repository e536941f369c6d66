// The headless runner's script reader and its command line.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "input/bindings.h"
#include "platform/backend.h"
#include "platform/headless/headless.h"
#include "platform/headless/script.h"
#include "test_support.h"

namespace {

using platform::headless::ScriptEvent;

TEST(Script, ReadsEveryVerb) {
  const std::string text =
      "# a comment\n"
      "\n"
      "   # an indented comment\n"
      "0 press Esc\n"
      "5 release up\n"
      "5 press #170\n"
      "7   bytes  E1 1d 45\n"
      "9 dump screen-1\n"
      "9 press pause\n"
      "10 press n8";
  std::vector<ScriptEvent> events;
  std::string error;
  ASSERT_TRUE(platform::headless::parse_script(text, "s", events, error)) << error;
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0].kind, ScriptEvent::PRESS);
  EXPECT_EQ(events[0].key, 1);
  EXPECT_EQ(events[1].kind, ScriptEvent::RELEASE);
  EXPECT_EQ(events[1].key, 200);
  EXPECT_EQ(events[2].key, 170);
  EXPECT_EQ(events[3].bytes, (std::vector<uint8_t>{0xE1, 0x1D, 0x45}));
  EXPECT_EQ(events[4].kind, ScriptEvent::DUMP);
  EXPECT_EQ(events[4].name, "screen-1");
  EXPECT_EQ(events[5].key, platform::KEY_PAUSE);
  EXPECT_EQ(events[6].key, 72);
  EXPECT_EQ(events[6].line, 10);
}

struct BadLine {
  const char* name;
  const char* text;
  const char* reason; // part of the message
};

TEST(Script, BadLinesAreRefusedWithTheirLineNumber) {
  const BadLine cases[] = {
      {"unknown verb", "0 press A\n1 jump A\n", "s:2: unknown verb"},
      {"unknown key", "0 press Hyper\n", "s:1: unknown key"},
      {"KeyCode out of range", "0 press #255\n", "s:1: unknown key"},
      {"KeyCode zero", "0 press #0\n", "s:1: unknown key"},
      {"time going backwards", "10 press A\n5 release A\n", "s:2: time 5 goes back"},
      {"missing key", "0 press\n", "s:1: missing key"},
      {"missing verb", "0\n", "s:1: missing verb"},
      {"not a time", "soon press A\n", "s:1: expected a time"},
      {"negative time", "-1 press A\n", "s:1: expected a time"},
      {"bad byte", "0 bytes 1G\n", "s:1: not a hexadecimal byte"},
      {"too long a byte", "0 bytes 100\n", "s:1: not a hexadecimal byte"},
      {"no bytes", "0 bytes\n", "s:1: missing bytes"},
      {"dump outside the folder", "0 dump ../x\n", "s:1: bad dump name"},
      {"hidden dump", "0 dump .x\n", "s:1: bad dump name"},
      {"extra words", "0 press A B\n", "s:1: unexpected text"},
  };
  for (const BadLine& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptEvent> events;
    std::string error;
    EXPECT_FALSE(platform::headless::parse_script(c.text, "s", events, error));
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
    EXPECT_TRUE(events.empty());
  }
}

TEST(Script, TheRunnerStopsBeforeStartingOnABadLine) {
  const auto run = test_support::run_headless("0 press A\n3 wiggle\n");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("script.txt:2: unknown verb \"wiggle\""), std::string::npos) << run.err;
  EXPECT_EQ(run.out, ""); // the program never started
}

TEST(Script, BadOptionsAreRefused) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--seed", "x"}, {"--max-ms", "0"}, {"--bogus", "1"}, {"--seed"}}) {
    SCOPED_TRACE(args[0]);
    const auto run = test_support::run_headless("0 press Esc\n", args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
  }
}

TEST(Script, RunningOutOfEventsAtTheMenuEndsWithStatusThree) {
  const auto run = test_support::run_headless("");
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("no more events"), std::string::npos);
}


// A script names keys as the game's key-name table does: every KeyCode that
// has a name there is found by it, in any case. The grey arrows (blank in
// the table, drawn as glyphs) and Pause (not in it) have the runner's own.
TEST(Script, KeyNamesAreTheGamesKeyNames) {
  test_support::fresh_machine();
  int named = 0;
  for (int key = 1; key < input::KEY_NAME_COUNT; ++key) {
    const std::string name = input::key_name(key);
    if (name.find_first_not_of(' ') == std::string::npos) {
      continue;
    }
    ++named;
    SCOPED_TRACE("KeyCode " + std::to_string(key) + " \"" + name + "\"");
    std::string lower = name, upper = name;
    for (char& c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (char& c : upper) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(platform::headless::key_from_name(name), key);
    EXPECT_EQ(platform::headless::key_from_name(lower), key);
    EXPECT_EQ(platform::headless::key_from_name(upper), key);
  }
  EXPECT_GE(named, 90) << "the key-name table looks empty";

  struct Own {
    const char* name;
    int key;
  };
  const Own OWN[] = {{"Up", 200}, {"Left", 203}, {"Right", 205}, {"Down", 208}, {"Pause", platform::KEY_PAUSE}};
  for (const Own& own : OWN) {
    SCOPED_TRACE(own.name);
    EXPECT_EQ(platform::headless::key_from_name(own.name), own.key);
    EXPECT_STREQ(input::key_name(own.key), own.key < input::KEY_NAME_COUNT ? " " : "");
  }
}

} // namespace
