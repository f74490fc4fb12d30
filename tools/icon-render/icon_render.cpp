// tarvel-icon-render: the application icon made from the tray's own drawing.
// Renders the filled ("found") bolt at each size the hicolor theme asks for,
// and writes an SVG of the same polygon and gradient: the gradient runs over
// the polygon's bounding box from (0, 0) to (1, 1) in objectBoundingBox
// units, which gives exactly the drawing's t = (u + v) / 2, and its stops are
// the drawing's own colours at t = 0, 0.55 and 1.
//
// It also writes the tray's other looks in colour at the same sizes, which
// the tray names for panels that draw theme icons, and its symbolic looks,
// one colour each, for panels that draw icons in their own colours (see
// icon::SymbolicSVG).
//
// usage: tarvel-icon-render DIR SIZE...
//   writes DIR/NAME-SIZE.png for each size and the theme name of each look
//   (tarvel-link-SIZE.png is the found look), DIR/tarvel-link.svg and
//   DIR/NAME.svg for the symbolic name of each look
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "icon/icon.h"

namespace {

namespace fs = std::filesystem;

// Where the drawing's middle gradient stop lies on t.
constexpr double middleStop = 0.55;
// The SVG's coordinate box: unit coordinates scaled to whole pixels of the
// largest PNG, so that the numbers stay readable.
constexpr int svgSize = 256;

int channel(double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

std::string hexColor(icon::Color c) {
  return fmt::format("#{:02x}{:02x}{:02x}", channel(c.r), channel(c.g), channel(c.b));
}

// The gradient colour at t, read from the drawing: u = v = t gives (u + v) / 2 = t.
std::string stopColor(double t) { return hexColor(icon::boltColor(t, t)); }

std::string svg() {
  std::string points;
  for (const icon::Point& p : icon::boltPolygon()) {
    if (!points.empty()) points += ' ';
    points += fmt::format("{:.4f},{:.4f}", p.x * svgSize, p.y * svgSize);
  }
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\">\n"
      "  <title>Tarvel Vero</title>\n"
      "  <defs>\n"
      "    <linearGradient id=\"bolt\" gradientUnits=\"objectBoundingBox\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">\n"
      "      <stop offset=\"0\" stop-color=\"{1}\"/>\n"
      "      <stop offset=\"{2}\" stop-color=\"{3}\"/>\n"
      "      <stop offset=\"1\" stop-color=\"{4}\"/>\n"
      "    </linearGradient>\n"
      "  </defs>\n"
      "  <polygon points=\"{5}\" fill=\"url(#bolt)\"/>\n"
      "</svg>\n",
      svgSize, stopColor(0), middleStop, stopColor(middleStop), stopColor(1), points);
}

bool writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.close();
  if (!out) std::fprintf(stderr, "tarvel-icon-render: could not write %s\n", path.c_str());
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tarvel-icon-render DIR SIZE...\n");
    return 2;
  }
  fs::path dir = argv[1];
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (int i = 2; i < argc; ++i) {
    std::string_view text = argv[i];
    int size = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (err != std::errc() || end != text.data() + text.size() || size < 1 || size > 4096) {
      std::fprintf(stderr, "tarvel-icon-render: not a size: %s\n", argv[i]);
      return 2;
    }
    for (icon::Kind kind : {icon::Kind::Idle, icon::Kind::Found, icon::Kind::Busy, icon::Kind::Failed}) {
      std::string png = icon::PNG(icon::Tray(kind, size));
      if (png.empty() || !writeFile(dir / fmt::format("{}-{}.png", icon::ThemeName(kind), size), png)) return 1;
    }
  }
  for (icon::Kind kind : {icon::Kind::Idle, icon::Kind::Found, icon::Kind::Busy, icon::Kind::Failed}) {
    if (!writeFile(dir / fmt::format("{}.svg", icon::SymbolicName(kind)), icon::SymbolicSVG(kind))) return 1;
  }
  return writeFile(dir / "tarvel-link.svg", svg()) ? 0 : 1;
}
