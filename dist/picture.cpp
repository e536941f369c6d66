// zindrel-picture: a crop of a picture scaled to a given size, for the icons
// and the screenshot that the build makes from the game's own screens.
//
//   zindrel-picture IN.png X Y WIDTH HEIGHT OUT_WIDTH OUT_HEIGHT OUT.png
//
// Takes the WIDTH x HEIGHT rectangle at (X, Y) of IN.png and writes it as an
// OUT_WIDTH x OUT_HEIGHT RGB picture. Each output pixel is the average of the
// source area it covers, so a whole-number enlargement keeps the pixels
// sharp and a reduction keeps one-pixel lines visible.

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool parse_size(const char* text, long limit, long& value) {
  char* end = nullptr;
  value = std::strtol(text, &end, 10);
  return *text && !*end && value >= 0 && value <= limit;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fputs("usage: zindrel-picture IN.png X Y WIDTH HEIGHT OUT_WIDTH OUT_HEIGHT OUT.png\n", stderr);
    return 2;
  }
  long numbers[6];
  for (int i = 0; i < 6; ++i) {
    if (!parse_size(argv[2 + i], 16384, numbers[i]) || (i >= 2 && numbers[i] == 0)) {
      std::fprintf(stderr, "zindrel-picture: bad number %s\n", argv[2 + i]);
      return 2;
    }
  }
  const long x0 = numbers[0], y0 = numbers[1], w = numbers[2], h = numbers[3];
  const long out_w = numbers[4], out_h = numbers[5];

  png_image in{};
  in.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&in, argv[1])) {
    std::fprintf(stderr, "zindrel-picture: cannot read %s: %s\n", argv[1], in.message);
    return 1;
  }
  in.format = PNG_FORMAT_RGB;
  std::vector<png_byte> source(PNG_IMAGE_SIZE(in));
  if (!png_image_finish_read(&in, nullptr, source.data(), 0, nullptr)) {
    std::fprintf(stderr, "zindrel-picture: cannot read %s: %s\n", argv[1], in.message);
    return 1;
  }
  if (x0 + w > static_cast<long>(in.width) || y0 + h > static_cast<long>(in.height)) {
    std::fprintf(stderr, "zindrel-picture: the rectangle lies outside the %ux%u picture\n", in.width, in.height);
    return 1;
  }

  // Output pixel (ox, oy) covers source x from ox * w / out_w to
  // (ox + 1) * w / out_w, in units of 1 / (out_w * out_h) source pixel.
  std::vector<png_byte> out(static_cast<size_t>(out_w * out_h * 3));
  for (long oy = 0; oy < out_h; ++oy) {
    const long sy_from = oy * h, sy_to = (oy + 1) * h; // in 1/out_h units
    for (long ox = 0; ox < out_w; ++ox) {
      const long sx_from = ox * w, sx_to = (ox + 1) * w; // in 1/out_w units
      double sum[3] = {0, 0, 0};
      double area = 0;
      for (long sy = sy_from / out_h; sy * out_h < sy_to; ++sy) {
        const long top = std::max(sy * out_h, sy_from), bottom = std::min((sy + 1) * out_h, sy_to);
        for (long sx = sx_from / out_w; sx * out_w < sx_to; ++sx) {
          const long left = std::max(sx * out_w, sx_from), right = std::min((sx + 1) * out_w, sx_to);
          const double weight = static_cast<double>(bottom - top) * static_cast<double>(right - left);
          const png_byte* p = &source[static_cast<size_t>(((y0 + sy) * in.width + (x0 + sx)) * 3)];
          for (int c = 0; c < 3; ++c) {
            sum[c] += weight * p[c];
          }
          area += weight;
        }
      }
      for (int c = 0; c < 3; ++c) {
        out[static_cast<size_t>((oy * out_w + ox) * 3 + c)] = static_cast<png_byte>(sum[c] / area + 0.5);
      }
    }
  }

  png_image result{};
  result.version = PNG_IMAGE_VERSION;
  result.width = static_cast<png_uint_32>(out_w);
  result.height = static_cast<png_uint_32>(out_h);
  result.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&result, argv[8], 0, out.data(), 0, nullptr)) {
    std::fprintf(stderr, "zindrel-picture: cannot write %s: %s\n", argv[8], result.message);
    return 1;
  }
  return 0;
}
