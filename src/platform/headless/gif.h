// An animated GIF of the screen, written frame by frame through giflib.
//
// The picture keeps the size of its first frame; a frame of another size
// (the other video mode) is scaled to it, nearest pixel. Each frame is
// stored as the rectangle that changed since the one before, with the
// unchanged pixels inside it transparent and its own colour table, so that
// a long still or a moving snake costs little. Frames that show nothing new
// lengthen the one before. Delays are whole centiseconds.
#pragma once

#include <cstdint>
#include <string>

namespace platform::headless {

// Starts the file (the picture loops forever). False with a reason.
bool gif_open(const std::string& path, std::string& error);
// The screen as it stands from ms on: 0xRRGGBB pixels, width x height.
// Times must grow from frame to frame.
void gif_frame(const uint32_t* pixels, int width, int height, uint64_t ms);
// Shows the last frame until ms and closes the file. False with a reason if
// any write failed.
bool gif_close(uint64_t ms, std::string& error);
bool gif_is_open();

} // namespace platform::headless
