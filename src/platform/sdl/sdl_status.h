// The window's status strip: in network play, a band of its own below the
// picture (never inside it: every side's screen stays the host's) that says
// who is who and what goes on (status.h), in the machine's 8x8 font.
#pragma once

#include <cstdint>
#include <string>

#include "platform/net/status.h"

namespace platform::sdl {

// Network play's status, as it reports it (the wiring's show_status).
void set_net_status(const net::Status& status);
// Whether the window has a strip (network play reported a status).
bool strip_shown();
// The strip's height in output pixels, for an output of out_w x out_h; 0
// without a strip.
int strip_height(int out_w, int out_h);
// Whether the strip's text moved since the last call (a new status, a
// notice grown old); text is the strip's lines, joined by " / ".
bool strip_changed(std::string& text);
// Draws the strip into a w x h band of 0xRRGGBB pixels, rows pitch pixels
// apart.
void draw_strip(uint32_t* pixels, int pitch, int w, int h);
// No strip (close_window, tests).
void reset_strip();

} // namespace platform::sdl
