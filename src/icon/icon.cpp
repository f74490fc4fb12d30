// Renders the bolt by sampling each pixel on an 8 x 8 grid: the filled looks
// count samples inside the polygon, the outline looks count samples within
// half a stroke of its edges, and the dot looks cut a transparent ring out of
// the bolt before painting the dot. PNG encoding goes through libpng.
#include "icon/icon.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace icon {
namespace {

// The design grid (44 units for 0.92 of the image) mapped to unit coordinates,
// centred horizontally on the bolt's 32-unit width.
constexpr double kScale = 0.92 / 44;
constexpr double kX0 = (1 - 32 * kScale) / 2;
constexpr double kY0 = (1 - 0.92) / 2;
constexpr double kBoxWidth = 32 * kScale;
constexpr double kBoxHeight = 0.92;

constexpr Point design(double x, double y) { return {(x - 8) * kScale + kX0, (y - 2) * kScale + kY0}; }

constexpr std::array<Point, 6> kBolt = {
    design(29.5, 2), design(8, 27.5), design(21.5, 27.5), design(17.5, 46), design(40, 18.5), design(26.5, 18.5),
};

constexpr Color hex(unsigned rgb) {
  return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1};
}

constexpr Color kPurple = hex(0x8B5CF6);
constexpr Color kStopLight = hex(0xC7B6FF);
constexpr Color kStopDark = hex(0x5F3DB5);
constexpr double kStopMiddle = 0.55;
constexpr Color kGreen = hex(0x22C55E);
constexpr Color kRed = hex(0xEF4444);

constexpr Point kDotCentre = {0.78, 0.8};
constexpr double kDotRadius = 0.2;
constexpr double kRingRadius = 0.27;

Color mix(Color a, Color b, double f) {
  return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f, 1};
}

// Squared distances decide every sample except those within a hair of the
// limit, where the square root of the straight definition decides: the
// pixels stay exactly what hypot() would draw, at a fraction of the cost.
struct Within {
  double limit, low, high;  // low and high bracket limit squared

  explicit Within(double r) : limit(r), low(r * r * (1 - 1e-9)), high(r * r * (1 + 1e-9)) {}

  bool operator()(double dx, double dy) const {
    double d2 = dx * dx + dy * dy;
    if (d2 < low) return true;
    if (d2 > high) return false;
    return std::hypot(dx, dy) <= limit;
  }
};

// Whether any of the pixel's samples may lie within margin of the box
// [x0, x1] x [y0, y1]; false only when all of them are certainly farther.
bool near(int px, int py, int size, double x0, double y0, double x1, double y1, double margin) {
  double m = margin + 1e-9;
  double left = static_cast<double>(px) / size, right = static_cast<double>(px + 1) / size;
  double top = static_cast<double>(py) / size, bottom = static_cast<double>(py + 1) / size;
  return right >= x0 - m && left <= x1 + m && bottom >= y0 - m && top <= y1 + m;
}

// The fraction of the pixel's 64 sub-cell centres for which in(x, y) holds.
template <typename Shape>
double coverage(int px, int py, int size, Shape in) {
  int count = 0;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      double x = (px + (j + 0.5) * 0.125) / size;
      double y = (py + (i + 0.5) * 0.125) / size;
      if (in(x, y)) ++count;
    }
  }
  return count * 0.015625;
}

double discCoverage(int px, int py, int size, double radius) {
  const Point c = kDotCentre;
  if (!near(px, py, size, c.x, c.y, c.x, c.y, radius)) return 0;
  Within within(radius);
  return coverage(px, py, size, [&](double x, double y) { return within(x - c.x, y - c.y); });
}

// The offset from (x, y) to the nearest point of the edge from a to b.
Point offsetToEdge(const Point& a, const Point& b, double x, double y) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double lengthSquared = dx * dx + dy * dy;
  double t = lengthSquared == 0 ? 0 : std::clamp(((x - a.x) * dx + (y - a.y) * dy) / lengthSquared, 0.0, 1.0);
  return {x - (a.x + t * dx), y - (a.y + t * dy)};
}

// Whether (x, y) lies within the stroke around the polygon's edges: the
// nearest point of each edge as distanceToEdges finds it.
bool onStroke(std::span<const Point> polygon, const Within& within, double x, double y) {
  for (std::size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
    const Point d = offsetToEdge(polygon[j], polygon[i], x, y);
    if (within(d.x, d.y)) return true;
  }
  return false;
}

struct Box {
  double x0, y0, x1, y1;
};

