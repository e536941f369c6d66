// The key redefinition dialog: one player presses the keys for up, left,
// right and down in turn.
#pragma once

#include <cstdint>

namespace setup {

// Asks for the player's up, left, right and down keys in the player's panel
// and binds each at once; leaves the text attribute at the player's colour.
void redefine_keys(int16_t player); // player 1-4; from the change-keys prompt

} // namespace setup
