// The test builds check the code's asserts: a broken precondition in the
// platform or in the game ends the program with the assert's message.

#include <gtest/gtest.h>

#include "match/match.h"
#include "platform/machine.h"
#include "test_support.h"

namespace {

TEST(AssertDeathTest, BrokenPreconditionsEndTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test_support::fresh_machine();
  EXPECT_DEATH(platform::set_video_mode(7), "only modes 3 and 19 exist");
  EXPECT_DEATH(match::run_match(4, 0, 0, 0, 0, 0, 0), "choice is the number of players minus one");
}

} // namespace
