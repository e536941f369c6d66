// Reading ahead in the item and block searches: see search.h.

#include "items/search.h"

#include "platform/machine.h"

namespace items {

bool draw_on(const DrawLayout& layout, const bool* fit_columns, const bool* fit_rows, uint32_t draws,
             const std::function<bool()>& try_draw) {
  const platform::RandomMarks column = {layout.column_call, layout.columns, fit_columns};
  const platform::RandomMarks row = {layout.row_call, layout.rows, fit_rows};
  while (draws > 0) {
    const uint32_t passed = platform::draws_before_marked(layout.calls, column, row, draws);
    platform::skip_random(uint64_t{passed} * layout.calls);
    draws -= passed;
    // Stops before the decrement below, which would wrap the unsigned count from 0 and let draws
    // run past the limit.
    if (draws == 0) {
      return false;
    }
    // The draw counts even if it misses: its column and row may each have a fit elsewhere but none
    // where they cross.
    --draws;
    if (try_draw()) {
      return true;
    }
  }
  return false;
}

} // namespace items
