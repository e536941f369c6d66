// X protocol errors under SDL's X11 driver. Xlib's own handler prints an
// error and ends the program with status 1; one error is expected and
// harmless, and is let through here without a word.
//
// SDL wakes its own event wait by an XSendEvent to the window, made on a
// second X connection of its own. The X server orders the requests of each
// connection, not of two: the last wake-up can reach the server after the
// window's XDestroyWindow on the main connection, and SDL reads the
// BadWindow that follows when it closes that connection in SDL_Quit.
#pragma once

struct SDL_Window;

namespace platform::sdl {

// Puts this program's filter before Xlib's handler; call before SDL_Init
// (SDL chains to the handler it found and puts it back in SDL_Quit).
void install_x_error_filter();

// Call just before the window is destroyed: from then on a BadWindow of an
// XSendEvent to this window is ignored. Every other error goes on to Xlib.
void window_closing(SDL_Window* window);

} // namespace platform::sdl
