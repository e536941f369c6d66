// The window's gamepads: SDL game controllers, by their instance ids, fed to
// the pad core (pads.h), which turns them into their players' keys. The
// title (sdl_title.h) says which pad steers which player; a pad shows its
// player's number and snake colour where it can.
#pragma once

#include <string>

#include "platform/pads/pads.h"

union SDL_Event;

namespace platform::sdl {

// Starts SDL's game controllers (background events on), adds the mappings
// text read from the file name (if one is named), and sends the pads' key
// changes to sink. Reports a failure on standard error and goes on without
// pads.
void open_pads(const std::string& name, const std::string& text, PadKeySink sink);
// Whether the event is a game controller's.
bool is_pad_event(const SDL_Event& event);
// Hands a game controller's event to the pad core; returns how many key
// changes the pads sent.
int handle_pad_event(const SDL_Event& event);
// The pad core's look at the keys at the start of a wait (pads_update);
// returns how many key changes the pads sent.
int update_pads();
// Closes every pad and forgets them (close_window).
void close_pads();

} // namespace platform::sdl
