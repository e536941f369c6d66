// Dumps of the screen and PNG pictures.

#include "platform/headless/dump.h"

#include <png.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/backend.h"
#include "platform/headless/cp437.h"

namespace platform::headless {

namespace {

// What went wrong in libpng: the cause of the first failed write, or
// libpng's own message. libpng's words never reach standard error.
struct PngFailure {
  // An errno value; 0 means none was recorded, and cause then falls back on message.
  int failure = 0;
  std::string message;
};

// libpng calls this on a fatal error and must not get control back, so it jumps to the setjmp in
// encode_png. No local object with a destructor may be alive here, since the jump would skip it.
[[noreturn]] void png_failed(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  if (failure->failure == 0 && failure->message.empty()) {
    failure->failure = errno;
    failure->message = message ? message : "";
  }
  png_longjmp(png, 1);
}

// Given to libpng in place of a null pointer, which would select its default handler that prints
// warnings.
void png_warned(png_structp, png_const_charp) {}

// A non-zero failure wins over message; with 0 the message is used, and an empty one becomes
// "unknown error".
std::string cause(int failure, const std::string& message) {
  return failure != 0 ? std::strerror(failure) : message.empty() ? "unknown error" : message;
}

// The picture into file; false with failure filled in.
bool encode_png(std::FILE* file, const uint32_t* pixels, int width, int height, PngFailure& failure) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, png_failed, png_warned);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    // Also reached when only the info struct failed; destroying accepts null for either pointer.
    png_destroy_write_struct(&png, &info);
    failure.message = "out of memory";
    return false;
  }
  // Must be built before setjmp: an error jumps back to a point where row already exists, so the
  // return below still frees it. png and info are not changed after setjmp either, so their values
  // hold after a jump.
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Rows lie packed, width pixels apart. 0xAA5500 becomes the bytes AA, 55, 00.
      const uint32_t p = pixels[y * width + x];
      row[x * 3 + 0] = static_cast<uint8_t>(p >> 16);
      row[x * 3 + 1] = static_cast<uint8_t>(p >> 8);
      row[x * 3 + 2] = static_cast<uint8_t>(p);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Closes file; false with the cause if it or what came before failed.
bool close_written(std::FILE* file, bool ok, std::string& reason) {
  // Read before fclose, after which the stream can no longer be asked.
  const bool failed_before = !ok || std::ferror(file);
  errno = 0;
  const bool closed = std::fclose(file) == 0;
  // A reason the caller has already filled in is kept, so the earlier cause is the one reported.
  if (!closed && reason.empty()) {
    reason = cause(errno, "cannot close");
  }
  if (failed_before && reason.empty()) {
    reason = "cannot write";
  }
  return closed && !failed_before;
}

// Leaves a partly written file in place on failure; write_dump does the removing.
bool write_bytes(const std::string& path, const void* data, size_t size, std::string& reason) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    reason = std::strerror(errno);
    return false;
  }
  // Cleared so that a short write which sets no errno is reported as "cannot write", not with an
  // older error.
  errno = 0;
  const bool written = std::fwrite(data, 1, size, file) == size;
  if (!written) {
    reason = cause(errno, "cannot write");
  }
  return close_written(file, written, reason);
}

} // namespace

bool write_png(const std::string& path, const uint32_t* pixels, int width, int height, std::string& reason) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    reason = std::strerror(errno);
    return false;
  }
  PngFailure failure;
  const bool encoded = encode_png(file, pixels, width, height, failure);
  if (!encoded) {
    reason = cause(failure.failure, failure.message);
  }
  // Runs after a failed encoding too, so the stream is closed on either path. Buffered data may
  // reach the disk only in fclose, so success is known only here.
  if (!close_written(file, encoded, reason)) {
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

bool write_dump(const std::string& dir, const std::string& name, std::string& error) {
  const std::string base = dir + "/" + name;
  std::vector<std::pair<std::string, std::string>> parts; // extension, contents
  // The explicit length keeps zero bytes, which would otherwise end the string.
  parts.push_back({".vram", std::string(reinterpret_cast<const char*>(video_ram), VIDEO_RAM_SIZE)});
  parts.push_back({".dac", std::string(reinterpret_cast<const char*>(&dac[0][0]), sizeof(dac))});
  if (video_mode() == MODE_TEXT) {
    std::string text;
    std::string attrs;
    static const char HEX[] = "0123456789abcdef";
    for (int row = 0; row < TEXT_ROWS; ++row) {
      for (int col = 0; col < TEXT_COLS; ++col) {
        append_cp437_utf8(text, text_screen[row][col].ch);
        // High digit first: attribute 0x1F gives "1f", so a row of .attr is 160 digits and a
        // newline.
        attrs += HEX[text_screen[row][col].attr >> 4];
        attrs += HEX[text_screen[row][col].attr & 15];
      }
      text += '\n';
      attrs += '\n';
    }
    parts.push_back({".txt", text});
    parts.push_back({".attr", attrs});
  }
  std::vector<std::string> written;
  std::string reason;
  std::string failed;
  for (const auto& [extension, contents] : parts) {
    if (!write_bytes(base + extension, contents.data(), contents.size(), reason)) {
      failed = base + extension;
      break;
    }
    written.push_back(base + extension);
  }
  if (failed.empty()) {
    // Sized for the larger text picture, 640x400; in mode 19 only the first 320x200 pixels are
    // used, as w and h tell.
    std::vector<uint32_t> pixels(RENDER_MAX_PIXELS);
    int w = 0;
    int h = 0;
    render_screen(pixels.data(), &w, &h);
    if (!write_png(base + ".png", pixels.data(), w, h, reason)) {
      failed = base + ".png";
    }
  }
  if (failed.empty()) {
    return true;
  }
  // Half a dump is no dump: what was written of it goes.
  ::unlink(failed.c_str());
  for (const std::string& path : written) {
    ::unlink(path.c_str());
  }
  error = "cannot write the dump " + failed + ": " + reason;
  return false;
}

} // namespace platform::headless
