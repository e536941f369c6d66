// Helpers for the setup screen tests: text screens as cells of characters
// and attributes, read from the machine or from a dump, painted and compared.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/backend.h"
#include "platform/headless/cp437.h"
#include "platform/headless/headless.h"
#include "test_support.h"

namespace setup_support {

inline constexpr int COLS = platform::TEXT_COLS;
inline constexpr int ROWS = platform::TEXT_ROWS;

// Characters as Unicode code points, the way the text dumps write them.
struct Screen {
  uint32_t ch[ROWS][COLS] = {};
  uint8_t attr[ROWS][COLS] = {};
};

// A rectangle of cells left out of a comparison, inclusive.
struct Region {
  int col0, row0, col1, row1;
};

inline Screen screen_now() {
  Screen s;
  for (int r = 0; r < ROWS; ++r) {
    for (int c = 0; c < COLS; ++c) {
      s.ch[r][c] = platform::CP437_UNICODE[platform::text_screen[r][c].ch];
      s.attr[r][c] = platform::text_screen[r][c].attr;
    }
  }
  return s;
}

inline std::vector<uint32_t> decode_utf8(const std::string& text) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t u = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (int k = 1; k < n && i + k < text.size(); ++k) {
      u = (u << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    out.push_back(u);
    i += static_cast<size_t>(n);
  }
  return out;
}

// Reads base.txt and base.attr; false with a reason if they are not 25 rows
// of 80 cells.
inline bool load_screen(const std::string& base, Screen& s, std::string& error) {
  std::istringstream text(test_support::read_text(base + ".txt"));
  std::istringstream attrs(test_support::read_text(base + ".attr"));
  for (int r = 0; r < ROWS; ++r) {
    std::string line;
    std::string attr_line;
    if (!std::getline(text, line) || !std::getline(attrs, attr_line)) {
      error = base + ": fewer than 25 rows";
      return false;
    }
    const std::vector<uint32_t> cells = decode_utf8(line);
    if (cells.size() != COLS || attr_line.size() != 2 * COLS) {
      error = base + ": row " + std::to_string(r) + " is not 80 cells";
      return false;
    }
    for (int c = 0; c < COLS; ++c) {
      s.ch[r][c] = cells[static_cast<size_t>(c)];
      s.attr[r][c] = static_cast<uint8_t>(std::stoi(attr_line.substr(2 * static_cast<size_t>(c), 2), nullptr, 16));
    }
  }
  return true;
}

// The first setup screen with the built-in bindings, logo and credit line
// left blank.
inline Screen golden_first() {
  Screen s;
  std::string error;
  if (!load_screen(std::string(ZINDREL_TEST_DATA) + "/setup_first", s, error)) {
    ADD_FAILURE() << error;
  }
  return s;
}

// Paints CP437 text into an expected screen, as print_at_cursor would.
inline void put(Screen& s, int col, int row, const std::string& cp437, uint8_t attr) {
  for (unsigned char ch : cp437) {
    s.ch[row][col] = platform::CP437_UNICODE[ch];
    s.attr[row][col] = attr;
    ++col;
  }
}

inline bool masked(const std::vector<Region>& mask, int col, int row) {
  for (const Region& m : mask) {
    if (col >= m.col0 && col <= m.col1 && row >= m.row0 && row <= m.row1) {
      return true;
    }
  }
  return false;
}

// "" when the screens agree outside the mask; else the first differences.
inline std::string differences(const Screen& expected, const Screen& actual, const std::vector<Region>& mask = {}) {
  std::ostringstream out;
  int count = 0;
  for (int r = 0; r < ROWS; ++r) {
    for (int c = 0; c < COLS; ++c) {
      if (masked(mask, c, r) || (expected.ch[r][c] == actual.ch[r][c] && expected.attr[r][c] == actual.attr[r][c])) {
        continue;
      }
      if (++count <= 20) {
        out << "(" << c << "," << r << "): expected U+" << std::hex << expected.ch[r][c] << " attr "
            << int{expected.attr[r][c]} << ", got U+" << actual.ch[r][c] << " attr " << int{actual.attr[r][c]}
            << std::dec << "\n";
      }
    }
  }
  if (count > 20) {
    out << "... " << count << " cells differ\n";
  }
  return out.str();
}

// The logo (rows 2-5 from column 4) and the credit line (row 24 from column
// 56) are free designs; comparisons with the golden screen leave them out.
inline const std::vector<Region> FREE_DESIGN = {{4, 2, 29, 5}, {56, 24, 78, 24}};

inline platform::headless::ScriptEvent press(uint64_t ms, int key) {
  platform::headless::ScriptEvent e;
  e.ms = ms;
  e.kind = platform::headless::ScriptEvent::PRESS;
  e.key = key;
  return e;
}

inline platform::headless::ScriptEvent bytes(uint64_t ms, std::vector<uint8_t> raw) {
  platform::headless::ScriptEvent e;
  e.ms = ms;
  e.kind = platform::headless::ScriptEvent::BYTES;
  e.bytes = std::move(raw);
  return e;
}

} // namespace setup_support
