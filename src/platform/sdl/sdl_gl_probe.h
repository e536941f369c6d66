// Whether OpenGL on this machine runs on the CPU, asked once before the
// window opens: the window then leaves SDL's OpenGL renderer for the CPU
// path (sdl_drawing.h).
#pragma once

namespace platform::sdl {

// True when OpenGL here is one of Mesa's CPU rasterisers (llvmpipe,
// softpipe, swrast). A child process asks and is given at most 5 s; no
// answer counts as no. Keeps no state: each call asks again.
bool gl_runs_on_the_cpu();

} // namespace platform::sdl
