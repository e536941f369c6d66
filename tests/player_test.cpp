// The playback's controls (platform/replay/player.h): the window's keys and
// what a backend's sleeps see after them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/replay/player.h"

namespace {

// Feeds the playback's player keys and sleeps and checks its pause, speed, fast and restart state.
// player_slept takes the ms the program wants to sleep and returns the ms to really wait: divided
// by the speed, or 0 while running fast. Going ahead runs fast within the same run; going back
// needs a new run, which the caller makes with player_end_run and player_begin. The state outlives
// a run, so each test and each case begins with reset_player.
constexpr int SPACE = 57;
constexpr int PERIOD = 52;
// The 128 marks the extended keys, whose scan codes are otherwise those of the keypad: 0x4B alone
// is keypad 4.
constexpr int LEFT = 128 + 0x4B;
constexpr int RIGHT = 128 + 0x4D;
constexpr int HOME = 128 + 0x47;
constexpr int END = 128 + 0x4F;
constexpr int MINUS = 12;
constexpr int EQUAL = 13;
constexpr int PAD_PLUS = 78;
constexpr int KEY_A = 30;
constexpr double LENGTH = 60000.0;

struct KeysCase {
  std::string name;
  double played;          // ms slept before the keys
  std::vector<int> keys;  // each pressed and released
  bool paused;
  // An index, not a factor: 0 is x0.25, 5 is x8, and a playback starts at 2.
  int speed;
  bool fast;
  bool restart;
};

TEST(Player, KeysInAPlayback) {
  const KeysCase cases[] = {
      {"Space pauses", 0, {SPACE}, true, 2, false, false},
      {"Space again plays on", 0, {SPACE, SPACE}, false, 2, false, false},
      {"the period pauses first", 0, {PERIOD}, true, 2, false, false},
      {"= is faster", 0, {EQUAL}, false, 3, false, false},
      {"keypad + past x8 stays at x8", 0, {PAD_PLUS, PAD_PLUS, PAD_PLUS, PAD_PLUS, PAD_PLUS}, false, 5, false, false},
      {"- past x0.25 stays at x0.25", 0, {MINUS, MINUS, MINUS}, false, 0, false, false},
      {"right arrow runs fast ahead", 1000, {RIGHT}, false, 2, true, false},
      {"End runs fast ahead", 1000, {END}, false, 2, true, false},
      {"left arrow plays again from the start", 10000, {LEFT}, false, 2, false, true},
      {"Home plays again from the start", 10000, {HOME}, false, 2, false, true},
  };
  for (const KeysCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::reset_player();
    platform::player_begin(true, false, 0.0);
    platform::player_slept(static_cast<int>(c.played));
    for (const int key : c.keys) {
      // The player takes both halves of the key, but only the press acts: one Space with its
      // release leaves the playback paused.
      EXPECT_TRUE(platform::player_key(key, true, LENGTH));
      EXPECT_TRUE(platform::player_key(key, false, LENGTH));
    }
    EXPECT_EQ(platform::player_paused(), c.paused);
    EXPECT_EQ(platform::player_speed(), c.speed);
    EXPECT_EQ(platform::player_fast(), c.fast);
    EXPECT_EQ(platform::player_restart_due(), c.restart);
  }
}

TEST(Player, OtherKeysAndOtherRunsAreTheProgramsOwn) {
  platform::reset_player();
  platform::player_begin(true, false, 0.0);
  EXPECT_FALSE(platform::player_key(KEY_A, true, LENGTH));
  // With false as the first argument the run is no playback: the same keys are left to the program
  // and a sleep of 23 stays 23.
  platform::player_begin(false, false, 0.0);
  for (const int key : {SPACE, PERIOD, LEFT, RIGHT, END, MINUS}) {
    EXPECT_FALSE(platform::player_key(key, true, LENGTH)) << key;
  }
  EXPECT_FALSE(platform::player_paused());
  EXPECT_DOUBLE_EQ(platform::player_slept(23), 23.0);
}

TEST(Player, SleepsAtTheSpeedAndSeeksLandWhereAsked) {
  platform::reset_player();
  platform::player_begin(true, false, 0.0);
  platform::player_set_speed(5);
  EXPECT_DOUBLE_EQ(platform::player_slept(24), 3.0); // x8
  platform::player_set_speed(0);
  EXPECT_DOUBLE_EQ(platform::player_slept(24), 96.0); // x0.25

  // ahead: fast sleeps (no time) until the position reaches the time
  platform::player_pause(true);
  EXPECT_FALSE(platform::player_seek(100.0));
  EXPECT_FALSE(platform::player_holds()) << "a seek runs through a pause";
  double position = platform::player_position();
  // The last sleep may overshoot by less than its own 23 ms, so the position ends at 100 or more
  // but below 123.
  while (platform::player_fast()) {
    EXPECT_DOUBLE_EQ(platform::player_slept(23), 0.0);
    position += 23;
  }
  EXPECT_DOUBLE_EQ(platform::player_position(), position);
  EXPECT_GE(position, 100.0);
  EXPECT_LT(position, 123.0);
  EXPECT_TRUE(platform::player_holds()) << "paused again where the seek landed";
  EXPECT_GE(platform::player_seek_ms(), 0.0);

  // back: a new run, fast to the time, still paused, at the same speed
  EXPECT_TRUE(platform::player_seek(50.0));
  // The seek back leaves a request that player_begin takes up: the new run keeps pause and speed
  // and goes fast from 0. Sleeps of 23 give 23, 46 and 69, the first position at or past 50.
  platform::player_end_run();
  platform::player_begin(true, false, 0.0);
  EXPECT_FALSE(platform::player_restart_due());
  EXPECT_TRUE(platform::player_fast());
  EXPECT_TRUE(platform::player_paused());
  EXPECT_EQ(platform::player_speed(), 0);
  while (platform::player_fast()) {
    platform::player_slept(23);
  }
  EXPECT_DOUBLE_EQ(platform::player_position(), 69.0);

  // a new playback of its own starts unpaused
  platform::player_end_run();
  // No seek is pending this time, so the pause is not carried over.
  platform::player_begin(true, false, 0.0);
  EXPECT_FALSE(platform::player_paused());
  EXPECT_FALSE(platform::player_fast());
}

} // namespace
