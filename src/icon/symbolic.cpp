// The symbolic look of the tray icon as SVG, from the same polygon and dot
// as the drawing. Panels that theme their icons (GNOME's AppIndicator
// extension, Plasma) recolour the fill of path, rect and circle elements and
// paint the "success" and "error" classes in their own colours; strokes and
// masks would keep their colour, so the shapes are filled paths only and the
// ring around the dot is cut out with a clip path.
#include <fmt/format.h>

#include "icon/icon.h"

namespace icon {
namespace {

// Symbolic icons are designed on a 16-pixel grid.
constexpr double kGrid = 16;
// The one colour, a mid grey that reads on light and dark panels alike where
// a host draws the file as it stands.
constexpr std::string_view kInk = "#bebebe";
// How much of the colour the bolt keeps while nothing is found.
constexpr double kDimmed = 0.35;

std::string boltPath() {
  std::string d;
  for (const Point& p : boltPolygon())
    d += fmt::format("{}{:.4f},{:.4f}", d.empty() ? "M" : " L", p.x * kGrid, p.y * kGrid);
  return d + " Z";
}

// A full circle as two arcs, for paths.
std::string circlePath(Point c, double r) {
  double x = c.x * kGrid, y = c.y * kGrid, rr = r * kGrid;
  return fmt::format("M{0:.4f},{1:.4f} A{2:.4f},{2:.4f} 0 1 0 {3:.4f},{1:.4f} A{2:.4f},{2:.4f} 0 1 0 {0:.4f},{1:.4f} Z",
                     x - rr, y, rr, x + rr);
}

}  // namespace

std::string_view SymbolicName(Kind kind) {
  switch (kind) {
    case Kind::Idle: return "tarvel-link-idle-symbolic";
    case Kind::Found: return "tarvel-link-symbolic";
    case Kind::Busy: return "tarvel-link-busy-symbolic";
    case Kind::Failed: return "tarvel-link-failed-symbolic";
  }
  return "tarvel-link-symbolic";
}

std::string_view ThemeName(Kind kind) {
  switch (kind) {
    case Kind::Idle: return "tarvel-link-idle";
    case Kind::Found: return "tarvel-link";
    case Kind::Busy: return "tarvel-link-busy";
    case Kind::Failed: return "tarvel-link-failed";
  }
  return "tarvel-link";
}

std::string SymbolicSVG(Kind kind) {
  bool dim = kind == Kind::Idle || kind == Kind::Failed;
  bool dotted = kind == Kind::Busy || kind == Kind::Failed;
  Dot dot = statusDot();
  std::string body;
  if (dotted) {
    // Everything but the ring around the dot.
    body += fmt::format(
        "  <clipPath id=\"cut\">\n"
        "    <path clip-rule=\"evenodd\" d=\"M0,0 H{0} V{0} H0 Z {1}\"/>\n"
        "  </clipPath>\n",
        kGrid, circlePath(dot.centre, dot.ring));
  }
  body += fmt::format("  <path d=\"{}\" fill=\"{}\"{}{}/>\n", boltPath(), kInk,
                      dim ? fmt::format(" opacity=\"{}\"", kDimmed) : "", dotted ? " clip-path=\"url(#cut)\"" : "");
  if (dotted) {
    bool busy = kind == Kind::Busy;
    body += fmt::format("  <path class=\"{}\" d=\"{}\" fill=\"{}\"/>\n", busy ? "success" : "error",
                        circlePath(dot.centre, dot.radius), busy ? "#22c55e" : "#ef4444");
  }
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\">\n"
      "{1}"
      "</svg>\n",
      kGrid, body);
}

}  // namespace icon
