// The key redefinition dialog: which key each wait takes, what the panel
// shows during and after it, and its handler and timing; end to end from
// the change-keys prompt to the key file.

#include "setup/redefine.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/bindings.h"
#include "input/keyboard.h"
#include "platform/backend.h"
#include "platform/headless/headless.h"
#include "setup/setup_screen.h"
#include "setup_support.h"
#include "test_support.h"

namespace {

using platform::headless::ScriptEvent;
using setup_support::bytes;
using setup_support::differences;
using setup_support::press;
using setup_support::put;
using setup_support::Screen;

// KeyCodes of the keys pressed here.
enum Key : int {
  ESC = 1, Q = 16, W = 17, I = 23, A = 30, S = 31, D = 32, J = 36, K = 37, L = 38, M = 50, UP = 200, RIGHT = 205,
};

inline constexpr uint8_t HIGHLIGHT = 0x70;

// Where each step prints its name, in the order asked: up, left, right, down.
struct Field {
  int col; // from the panel's first column
  int row;
  bool right_aligned;
};
inline constexpr Field FIELDS[4] = {{10, 15, false}, {0, 17, true}, {17, 17, false}, {10, 19, false}};
// The binding each step sets, within the player's four (up, right, down, left).
inline constexpr int FIELD_BINDING[4] = {0, 3, 1, 2};

// What the observer saw at each key press.
struct PressSeen {
  int highlighted = -1;     // the step whose field is highlighted; -1 none, -2 several
  bool handler_installed = false;
};
std::vector<PressSeen> seen;
int watched_player = 1;

void watch_presses(int kind, int, bool down) {
  if (kind != 0 || !down) {
    return;
  }
  PressSeen p;
  p.handler_installed = platform::receiver_installed();
  const int x = 19 * (watched_player - 1);
  for (int step = 0; step < 4; ++step) {
    bool lit = true;
    for (int i = 0; i < 5; ++i) {
      lit = lit && platform::text_screen[FIELDS[step].row][x + FIELDS[step].col + i].attr == HIGHLIGHT;
    }
    if (lit) {
      p.highlighted = p.highlighted == -1 ? step : -2;
    }
  }
  seen.push_back(p);
}

// A name in its field's five columns.
std::string field_text(int step, uint8_t key) {
  char text[8];
  if (FIELDS[step].right_aligned) {
    std::snprintf(text, sizeof text, "%5.5s", input::key_name(key));
  } else {
    std::snprintf(text, sizeof text, "%-5.5s", input::key_name(key));
  }
  return text;
}

class RedefineTest : public ::testing::Test {
protected:
  void TearDown() override { platform::set_input_observer(nullptr); }

  // A fresh machine, watched, with the panels drawn as the setup screen
  // draws them.
  void prepare() {
    test_support::fresh_machine();
    platform::set_input_observer(watch_presses);
    input::set_arrow_key_names();
    int16_t kinds[4] = {0, 0, 0, 0};
    setup::draw_player_panel(&kinds[0], &kinds[1], &kinds[2], &kinds[3]);
  }

  // The dialog run on the events, from the screen as it stands.
  void run_dialog(int16_t player, const std::vector<ScriptEvent>& events) {
    seen.clear();
    watched_player = player;
    before_ = setup_support::screen_now();
    for (const ScriptEvent& e : events) {
      platform::headless::push_event(e);
    }
    try {
      setup::redefine_keys(player);
    } catch (const platform::Shutdown&) {
      ADD_FAILURE() << "the dialog was still waiting for a key when the script ran out";
    }
  }

  // The panels before the dialog with the four fields showing the player's
  // bindings in the player's colour.
  Screen expected_after(int16_t player) const {
    Screen s = before_;
    const int x = 19 * (player - 1);
    const uint8_t colour = static_cast<uint8_t>(setup::PLAYER_TEXT_COLOURS[player - 1]);
    for (int step = 0; step < 4; ++step) {
      const uint8_t key = input::key_bindings.keys[4 * (player - 1) + FIELD_BINDING[step]];
      put(s, x + FIELDS[step].col, FIELDS[step].row, field_text(step, key), colour);
    }
    return s;
  }

