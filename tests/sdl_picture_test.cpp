// Where the window puts the 4:3 picture and how its CPU scaler draws it:
// sharp at whole multiples, one blended pixel per edge elsewhere, nearest
// exact, and the rows a changed source row touches (for partial updates).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/sdl/sdl_picture.h"

namespace {

using platform::sdl::Box;
using platform::sdl::Scaling;

struct BoxCase {
  const char* name;
  int out_w;
  int out_h;
  Box expected;
};

TEST(SdlPicture, TheScreenGoesInTheLargestCentred4To3Box) {
  const BoxCase cases[] = {
      {"start size", 960, 720, {0, 0, 960, 720}},
      {"wide window: bars left and right", 1200, 720, {120, 0, 960, 720}},
      {"tall window: bars above and below", 960, 1000, {0, 140, 960, 720}},
      {"full HD", 1920, 1080, {240, 0, 1440, 1080}},
      {"odd sizes round down", 1001, 751, {0, 0, 1001, 750}},
      {"HiDPI output", 1920, 1440, {0, 0, 1920, 1440}},
      {"no window", 0, 0, {0, 0, 0, 0}},
  };
  for (const BoxCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Box box = platform::sdl::screen_box(c.out_w, c.out_h);
    EXPECT_EQ(box.x, c.expected.x);
    EXPECT_EQ(box.y, c.expected.y);
    EXPECT_EQ(box.w, c.expected.w);
    EXPECT_EQ(box.h, c.expected.h);
  }
}

TEST(SdlPicture, PrescalingTakesTheLargestWholeFactorsPerAxis) {
  int w = 0;
  int h = 0;
  platform::sdl::prescaled_size(320, 200, Box{0, 0, 960, 720}, &w, &h);
  EXPECT_EQ(w, 960);
  EXPECT_EQ(h, 600);
  platform::sdl::prescaled_size(640, 400, Box{0, 0, 960, 720}, &w, &h);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 400);
  platform::sdl::prescaled_size(320, 200, Box{0, 0, 200, 150}, &w, &h); // smaller than the screen
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 200);
}

// A source whose every pixel differs from its neighbours across and down,
// and whose rows differ in every column.
std::vector<uint32_t> checkered(int w, int h) {
  std::vector<uint32_t> src(static_cast<size_t>(w * h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      src[static_cast<size_t>(y * w + x)] =
          (x % 2 ? 0xFF0000u : 0u) | static_cast<uint32_t>(y % 256) << 8 | static_cast<uint32_t>(y / 256);
    }
  }
  return src;
}

std::vector<uint32_t> scaled(const std::vector<uint32_t>& src, int src_w, int src_h, const Box& box, Scaling scaling) {
  std::vector<uint32_t> out(static_cast<size_t>(box.w * box.h), 0x123456);
  platform::sdl::scale_picture(src.data(), src_w, src_h, out.data(), box.w, Box{0, 0, box.w, box.h}, scaling);
  return out;
}

TEST(SdlPicture, SharpScalingAtWholeMultiplesIsExactNearest) {
  const auto src = checkered(320, 200);
  const Box box{0, 0, 1600, 1200}; // 5 x 6
  const auto out = scaled(src, 320, 200, box, Scaling::SHARP);
  for (int y = 0; y < box.h; ++y) {
    for (int x = 0; x < box.w; ++x) {
      ASSERT_EQ(out[static_cast<size_t>(y * box.w + x)], src[static_cast<size_t>((y / 6) * 320 + x / 5)])
          << "at " << x << "," << y;
    }
  }
}

// Walks down one column of a scaled picture and counts, per source row, the
// output rows that show it exactly, and the longest run of blended rows
// between two source rows. Fails if the rows go out of order.
struct ColumnWalk {
  std::vector<int> exact_rows; // per source row
  int longest_blend = 0;
  int last_row = -1;           // the source row shown last
};

ColumnWalk walk_column(const std::vector<uint32_t>& out, const std::vector<uint32_t>& src, int src_w, int src_h,
                       const Box& box, int column, int src_column) {
  ColumnWalk walk;
  walk.exact_rows.assign(static_cast<size_t>(src_h), 0);
  auto source = [&](int r) { return src[static_cast<size_t>(r * src_w + src_column)]; };
  int row = 0;
  int blend = 0;
  for (int y = 0; y < box.h; ++y) {
    const uint32_t v = out[static_cast<size_t>(y * box.w + column)];
    if (v == source(row)) {
      blend = 0;
    } else if (row + 1 < src_h && v == source(row + 1)) {
      ++row;
      blend = 0;
    } else {
      EXPECT_GT(y, 0) << "the first row is blended";
      walk.longest_blend = std::max(walk.longest_blend, ++blend);
      continue;
    }
    ++walk.exact_rows[static_cast<size_t>(row)];
  }
  walk.last_row = row;
  return walk;
}

// Rows far apart in colour, so that a blend never looks like either end.
std::vector<uint32_t> striped(int w, int h) {
  std::vector<uint32_t> src(static_cast<size_t>(w * h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      src[static_cast<size_t>(y * w + x)] = (x % 2 ? 0xFF0000u : 0u) | static_cast<uint32_t>(y * 97 % 256) << 8;
    }
  }
  return src;
}

