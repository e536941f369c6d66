// The window's title, with one owner: "Zindrel", then what each part of the
// program reports there, in a fixed order (network play: who is which
// player; the pads: which pad steers whom), so that no part overwrites
// another's.
#pragma once

#include <string>

struct SDL_Window;

namespace platform::sdl {

// The parts that report to the title, in the order they show.
enum class TitlePart {
  NETWORK, // who plays where, who looks on
  PADS,    // which pad steers which player
};

// A part's text; "" takes the part out. The title changes at once.
void set_title_part(TitlePart part, const std::string& text);
// The window the title is shown on (nullptr: none, the parts are kept).
void show_title_on(SDL_Window* window);
// The title as it stands: "Zindrel", then " - " and each part that has text.
std::string composed_title();
// Every part gone, no window (close_window, tests).
void reset_title();

} // namespace platform::sdl
