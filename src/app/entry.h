// Program entry and the main loop between the setup screen and matches.
#pragma once

#include <cstdint>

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

} // namespace app
