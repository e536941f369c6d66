// The picture of the window: where the 4:3 screen goes in the window, and
// how it is scaled there. The renderer path (a GPU) scales with textures;
// the surface path (no GPU) scales on the CPU with scale_picture.
#pragma once

#include <cstdint>

namespace platform::sdl {

// How the 4:3 picture is brought to the window's size.
enum class Scaling {
  SHARP,   // nearest to the largest whole multiple that fits, then smooth
  NEAREST, // nearest all the way
};

struct Box {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};

// The largest 4:3 box that fits an output of out_w x out_h pixels, centred.
Box screen_box(int out_w, int out_h);

// The first step of sharp scaling: the source times the largest whole
// factors (at least 1) per axis that still fit in the box.
void prescaled_size(int src_w, int src_h, const Box& box, int* w, int* h);

// Scales a src_w x src_h picture of 0xRRGGBB pixels into the box of a 32-bit
// 0x00RRGGBB destination whose rows are dst_pitch pixels apart: the box's
// rows first to end - 1 (0-based, within the box), or all of them. SHARP
// gives what nearest to prescaled_size and then bilinear to the box gives:
// every pixel exact at whole multiples, at most one blended pixel across an
// edge otherwise. Nothing outside the box is written.
void scale_picture(const uint32_t* src, int src_w, int src_h, uint32_t* dst, int dst_pitch, const Box& box,
                   Scaling scaling, int first = 0, int end = -1);

// The rows of the box (first to end - 1) that show any of the source rows
// src_first to src_end - 1; first == end if none does.
void box_rows_showing(int src_h, const Box& box, Scaling scaling, int src_first, int src_end, int* first, int* end);

} // namespace platform::sdl