TEST(SdlPicture, SharpScalingShowsEveryRowExactlyAndBlendsOnlyAtItsEdges) {
  struct Case {
    const char* name;
    int src_w;
    int src_h;
    Box box;
  };
  const Case cases[] = {
      {"game screen at the start size (3 x 3.6)", 320, 200, {0, 0, 960, 720}},
      {"game screen in full HD (4.5 x 5.4)", 320, 200, {0, 0, 1440, 1080}},
      {"text screen at 2 x 2.4", 640, 400, {0, 0, 1280, 960}},
      {"text screen at 3.125 x 3.75", 640, 400, {0, 0, 2000, 1500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = striped(c.src_w, c.src_h);
    const auto out = scaled(src, c.src_w, c.src_h, c.box, Scaling::SHARP);
    const int k = c.box.h / c.src_h;
    const ColumnWalk walk = walk_column(out, src, c.src_w, c.src_h, c.box, 0, 0);
    EXPECT_EQ(walk.last_row, c.src_h - 1);
    EXPECT_LE(walk.longest_blend, 2);
    EXPECT_GE(walk.longest_blend, 1) << "no smooth step: that is nearest";
    for (int r = 0; r < c.src_h; ++r) {
      EXPECT_GE(walk.exact_rows[static_cast<size_t>(r)], k - 1) << "source row " << r;
    }
    // Across, each whole-multiple column pair shows its source exactly.
    const int kx = c.box.w / c.src_w;
    if (c.box.w == kx * c.src_w) {
      for (int x = 0; x < c.box.w; ++x) {
        ASSERT_EQ(out[static_cast<size_t>(x)], src[static_cast<size_t>(x / kx)]) << "column " << x;
      }
    }
  }
}

TEST(SdlPicture, NearestShowsEverySourceRowUnblended) {
  const auto src = striped(320, 200);
  const Box box{0, 0, 960, 720};
  const auto out = scaled(src, 320, 200, box, Scaling::NEAREST);
  const ColumnWalk walk = walk_column(out, src, 320, 200, box, 1, 0);
  EXPECT_EQ(walk.last_row, 199);
  EXPECT_EQ(walk.longest_blend, 0);
  for (int r = 0; r < 200; ++r) {
    const int shown = walk.exact_rows[static_cast<size_t>(r)];
    EXPECT_TRUE(shown == 3 || shown == 4) << "source row " << r << " shown " << shown << " times";
  }
}

TEST(SdlPicture, OnlyTheGivenRowsOfTheBoxAreWritten) {
  const auto src = checkered(320, 200);
  const int pitch = 1000;
  std::vector<uint32_t> out(static_cast<size_t>(pitch * 760), 0x123456);
  const Box box{20, 30, 960, 720};
  platform::sdl::scale_picture(src.data(), 320, 200, out.data(), pitch, box, Scaling::SHARP, 100, 110);
  for (int y = 0; y < 760; ++y) {
    for (int x = 0; x < pitch; ++x) {
      const bool inside = x >= 20 && x < 980 && y >= 130 && y < 140;
      ASSERT_EQ(out[static_cast<size_t>(y * pitch + x)] != 0x123456u, inside) << "at " << x << "," << y;
    }
  }
}

// Changing one source row must change the picture only in the rows that
// box_rows_showing names, or a partial update would leave stale pixels.
TEST(SdlPicture, AChangedSourceRowTouchesOnlyTheRowsNamedForIt) {
  struct Case {
    const char* name;
    int src_w;
    int src_h;
    Box box;
    Scaling scaling;
  };
  const Case cases[] = {
      {"sharp, game screen", 320, 200, {0, 0, 960, 720}, Scaling::SHARP},
      {"nearest, game screen", 320, 200, {0, 0, 960, 720}, Scaling::NEAREST},
      {"sharp, text screen, odd size", 640, 400, {0, 0, 1001, 750}, Scaling::SHARP},
      {"sharp, smaller than the screen", 320, 200, {0, 0, 300, 225}, Scaling::SHARP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = checkered(c.src_w, c.src_h);
    const auto before = scaled(src, c.src_w, c.src_h, c.box, c.scaling);
    for (int row : {0, 1, c.src_h / 2, c.src_h - 1}) {
      SCOPED_TRACE(row);
      auto changed = src;
      for (int x = 0; x < c.src_w; ++x) {
        changed[static_cast<size_t>(row * c.src_w + x)] = 0x00FF00;
      }
      const auto after = scaled(changed, c.src_w, c.src_h, c.box, c.scaling);
      int first = 0;
      int end = 0;
      platform::sdl::box_rows_showing(c.src_h, c.box, c.scaling, row, row + 1, &first, &end);
      EXPECT_LT(first, end);
      for (int y = 0; y < c.box.h; ++y) {
        bool differs = false;
        for (int x = 0; x < c.box.w; ++x) {
          differs = differs || before[static_cast<size_t>(y * c.box.w + x)] != after[static_cast<size_t>(y * c.box.w + x)];
        }
        EXPECT_EQ(differs, y >= first && y < end) << "box row " << y;
      }
    }
  }
}

} // namespace
