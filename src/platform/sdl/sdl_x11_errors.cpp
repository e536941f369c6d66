// X protocol errors under SDL's X11 driver (sdl_x11_errors.h). Without
// Xlib at build time (ZINDREL_X11 unset) both calls do nothing.

#include "platform/sdl/sdl_x11_errors.h"

#if ZINDREL_X11
#include <SDL.h>
#include <SDL_syswm.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#endif

namespace platform::sdl {

#if ZINDREL_X11

namespace {

struct XErrorState {
  XErrorHandler next = nullptr; // the handler found (Xlib's own)
  bool installed = false;
  Window closed = 0; // the game's window once it is being destroyed
};

XErrorState state;

int filter_x_error(Display* display, XErrorEvent* error) {
  if (state.closed != 0 && error->error_code == BadWindow && error->request_code == X_SendEvent &&
      error->resourceid == state.closed) {
    return 0; // a wake-up that reached the server after the window was gone
  }
  return state.next ? state.next(display, error) : 0;
}

} // namespace

void install_x_error_filter() {
  if (!state.installed) {
    state.next = XSetErrorHandler(filter_x_error);
    state.installed = true;
  }
  state.closed = 0;
}

void window_closing(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
    state.closed = info.info.x11.window;
  }
}

#else

void install_x_error_filter() {}

void window_closing(SDL_Window*) {}

#endif

} // namespace platform::sdl
