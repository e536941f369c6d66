// The status strip: the network status as two lines of text, the first led
// by a block in this side's snake colour, drawn with whole-pixel scaling.

#include "platform/sdl/sdl_status.h"

#include <algorithm>
#include <chrono>

#include "platform/machine/font.h"
#include "platform/pads/pads.h"

namespace platform::sdl {

namespace {

using Clock = std::chrono::steady_clock;

inline constexpr int LINES = 2;
inline constexpr int LINE_H = 10;       // 8 rows of glyph, a row of space above and below
inline constexpr int CHARS_AT_2X = 60;  // the strip is drawn twice as large where this many fit
inline constexpr auto NOTICE_SHOWN = std::chrono::seconds(4);
inline constexpr uint8_t BLOCK = 219;   // CP437's full block

inline constexpr uint32_t BACKGROUND = 0x101010;
inline constexpr uint32_t TEXT = 0xC0C0C0;
inline constexpr uint32_t NEWS = 0xFFFF55;
inline constexpr uint32_t ENDED = 0xFF5555;

struct StripState {
  bool shown = false;            // network play reported a status
  net::Status status;            // as reported
  Clock::time_point notice_until{}; // the notice shows until then
  std::string who;               // the lines as last drawn
  std::string news;
  std::string text;              // both, as strip_changed last gave them
};

StripState state;

void compose() {
  net::status_lines(state.status, Clock::now() < state.notice_until, state.who, state.news);
}

int scale_for(int out_w, int out_h) {
  return std::max(1, std::min((out_h + 120) / 360, out_w / (8 * CHARS_AT_2X)));
}

// One line of text from column x, cut at the band's width.
void draw_text(uint32_t* pixels, int pitch, int w, int x, int y, int k, const std::string& text, uint32_t colour) {
  for (unsigned char c : text) {
    if (x + 8 * k > w) {
      return;
    }
    for (int row = 0; row < 8; ++row) {
      const uint8_t bits = FONT_8X8[c][row];
      for (int col = 0; col < 8; ++col) {
        if (bits & (0x80 >> col)) {
          for (int dy = 0; dy < k; ++dy) {
            std::fill_n(pixels + (y + row * k + dy) * pitch + x + col * k, k, colour);
          }
        }
      }
    }
    x += 8 * k;
  }
}

} // namespace

void set_net_status(const net::Status& status) {
  if (status.notice_count != state.status.notice_count) {
    state.notice_until = Clock::now() + NOTICE_SHOWN;
  }
  state.status = status;
  state.shown = true;
}

bool strip_shown() {
  return state.shown;
}

int strip_height(int out_w, int out_h) {
  return state.shown ? LINES * LINE_H * scale_for(out_w, out_h) : 0;
}

bool strip_changed(std::string& text) {
  if (!state.shown) {
    return false;
  }
  compose();
  text = state.who + " / " + state.news;
  if (text == state.text) {
    return false;
  }
  state.text = text;
  return true;
}

void draw_strip(uint32_t* pixels, int pitch, int w, int h) {
  for (int y = 0; y < h; ++y) {
    std::fill_n(pixels + y * pitch, w, BACKGROUND);
  }
  if (!state.shown || h < LINES * LINE_H) {
    return;
  }
  const int k = h / (LINES * LINE_H);
  const int line = LINE_H * k;
  const int margin = 4 * k;
  int x = margin;
  if (!state.status.ended.empty()) {
    // After the end who is who matters no more: why takes both lines.
    const size_t per_line = static_cast<size_t>(std::max(1, (w - 2 * margin) / (8 * k)));
    size_t cut = state.news.size() <= per_line ? per_line : state.news.rfind(' ', per_line);
    cut = cut == std::string::npos || cut == 0 ? per_line : cut; // at a space, where there is one
    draw_text(pixels, pitch, w, x, k, k, state.news.substr(0, cut), ENDED);
    const size_t rest = state.news.find_first_not_of(' ', cut);
    draw_text(pixels, pitch, w, x, line + k, k, rest == std::string::npos ? "" : state.news.substr(rest), ENDED);
    return;
  }
  if (state.status.slot >= 0) {
    draw_text(pixels, pitch, w, x, k, k, std::string(1, static_cast<char>(BLOCK)), pad_colour(state.status.slot));
    x += 16 * k;
  }
  draw_text(pixels, pitch, w, x, k, k, state.who, TEXT);
  draw_text(pixels, pitch, w, margin, line + k, k, state.news, NEWS);
}

void reset_strip() {
  state = StripState{};
}

} // namespace platform::sdl
