// The 4:3 box and the CPU scaler of the window's surface path.
//
// Each axis is mapped on its own: an output pixel takes one source pixel, or
// a blend of two neighbours with a weight in 256ths. For sharp scaling the
// sample point lies in the picture prescaled by a whole factor k (each
// source pixel k times), so two taps blend only where they fall on
// different source pixels: at the one output pixel that straddles an edge.

#include "platform/sdl/sdl_picture.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

namespace platform::sdl {

Box screen_box(int out_w, int out_h) {
  Box box;
  if (out_w <= 0 || out_h <= 0) {
    return box;
  }
  // Compared in 64 bits: out_w * 3 against out_h * 4.
  if (int64_t{out_w} * 3 >= int64_t{out_h} * 4) {
    box.h = out_h;
    box.w = static_cast<int>(int64_t{out_h} * 4 / 3);
  } else {
    box.w = out_w;
    box.h = static_cast<int>(int64_t{out_w} * 3 / 4);
  }
  box.x = (out_w - box.w) / 2;
  box.y = (out_h - box.h) / 2;
  return box;
}

void prescaled_size(int src_w, int src_h, const Box& box, int* w, int* h) {
  const int kx = src_w > 0 ? std::max(1, box.w / src_w) : 1;
  const int ky = src_h > 0 ? std::max(1, box.h / src_h) : 1;
  *w = src_w * kx;
  *h = src_h * ky;
}

namespace {

// One output pixel of an axis: source pixels i0 and i1, and the weight of i1
// in 256ths (0: i0 alone).
struct Tap {
  int i0 = 0;
  int i1 = 0;
  int w1 = 0;
};

// The taps of one axis of out pixels from src pixels.
void axis_taps(int src, int out, Scaling scaling, std::vector<Tap>& taps) {
  taps.resize(static_cast<size_t>(out));
  if (scaling == Scaling::NEAREST) {
    for (int o = 0; o < out; ++o) {
      const int i = static_cast<int>((int64_t{2 * o + 1} * src) / (2 * int64_t{out}));
      taps[static_cast<size_t>(o)] = Tap{i, i, 0};
    }
    return;
  }
  const int k = std::max(1, out / src);
  const int64_t prescaled = int64_t{src} * k;
  for (int o = 0; o < out; ++o) {
    // The centre of output pixel o in prescaled pixels, less half a pixel:
    // (2o + 1) * prescaled / (2 out) - 1/2, as a fraction over 2 out.
    const int64_t num = int64_t{2 * o + 1} * prescaled - out;
    const int64_t den = 2 * int64_t{out};
    int64_t j0 = 0;
    int w1 = 0;
    if (num > 0) {
      j0 = num / den;
      w1 = static_cast<int>(((num % den) * 256 + den / 2) / den);
    }
    const int64_t j1 = std::min(j0 + 1, prescaled - 1);
    Tap tap{static_cast<int>(j0 / k), static_cast<int>(j1 / k), w1};
    if (tap.i0 == tap.i1 || w1 == 0) {
      tap = Tap{tap.i0, tap.i0, 0};
    } else if (w1 >= 256) {
      tap = Tap{tap.i1, tap.i1, 0};
    }
    taps[static_cast<size_t>(o)] = tap;
  }
}

inline uint32_t blend(uint32_t a, uint32_t b, int w1) {
  const uint32_t w0 = static_cast<uint32_t>(256 - w1);
  const uint32_t w = static_cast<uint32_t>(w1);
  const uint32_t rb = (((a & 0xFF00FFu) * w0 + (b & 0xFF00FFu) * w + 0x800080u) >> 8) & 0xFF00FFu;
  const uint32_t g = (((a & 0x00FF00u) * w0 + (b & 0x00FF00u) * w + 0x008000u) >> 8) & 0x00FF00u;
  return rb | g;
}

// What the scaler keeps between calls: the taps for the last geometry and
// two source rows scaled across.
struct ScalerState {
  int src_w = -1;
  int src_h = -1;
  int box_w = -1;
  int box_h = -1;
  Scaling scaling = Scaling::SHARP;
  std::vector<Tap> x_taps;
  std::vector<Tap> y_taps;
  std::vector<uint32_t> rows[2]; // source rows scaled to the box width
  int row_of[2] = {-1, -1};      // which source row each holds
};

ScalerState scaler;

void use_geometry(int src_w, int src_h, const Box& box, Scaling scaling) {
  if (scaler.src_w == src_w && scaler.src_h == src_h && scaler.box_w == box.w && scaler.box_h == box.h &&
      scaler.scaling == scaling) {
    return;
  }
  scaler.src_w = src_w;
  scaler.src_h = src_h;
  scaler.box_w = box.w;
  scaler.box_h = box.h;
  scaler.scaling = scaling;
  axis_taps(src_w, box.w, scaling, scaler.x_taps);
  axis_taps(src_h, box.h, scaling, scaler.y_taps);
  scaler.rows[0].assign(static_cast<size_t>(box.w), 0);
  scaler.rows[1].assign(static_cast<size_t>(box.w), 0);
}

const uint32_t* scaled_row(const uint32_t* src, int row, int keep) {
  for (int slot = 0; slot < 2; ++slot) {
    if (scaler.row_of[slot] == row) {
      return scaler.rows[slot].data();
    }
  }
  const int slot = scaler.row_of[0] == keep ? 1 : 0;
  const uint32_t* line = src + static_cast<size_t>(row) * static_cast<size_t>(scaler.src_w);
  uint32_t* out = scaler.rows[slot].data();
  for (int x = 0; x < scaler.box_w; ++x) {
    const Tap& t = scaler.x_taps[static_cast<size_t>(x)];
    out[x] = t.w1 == 0 || line[t.i0] == line[t.i1] ? line[t.i0] : blend(line[t.i0], line[t.i1], t.w1);
  }
  scaler.row_of[slot] = row;
  return out;
}

} // namespace

void scale_picture(const uint32_t* src, int src_w, int src_h, uint32_t* dst, int dst_pitch, const Box& box,
                   Scaling scaling, int first, int end) {
  assert(src_w > 0 && src_h > 0 && "scale_picture needs a picture");
  if (box.w <= 0 || box.h <= 0) {
    return;
  }
  use_geometry(src_w, src_h, box, scaling);
  first = std::max(first, 0);
  end = end < 0 ? box.h : std::min(end, box.h);
  // The source may differ from the last call's: start with no rows kept.
  scaler.row_of[0] = scaler.row_of[1] = -1;
  for (int y = first; y < end; ++y) {
    const Tap& t = scaler.y_taps[static_cast<size_t>(y)];
    uint32_t* out = dst + static_cast<size_t>(box.y + y) * static_cast<size_t>(dst_pitch) + box.x;
    const uint32_t* a = scaled_row(src, t.i0, t.i1);
    if (t.w1 == 0) {
      std::memcpy(out, a, sizeof(uint32_t) * static_cast<size_t>(box.w));
      continue;
    }
    const uint32_t* b = scaled_row(src, t.i1, t.i0);
    for (int x = 0; x < box.w; ++x) {
      out[x] = a[x] == b[x] ? a[x] : blend(a[x], b[x], t.w1);
    }
  }
}

void box_rows_showing(int src_h, const Box& box, Scaling scaling, int src_first, int src_end, int* first, int* end) {
  *first = *end = 0;
  if (box.h <= 0 || src_h <= 0 || src_first >= src_end) {
    return;
  }
  std::vector<Tap> taps;
  axis_taps(src_h, box.h, scaling, taps);
  // The taps rise with the row, so the rows showing a run of source rows
  // are a run as well.
  int y = 0;
  while (y < box.h && std::max(taps[static_cast<size_t>(y)].i0, taps[static_cast<size_t>(y)].i1) < src_first) {
    ++y;
  }
  *first = y;
  while (y < box.h && std::min(taps[static_cast<size_t>(y)].i0, taps[static_cast<size_t>(y)].i1) < src_end) {
    ++y;
  }
  *end = y;
}

} // namespace platform::sdl
