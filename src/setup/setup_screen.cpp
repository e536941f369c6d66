// The setup screen: one fixed 80x25 text screen drawn by moving the cursor
// and printing, then a key loop that edits the options in place, starts a
// match or quits. Only the field a key changes is redrawn.
//
// Positions are (column, row), 0-based; colours are text foregrounds, so the
// background of the screen the program started on is never changed.

#include "setup/setup_screen.h"

#include <cassert>

#include "input/bindings.h"
#include "input/keyboard.h"
#include "platform/machine.h"
#include "setup/redefine.h"

namespace setup {

namespace {

inline constexpr int COLOUR_TEXT = 1;       // blue
inline constexpr int COLOUR_HIGHLIGHT = 14; // yellow: letters and digits to press
inline constexpr int COLOUR_ITEMS = 5;      // magenta: the item glyphs

// Where the cursor waits: one row below the last text row, out of sight.
inline constexpr int PARK_COL = 25;
inline constexpr int PARK_ROW = 25;

// Menu keys as read_menu_key gives them.
inline constexpr int16_t KEY_ESCAPE = 27;
inline constexpr int16_t KEY_F1 = 256 + 59;
inline constexpr int16_t KEY_F4 = 256 + 62;

// By option value; both cover three columns.
inline constexpr const char* OPTION_WORDS[] = {
    "Off", // 0
    "On ", // 1
};
static_assert(sizeof(OPTION_WORDS) / sizeof(OPTION_WORDS[0]) == 2);

// By player kind; both cover eight columns.
inline constexpr const char* KIND_WORDS[] = {
    "Human   ", // 0
    "Computer", // 1
};
static_assert(sizeof(KIND_WORDS) / sizeof(KIND_WORDS[0]) == 2);

// The game's name in box-drawing characters, four rows from column 4 of rows
// 2-5, ending above the rule of row 6 (27 columns wide):
//
//   ════╗ ═       ╥         ╥
//     ╔═╝ ╥ ╔═╗ ╔═╣ ╔═╕ ╔═╗ ║
//   ╔═╝   ║ ║ ║ ║ ║ ║   ╠═╝ ║
//   ╚════ ╨ ╨ ╨ ╚═╝ ╨   ╚══ ╚═
inline constexpr const char* LOGO_ROWS[] = {
    "\xCD\xCD\xCD\xCD\xBB \xCD       \xD2         \xD2", // row 2
    "  \xC9\xCD\xBC \xD2 \xC9\xCD\xBB \xC9\xCD\xB9 \xC9\xCD\xB8 \xC9\xCD\xBB \xBA", // row 3
    "\xC9\xCD\xBC   \xBA \xBA \xBA \xBA \xBA \xBA   \xCC\xCD\xBC \xBA", // row 4
    "\xC8\xCD\xCD\xCD\xCD \xD0 \xD0 \xD0 \xC8\xCD\xBC \xD0   \xC8\xCD\xCD \xC8\xCD", // row 5
};
static_assert(sizeof(LOGO_ROWS) / sizeof(LOGO_ROWS[0]) == 4);

// Ends before the last column of the last row, which would scroll the screen.
inline constexpr const char* CREDIT_LINE = "v1.0 (c) Zindrel team";

struct HelpLine {
  int row;
  const char* text;
};

// The help text on the items, from column HELP_COLUMN; the item glyphs go on
// the blanks between the quote marks.
inline constexpr int HELP_COLUMN = 37;
inline constexpr HelpLine HELP_LINES[] = {
    {1, "Couple words about scoring:"},
    {3, "' ' gives You a few points, but ' ' gives"},
    {4, "You a little bit more. Getting '  '"},
    {5, "(square 1), gives even more. And guess"},
    {6, "what! Large ' ' covers You with points!"},
    {7, "Also every time the length of Your tail"},
    {8, "grows. The ' ' gives you nothing, but"},
    {9, "decreases Your dead-count "},
    {10, "(and increases the tail.) But hey,"},
    {11, "nobody cares how many times you die..."},
};
static_assert(sizeof(HELP_LINES) / sizeof(HELP_LINES[0]) == 10);

const char* option_word(int16_t value) {
  assert((value == 0 || value == 1) && "options hold 0 or 1");
  return OPTION_WORDS[value != 0];
}

const char* kind_word(int16_t kind) {
  return KIND_WORDS[kind != 0];
}

int16_t toggled(int16_t value) {
  return value == 0 ? 1 : 0;
}

// The first column of player n's panel (n 1-4).
int panel_column(int player) {
  return 19 * (player - 1);
}

void print_text(int col, int row, const char* text) {
  platform::set_cursor(col, row);
  platform::print_at_cursor("%s", text);
}

void draw_screen(const int16_t* blocks_on, const int16_t* reverse_on) {
  platform::set_text_colour(COLOUR_HIGHLIGHT);
  print_text(14, 9, "R");
  print_text(14, 11, "C");
  print_text(14, 10, "B");
  platform::set_text_colour(COLOUR_TEXT);
  platform::print_at_cursor("locks are %s", option_word(*blocks_on)); // right after the "B"
  platform::set_cursor(15, 9);
  platform::print_at_cursor("everse is %s", option_word(*reverse_on));
  print_text(15, 11, "hange keys ");
  print_text(9, 7, "How many players (1-4)?");

  for (int i = 0; i < 4; ++i) {
    print_text(4, 2 + i, LOGO_ROWS[i]);
  }
  // A corner and 26 lines.
  print_text(4, 6, "\xDA\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
                   "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4");
  print_text(4, 7, "\xB3");
  print_text(4, 8, "\xC0\xC4\xBF");
  print_text(6, 9, "\xD9");

  for (const HelpLine& line : HELP_LINES) {
    print_text(HELP_COLUMN, line.row, line.text);
  }
  print_text(7, 22, "Have fun...");
  print_text(56, 24, CREDIT_LINE);

  platform::set_text_colour(COLOUR_ITEMS);
  platform::set_cursor(38, 3);
  platform::print_at_cursor("%c", 4); // diamond
  platform::set_cursor(70, 3);
  platform::print_at_cursor("%c", 2); // face
  print_text(69, 4, "\xDB\xDB");      // square
  platform::set_cursor(50, 6);
  platform::print_at_cursor("%c", 4); // large diamond
  platform::set_cursor(49, 8);
  platform::print_at_cursor("%c", 3); // heart

  platform::set_text_colour(COLOUR_HIGHLIGHT);
  print_text(27, 7, "1");
  print_text(29, 7, "4");
}

// "Player (1-4)? Esc" on row 12, then '1'-'4' redefine that player's keys
// until Esc. Leaving always saves the bindings and blanks the prompt in the
// attribute then in force.
void change_keys_prompt() {
  platform::set_text_colour(COLOUR_TEXT);
  print_text(19, 12, "Player ( - )? Esc");
  platform::set_text_colour(COLOUR_HIGHLIGHT);
  print_text(27, 12, "1");
  print_text(29, 12, "4");
  platform::set_cursor(PARK_COL, PARK_ROW);
  for (;;) {
    const int16_t k = input::read_menu_key();
    if (k == KEY_ESCAPE) {
      break;
    }
    if (k >= '1' && k <= '4') {
      redefine_keys(static_cast<int16_t>(k - '0'));
    }
  }
  input::save_bindings();
  platform::set_cursor(19, 12);
  platform::print_at_cursor("%18s", "");
}

} // namespace

void draw_player_panel(int16_t* kind1, int16_t* kind2, int16_t* kind3, int16_t* kind4) {
  const int16_t* kinds[4] = {kind1, kind2, kind3, kind4};
  for (int n = 1; n <= 4; ++n) {
    const int x = panel_column(n);
    const input::KeyCode* keys = &input::key_bindings.keys[4 * (n - 1)];
    platform::set_text_colour(PLAYER_TEXT_COLOURS[n - 1]);
    platform::set_cursor(x + 7, 13);
    platform::print_at_cursor("%s", kind_word(*kinds[n - 1]));
    platform::set_cursor(x + 7, 14);
    switch (n) {
    case 1: platform::print_at_cursor("%s1", "Player #"); break;
    case 2: platform::print_at_cursor("%s2", "Player #"); break;
    case 3: platform::print_at_cursor("%s3", "Player #"); break;
    default: platform::print_at_cursor("%s4", "Player #"); break;
    }
    platform::set_cursor(x + 10, 15);
    platform::print_at_cursor("%s", input::key_name(keys[0]));
    print_text(x + 10, 16, "Up");
    platform::set_cursor(x, 17);
    platform::print_at_cursor("%5s%s%s", input::key_name(keys[3]), " Left Right ", input::key_name(keys[1]));
    print_text(x + 9, 18, "Down");
    platform::set_cursor(x + 10, 19);
    platform::print_at_cursor("%s", input::key_name(keys[2]));
  }

  platform::set_text_colour(COLOUR_TEXT);
  print_text(32, 21, "-  change player type");
  print_text(36, 23, " quit to dos");
  platform::set_text_colour(COLOUR_HIGHLIGHT);
  print_text(30, 21, "F1");
  print_text(33, 21, "F4");
  print_text(33, 23, "Esc");
}

int16_t setup_screen(int16_t* blocks_on, int16_t* reverse_on, int16_t* kind1, int16_t* kind2, int16_t* kind3,
                     int16_t* kind4) {
  input::set_arrow_key_names();
  draw_screen(blocks_on, reverse_on);
  draw_player_panel(kind1, kind2, kind3, kind4);

  int16_t* kinds[4] = {kind1, kind2, kind3, kind4};
  for (;;) {
    platform::set_cursor(PARK_COL, PARK_ROW);
    const int16_t k = input::read_menu_key();
    if (k == KEY_ESCAPE) {
      return -1;
    }
    if (k >= '1' && k <= '4') {
      return static_cast<int16_t>(k - '1');
    }
    if (k == 'B' || k == 'b') {
      *blocks_on = toggled(*blocks_on);
      platform::set_text_colour(COLOUR_TEXT);
      platform::set_cursor(25, 10);
      platform::print_at_cursor("%s", option_word(*blocks_on));
    } else if (k == 'R' || k == 'r') {
      *reverse_on = toggled(*reverse_on);
      platform::set_text_colour(COLOUR_TEXT);
      platform::set_cursor(25, 9);
      platform::print_at_cursor("%s", option_word(*reverse_on));
    } else if (k >= KEY_F1 && k <= KEY_F4) {
      const int n = k - KEY_F1 + 1;
      int16_t* kind = kinds[n - 1];
      *kind = toggled(*kind);
      platform::set_text_colour(PLAYER_TEXT_COLOURS[n - 1]);
      platform::set_cursor(panel_column(n) + 7, 13);
      platform::print_at_cursor("%s", kind_word(*kind));
    } else if (k == 'C' || k == 'c') {
      change_keys_prompt();
    }
  }
}

} // namespace setup
