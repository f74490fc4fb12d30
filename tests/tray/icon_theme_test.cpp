// Which icon theme the tray names beside its pixmaps: the one an install put
// next to the program, only when it holds every look in colour and symbolic.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "icon/icon.h"
#include "support/process.h"
#include "tray/tray.h"

namespace {

namespace fs = std::filesystem;

constexpr icon::Kind looks[] = {icon::Kind::Idle, icon::Kind::Found, icon::Kind::Busy, icon::Kind::Failed};

// A prefix with the program and the looks, colour ones (0 to 3) and
// symbolic ones (4 to 7), but the one left out.
fs::path install(const testsupport::TempDir& dir, int leftOut = -1) {
  fs::path prefix = dir.Path() / "prefix";
  dir.Write("prefix/bin/tarvel-link", "");
  for (int i = 0; i < 4; ++i) {
    if (i != leftOut)
      dir.Write(fs::path("prefix/share/icons/hicolor/48x48/apps") / (std::string(icon::ThemeName(looks[i])) + ".png"),
                icon::PNG(icon::Tray(looks[i], 48)));
    if (i + 4 != leftOut)
      dir.Write(
          fs::path("prefix/share/icons/hicolor/scalable/apps") / (std::string(icon::SymbolicName(looks[i])) + ".svg"),
          icon::SymbolicSVG(looks[i]));
  }
  return prefix;
}

TEST(SymbolicIconTheme, IsTheInstallsThemeWhenEveryLookIsThere) {
  testsupport::TempDir dir;
  fs::path prefix = install(dir);
  EXPECT_EQ(tray::symbolicIconTheme((prefix / "bin/tarvel-link").string()), (prefix / "share/icons").string());
}

TEST(SymbolicIconTheme, IsNoneWithoutThem) {
  for (int missing = 0; missing < 8; ++missing) {
    testsupport::TempDir dir;
    fs::path prefix = install(dir, missing);
    EXPECT_EQ(tray::symbolicIconTheme((prefix / "bin/tarvel-link").string()), "") << missing;
  }
  // The build tree: the program in build/src/cli, no theme beside it.
  EXPECT_EQ(tray::symbolicIconTheme(TARVEL_LINK_BIN), "");
  EXPECT_EQ(tray::symbolicIconTheme(""), "");
}

}  // namespace
