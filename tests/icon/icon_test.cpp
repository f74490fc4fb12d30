// The drawn tray icon: reference pixels of the four looks, the stroke's
// minimum width, the transparent surroundings and ring, the pure helpers, and
// PNG bytes that libpng decodes back to the very same pixels.
#include "icon/icon.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cmath>
#include <cstring>

namespace {

using icon::Kind;
using Rgba = std::array<int, 4>;

// Listed by hand: a look left out of this array is skipped by the loops that run over it, and the
// 4 has to grow with a new entry.
constexpr std::array<Kind, 4> kAllKinds = {Kind::Idle, Kind::Found, Kind::Busy, Kind::Failed};

// Widens the four bytes to int, so a failed comparison prints numbers rather than characters and
// whole pixels compare with ==.
Rgba pixel(const icon::Image& image, int x, int y) {
  auto p = image.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// Distance from the pixel's centre to the dot's centre, with the image's side as 1. The dot's
// centre is written out here instead of read from icon::statusDot(), so moving the dot makes these
// tests fail. At size 48, pixel (37, 38) is at (0.7813, 0.8021), about 0.002 away, which is why it
// serves as the dot's reference pixel.
double dotDistance(int x, int y, int size) { return std::hypot((x + 0.5) / size - 0.78, (y + 0.5) / size - 0.8); }

}  // namespace

TEST(IconTray, ReferencePixelsAt48) {
  struct Case {
    Kind kind;
    int x, y;
    Rgba want;
  };
  // The pixels tell the parts of the drawing apart. (24, 24) is inside the bolt, filled when Found
  // and empty when Idle, and (20, 26) is on the outline. (30, 30) is 0.219 from the dot's centre,
  // inside the ring, so Busy erases what Found paints there. Found's alpha of 64 is a quarter of
  // the samples: 16 / 64 * 255 = 63.75.
  const Case cases[] = {
      {Kind::Found, 24, 24, {143, 98, 247, 255}},  {Kind::Idle, 24, 24, {0, 0, 0, 0}},
      {Kind::Found, 20, 26, {147, 104, 247, 255}}, {Kind::Idle, 20, 26, {139, 92, 246, 255}},
      {Kind::Busy, 37, 38, {34, 197, 94, 255}},    {Kind::Failed, 37, 38, {239, 68, 68, 255}},
      {Kind::Found, 30, 30, {127, 83, 228, 64}},   {Kind::Busy, 30, 30, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto image = icon::Tray(c.kind, 48);
    // Both sizes are asserted before any pixel is read, so a wrong size ends the test instead of
    // indexing past the buffer.
    ASSERT_EQ(image.size, 48);
    ASSERT_EQ(image.pixels.size(), 48u * 48 * 4);
    EXPECT_EQ(pixel(image, c.x, c.y), c.want) << "kind " << static_cast<int>(c.kind) << " at " << c.x << "," << c.y;
  }
}

// All four channels are compared, so a transparent pixel must have zero colour bytes too, not just
// zero alpha.
TEST(IconTray, FarFromTheBoltEveryLookIsTransparent) {
  for (Kind kind : kAllKinds) {
    auto image = icon::Tray(kind, 48);
    for (auto [x, y] : {std::pair{0, 0}, {47, 0}, {0, 47}, {2, 40}, {45, 5}}) {
      EXPECT_EQ(pixel(image, x, y), (Rgba{0, 0, 0, 0})) << static_cast<int>(kind) << " at " << x << "," << y;
    }
  }
}

// Every sample of a pixel lies within half its diagonal of the pixel's centre.
TEST(IconTray, DotLooksCutARingAndPaintAnOpaqueDot) {
  const int size = 48;
  // A pixel is 1/48 wide, so half its diagonal is sqrt(2) / 2 / 48, about 0.0147.
  const double halfDiagonal = std::sqrt(0.5) / size;
  auto found = icon::Tray(Kind::Found, size);
  for (auto [kind, colour] : {std::pair{Kind::Busy, Rgba{34, 197, 94, 255}}, {Kind::Failed, {239, 68, 68, 255}}}) {
    auto image = icon::Tray(kind, size);
    int ringPixelsOverBolt = 0, dotPixels = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        double d = dotDistance(x, y, size);
        // Only pixels wholly inside the ring or wholly inside the dot are judged: centres from
        // about 0.2147 to 0.2553 for the ring, below about 0.1853 for the dot. Pixels that
        // straddle an edge are partly covered and have no single expected value, so they are
        // passed over.
        if (d - halfDiagonal > 0.2 && d + halfDiagonal < 0.27) {
          EXPECT_EQ(pixel(image, x, y)[3], 0) << x << "," << y;
          // The filled bolt without a dot shows whether there was anything to erase at this pixel.
          // It is the yardstick for both dot looks, although Failed draws its bolt as an outline.
          if (pixel(found, x, y)[3] > 0) ++ringPixelsOverBolt;
        } else if (d + halfDiagonal < 0.2) {
          EXPECT_EQ(pixel(image, x, y), colour) << x << "," << y;
          ++dotPixels;
        }
      }
    }
    EXPECT_GT(ringPixelsOverBolt, 5);  // the ring really crosses the bolt
    // Guards against a loop that checked nothing. A disc of radius 0.1853 * 48 = 8.9 pixels holds
    // roughly 248 pixel centres, well above the limit.
    EXPECT_GT(dotPixels, 50);
  }
}

