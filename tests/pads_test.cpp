// The pad core without any backend: the stick's dead zone and sectors, slots
// when more than four pads come and go, and keys shared by two pads.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "input/bindings.h"
#include "input/keyboard.h"
#include "platform/backend.h"
#include "platform/pads/pads.h"
#include "test_support.h"

namespace {

// Feeds the pad core made-up pad events by id and compares the slots it hands out and the keys it
// sends with what is expected. The sink appends the keys to one shared list, which SetUp empties
// last so that the set-up leaves nothing in it. A new pad gets a slot at its first button press,
// not when attached, so the order of presses decides who plays where. Slots count from 0 here and
// from 1 in the summary.
inline constexpr uint32_t COLOURS[4] = {1, 2, 3, 4};

std::vector<std::pair<int, bool>> sent;

void sink(int key, bool down) {
  sent.emplace_back(key, down);
}

class Pads : public ::testing::Test {
protected:
  void SetUp() override {
    test_support::fresh_machine();
    platform::reset_pads();
    platform::set_pad_key_sink(sink);
    platform::set_pad_players(input::key_bindings.keys, COLOURS);
    input::install_keys();
    sent.clear();
  }
  void TearDown() override {
    input::remove_keys();
    platform::reset_pads();
  }
};

TEST(PadStick, DeadZoneAndEightSectors) {
  struct Case {
    const char* name;
    int x, y;
    unsigned expected; // 1 up, 2 right, 4 down, 8 left
  };
  // Negative y is up. The dead zone is a circle: 5600, -5600 lies about 7920 from the centre,
  // under 8000, and gives 0. Sectors are 45 degrees wide, so right ends at 22.5: -10900 at 30000
  // is about 20 degrees and stays 2, -14000 is about 25 and gives up + right, 3.
  const Case cases[] = {
      {"centre", 0, 0, 0},
      {"just inside the dead zone", 7999, 0, 0},
      {"inside the dead zone on a diagonal", 5600, -5600, 0},
      {"at the dead zone", 8000, 0, 2},
      {"right", 32767, 0, 2},
      {"left", -32768, 0, 8},
      {"up", 0, -32768, 1},
      {"down", 0, 32767, 4},
      {"right, 20 degrees up", 30000, -10900, 2},
      {"right, 25 degrees up", 30000, -14000, 3},
      {"up-right", 23000, -23000, 3},
      {"up, 25 degrees right", 14000, -30000, 3},
      {"up, 20 degrees right", 10900, -30000, 1},
      {"down-left", -20000, 20000, 12},
      {"down-right", 20000, 20000, 6},
      {"up-left", -20000, -20000, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::stick_directions(c.x, c.y), c.expected);
  }
}

TEST_F(Pads, AFifthPadWaitsAndThenTakesTheSlotOfAPadThatWentAway) {
  for (int id = 1; id <= 5; ++id) {
    platform::pad_attached(id, "same model", "Pad " + std::to_string(id));
    // OTHER claims a slot without sending a key, which keeps sent empty for the check below.
    platform::pad_button(id, platform::PadButton::OTHER, true);
    platform::pad_button(id, platform::PadButton::OTHER, false);
  }
  EXPECT_EQ(platform::pad_player(4), 3);
  EXPECT_EQ(platform::pad_player(5), -1);
  platform::pad_button(5, platform::PadButton::DPAD_UP, true);
  EXPECT_TRUE(sent.empty()) << "a pad without a player presses nothing";
  platform::pad_button(5, platform::PadButton::DPAD_UP, false);

  // An unplugged pad keeps its slot, and its name in the summary, until a waiting pad presses a
  // button and takes it over.
  platform::pad_detached(2);
  EXPECT_EQ(platform::pads_summary(),
            "player 1: Pad 1, player 2: Pad 2 (unplugged), player 3: Pad 3, player 4: Pad 4");
  platform::pad_button(5, platform::PadButton::OTHER, true);
  EXPECT_EQ(platform::pad_player(5), 1);
  EXPECT_EQ(platform::pads_summary(), "player 1: Pad 1, player 2: Pad 5, player 3: Pad 3, player 4: Pad 4");
  // The pad that went away comes back as a new pad.
  platform::pad_attached(6, "same model", "Pad 2");
  EXPECT_EQ(platform::pad_player(6), -1);
}

TEST_F(Pads, TwoIdenticalPadsComingBackTakeTheSlotsTheyHad) {
  platform::pad_attached(10, "model/serial-a", "Pad");
  platform::pad_attached(11, "model/serial-b", "Pad");
  // Pad 11 presses first and gets slot 0, pad 10 slot 1, against the order of attaching. The names
  // are equal and the ids are new on return, so only the second argument can tell whose slot is
  // whose.
  platform::pad_button(11, platform::PadButton::OTHER, true);
  platform::pad_button(10, platform::PadButton::OTHER, true);
  platform::pad_detached(10);
  platform::pad_detached(11);
  platform::pad_attached(12, "model/serial-a", "Pad");
  platform::pad_attached(13, "model/serial-b", "Pad");
  EXPECT_EQ(platform::pad_player(12), 1);
  EXPECT_EQ(platform::pad_player(13), 0);
}

TEST_F(Pads, AKeyBoundToTwoPlayersGoesUpWhenTheLastPadLetsGo) {
  // Four keys per player, up first. The table was handed over in SetUp, so the core has to see
  // this later change.
  input::key_bindings.keys[4 * 1 + 0] = input::key_bindings.keys[0]; // player 2's up is player 1's
  platform::pad_attached(1, "a", "A");
  platform::pad_attached(2, "b", "B");
  platform::pad_button(1, platform::PadButton::DPAD_UP, true);
  platform::pad_button(2, platform::PadButton::DPAD_UP, true);
  // Pad 2 still holds the key, so no up is sent until it is unplugged, which counts as letting go.
  platform::pad_button(1, platform::PadButton::DPAD_UP, false);
  EXPECT_TRUE(platform::pads_hold_key(200));
  platform::pad_detached(2);
  EXPECT_FALSE(platform::pads_hold_key(200));
  EXPECT_EQ(sent, (std::vector<std::pair<int, bool>>{{200, true}, {200, false}}));
}

// A key held by the keyboard and a pad at once reaches the machine down
// once either holds it and up only when both let go, in every order.
TEST_F(Pads, AKeyHeldByTheKeyboardAndAPadGoesUpWhenBothLetGo) {
  struct Case {
    const char* name;
    const char* steps; // K/k: keyboard up-key down/up; P/p: pad d-pad up down/up; D: pad detached
    std::vector<std::pair<int, bool>> seen;
  };
  const Case CASES[] = {
      {"keyboard alone", "Kk", {{200, true}, {200, false}}},
      {"pad alone", "Pp", {{200, true}, {200, false}}},
      {"keyboard first, keyboard lets go first", "KPkp", {{200, true}, {200, false}}},
      {"keyboard first, pad lets go first", "KPpk", {{200, true}, {200, false}}},
      {"pad first, pad lets go first", "PKpk", {{200, true}, {200, true}, {200, false}}},
      {"pad first, keyboard lets go first", "PKkp", {{200, true}, {200, true}, {200, false}}},
      {"pad unplugged while the keyboard holds the key", "PKDk", {{200, true}, {200, true}, {200, false}}},
      {"pad unplugged after the keyboard let go", "PKkD", {{200, true}, {200, true}, {200, false}}},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so each case has to start the pads over itself.
    platform::reset_pads();
    platform::set_pad_key_sink(sink);
    platform::set_pad_players(input::key_bindings.keys, COLOURS);
    platform::pad_attached(1, "a", "A");
    sent.clear();
    for (const char* step = c.steps; *step; ++step) {
      if (*step == 'K' || *step == 'k') {
        // keyboard_key tells whether the change goes on to the machine. In KPkp the k is held back
        // because the pad still holds the key, and p sends the up. In PKpk the K goes through
        // although the key is down already, hence two downs, and p sends nothing.
        if (platform::keyboard_key(200, *step == 'K')) {
          sink(200, *step == 'K');
        }
      } else if (*step == 'D') {
        platform::pad_detached(1);
      } else {
        platform::pad_button(1, platform::PadButton::DPAD_UP, *step == 'P');
      }
    }
    EXPECT_EQ(sent, c.seen);
  }
}

TEST_F(Pads, LeavingTheRawKeyboardReleasesTheDirectionsButNotBack) {
  platform::pad_attached(1, "a", "A");
  platform::pad_button(1, platform::PadButton::DPAD_LEFT, true);
  platform::pad_button(1, platform::PadButton::BACK, true);
  input::remove_keys(); // the match is over
  // No pad event follows the switch, so the up of 203 has to come without one; key 1, from BACK,
  // stays down.
  platform::pads_update();
  EXPECT_EQ(sent, (std::vector<std::pair<int, bool>>{{203, true}, {1, true}, {203, false}}));
  input::install_keys(); // the next match: the d-pad held still counts
  platform::pads_update();
  EXPECT_EQ(sent.back(), (std::pair<int, bool>{203, true}));
}

} // namespace
