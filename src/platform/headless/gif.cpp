// The animated GIF writer: frame differences, per-frame colour tables and
// the delays, on top of giflib's encoder.

#include "platform/headless/gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::headless {

namespace {

struct GifState {
  GifFileType* file = nullptr;
  std::string path;              // as the messages name it
  std::FILE* out = nullptr;      // the file giflib writes through write_out
  int write_failure = 0;         // the errno of the first write that failed
  bool failed = false;           // a write went wrong; the rest is skipped
  int failure = 0;               // then: the errno of the write (0: giflib's own fault)
  int code = 0;                  // or giflib's error code
  int width = 0;                 // the picture's size, from the first frame
  int height = 0;
  std::vector<uint32_t> shown;   // what the frames written so far show
  std::vector<uint32_t> pending; // the frame waiting for its delay
  bool has_pending = false;
  bool has_shown = false;        // false until the first frame is written
  uint64_t pending_ms = 0;       // when the pending frame starts
};

GifState gif;

// Centiseconds, rounded, so that the delays add up to the times.
uint64_t centiseconds(uint64_t ms) {
  return (ms + 5) / 10;
}

void put(int result) {
  if (result != GIF_OK && !gif.failed) {
    gif.failed = true;
    gif.code = gif.file->Error;
    gif.failure = gif.write_failure;
  }
}

// giflib's output: the file, with the cause of a failed write kept.
int write_out(GifFileType*, const GifByteType* data, int size) {
  errno = 0;
  const size_t written = std::fwrite(data, 1, static_cast<size_t>(size), gif.out);
  if (written != static_cast<size_t>(size) && gif.write_failure == 0) {
    gif.write_failure = errno != 0 ? errno : EIO;
  }
  return static_cast<int>(written);
}

// Why the GIF could not be written.
std::string failure_text(int failure, int code) {
  return "cannot write the GIF " + gif.path + ": " +
         (failure != 0 ? std::strerror(failure) : GifErrorString(code) ? GifErrorString(code) : "unknown error");
}

// NETSCAPE2.0: play the frames again and again.
void put_loop_forever() {
  static const char APPLICATION[] = "NETSCAPE2.0";
  static const unsigned char LOOP[3] = {1, 0, 0};
  put(EGifPutExtensionLeader(gif.file, APPLICATION_EXT_FUNC_CODE));
  put(EGifPutExtensionBlock(gif.file, 11, APPLICATION));
  put(EGifPutExtensionBlock(gif.file, 3, LOOP));
  put(EGifPutExtensionTrailer(gif.file));
}

// Writes the pending frame, shown for delay_cs centiseconds.
void write_pending(uint64_t delay_cs) {
  const int w = gif.width;
  const std::vector<uint32_t>& frame = gif.pending;
  int left = 0;
  int top = 0;
  int right = w - 1;
  int bottom = gif.height - 1;
  if (gif.has_shown) {
    left = w;
    top = gif.height;
    right = -1;
    bottom = -1;
    for (int y = 0; y < gif.height; ++y) {
      for (int x = 0; x < w; ++x) {
        const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
        if (frame[i] != gif.shown[i]) {
          left = std::min(left, x);
          right = std::max(right, x);
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
      }
    }
    if (right < 0) {
      // Same picture as shown: a one-pixel frame that only holds the time.
      left = right = top = bottom = 0;
    }
  }
  const int rect_w = right - left + 1;
  const int rect_h = bottom - top + 1;

  // The colours of the changed pixels; unchanged ones become transparent
  // when a table entry is left for it.
  std::unordered_map<uint32_t, int> index;
  std::vector<uint32_t> colours;
  auto changed = [&](size_t i) { return !gif.has_shown || frame[i] != gif.shown[i]; };
  for (int y = top; y <= bottom; ++y) {
    for (int x = left; x <= right; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
      if (changed(i) && index.emplace(frame[i], static_cast<int>(colours.size())).second) {
        colours.push_back(frame[i]);
      }
    }
  }
  const bool transparency = gif.has_shown && colours.size() < 256;
  if (!transparency && gif.has_shown) {
    // Every pixel of the rectangle gets its own colour then.
    for (int y = top; y <= bottom; ++y) {
      for (int x = left; x <= right; ++x) {
        const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
        if (index.emplace(frame[i], static_cast<int>(colours.size())).second) {
          colours.push_back(frame[i]);
        }
      }
    }
  }
  const int transparent = transparency ? static_cast<int>(colours.size()) : NO_TRANSPARENT_COLOR;
  const int used = static_cast<int>(colours.size()) + (transparency ? 1 : 0);
  int table_size = 2;
  while (table_size < used) {
    table_size *= 2;
  }
  if (table_size > 256) {
    gif.failed = true; // a frame of more than 256 colours cannot be stored
    return;
  }
  std::vector<GifColorType> table(static_cast<size_t>(table_size), GifColorType{0, 0, 0});
  for (size_t c = 0; c < colours.size(); ++c) {
    table[c].Red = static_cast<GifByteType>(colours[c] >> 16);
    table[c].Green = static_cast<GifByteType>(colours[c] >> 8);
    table[c].Blue = static_cast<GifByteType>(colours[c]);
  }
  ColorMapObject* map = GifMakeMapObject(table_size, table.data());
  if (!map) {
    gif.failed = true;
    return;
  }

  GraphicsControlBlock control;
  control.DisposalMode = DISPOSE_DO_NOT;
  control.UserInputFlag = false;
  control.DelayTime = static_cast<int>(std::min<uint64_t>(delay_cs, 65535));
  control.TransparentColor = transparent;
  GifByteType extension[4];
  const size_t length = EGifGCBToExtension(&control, extension);
  put(EGifPutExtension(gif.file, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension));
  put(EGifPutImageDesc(gif.file, left, top, rect_w, rect_h, false, map));
  std::vector<GifPixelType> line(static_cast<size_t>(rect_w));
  for (int y = top; y <= bottom && !gif.failed; ++y) {
    for (int x = left; x <= right; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
      line[static_cast<size_t>(x - left)] =
          static_cast<GifPixelType>(transparency && !changed(i) ? transparent : index[frame[i]]);
    }
    put(EGifPutLine(gif.file, line.data(), rect_w));
  }
  GifFreeMapObject(map);
  gif.shown = frame;
  gif.has_shown = true;
}

} // namespace

bool gif_open(const std::string& path, std::string& error) {
  gif = GifState{};
  gif.path = path;
  int code = 0;
  gif.out = std::fopen(path.c_str(), "wb");
  if (!gif.out) {
    error = "cannot write the GIF " + path + ": " + std::strerror(errno);
    return false;
  }
  gif.file = EGifOpen(nullptr, write_out, &code);
  if (!gif.file) {
    std::fclose(gif.out);
    gif.out = nullptr;
  }
  if (!gif.file) {
    error = "cannot write the GIF " + path + ": " + GifErrorString(code);
    return false;
  }
  EGifSetGifVersion(gif.file, true);
  return true;
}

bool gif_is_open() {
  return gif.file != nullptr;
}

void gif_frame(const uint32_t* pixels, int width, int height, uint64_t ms) {
  if (!gif.file || gif.failed) {
    return;
  }
  if (gif.width == 0) {
    gif.width = width;
    gif.height = height;
    put(EGifPutScreenDesc(gif.file, width, height, 8, 0, nullptr));
    put_loop_forever();
  }
  const size_t count = static_cast<size_t>(gif.width) * static_cast<size_t>(gif.height);
  std::vector<uint32_t> frame(count);
  for (int y = 0; y < gif.height; ++y) {
    const int sy = y * height / gif.height;
    for (int x = 0; x < gif.width; ++x) {
      const int sx = x * width / gif.width;
      frame[static_cast<size_t>(y) * static_cast<size_t>(gif.width) + static_cast<size_t>(x)] =
          pixels[static_cast<size_t>(sy) * static_cast<size_t>(width) + static_cast<size_t>(sx)];
    }
  }
  if (gif.has_pending) {
    if (frame == gif.pending) {
      return; // the pending frame simply lasts longer
    }
    write_pending(centiseconds(ms) - centiseconds(gif.pending_ms));
  }
  gif.pending = std::move(frame);
  gif.pending_ms = ms;
  gif.has_pending = true;
}

bool gif_close(uint64_t ms, std::string& error) {
  if (!gif.file) {
    return true;
  }
  if (gif.has_pending && !gif.failed) {
    write_pending(ms > gif.pending_ms ? centiseconds(ms) - centiseconds(gif.pending_ms) : 0);
  }
  if (gif.width == 0 && !gif.failed) {
    put(EGifPutScreenDesc(gif.file, 1, 1, 8, 0, nullptr)); // no frame came: an empty picture
  }
  int code = 0;
  bool closed = EGifCloseFile(gif.file, &code) == GIF_OK;
  errno = 0;
  if (std::fclose(gif.out) != 0 && gif.write_failure == 0) {
    gif.write_failure = errno != 0 ? errno : EIO;
    closed = false;
  }
  const int close_failure = gif.write_failure;
  const bool ok = closed && !gif.failed;
  if (!ok) {
    error = gif.failed ? failure_text(gif.failure, gif.code) : failure_text(close_failure, code);
  }
  gif = GifState{};
  return ok;
}

} // namespace platform::headless