  Screen before_;
};

std::vector<uint8_t> player_keys(int16_t player) {
  const uint8_t* k = &input::key_bindings.keys[4 * (player - 1)];
  return {k[0], k[1], k[2], k[3]};
}

struct DialogCase {
  const char* name;
  int16_t player;
  std::vector<ScriptEvent> events;
  std::vector<uint8_t> keys;    // the player's bindings afterwards: up, right, down, left
  std::vector<int> highlighted; // at each key press, the step whose field is lit
};

TEST_F(RedefineTest, WhichKeyEachWaitTakes) {
  const DialogCase cases[] = {
      {"four different keys", 2,
       {press(1000, I), press(2000, J), press(3000, L), press(4000, K)},
       {I, L, K, J}, {0, 1, 2, 3}},
      {"the same key twice in a row is ignored", 1,
       {press(1000, W), press(2000, W), press(3000, A), press(4000, D), press(5000, S)},
       {W, D, S, A}, {0, 1, 1, 2, 3}},
      {"one key for up and right", 3,
       {press(1000, W), press(2000, A), press(3000, W), press(4000, S)},
       {W, W, S, A}, {0, 1, 2, 3}},
      {"one key for left and down", 4,
       {press(1000, W), press(2000, A), press(3000, D), press(4000, A)},
       {W, D, A, A}, {0, 1, 2, 3}},
      {"the fake shift never ends a wait", 2,
       {bytes(1000, {0xE0, 0x2A}), press(2000, I), press(3000, J), bytes(4000, {0xE0, 0x2A}), press(5000, L),
        press(6000, K)},
       {I, L, K, J}, {0, 1, 2, 3}},
      {"grey arrows with and without Num Lock", 1,
       {press(1000, UP), bytes(2000, {0xE0, 0x2A, 0xE0, 0x4B}), press(3000, RIGHT),
        bytes(4000, {0xE0, 0x2A, 0xE0, 0x50})},
       {200, 205, 208, 203}, {0, 2}},
      {"a key pressed during the pause replaces the one that ended the wait", 2,
       {press(1000, I), press(1100, J), press(2000, J), press(3000, L), press(4000, K), press(5000, I)},
       {J, K, I, L}, {0, 0, 1, 1, 2, 3}},
      {"Esc is bound like any key", 4,
       {press(1000, ESC), press(2000, W), press(3000, ESC), press(4000, S)},
       {ESC, ESC, S, W}, {0, 1, 2, 3}},
      {"a key without a name", 1,
       {bytes(1000, {0x54}), press(2000, A), press(3000, D), press(4000, S)},
       {84, D, S, A}, {1, 2, 3}},
  };
  for (const DialogCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> others_before = {200, 205, 208, 203, 17, 32, 31, 30, 23, 38, 37, 36, 72, 77, 76, 75};
    prepare();
    run_dialog(c.player, c.events);
    EXPECT_EQ(player_keys(c.player), c.keys);
    for (int i = 0; i < 16; ++i) {
      if (i / 4 != c.player - 1) {
        EXPECT_EQ(input::key_bindings.keys[i], others_before[static_cast<size_t>(i)]) << "binding " << i;
      }
    }
    std::vector<int> highlighted;
    for (const PressSeen& p : seen) {
      highlighted.push_back(p.highlighted);
      EXPECT_TRUE(p.handler_installed);
    }
    EXPECT_EQ(highlighted, c.highlighted);
    EXPECT_EQ(differences(expected_after(c.player), setup_support::screen_now()), "");
    EXPECT_EQ(platform::text_attr(), setup::PLAYER_TEXT_COLOURS[c.player - 1]);
  }
}

TEST_F(RedefineTest, HandlerOnlyAroundTheWaitsAndTheTimesBetween) {
  // Q comes during the first 500 ms, before the handler is installed: it
  // goes to the ordinary queue and binds nothing. A stale last_key from
  // before the dialog does not count either (taken, it would bind M at the
  // end of the first pause, before W comes). The dialog returns 250 ms after
  // the last key.
  prepare();
  input::last_key = M;
  run_dialog(1, {press(499, Q), press(800, W), press(1500, A), press(2000, D), press(3000, S)});
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_FALSE(seen[0].handler_installed);
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i].handler_installed) << "press " << i;
  }
  EXPECT_EQ(player_keys(1), (std::vector<uint8_t>{W, D, S, A}));
  EXPECT_EQ(platform::headless::now_ms(), 3250u);
  EXPECT_FALSE(platform::receiver_installed());
  EXPECT_EQ(input::last_key, 0);
  EXPECT_FALSE(platform::key_queue_empty()) << "Q waits in the ordinary queue";
  EXPECT_EQ(platform::cursor_col(), 25);
  EXPECT_EQ(platform::cursor_row(), 25);
  EXPECT_EQ(platform::text_attr(), 4);
}

