// ctest-labels: browser
// The installed SVG icon drawn by a real SVG renderer: chromium, headless,
// takes a 256-pixel screenshot of it, which must show the same colours as
// the tray's own 256-pixel drawing inside the bolt (away from its edges,
// where the two anti-aliasings differ) and the page's white outside it.
// chromium loads only the local file; every name fails to resolve.
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icon/icon.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path svg = fs::path(TARVEL_BUILD_DIR) / "data" / "icons" / "tarvel-link.svg";

// The RGBA pixels of a PNG file, or empty when it cannot be read.
std::vector<png_byte> decode(const fs::path& path, int size) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  bool ok = int(image.width) == size && int(image.height) == size &&
            png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
  png_image_free(&image);
  return ok ? pixels : std::vector<png_byte>{};
}

bool onPath(const std::string& name) {
  auto ran = testsupport::run("sh", {"-c", "command -v \"$0\"", name});
  return ran && ran->exitCode == 0;
}

TEST(IconSvg, ChromiumDrawsItAsTheTrayDoes) {
  if (!onPath("chromium")) {
    const char* ci = std::getenv("CI");
    if (!ci || !*ci) GTEST_SKIP() << "missing: chromium; ./dev deps installs it";
    FAIL() << "CI is set but chromium is missing";
  }
  ASSERT_TRUE(fs::exists(svg)) << svg;
  constexpr int size = 256;
  testsupport::TempDir dir;
  fs::path shot = dir.Path() / "shot.png";
  testsupport::RunOptions options;
  options.timeout = 90s;
  auto ran = testsupport::run(
      "chromium",
      {"--headless", "--disable-gpu", "--no-sandbox", "--no-first-run", "--disable-background-networking",
       "--disable-component-update", "--disable-sync", "--no-proxy-server", "--disable-quic",
       "--host-resolver-rules=MAP * ~NOTFOUND", "--user-data-dir=" + (dir.Path() / "profile").string(),
       "--hide-scrollbars", "--force-device-scale-factor=1", "--window-size=256,256", "--screenshot=" + shot.string(),
       "file://" + svg.string()},
      options);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(ran->exitCode, 0) << ran->err;
  auto drawn = decode(shot, size);
  ASSERT_FALSE(drawn.empty()) << "no 256-pixel screenshot: " << ran->err;
  icon::Image tray = icon::Tray(icon::Kind::Found, size);

  // A pixel whose neighbours within two pixels all have this alpha.
  auto settled = [&](int x, int y, int alpha) {
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx) {
        int nx = x + dx, ny = y + dy;
        if (nx < 0 || ny < 0 || nx >= size || ny >= size) continue;
        if (tray.at(nx, ny)[3] != alpha) return false;
      }
    return true;
  };
  int inside = 0, outside = 0, worst = 0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const png_byte* got = &drawn[(std::size_t(y) * size + x) * 4];
      auto want = tray.at(x, y);
      if (settled(x, y, 255)) {
        ++inside;
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(got[c]) - int(want[c])));
      } else if (settled(x, y, 0)) {
        ++outside;
        for (int c = 0; c < 3; ++c) ASSERT_EQ(got[c], 255) << x << "," << y;
      }
    }
  }
  EXPECT_GT(inside, 8000);
  EXPECT_GT(outside, 30000);
  // Renderers round and dither gradients slightly differently.
  EXPECT_LE(worst, 3);
}

}  // namespace
