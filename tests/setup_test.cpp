// The setup screen: the first screen against its golden dump, the key loop,
// the change-keys prompt, and the options carried through a match.
//
// In-process cases run setup_screen on the headless machine with scripted
// keys. To see what a key redraws, the screen is scribbled over at the moment
// the key arrives; every cell printed afterwards stands out from the scribble.

#include "setup/setup_screen.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/bindings.h"
#include "platform/backend.h"
#include "platform/headless/headless.h"
#include "setup_support.h"
#include "test_support.h"

namespace {

using setup_support::differences;
using setup_support::FREE_DESIGN;
using setup_support::golden_first;
using setup_support::load_screen;
using setup_support::put;
using setup_support::Screen;
using test_support::run_headless;

// KeyCodes of the keys pressed here.
enum Key : int {
  ESC = 1, K1 = 2, K2 = 3, K3 = 4, K4 = 5, K5 = 6, K0 = 11, R = 19, ENTER = 28, LSHIFT = 42, X = 45, C = 46,
  B = 48, SPACE = 57, F1 = 59, F2 = 60, F3 = 61, F4 = 62, F5 = 63, F11 = 87, UP = 200,
};

inline constexpr uint8_t SCRIBBLE_CH = 0xB0;
inline constexpr uint8_t SCRIBBLE_ATTR = 0x99;

// The observer's record: the screen as each key press arrived, and the press
// at which the screen is scribbled over.
struct KeyWatch {
  std::vector<Screen> at_press;
  int scribble_at = -1;
};
KeyWatch watch;

void watch_keys(int kind, int, bool down) {
  if (kind != 0 || !down) {
    return;
  }
  watch.at_press.push_back(setup_support::screen_now());
  if (static_cast<int>(watch.at_press.size()) - 1 == watch.scribble_at) {
    for (auto& row : platform::text_screen) {
      for (auto& cell : row) {
        cell.ch = SCRIBBLE_CH;
        cell.attr = SCRIBBLE_ATTR;
      }
    }
  }
}

Screen scribbled() {
  Screen s;
  for (int r = 0; r < setup_support::ROWS; ++r) {
    for (int c = 0; c < setup_support::COLS; ++c) {
      s.ch[r][c] = platform::CP437_UNICODE[SCRIBBLE_CH];
      s.attr[r][c] = SCRIBBLE_ATTR;
    }
  }
  return s;
}

struct Options {
  int16_t blocks_on = 0;
  int16_t reverse_on = 0;
  int16_t kind[4] = {0, 0, 0, 0};
};

// Text printed at a place in a colour.
struct Write {
  int col;
  int row;
  const char* text;
  uint8_t attr;
};

class SetupScreenTest : public ::testing::Test {
protected:
  void SetUp() override {
    fresh_case();
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    dir_ = test_support::make_temp_dir();
    ASSERT_EQ(::chdir(dir_.c_str()), 0); // the key file goes here
  }
  void TearDown() override {
    platform::set_input_observer(nullptr);
    ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
  }

  // A fresh machine, watched, and a fresh observer record for the next case
  // of a table.
  static void fresh_case() {
    test_support::fresh_machine();
    platform::set_input_observer(watch_keys);
    watch = KeyWatch{};
  }

  // Presses the keys 10 ms apart and runs the setup screen on them.
  int16_t run_setup(Options& o, const std::vector<int>& keys) {
    uint64_t ms = 10;
    for (int key : keys) {
      platform::headless::push_event(setup_support::press(ms, key));
      ms += 10;
    }
    int16_t result = -99;
    try {
      result = setup::setup_screen(&o.blocks_on, &o.reverse_on, &o.kind[0], &o.kind[1], &o.kind[2], &o.kind[3]);
    } catch (const platform::Shutdown&) {
      ADD_FAILURE() << "the setup screen was still waiting for keys when the script ran out";
    }
    return result;
  }

  std::string old_cwd_;
  std::string dir_;
};

void expect_options(const Options& actual, const Options& expected) {
  EXPECT_EQ(actual.blocks_on, expected.blocks_on);
  EXPECT_EQ(actual.reverse_on, expected.reverse_on);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(actual.kind[i], expected.kind[i]) << "kind of player " << i + 1;
  }
}

// ---- The first screen --------------------------------------------------------