// A dot would break the violet rule: the green (34, 197, 94) has green above blue, the red (239,
// 68, 68) has red above blue.
TEST(IconTray, IdleAndFoundHaveNoDot) {
  for (Kind kind : {Kind::Idle, Kind::Found}) {
    auto image = icon::Tray(kind, 48);
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 48; ++x) {
        Rgba p = pixel(image, x, y);
        if (p[3] == 0) continue;
        // Every pixel is a violet: blue leads, never green or red.
        EXPECT_GE(p[2], p[0]) << x << "," << y;
        EXPECT_GE(p[2], p[1]) << x << "," << y;
      }
    }
  }
}

// At 16 pixels 0.045 of the size (0.72) is below the minimum half-width of
// 0.75 pixels; the pixels where the two differ must follow the minimum.
TEST(IconTray, OutlineKeepsItsMinimumHalfWidthAt16) {
  const int size = 16;
  auto image = icon::Tray(Kind::Idle, size);
  auto bolt = icon::boltPolygon();
  // Works out the expected alpha independently: 64 samples at the centres of an 8 by 8 grid within
  // the pixel, each counted when it lies within halfWidth of an edge. halfWidth is in pixels while
  // distances are in units of the image's side, hence the division by size.
  auto stroke = [&](int x, int y, double halfWidth) {
    int count = 0;
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j)
        if (icon::distanceToEdges(bolt, (x + (j + 0.5) / 8) / size, (y + (i + 0.5) / 8) / size) <= halfWidth / size)
          ++count;
    return static_cast<int>(std::lround(count / 64.0 * 255));
  };
  // Counts the pixels that can tell 0.75 from 0.72. With none, the alpha check above would pass
  // for either width and prove nothing.
  int differing = 0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int wide = stroke(x, y, 0.75);
      EXPECT_EQ(pixel(image, x, y)[3], wide) << x << "," << y;
      if (wide != stroke(x, y, 0.72)) ++differing;
    }
  }
  EXPECT_GT(differing, 0);
}

TEST(IconTray, AnySizeFromOnePixel) {
  for (int size : {1, 2, 22, 24, 256}) {
    auto image = icon::Tray(Kind::Busy, size);
    EXPECT_EQ(image.size, size);
    // The cast comes first so that the whole product is computed in std::size_t: 4 bytes at size
    // 1, 262144 at size 256.
    EXPECT_EQ(image.pixels.size(), static_cast<std::size_t>(size) * size * 4);
  }
}

TEST(IconBoltColor, RunsDiagonallyThroughTheThreeStops) {
  struct Case {
    double u, v;
    Rgba want;  // 8-bit
  };
  // The colour depends on u + v: (1.1, 0) has the same sum as (0.55, 0.55) and must get the same
  // middle stop. Points before the first stop or past the last, such as (-1, -2) and (3, 2), keep
  // the end colours.
  const Case cases[] = {
      {0, 0, {0xC7, 0xB6, 0xFF, 255}}, {-1, -2, {0xC7, 0xB6, 0xFF, 255}}, {0.55, 0.55, {0x8B, 0x5C, 0xF6, 255}},
      {1, 1, {0x5F, 0x3D, 0xB5, 255}}, {3, 2, {0x5F, 0x3D, 0xB5, 255}},   {1.1, 0, {0x8B, 0x5C, 0xF6, 255}},
  };
  for (const auto& c : cases) {
    icon::Color got = icon::boltColor(c.u, c.v);
    Rgba got8 = {int(std::lround(got.r * 255)), int(std::lround(got.g * 255)), int(std::lround(got.b * 255)),
                 int(std::lround(got.a * 255))};
    EXPECT_EQ(got8, c.want) << c.u << "," << c.v;
  }
  // Between stops the channels mix linearly: red is (199 + 139) / 2 = 169 of 255.
  icon::Color half = icon::boltColor(0.275, 0.275);  // halfway to the middle stop
  EXPECT_NEAR(half.r, (0xC7 + 0x8B) / 2.0 / 255, 1e-12);
}

