// The window's icon: the built-in drawing read into a surface and handed to
// SDL, which sets it on the window. Keeps no state.

#include "platform/sdl/sdl_icon.h"

#include <SDL.h>

#include <string>
#include <vector>

#include "platform/sdl/icon_drawing.h"
#include "window_icon.h"

namespace platform::sdl {

void set_window_icon(SDL_Window* window) {
  IconDrawing drawing;
  std::string error;
  if (!read_icon_drawing(WINDOW_ICON_DRAWING, drawing, error)) {
    return;
  }
  SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(drawing.pixels.data(), drawing.size, drawing.size, 32,
                                                         drawing.size * 4, SDL_PIXELFORMAT_ARGB8888);
  if (icon) {
    SDL_SetWindowIcon(window, icon);
    SDL_FreeSurface(icon);
  }
}

} // namespace platform::sdl