TEST(SetupProgram, FirstScreenMatchesTheGolden) {
  const auto run = run_headless("0 dump first\n10 press Esc\n", {"--seed", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  Screen first;
  std::string error;
  ASSERT_TRUE(load_screen(run.dir + "/first", first, error)) << error;
  EXPECT_EQ(differences(golden_first(), first, FREE_DESIGN), "");
}

TEST(SetupProgram, LogoAndCreditLineStayInTheirPlaces) {
  const auto run = run_headless("0 dump first\n10 press Esc\n", {"--seed", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  Screen first;
  std::string error;
  ASSERT_TRUE(load_screen(run.dir + "/first", first, error)) << error;
  // The logo: box-drawing characters in colour 1, every row from column 4,
  // at most 26 columns (the rest of the rows is in the golden comparison).
  for (int row = 2; row <= 5; ++row) {
    SCOPED_TRACE("logo row " + std::to_string(row));
    int drawn = 0;
    for (int col = 4; col <= 29; ++col) {
      const uint32_t ch = first.ch[row][col];
      if (ch == ' ') {
        continue;
      }
      ++drawn;
      EXPECT_TRUE(ch >= 0x2500 && ch <= 0x257F) << "U+" << std::hex << ch << " at column " << std::dec << col;
      EXPECT_EQ(first.attr[row][col], 0x01) << "column " << col;
    }
    EXPECT_GT(drawn, 0);
  }
  // The credit line: colour 1 from column 56, never into the last column.
  EXPECT_NE(first.ch[24][56], uint32_t{' '});
  for (int col = 56; col <= 78; ++col) {
    if (first.ch[24][col] != ' ') {
      EXPECT_EQ(first.attr[24][col], 0x01) << "column " << col;
    }
  }
}

// ---- The key loop ------------------------------------------------------------

struct KeyCase {
  const char* name;
  std::vector<int> keys;       // pressed in turn; a closing Esc follows
  int16_t result;              // what setup_screen returns
  Options after;               // the options when it has returned
  std::vector<Write> redrawn;  // everything printed once the first key arrived
};

TEST_F(SetupScreenTest, KeyLoopRedrawsOnlyTheChangedField) {
  const Options none;
  const Options blocks{1, 0, {0, 0, 0, 0}};
  const Options reverse{0, 1, {0, 0, 0, 0}};
  const KeyCase cases[] = {
      {"b turns blocks on", {B}, -1, blocks, {{25, 10, "On ", 0x01}}},
      {"B with Shift acts alike", {LSHIFT, B}, -1, blocks, {{25, 10, "On ", 0x01}}},
      {"b twice turns blocks off again", {B, B}, -1, none, {{25, 10, "Off", 0x01}}},
      {"r turns reverse on", {R}, -1, reverse, {{25, 9, "On ", 0x01}}},
      {"R with Shift acts alike", {LSHIFT, R}, -1, reverse, {{25, 9, "On ", 0x01}}},
      {"F1: player 1 computer", {F1}, -1, {0, 0, {1, 0, 0, 0}}, {{7, 13, "Computer", 0x04}}},
      {"F2: player 2 computer", {F2}, -1, {0, 0, {0, 1, 0, 0}}, {{26, 13, "Computer", 0x02}}},
      {"F3: player 3 computer", {F3}, -1, {0, 0, {0, 0, 1, 0}}, {{45, 13, "Computer", 0x0E}}},
      {"F4: player 4 computer", {F4}, -1, {0, 0, {0, 0, 0, 1}}, {{64, 13, "Computer", 0x0F}}},
      {"F3 twice: human again", {F3, F3}, -1, none, {{45, 13, "Human   ", 0x0E}}},
      {"options before Esc are kept", {B, F2, R}, -1, {1, 1, {0, 1, 0, 0}},
       {{25, 10, "On ", 0x01}, {26, 13, "Computer", 0x02}, {25, 9, "On ", 0x01}}},
      {"keys that mean nothing", {K0, K5, ENTER, SPACE, F5, F11, X, UP}, -1, none, {}},
      {"shifted digit is no player count", {LSHIFT, K1}, -1, none, {}},
      {"Esc quits", {}, -1, none, {}},
      {"1: one player", {K1}, 0, none, {}},
      {"2: two players", {K2}, 1, none, {}},
      {"3: three players", {K3}, 2, none, {}},
      {"4: four players", {K4}, 3, none, {}},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case();
    watch.scribble_at = 0;
    std::vector<int> keys = c.keys;
    keys.push_back(ESC);
    Options o;
    EXPECT_EQ(run_setup(o, keys), c.result);
    expect_options(o, c.after);
    Screen expected = scribbled();
    for (const Write& w : c.redrawn) {
      put(expected, w.col, w.row, w.text, w.attr);
    }
    EXPECT_EQ(differences(expected, setup_support::screen_now()), "");
    EXPECT_EQ(platform::cursor_col(), 25);
    EXPECT_EQ(platform::cursor_row(), 25);
  }
}

// ---- The change-keys prompt ----------------------------------------------------

TEST_F(SetupScreenTest, ChangeKeysPromptActsOnlyOnDigitsAndEsc) {
  // 'C' opens the prompt; the option keys, F1-F4 and 'C' mean nothing in
  // it. Esc leaves it: the key file is written and the prompt blanked in
  // the attribute in force (yellow, from the highlighted "4").
  watch.scribble_at = 1;
  Options o;
  EXPECT_EQ(run_setup(o, {C, B, R, F1, F4, C, K5, K0, ENTER, ESC, ESC}), -1);
  expect_options(o, Options{});

  ASSERT_GE(watch.at_press.size(), 2u);
  Screen prompt = watch.at_press[0];
  put(prompt, 19, 12, "Player ( - )? Esc", 0x01);
  put(prompt, 27, 12, "1", 0x0E);
  put(prompt, 29, 12, "4", 0x0E);
  EXPECT_EQ(differences(prompt, watch.at_press[1]), "") << "the prompt as drawn";

  Screen after = scribbled();
  put(after, 19, 12, std::string(18, ' '), 0x0E);
  EXPECT_EQ(differences(after, setup_support::screen_now()), "") << "printed once the prompt stood";

  const auto file = test_support::read_bytes(dir_ + "/" + input::KEY_FILE_NAME);
  EXPECT_EQ(file.size(), 18u) << "the key file is written on leaving the prompt";
}

TEST(SetupProgram, LeavingThePromptWritesTheKeyFileEvenUnchanged) {
  const auto run = run_headless(
      "100 press C\n"
      "200 dump prompt\n"
      "300 press Esc\n"
      "400 dump after\n"
      "500 press Esc\n");
  ASSERT_EQ(run.status, 0) << run.err;
  Screen prompt = golden_first();
  put(prompt, 19, 12, "Player (1-4)? Esc", 0x01);
  put(prompt, 27, 12, "1", 0x0E);
  put(prompt, 29, 12, "4", 0x0E);
  Screen dumped;
  std::string error;
  ASSERT_TRUE(load_screen(run.dir + "/prompt", dumped, error)) << error;
  EXPECT_EQ(differences(prompt, dumped, FREE_DESIGN), "");

  Screen after = golden_first();
  put(after, 19, 12, std::string(18, ' '), 0x0E);
  ASSERT_TRUE(load_screen(run.dir + "/after", dumped, error)) << error;
  EXPECT_EQ(differences(after, dumped, FREE_DESIGN), "");

  const std::vector<uint8_t> built_in = {0xC8, 0xCD, 0xD0, 0xCB, 0x11, 0x20, 0x1F, 0x1E, 0x17,
                                         0x26, 0x25, 0x24, 0x48, 0x4D, 0x4C, 0x4B, 0x50, 0x05};
  EXPECT_EQ(test_support::read_bytes(run.dir + "/zindrel.cfg"), built_in);
}

// ---- Through a match -------------------------------------------------------------

TEST(SetupProgram, OptionsAndKindsSurviveAMatch) {
  // '1' at 400: the start flash (127 x 15 ms) ends at 2305 and the start
  // delay of 1.5 s at 3805, with Esc held since 3000, so the match ends
  // before its first tick. The fade-out (63 x 20 + 500 ms) ends at 5565.
  const auto run = run_headless(
      "100 press B\n"
      "110 release B\n"
      "200 press R\n"
      "210 release R\n"
      "300 press F2\n"
      "310 release F2\n"
      "400 press 1\n"
      "410 release 1\n"
      "3000 press Esc\n"
      "4000 release Esc\n"
      "5600 dump next\n"
      "5700 press Esc\n",
      {"--seed", "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  Screen expected = golden_first();
  put(expected, 25, 9, "On ", 0x01);
  put(expected, 25, 10, "On ", 0x01);
  put(expected, 26, 13, "Computer", 0x02);
  Screen next;
  std::string error;
  ASSERT_TRUE(load_screen(run.dir + "/next", next, error)) << error;
  EXPECT_EQ(differences(expected, next, FREE_DESIGN), "");
}

} // namespace
