// The text-mode setup screen before every match: players, options, help
// text, the player panels and the change-keys prompt.
#pragma once

#include <cstdint>

namespace setup {

// Text colours of players 1-4 on the setup screen.
inline constexpr int PLAYER_TEXT_COLOURS[4] = {4, 2, 14, 15};

// Draws the screen (never clears it) and reads keys until the user picks a
// player count or quits. Returns 0-3 (players minus one) or -1 to quit.
int16_t setup_screen(int16_t* blocks_on, int16_t* reverse_on, int16_t* kind1, int16_t* kind2, int16_t* kind3,
                     int16_t* kind4);
// The four player panels (kind, number, key names) and the legend below
// them; changes nothing. The last step of drawing the setup screen.
void draw_player_panel(int16_t* kind1, int16_t* kind2, int16_t* kind3, int16_t* kind4);

} // namespace setup