constexpr Box boxOf(const std::array<Point, 6>& polygon) {
  Box b{polygon[0].x, polygon[0].y, polygon[0].x, polygon[0].y};
  for (const Point& p : polygon) {
    b.x0 = std::min(b.x0, p.x), b.y0 = std::min(b.y0, p.y);
    b.x1 = std::max(b.x1, p.x), b.y1 = std::max(b.y1, p.y);
  }
  return b;
}

constexpr Box kBoltBox = boxOf(kBolt);

Color basePixel(Kind kind, int x, int y, int size) {
  const Box& box = kBoltBox;
  if (kind == Kind::Found || kind == Kind::Busy) {
    if (!near(x, y, size, box.x0, box.y0, box.x1, box.y1, 0)) return {};
    double c = coverage(x, y, size, [](double sx, double sy) { return inside(kBolt, sx, sy); });
    double u = ((x + 0.5) / size - kX0) / kBoxWidth;
    double v = ((y + 0.5) / size - kY0) / kBoxHeight;
    return over(Color{}, boltColor(u, v), c);
  }
  // The stroke is centred on the outline; at small sizes it keeps 1.5 pixels.
  double w = std::max(0.75, 0.045 * size) / size;
  if (!near(x, y, size, box.x0, box.y0, box.x1, box.y1, w)) return {};
  Within within(w);
  double c = coverage(x, y, size, [&](double sx, double sy) { return onStroke(kBolt, within, sx, sy); });
  return over(Color{}, kPurple, c);
}

Color pixelOf(Kind kind, int x, int y, int size) {
  Color base = basePixel(kind, x, y, size);
  if (kind != Kind::Busy && kind != Kind::Failed) return base;
  double ring = discCoverage(x, y, size, kRingRadius);
  if (ring > 0) base.a *= 1 - ring;
  Color dot = kind == Kind::Busy ? kGreen : kRed;
  return over(base, dot, discCoverage(x, y, size, kDotRadius));
}

std::uint8_t to8(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void flushNothing(png_structp) {}

// libpng reports errors by longjmp, so this frame holds nothing that needs a
// destructor: the caller owns the output and the row pointers.
bool encode(const Image& image, png_bytepp rows, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, appendBytes, flushNothing);
  png_set_IHDR(png, info, image.size, image.size, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::span<const Point> boltPolygon() { return kBolt; }

Dot statusDot() { return {kDotCentre, kDotRadius, kRingRadius}; }

Color boltColor(double u, double v) {
  double t = std::clamp((u + v) / 2, 0.0, 1.0);
  if (t < kStopMiddle) return mix(kStopLight, kPurple, t / kStopMiddle);
  return mix(kPurple, kStopDark, (t - kStopMiddle) / (1 - kStopMiddle));
}

Color over(Color dst, Color src, double coverage) {
  double h = src.a * coverage;
  double m = 1 - h;
  double a = dst.a * m + h;
  if (a == 0) return {};
  auto channel = [&](double d, double s) { return (d * dst.a * m + s * h) / a; };
  return {channel(dst.r, src.r), channel(dst.g, src.g), channel(dst.b, src.b), a};
}

bool inside(std::span<const Point> polygon, double x, double y) {
  bool in = false;
  for (std::size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
    const Point& pi = polygon[i];
    const Point& pj = polygon[j];
    if ((pi.y > y) != (pj.y > y) && x < (pj.x - pi.x) * (y - pi.y) / (pj.y - pi.y) + pi.x) in = !in;
  }
  return in;
}

double distanceToEdges(std::span<const Point> polygon, double x, double y) {
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
    const Point d = offsetToEdge(polygon[j], polygon[i], x, y);
    best = std::min(best, std::hypot(d.x, d.y));
  }
  return best;
}

Image draw(int size, const std::function<Color(int x, int y)>& pixel) {
  Image image{size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  auto out = image.pixels.begin();
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      Color c = pixel(x, y);
      *out++ = to8(c.r);
      *out++ = to8(c.g);
      *out++ = to8(c.b);
      *out++ = to8(c.a);
    }
  }
  return image;
}

Image Tray(Kind kind, int size) {
  return draw(size, [kind, size](int x, int y) { return pixelOf(kind, x, y, size); });
}

std::string PNG(const Image& image) {
  if (image.size <= 0) return {};
  std::vector<png_bytep> rows(image.size);
  for (int y = 0; y < image.size; ++y) {
    rows[y] = const_cast<png_bytep>(image.pixels.data() + static_cast<std::size_t>(y) * image.size * 4);
  }
  std::string out;
  if (!encode(image, rows.data(), &out)) return {};
  return out;
}

}  // namespace icon