TEST(IconOver, ComposesStraightAlphaScaledByCoverage) {
  const icon::Color none{}, red{1, 0, 0, 1}, blue{0, 0, 1, 1}, halfBlue{0, 0, 1, 0.5};
  struct Case {
    icon::Color dst, src;
    double coverage;
    icon::Color want;
  };
  // In the last case blue arrives with alpha 1 * 0.5 = 0.5 over red at 0.5, giving 0.5 + 0.5 * 0.5
  // = 0.75. Red keeps 0.25 / 0.75 = 1/3 and blue gets 0.5 / 0.75 = 2/3. In the first case the
  // resulting alpha is zero, and the colour must still be zeros, not the NaN of a division by
  // zero.
  const Case cases[] = {
      {none, red, 0, {0, 0, 0, 0}},         {none, red, 0.25, {1, 0, 0, 0.25}},
      {red, blue, 1, {0, 0, 1, 1}},         {red, blue, 0.5, {0.5, 0, 0.5, 1}},
      {red, halfBlue, 1, {0.5, 0, 0.5, 1}}, {{1, 0, 0, 0.5}, blue, 0.5, {1.0 / 3, 0, 2.0 / 3, 0.75}},
  };
  for (const auto& c : cases) {
    icon::Color got = icon::over(c.dst, c.src, c.coverage);
    EXPECT_NEAR(got.r, c.want.r, 1e-12);
    EXPECT_NEAR(got.g, c.want.g, 1e-12);
    EXPECT_NEAR(got.b, c.want.b, 1e-12);
    EXPECT_NEAR(got.a, c.want.a, 1e-12);
  }
}

