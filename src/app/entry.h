// Program entry and the main loop between the setup screen and matches.
#pragma once

#include <cstdint>

#include "match/match.h"

namespace app {

// Options chosen on the setup screen; they live for the whole run.
struct GameOptions {
  int16_t blocks_on = 0;
  int16_t reverse_on = 0;
  int16_t player_kind[4] = {0, 0, 0, 0}; // 0 human, 1 computer
};

// The whole life of the program; returns its exit status. Called by the
// executables once their machine is ready.
int zindrel_main();
void print_exit_notice();

// For tests that run the whole program in process: the options back to
// their program-start values, and an observer that every match of the main
// loop reports its ticks to (none in normal play).
void reset_options();
// The options as they stand (read by the machines' mains).
const GameOptions& game_options();
void set_match_observer(match::TickObserver observer, void* context);

// Every module's lasting state back to its program-start value: key state,
// bindings and names, the item record, the computer players' axis locks,
// the title pulse, the options, and no match observer. The emulated PC
// itself is reset by its backend.
void reset_program_state();

} // namespace app
