// The window's drawing: the machine's screen as it stands, rendered through
// the DAC and scaled into the window, by a GPU renderer's textures or on the
// CPU into the window's surface (sdl_picture.h), and when to present it.
#pragma once

#include <chrono>
#include <string>

#include "platform/sdl/sdl_picture.h"

struct SDL_Window;

namespace platform::sdl {

using Clock = std::chrono::steady_clock;

// When a present started and ended.
struct PresentTimes {
  Clock::time_point start{};
  Clock::time_point end{};
};

// Draws into window: with SDL's renderer if use_renderer and it is a GPU
// one (SDL_RENDER_DRIVER may choose it), else on the CPU into the window's
// surface. Returns false with a reason when neither can draw there.
bool open_drawing(SDL_Window* window, Scaling scaling, bool use_renderer, std::string& error);
// "software", or the name of the SDL renderer that draws.
std::string drawing_name();
// Lets go of the renderer and its textures (close_window).
void close_drawing();

// Marks the picture dirty if the machine's screen changed since it was last
// looked at. The screen changes only outside the waits, so one look at the
// start of each wait is enough.
void note_screen();
// The window lacks the picture as it stands.
bool picture_dirty();
// The window needs the whole picture again (shown, exposed, resized,
// fullscreen switched).
void picture_lost();
// The renderer lost its textures (a render target or device reset).
void textures_lost();
// Reads the display's refresh rate (at the start, and when the window moved
// to another display).
void read_refresh_rate();

// When the next present may be made: a refresh after the last one.
Clock::time_point next_present_time();
// Whether a present is due: the picture changed and a refresh has passed.
bool present_due(Clock::time_point now);
// Whether a present started now ends in time for deadline, with spare to
// spare (it takes twice its usual cost); a picture held back too long goes
// out anyway.
bool present_fits(Clock::time_point now, Clock::time_point deadline, Clock::duration spare);
// Shows the machine's screen as it stands now.
PresentTimes present();

} // namespace platform::sdl
