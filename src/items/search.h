// The long run of the item and block searches. Both draw random spots until
// one fits; once many draws have missed, the arena is crowded and nearly
// every further draw misses too. A draw whose centre lies in a column or a
// row where nothing can fit misses whatever its other numbers are, so the
// generator is looked at ahead, such draws are passed over without drawing,
// and only the others are drawn and tried. The spot found, and where the
// generator is left, are those of drawing on one draw at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

namespace items {

// How the numbers of one draw come from the generator.
struct DrawLayout {
  uint32_t calls = 0;       // generator calls a draw takes
  uint32_t column_call = 0; // the one of them (from 0) that gives the centre's column,
  int columns = 0;          // as random_below(columns)
  uint32_t row_call = 0;    // the one that gives its row,
  int rows = 0;             // as random_below(rows)
};

// For each of columns centre columns and rows centre rows, whether fits(x,
// y) holds at one of its centres; false when it holds at none. Every centre
// is looked at once, row by row; no random number is drawn.
template <typename Fits>
bool fits_by_line(int columns, int rows, bool* fit_columns, bool* fit_rows, Fits fits) {
  bool anywhere = false;
  std::fill(fit_columns, fit_columns + columns, false);
  std::fill(fit_rows, fit_rows + rows, false);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < columns; ++x) {
      if (fits(x, y)) {
        fit_columns[x] = true;
        fit_rows[y] = true;
        anywhere = true;
      }
    }
  }
  return anywhere;
}

// Goes on drawing as the search's own loop would, for at most draws more
// draws: try_draw (which takes one whole draw) is called for each draw whose
// centre has fit_columns[column] and fit_rows[row] set, the others are passed
// over. True as soon as try_draw finds a fit; false, with all draws taken,
// when none did.
bool draw_on(const DrawLayout& layout, const bool* fit_columns, const bool* fit_rows, uint32_t draws,
             const std::function<bool()>& try_draw);

} // namespace items
