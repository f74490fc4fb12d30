// The application icon that the build installs: tarvel-icon-render must draw
// the tray's "found" bolt itself at every hicolor size (at 48 pixels the very
// bytes of the tray's icon), its SVG must carry the drawing's polygon and
// gradient stops, and the symbolic looks the same polygon and dot in one
// colour.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/desktop.h"
#include "icon/icon.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

const fs::path tool = fs::path(TARVEL_BUILD_DIR) / "tools" / "icon-render" / "tarvel-icon-render";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uint32_t bigEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

class IconRender : public ::testing::Test {
 protected:
  void render(const std::vector<std::string>& sizes) {
    std::vector<std::string> args = {dir_.Path().string()};
    args.insert(args.end(), sizes.begin(), sizes.end());
    auto ran = testsupport::run(tool.string(), args);
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(ran->exitCode, 0) << ran->err;
  }
  testsupport::TempDir dir_;
};

TEST_F(IconRender, PngsAreTheTrayDrawingOfTheFoundBolt) {
  render({"16", "22", "24", "32", "48", "64", "128", "256"});
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    std::string png = readFile(dir_.Path() / fmt::format("tarvel-link-{}.png", size));
    ASSERT_GT(png.size(), 24u) << size;
    // The IHDR chunk's width and height.
    EXPECT_EQ(bigEndian32(png, 16), std::uint32_t(size));
    EXPECT_EQ(bigEndian32(png, 20), std::uint32_t(size));
  }
  // The tray shows the same bytes when a logger is found.
  EXPECT_EQ(readFile(dir_.Path() / "tarvel-link-48.png"), desktop::TrayIcon(icon::Kind::Found));
  EXPECT_NE(readFile(dir_.Path() / "tarvel-link-48.png"), desktop::TrayIcon(icon::Kind::Idle));
  // Each other look in colour under the theme name the tray gives it, the
  // same bytes as its pixmap, so that a panel drawing the named icon shows
  // what a panel drawing the pixmap shows.
  for (auto [kind, name] : {std::pair{icon::Kind::Idle, "tarvel-link-idle"},
                            {icon::Kind::Found, "tarvel-link"},
                            {icon::Kind::Busy, "tarvel-link-busy"},
                            {icon::Kind::Failed, "tarvel-link-failed"}}) {
    EXPECT_EQ(icon::ThemeName(kind), name);
    EXPECT_EQ(std::string(icon::SymbolicName(kind)), std::string(name) + "-symbolic");
    EXPECT_EQ(readFile(dir_.Path() / fmt::format("{}-48.png", name)), desktop::TrayIcon(kind)) << name;
  }
}

// The numbers of the polygon's points attribute, in order.
std::vector<double> svgPoints(const std::string& svg) {
  const std::string key = "points=\"";
  auto at = svg.find(key);
  if (at == std::string::npos) return {};
  std::string list = svg.substr(at + key.size(), svg.find('"', at + key.size()) - at - key.size());
  for (char& c : list) {
    if (c == ',') c = ' ';
  }
  std::istringstream in(list);
  std::vector<double> numbers;
  for (double v; in >> v;) numbers.push_back(v);
  return numbers;
}

std::string hexOf(icon::Color c) {
  auto ch = [](double v) { return int(std::lround(v * 255)); };
  return fmt::format("#{:02x}{:02x}{:02x}", ch(c.r), ch(c.g), ch(c.b));
}

TEST_F(IconRender, SvgHasTheDrawingsPolygonAndGradient) {
  render({});
  std::string svg = readFile(dir_.Path() / "tarvel-link.svg");
  ASSERT_NE(svg.find("viewBox=\"0 0 256 256\""), std::string::npos) << svg;

  auto numbers = svgPoints(svg);
  auto polygon = icon::boltPolygon();
  ASSERT_EQ(numbers.size(), polygon.size() * 2) << svg;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    EXPECT_NEAR(numbers[2 * i], polygon[i].x * 256, 1e-4) << i;
    EXPECT_NEAR(numbers[2 * i + 1], polygon[i].y * 256, 1e-4) << i;
  }
  // Over the polygon's own box from corner to corner, t = (u + v) / 2.
  EXPECT_NE(svg.find("gradientUnits=\"objectBoundingBox\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\""), std::string::npos);
  for (auto [offset, t] : {std::pair{"0", 0.0}, {"0.55", 0.55}, {"1", 1.0}}) {
    auto stop = fmt::format("<stop offset=\"{}\" stop-color=\"{}\"/>", offset, hexOf(icon::boltColor(t, t)));
    EXPECT_NE(svg.find(stop), std::string::npos) << stop << "\n" << svg;
  }
  EXPECT_NE(svg.find("#c7b6ff"), std::string::npos);
  EXPECT_NE(svg.find("#5f3db5"), std::string::npos);
  EXPECT_NE(svg.find("fill=\"url(#bolt)\""), std::string::npos);
}

