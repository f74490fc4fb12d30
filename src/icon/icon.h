// The tray icon, drawn in code: a purple lightning bolt in four looks (see
// kind.h), rendered at any square size into straight-alpha RGBA with 8 x 8
// supersampling, and encoded as PNG. Everything here is pure.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "icon/kind.h"

namespace icon {

// A colour with straight (not premultiplied) alpha, channels from 0 to 1.
struct Color {
  double r = 0, g = 0, b = 0, a = 0;
};

// A square 8-bit RGBA image, rows top to bottom, 4 bytes per pixel.
struct Image {
  int size = 0;
  std::vector<std::uint8_t> pixels;

  // The 4 bytes R, G, B, A of pixel (x, y).
  std::span<const std::uint8_t, 4> at(int x, int y) const {
    return std::span<const std::uint8_t, 4>(pixels.data() + (static_cast<std::size_t>(y) * size + x) * 4, 4);
  }
};

struct Point {
  double x = 0, y = 0;
};

// The variant `kind` at size x size pixels (size >= 1).
Image Tray(Kind kind, int size);

// The PNG encoding of the image (8-bit RGBA, default compression); empty if
// the encoder fails.
std::string PNG(const Image& image);

// The bolt's outline in unit coordinates ((0, 0) top left, (1, 1) bottom right).
std::span<const Point> boltPolygon();

// The status dot of the busy and failed looks, and the transparent ring cut
// around it, in unit coordinates.
struct Dot {
  Point centre;
  double radius = 0, ring = 0;
};
Dot statusDot();

// The symbolic (one-colour) look for panels that draw icons in their own
// colours: the theme name of the look's icon, and its SVG. The bolt is one
// path in a single colour, dimmed while nothing is found; the busy and
// failed dots carry the "success" and "error" classes that such panels paint
// in their own green and red.
std::string_view SymbolicName(Kind kind);
// The theme name of the look in colour, as drawn by Tray: the application
// icon's own name for the found look; SymbolicName is it with "-symbolic".
std::string_view ThemeName(Kind kind);
std::string SymbolicSVG(Kind kind);

// The gradient colour at (u, v) in the bolt's bounding box, from the light
// top-left corner to the dark bottom-right one.
Color boltColor(double u, double v);

// Source-over compositing of src onto dst with src's alpha scaled by coverage.
Color over(Color dst, Color src, double coverage);

// The even-odd rule.
bool inside(std::span<const Point> polygon, double x, double y);

// The distance from (x, y) to the nearest edge of the closed polygon.
double distanceToEdges(std::span<const Point> polygon, double x, double y);

// A size x size image with each pixel set from pixel(x, y), channels rounded
// to 8 bits.
Image draw(int size, const std::function<Color(int x, int y)>& pixel);

}  // namespace icon