TEST(IconPolygon, InsideAndDistanceToEdges) {
  const icon::Point square[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  // A concave "L": the notch at the top right is outside.
  const icon::Point ell[] = {{0, 0}, {0.5, 0}, {0.5, 0.5}, {1, 0.5}, {1, 1}, {0, 1}};
  struct Case {
    double x, y;
    bool inSquare, inEll;
    double toSquare;
  };
  // The distance is positive on both sides of the edge and runs to the edge itself, not to its
  // extended line: (2, 2) is 1 from the lines x = 1 and y = 1, but sqrt(2) from the corner. (0.6,
  // 0.4) and (0.75, 0.25) lie in the notch of the "L", inside its bounding box yet outside the
  // shape.
  const Case cases[] = {
      {0.6, 0.4, true, false, 0.4},  {0.25, 0.75, true, true, 0.25},       {0.75, 0.25, true, false, 0.25},
      {1.5, 0.5, false, false, 0.5}, {2, 2, false, false, std::sqrt(2.0)}, {-0.5, -0.5, false, false, std::sqrt(0.5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(icon::inside(square, c.x, c.y), c.inSquare) << c.x << "," << c.y;
    EXPECT_EQ(icon::inside(ell, c.x, c.y), c.inEll) << c.x << "," << c.y;
    EXPECT_NEAR(icon::distanceToEdges(square, c.x, c.y), c.toSquare, 1e-12) << c.x << "," << c.y;
  }
  // The bolt's vertices in unit coordinates, rounded.
  const double want[6][2] = {{0.615000, 0.040000}, {0.165455, 0.573182}, {0.447727, 0.573182},
                             {0.364091, 0.960000}, {0.834545, 0.385000}, {0.552273, 0.385000}};
  auto bolt = icon::boltPolygon();
  ASSERT_EQ(bolt.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    // 5e-7 is half a unit of the sixth decimal, the most that rounding the expected values can
    // have moved them.
    EXPECT_NEAR(bolt[i].x, want[i][0], 5e-7);
    EXPECT_NEAR(bolt[i].y, want[i][1], 5e-7);
  }
}

TEST(IconDraw, VisitsRowsTopToBottomAndColumnsLeftToRight) {
  std::vector<std::pair<int, int>> order;
  auto image = icon::draw(3, [&](int x, int y) {
    order.emplace_back(x, y);
    return icon::Color{x / 2.0, y / 2.0, 0.5, 1};
  });
  ASSERT_EQ(order.size(), 9u);
  // Entry y * 3 + x belongs to pixel (x, y), so entry 1 is the second column and entry 3 starts
  // the second row. Going by columns would swap these two.
  EXPECT_EQ(order[1], (std::pair{1, 0}));
  EXPECT_EQ(order[3], (std::pair{0, 1}));
  EXPECT_EQ(pixel(image, 2, 1), (Rgba{255, 128, 128, 255}));  // 127.5 rounds away from zero
}

TEST(IconPng, DecodesBackToTheSamePixels) {
  for (int size : {48, 16}) {
    for (Kind kind : kAllKinds) {
      auto image = icon::Tray(kind, size);
      std::string bytes = icon::PNG(image);
      ASSERT_GT(bytes.size(), 8u);
      ASSERT_EQ(png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8), 0);

      png_image decoded;
      // libpng's simplified reader needs a zeroed structure with its version set before the first
      // call, and reports an error otherwise.
      std::memset(&decoded, 0, sizeof decoded);
      decoded.version = PNG_IMAGE_VERSION;
      ASSERT_TRUE(png_image_begin_read_from_memory(&decoded, bytes.data(), bytes.size())) << decoded.message;
      EXPECT_EQ(decoded.width, static_cast<png_uint_32>(size));
      EXPECT_EQ(decoded.height, static_cast<png_uint_32>(size));
      EXPECT_EQ(decoded.format, static_cast<png_uint_32>(PNG_FORMAT_RGBA));  // 8-bit colour with alpha
      // After the header is read, format describes the file; from here on it says which layout the
      // reader must deliver. It has to be set before PNG_IMAGE_SIZE, which computes the buffer
      // size from it.
      decoded.format = PNG_FORMAT_RGBA;
      std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(decoded));
      // A row stride of 0 means rows packed without padding, the same layout as image.pixels, so
      // the two vectors can be compared whole.
      ASSERT_TRUE(png_image_finish_read(&decoded, nullptr, pixels.data(), 0, nullptr)) << decoded.message;
      EXPECT_EQ(pixels, image.pixels) << "kind " << static_cast<int>(kind) << " at " << size;
    }
  }
}

namespace {

// The looks as first drawn: every sample measured with a square root, every
// pixel sampled. The drawer's shortcuts must give these very bytes.
icon::Color straightPixel(Kind kind, int px, int py, int size) {
  constexpr double scale = 0.92 / 44;
  // The box the gradient is stretched over, 32 by 44 units scaled to 0.92 of the height and
  // centred. It runs from about 0.1655 to 0.8345 across and from 0.04 to 0.96 down, the extent of
  // the bolt's vertices.
  constexpr double x0 = (1 - 32 * scale) / 2, y0 = (1 - 0.92) / 2, width = 32 * scale, height = 0.92;
  const icon::Color purple{0x8B / 255.0, 0x5C / 255.0, 0xF6 / 255.0, 1};
  auto bolt = icon::boltPolygon();
  auto cover = [&](auto in) {
    int count = 0;
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j)
        if (in((px + (j + 0.5) * 0.125) / size, (py + (i + 0.5) * 0.125) / size)) ++count;
    // 0.015625 is 1/64. Both it and the 0.125 step are powers of two, so the count turns into a
    // coverage without rounding.
    return count * 0.015625;
  };
  icon::Color base;
  if (kind == Kind::Found || kind == Kind::Busy) {
    double c = cover([&](double x, double y) { return icon::inside(bolt, x, y); });
    // The gradient is read once, at the pixel's centre; the 64 samples decide only how much of
    // that colour is laid down.
    base = icon::over({}, icon::boltColor(((px + 0.5) / size - x0) / width, ((py + 0.5) / size - y0) / height), c);
  } else {
    // The minimum applies up to size 16, where 0.045 * 16 = 0.72; from 17 on the share is larger,
    // 0.765 pixels, and reaches 2.16 at 48.
    double w = std::max(0.75, 0.045 * size) / size;
    base = icon::over({}, purple, cover([&](double x, double y) { return icon::distanceToEdges(bolt, x, y) <= w; }));
  }
  if (kind != Kind::Busy && kind != Kind::Failed) return base;
  icon::Dot dot = icon::statusDot();
  auto disc = [&](double r) {
    return cover([&](double x, double y) { return std::hypot(x - dot.centre.x, y - dot.centre.y) <= r; });
  };
  double ring = disc(dot.ring);
  // The ring disc also covers the dot's area, so the bolt is thinned out there first. Painting the
  // dot before this step would erase the dot as well.
  if (ring > 0) base.a *= 1 - ring;
  icon::Color colour = kind == Kind::Busy ? icon::Color{0x22 / 255.0, 0xC5 / 255.0, 0x5E / 255.0, 1}
                                          : icon::Color{0xEF / 255.0, 0x44 / 255.0, 0x44 / 255.0, 1};
  return icon::over(base, colour, disc(dot.radius));
}

}  // namespace

TEST(IconTray, EveryLookAndSizeIsPixelForPixelTheStraightDrawing) {
  std::vector<int> sizes;
  for (int size = 1; size <= 64; ++size) sizes.push_back(size);
  sizes.insert(sizes.end(), {96, 128, 256});
  for (int size : sizes) {
    for (Kind kind : kAllKinds) {
      auto want = icon::draw(size, [&](int x, int y) { return straightPixel(kind, x, y, size); });
      // Bytes are compared exactly, so even a rounding difference of one counts. The assertion
      // stops at the first image that differs, which names the look and size.
      ASSERT_EQ(icon::Tray(kind, size).pixels, want.pixels) << "kind " << static_cast<int>(kind) << " at " << size;
    }
  }
}