// The values of every attribute called name, in document order.
std::vector<std::string> attributes(const std::string& svg, const std::string& name) {
  std::vector<std::string> out;
  const std::string key = " " + name + "=\"";
  for (auto at = svg.find(key); at != std::string::npos; at = svg.find(key, at + 1)) {
    auto start = at + key.size();
    out.push_back(svg.substr(start, svg.find('"', start) - start));
  }
  return out;
}

// The numbers of a path's d attribute, commands and commas taken out.
std::vector<double> numbersOf(std::string d) {
  for (char& c : d) {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == ',') c = ' ';
  }
  std::istringstream in(d);
  std::vector<double> numbers;
  for (double v; in >> v;) numbers.push_back(v);
  return numbers;
}

TEST_F(IconRender, SymbolicLooksAreTheBoltInOneColour) {
  render({});
  struct Case {
    icon::Kind kind;
    std::string name, dotClass;
    bool dimmed;
  } cases[] = {
      {icon::Kind::Idle, "tarvel-link-idle-symbolic", "", true},
      {icon::Kind::Found, "tarvel-link-symbolic", "", false},
      {icon::Kind::Busy, "tarvel-link-busy-symbolic", "success", false},
      {icon::Kind::Failed, "tarvel-link-failed-symbolic", "error", true},
  };
  auto polygon = icon::boltPolygon();
  auto dot = icon::statusDot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(icon::SymbolicName(c.kind), c.name);
    std::string svg = readFile(dir_.Path() / (c.name + ".svg"));
    ASSERT_EQ(svg, icon::SymbolicSVG(c.kind));
    ASSERT_NE(svg.find("viewBox=\"0 0 16 16\""), std::string::npos) << svg;
    // Panels recolour the fill of paths; a stroke, a gradient, a mask or a
    // polygon element would keep its own colour or vanish.
    for (const char* kept : {"stroke", "Gradient", "<mask", "<polygon", "<image", "<text"}) {
      EXPECT_EQ(svg.find(kept), std::string::npos) << kept << "\n" << svg;
    }
    auto fills = attributes(svg, "fill");
    auto classes = attributes(svg, "class");
    ASSERT_EQ(fills.size(), c.dotClass.empty() ? 1u : 2u) << svg;
    EXPECT_EQ(fills[0], "#bebebe");
    EXPECT_EQ(classes, c.dotClass.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.dotClass});

    // The first path is the drawing's bolt polygon on the 16-pixel grid.
    auto d = attributes(svg, "d");
    std::size_t bolt = c.dotClass.empty() ? 0 : 1;  // after the clip path's
    ASSERT_GT(d.size(), bolt);
    auto numbers = numbersOf(d[bolt]);
    ASSERT_EQ(numbers.size(), polygon.size() * 2) << d[bolt];
    for (std::size_t i = 0; i < polygon.size(); ++i) {
      EXPECT_NEAR(numbers[2 * i], polygon[i].x * 16, 1e-3);
      EXPECT_NEAR(numbers[2 * i + 1], polygon[i].y * 16, 1e-3);
    }
    EXPECT_EQ(svg.find("opacity=") != std::string::npos, c.dimmed) << svg;
    if (c.dotClass.empty()) continue;
    // The dot and the ring cut around it, where the drawing puts them: each
    // circle starts at its leftmost point.
    EXPECT_NE(svg.find("clip-path=\"url(#cut)\""), std::string::npos);
    auto ring = numbersOf(d[0]);
    auto disc = numbersOf(d[2]);
    ASSERT_GE(ring.size(), 8u);  // the square M0,0 H16 V16 H0, then the circle
    ASSERT_GE(disc.size(), 5u);
    EXPECT_NEAR(ring[5], (dot.centre.x - dot.ring) * 16, 1e-3);
    EXPECT_NEAR(ring[6], dot.centre.y * 16, 1e-3);
    EXPECT_NEAR(ring[7], dot.ring * 16, 1e-3);
    EXPECT_NEAR(disc[0], (dot.centre.x - dot.radius) * 16, 1e-3);
    EXPECT_NEAR(disc[1], dot.centre.y * 16, 1e-3);
    EXPECT_NEAR(disc[2], dot.radius * 16, 1e-3);
  }
}

TEST_F(IconRender, RefusesASizeThatIsNotOne) {
  for (const char* size : {"0", "-4", "48px", ""}) {
    auto ran = testsupport::run(tool.string(), {dir_.Path().string(), size});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exitCode, 2) << size;
  }
}

}  // namespace
