// Program entry: the start-up checks, the main loop that alternates between
// the setup screen and matches, and the closing notice.

#include "app/entry.h"

#include "display/colour.h"
#include "display/playfield.h"
#include "input/bindings.h"
#include "input/keyboard.h"
#include "items/item.h"
#include "match/match.h"
#include "platform/machine.h"
#include "setup/setup_screen.h"
#include "snake/computer.h"

namespace app {

void print_exit_notice() {
  platform::print_stdout("\n");
  platform::print_stdout("\n");
  platform::print_stdout("\n");
  platform::print_stdout("If you find any suggests or bugs, send us a note (contact addresses below)\n");
  platform::print_stdout("Or if You really liked the game, send us a note$ (we're hungry but please \n");
  platform::print_stdout("don't send any more pizza).\n");
  platform::print_stdout("But anyway, please, PLEASE, send us that postcard!\n");
  platform::print_stdout("\nZindrel v1.0, a snake game for one to four players, by the Zindrel team.\n");
  platform::print_stdout("\n");
  platform::print_stdout("Contact addresses:\n");
  platform::print_stdout("  Post:   The Zindrel Team, 1 Example Lane, Exampleton\n");
  platform::print_stdout("  E-mail: team@zindrel.invalid\n");
  platform::print_stdout("\nWe hope you've enjoyed the game.\n");
}

namespace {

// The six options live here for the whole run.
GameOptions options;

// Where matches report their ticks; set only by tests.
struct MatchObserver {
  match::TickObserver observer = nullptr;
  void* context = nullptr;
};

MatchObserver match_observer;

// The pixel values of snakes 1-4: their palette colours light the pads.
inline constexpr uint8_t SNAKE_CELLS[4] = {
    display::CELL_SNAKE1, // player 1
    display::CELL_SNAKE2, // player 2
    display::CELL_SNAKE3, // player 3
    display::CELL_SNAKE4, // player 4
};

// 6-bit palette levels as 8-bit ones.
constexpr uint32_t level_8bit(int16_t level) {
  return static_cast<uint32_t>((level * 255 + 31) / 63);
}

constexpr uint32_t snake_colour(int player) {
  const int at = 3 * SNAKE_CELLS[player];
  return level_8bit(display::GAME_PALETTE[at]) << 16 | level_8bit(display::GAME_PALETTE[at + 1]) << 8 |
         level_8bit(display::GAME_PALETTE[at + 2]);
}

inline constexpr uint32_t PAD_COLOURS[4] = {
    snake_colour(0), // player 1
    snake_colour(1), // player 2
    snake_colour(2), // player 3
    snake_colour(3), // player 4
};

// 60,000 bytes: what every match takes for its snake bodies.
inline constexpr int MEMORY_CHECK_ENTRIES = 30000;

int run() {
  platform::clear_screen();
  void* probe = platform::alloc_zeroed(MEMORY_CHECK_ENTRIES, 2);
  if (!probe) {
    platform::print_stdout("\nCan't allocate enough memory!\nProgram terminated\n");
    return 1;
  }
  platform::free_block(probe);
  platform::seed_random_from_clock();
  input::load_bindings();
  platform::set_pad_players(input::key_bindings.keys, PAD_COLOURS);

  for (;;) {
    const int16_t choice = setup::setup_screen(&options.blocks_on, &options.reverse_on, &options.player_kind[0],
                                               &options.player_kind[1], &options.player_kind[2],
                                               &options.player_kind[3]);
    if (choice == -1) {
      platform::set_text_attr(7);
      platform::clear_screen();
      print_exit_notice();
      return 0;
    }
    input::install_keys();
    platform::set_video_mode(platform::MODE_GRAPHICS);
    display::start_flash();
    display::load_palette();
    match::run_match(choice, options.blocks_on, options.reverse_on, options.player_kind[0], options.player_kind[1],
                     options.player_kind[2], options.player_kind[3], match_observer.observer,
                     match_observer.context);
    input::remove_keys();
    display::fade_out();
    platform::set_video_mode(platform::MODE_TEXT);
  }
}

} // namespace

void reset_options() {
  options = GameOptions{};
}

const GameOptions& game_options() {
  return options;
}

void set_match_observer(match::TickObserver observer, void* context) {
  match_observer = MatchObserver{observer, context};
}

void reset_program_state() {
  input::reset_keyboard();
  input::reset_bindings();
  items::reset_items();
  snake::reset_computer_steering();
  display::reset_pulse();
  reset_options();
  set_match_observer(nullptr, nullptr);
}

int zindrel_main() {
  try {
    return run();
  } catch (const platform::Shutdown& shutdown) {
    // The window was closed or the process asked to stop: end as quitting
    // does, from whatever screen the program was on.
    if (!shutdown.with_notice) {
      return shutdown.status;
    }
    input::remove_keys();
    if (platform::video_mode() != platform::MODE_TEXT) {
      platform::set_video_mode(platform::MODE_TEXT);
    }
    platform::set_text_attr(7);
    platform::clear_screen();
    print_exit_notice();
    return 0;
  }
}

} // namespace app
