// The window's own icon (the window manager's _NET_WM_ICON under X), from
// the drawing built into the program (icon_drawing.h).
#pragma once

struct SDL_Window;

namespace platform::sdl {

// Sets the icon on window. A drawing that cannot be read leaves the window
// without one (the build checks the drawing first, so it never happens).
void set_window_icon(SDL_Window* window);

} // namespace platform::sdl
