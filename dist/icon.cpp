// zindrel-icon: the icon's text picture (dist/icon/) as a PNG of a given
// size, each pixel the largest whole number of pixels that fits, centred on
// a transparent square.
//
//   zindrel-icon DRAWING.txt SIZE OUT.png

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sdl/icon_drawing.h"

// Turns a text drawing into a square RGBA PNG: the size is checked first, then the drawing is
// parsed, scaled to packed 32-bit pixels, unpacked into bytes and handed to libpng. Bad arguments
// end with status 2, failures in reading, scaling or writing with 1.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: zindrel-icon DRAWING.txt SIZE OUT.png\n", stderr);
    return 2;
  }
  char* end = nullptr;
  const long size = std::strtol(argv[2], &end, 10);
  // Rejects an empty argument and trailing text such as "64px", which strtol alone would accept as
  // 64.
  if (!*argv[2] || *end || size < 1 || size > 4096) {
    std::fprintf(stderr, "zindrel-icon: bad size %s\n", argv[2]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "zindrel-icon: cannot read %s\n", argv[1]);
    return 1;
  }
  platform::sdl::IconDrawing drawing;
  std::string error;
  if (!platform::sdl::read_icon_drawing(text.str(), drawing, error)) {
    std::fprintf(stderr, "zindrel-icon: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  std::vector<uint32_t> pixels;
  if (!platform::sdl::icon_at_size(drawing, static_cast<int>(size), pixels)) {
    std::fprintf(stderr, "zindrel-icon: %s is %d pixels wide, more than %ld\n", argv[1], drawing.size, size);
    return 1;
  }
  std::vector<png_byte> rgba;
  rgba.reserve(pixels.size() * 4);
  for (uint32_t p : pixels) {
    // Alpha sits in the top byte of a pixel but comes last in the PNG: 0x80FF2010 becomes FF 20 10
    // 80.
    for (int shift : {16, 8, 0, 24}) {
      rgba.push_back(static_cast<png_byte>(p >> shift));
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_RGBA;
  // A row stride of 0 tells libpng that the rows are tightly packed, as rgba is.
  if (!png_image_write_to_file(&image, argv[3], 0, rgba.data(), 0, nullptr)) {
    std::fprintf(stderr, "zindrel-icon: cannot write %s: %s\n", argv[3], image.message);
    return 1;
  }
  return 0;
}