TEST_F(RedefineTest, ShorterNamesBlankTheRestOfTheField) {
  // Player 1's right key is bound to Space first, then W: "W" and four
  // blanks. The left field is right-aligned: "N4" shows as three blanks and
  // "N4".
  prepare();
  run_dialog(1, {press(1000, UP), press(2000, 75), press(3000, 57), press(4000, 208)});
  run_dialog(1, {press(6000, UP), press(7000, 75), press(8000, W), press(9000, 208)});
  const Screen now = setup_support::screen_now();
  auto text_at = [&](int col, int row) {
    std::string s;
    for (int i = 0; i < 5; ++i) {
      s += static_cast<char>(now.ch[row][col + i]);
    }
    return s;
  };
  EXPECT_EQ(text_at(17, 17), "W    ");
  EXPECT_EQ(text_at(0, 17), "   N4");
}

// ---- End to end --------------------------------------------------------------

TEST(RedefineProgram, PlayerTwoRebindsFromThePromptAndTheFileKeepsIt) {
  // C opens the prompt at 100 and 2 starts the dialog at 200; it installs
  // its handler at 700. I, J, L, K end the four waits; Esc leaves the prompt.
  const auto run = test_support::run_headless(
      "100 press C\n"
      "200 press 2\n"
      "800 dump waiting\n"
      "1000 press I\n"
      "1050 release I\n"
      "2000 press J\n"
      "2050 release J\n"
      "3000 press L\n"
      "3050 release L\n"
      "4000 press K\n"
      "4050 release K\n"
      "5000 press Esc\n"
      "5100 dump done\n"
      "5200 press Esc\n");
  ASSERT_EQ(run.status, 0) << run.err;

  Screen waiting = setup_support::golden_first();
  put(waiting, 19, 12, "Player (1-4)? Esc", 0x01);
  put(waiting, 27, 12, "1", 0x0E);
  put(waiting, 29, 12, "4", 0x0E);
  put(waiting, 29, 15, "W    ", HIGHLIGHT);
  Screen dumped;
  std::string error;
  ASSERT_TRUE(setup_support::load_screen(run.dir + "/waiting", dumped, error)) << error;
  EXPECT_EQ(differences(waiting, dumped, setup_support::FREE_DESIGN), "");

  // The right field (columns 36-40) reaches over the blanks in front of
  // player 3's left key, which take player 2's colour; the blanked prompt
  // takes it too.
  Screen done = setup_support::golden_first();
  put(done, 29, 15, "I    ", 0x02);
  put(done, 19, 17, "    J", 0x02);
  put(done, 36, 17, "L    ", 0x02);
  put(done, 29, 19, "K    ", 0x02);
  put(done, 19, 12, std::string(18, ' '), 0x02);
  ASSERT_TRUE(setup_support::load_screen(run.dir + "/done", dumped, error)) << error;
  EXPECT_EQ(differences(done, dumped, setup_support::FREE_DESIGN), "");

  const auto file = test_support::read_bytes(run.dir + "/zindrel.cfg");
  ASSERT_EQ(file.size(), 18u);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 4, file.begin() + 8), (std::vector<uint8_t>{23, 38, 37, 36}));
  const unsigned sum = 1360 - (17 + 32 + 31 + 30) + (23 + 38 + 37 + 36);
  EXPECT_EQ(file[16] | file[17] << 8, static_cast<int>(sum));
}

} // namespace
