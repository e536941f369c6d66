// Dumps of the screen and PNG pictures.

#include "platform/headless/dump.h"

#include <png.h>

#include <cstdio>
#include <vector>

#include "platform/backend.h"
#include "platform/headless/cp437.h"

namespace platform::headless {

bool write_png(const std::string& path, const uint32_t* pixels, int width, int height) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t p = pixels[y * width + x];
      row[x * 3 + 0] = static_cast<uint8_t>(p >> 16);
      row[x * 3 + 1] = static_cast<uint8_t>(p >> 8);
      row[x * 3 + 2] = static_cast<uint8_t>(p);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

namespace {

bool write_bytes(const std::string& path, const void* data, size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    return false;
  }
  const bool ok = std::fwrite(data, 1, size, file) == size;
  return (std::fclose(file) == 0) && ok;
}

} // namespace

bool write_dump(const std::string& dir, const std::string& name, std::string& error) {
  const std::string base = dir + "/" + name;
  bool ok = write_bytes(base + ".vram", video_ram, VIDEO_RAM_SIZE);
  ok = write_bytes(base + ".dac", dac, sizeof(dac)) && ok;
  if (video_mode() == MODE_TEXT) {
    std::string text;
    std::string attrs;
    static const char HEX[] = "0123456789abcdef";
    for (int row = 0; row < TEXT_ROWS; ++row) {
      for (int col = 0; col < TEXT_COLS; ++col) {
        append_cp437_utf8(text, text_screen[row][col].ch);
        attrs += HEX[text_screen[row][col].attr >> 4];
        attrs += HEX[text_screen[row][col].attr & 15];
      }
      text += '\n';
      attrs += '\n';
    }
    ok = write_bytes(base + ".txt", text.data(), text.size()) && ok;
    ok = write_bytes(base + ".attr", attrs.data(), attrs.size()) && ok;
  }
  std::vector<uint32_t> pixels(RENDER_MAX_PIXELS);
  int w = 0;
  int h = 0;
  render_screen(pixels.data(), &w, &h);
  ok = write_png(base + ".png", pixels.data(), w, h) && ok;
  if (!ok) {
    error = "cannot write the dump " + base;
  }
  return ok;
}

} // namespace platform::headless
