// ctest-labels: tray-host
// ctest-timeout: 300
// The tray library under a real tray host: xfce4-panel with its system tray
// plugin on Xvfb and a private bus (tools/tray-host.sh). The panel must read
// the item (GetAll) and the menu (GetLayout), seen by a bus monitor, and a
// screenshot must show the icon's purple inside the panel. The program's own
// menu, as the panel reads it, holds its check boxes, and with the mock
// NetworkManager and a logger's network in reach, its Wi-Fi entries.
// Installed with its icon theme, the program shows the purple bolt in each of
// its four looks.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "icon/icon.h"
#include "support/nm_mock.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/xwd.h"
#include "systray/systray.h"
#include "tray/tray.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::Stream;

const std::string hostScript = std::string(TARVEL_SOURCE_DIR) + "/tools/tray-host.sh";
constexpr int panelSize = 40;  // the script's default

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// DISPLAY and DBUS_SESSION_BUS_ADDRESS from the host's env file (NAME='value').
void exportHostEnvironment(const std::filesystem::path& file) {
  std::istringstream lines(slurp(file));
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    ::setenv(line.substr(0, eq).c_str(), value.c_str(), 1);
  }
}

// Stops the host on every way out of the test.
struct Host {
  std::filesystem::path dir;
  ~Host() { testsupport::run(hostScript, {"stop", dir.string()}, {.timeout = 60s}); }
};

bool purple(const std::array<std::uint8_t, 3>& px) {
  auto [r, g, b] = px;
  return b > 150 && b > r + 20 && r > g + 15;
}

struct Seen {
  int inPanel = 0;
  int outside = 0;
};

Seen purpleOnScreen(const std::filesystem::path& file) {
  auto dumped = testsupport::run("xwd", {"-root", "-silent", "-out", file.string()});
  if (!dumped || dumped->exitCode != 0) return {};
  auto shot = testsupport::parseXwd(slurp(file));
  if (!shot) return {};
  Seen seen;
  for (int y = 0; y < shot->height; ++y)
    for (int x = 0; x < shot->width; ++x)
      if (purple(shot->at(x, y))) ++(y < panelSize ? seen.inPanel : seen.outside);
  return seen;
}

systray::Image trayImage(icon::Kind kind, int size) {
  icon::Image drawn = icon::Tray(kind, size);
  return {drawn.size, drawn.size, drawn.pixels};
}

TEST(TrayPanel, PanelShowsTheItemAndReadsItsMenu) {
  testsupport::TempDir dir;
  Host host{dir.Path() / "host"};
  auto started = testsupport::run(hostScript, {"start", host.dir.string()}, {.timeout = 90s});
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(started->exitCode, 0) << started->err;
  exportHostEnvironment(host.dir / "env");

  auto monitor = Process::Start("dbus-monitor",
                                {"--address", ::getenv("DBUS_SESSION_BUS_ADDRESS"), "type='method_call'"});
  ASSERT_TRUE(monitor) << monitor.error();
  // A monitor is told it lost its own name once it watches.
  ASSERT_TRUE(monitor->WaitFor(Stream::Out, "member=NameLost", 30s)) << monitor->Output(Stream::Err);

  systray::Tray tray({.id = "tarvel-vero", .log = {}});
  std::jthread runner([&] {
    auto ran = tray.Run(
        [&] {
          ASSERT_TRUE(tray.SetIcon({trayImage(icon::Kind::Found, 48), trayImage(icon::Kind::Found, 24)}));
          tray.SetTitle("Tarvel Vero");
          tray.SetTooltip("Tarvel Vero: MyChron found");
          tray.Add("Open Tarvel");
          tray.AddSeparator();
          tray.Add("Quit Tarvel Vero");
        },
        {});
    EXPECT_TRUE(ran) << ran.error().Error();
  });

  EXPECT_TRUE(monitor->WaitFor(
      Stream::Out, "path=/StatusNotifierItem; interface=org.freedesktop.DBus.Properties; member=GetAll", 60s))
      << "the panel never read the item";
  EXPECT_TRUE(monitor->WaitFor(Stream::Out, "path=/MenuBar; interface=com.canonical.dbusmenu; member=GetLayout", 60s))
      << "the panel never read the menu";

  // The panel draws the icon some time after reading it.
  Seen seen;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((seen = purpleOnScreen(dir.Path() / "screen.xwd")).inPanel < 50 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  EXPECT_GE(seen.inPanel, 50) << "no purple icon in the panel; the last screenshot is " << dir.Path() / "screen.xwd";
  EXPECT_EQ(seen.outside, 0) << "purple outside the panel";

  tray.Quit();
}

TEST(TrayPanel, ThePanelReadsTheProgramsMenuWithItsCheckBoxes) {
  testsupport::TempDir dir;
  Host host{dir.Path() / "host"};
  auto started = testsupport::run(hostScript, {"start", host.dir.string()}, {.timeout = 90s});
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(started->exitCode, 0) << started->err;
  exportHostEnvironment(host.dir / "env");

  // Every message with its arguments: the panel's GetLayout and our reply.
  auto monitor = Process::Start("dbus-monitor", {"--address", ::getenv("DBUS_SESSION_BUS_ADDRESS")});
  ASSERT_TRUE(monitor) << monitor.error();
  ASSERT_TRUE(monitor->WaitFor(Stream::Out, "member=NameLost", 30s)) << monitor->Output(Stream::Err);

  auto home = dir.Path() / "home";
  std::filesystem::create_directories(home / ".config" / "tarvel-link");
  std::ofstream(home / ".config" / "tarvel-link" / "welcome-shown") << "1\n";
  auto app = Process::Start(TARVEL_LINK_BIN,
                            {"--device", "127.0.0.1:9", "--port", std::to_string(testsupport::freePort())},
                            {.env = {{"HOME", home.string()},
                                     {"XDG_CONFIG_HOME", (home / ".config").string()},
                                     {"XDG_STATE_HOME", (home / ".state").string()},
                                     {"XDG_RUNTIME_DIR", home.string()},
                                     {"DUZIROR_EVED_DEVICE", "127.0.0.1:9"},
                                     {"DUZIROR_EVED_KEEPALIVE_PORT", "9"}}});
  ASSERT_TRUE(app) << app.error();
  EXPECT_TRUE(monitor->WaitFor(Stream::Out, "member=GetLayout", 60s)) << "the panel never read the menu";
  EXPECT_TRUE(monitor->WaitFor(Stream::Out, "string \"Save New Sessions Automatically\"", 60s))
      << app->Output(Stream::Err);
  // The entry after it, so that the whole entry has been printed.
  EXPECT_TRUE(monitor->WaitFor(Stream::Out, "string \"Check the Connection", 60s));
  auto seen = monitor->Output(Stream::Out);
  auto box = seen.find("string \"Save New Sessions Automatically\"");
  auto save = seen.find("string \"Save New Sessions to Downloads\"");
  ASSERT_NE(box, std::string::npos);
  EXPECT_LT(save, box) << "the check box stands below Save New Sessions to Downloads";
  // The panel asks for the check marks when it opens the menu.
  auto clicked = testsupport::run(hostScript, {"click", host.dir.string(), "20", "20"}, {.timeout = 30s});
  ASSERT_TRUE(clicked && clicked->exitCode == 0) << (clicked ? clicked->err : clicked.error());
  EXPECT_TRUE(monitor->WaitFor(Stream::Out, "string \"checkmark\"", 30s)) << seen.substr(seen.rfind("member="), 400);
  // The first check mark the panel is given is the new box's, with its label.
  seen = monitor->Output(Stream::Out);
  auto mark = seen.find("string \"checkmark\"");
  ASSERT_NE(mark, std::string::npos);
  auto entryStart = seen.rfind("int32 ", mark);
  auto label = seen.rfind("string \"Save New Sessions Automatically\"", mark);
  EXPECT_TRUE(label != std::string::npos && label > entryStart) << seen.substr(entryStart, mark - entryStart);
  app->SendSignal(SIGTERM);
  app->WaitForExit(20s);
}

// The PNG's pixels as RGB, rows top to bottom; empty when it cannot be read.
std::vector<std::array<std::uint8_t, 3>> pngPixels(const std::filesystem::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return {};
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> bytes(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) return {};
  std::vector<std::array<std::uint8_t, 3>> out(bytes.size() / 3);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {bytes[3 * i], bytes[3 * i + 1], bytes[3 * i + 2]};
  return out;
}

// Installed as the package installs it (the program beside its icon theme),
// the tray names its looks in the theme, and xfce4-panel draws the named
// icon over the pixmaps: each look must be the purple bolt, never the grey
// symbolic one, which is for hosts that ask for symbolic icons. The
// screenshots are tools/tray-screenshots.sh's, of the panel's strip around
// the icon.
TEST(TrayPanel, TheInstalledProgramShowsThePurpleBoltInEveryLook) {
  testsupport::TempDir dir;
  auto prefix = dir.Path() / "usr";
  auto installed = testsupport::run("cmake", {"--install", TARVEL_BUILD_DIR, "--prefix", prefix.string()},
                                    {.timeout = 120s});
  ASSERT_TRUE(installed && installed->exitCode == 0) << (installed ? installed->err : installed.error());
  ASSERT_EQ(tray::symbolicIconTheme((prefix / "bin/tarvel-link").string()), (prefix / "share/icons").string());

  auto shots = dir.Path() / "shots";
  testsupport::RunOptions options;
  options.env = {{"TARVEL_LINK_BIN", (prefix / "bin/tarvel-link").string()}};
  options.timeout = 240s;
  auto ran = testsupport::run(std::string(TARVEL_SOURCE_DIR) + "/tools/tray-screenshots.sh",
                              {TARVEL_BUILD_DIR, shots.string()}, options);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(ran->exitCode, 0) << ran->out << ran->err;
  for (const char* look : {"idle", "found", "busy", "failed"}) {
    SCOPED_TRACE(look);
    auto file = shots / (std::string("tray-") + look + ".png");
    auto pixels = pngPixels(file);
    ASSERT_FALSE(pixels.empty()) << file;
    int purplePixels = 0, grey = 0;
    for (const auto& px : pixels) {
      if (purple(px)) ++purplePixels;
      // The symbolic look's #bebebe over the dark panel: a light neutral grey.
      auto [lo, hi] = std::minmax({px[0], px[1], px[2]});
      if (hi - lo < 12 && lo > 70) ++grey;
    }
    EXPECT_GE(purplePixels, 200) << file;
    EXPECT_LT(grey, purplePixels / 4) << file;
  }
}

// The last reply to a dbusmenu GetLayout call in dbus-monitor's output;
// empty when there is none.
std::string lastLayout(const std::string& seen) {
  std::string found;
  for (std::size_t call = seen.find("member=GetLayout"); call != std::string::npos;
       call = seen.find("member=GetLayout", call + 1)) {
    const auto lineStart = seen.rfind('\n', call) + 1;
    const auto serialAt = seen.find(" serial=", lineStart);
    if (serialAt == std::string::npos || serialAt > call) continue;
    const auto serialEnd = seen.find(' ', serialAt + 8);
    const std::string replyTag = " reply_serial=" + seen.substr(serialAt + 8, serialEnd - serialAt - 8) + "\n";
    const auto reply = seen.find(replyTag, call);
    if (reply == std::string::npos) continue;
    // The reply runs to the next message's first line.
    std::size_t stop = std::string::npos;
    for (std::string_view next : {"\nmethod ", "\nsignal ", "\nerror "}) {
      stop = std::min(stop, seen.find(next, reply + 1));
    }
    found = seen.substr(reply, stop == std::string::npos ? std::string::npos : stop - reply);
  }
  return found;
}

// The menu item whose label text is, from any message that names it (the
// layout, or the property updates that show a hidden entry): the id that
// opens the item's struct before its properties. -1 when none names it.
int itemWithLabel(const std::string& seen, std::string_view label) {
  const auto at = seen.find(label);
  if (at == std::string::npos) return -1;
  const auto opened = seen.rfind("struct {", at);
  if (opened == std::string::npos) return -1;
  const auto id = seen.find("int32 ", opened);
  if (id == std::string::npos || id > at) return -1;
  return std::atoi(seen.c_str() + id + 6);
}

// Where the item with id stands in a layout, by the struct it opens; npos
// when it is not there.
std::size_t placeInLayout(const std::string& layout, int id) {
  const std::string tag = "int32 " + std::to_string(id) + "\n";
  for (auto at = layout.find(tag); at != std::string::npos; at = layout.find(tag, at + 1)) {
    auto before = layout.find_last_not_of(" \n", at - 1);
    if (before != std::string::npos && layout.compare(before - 7, 8, "struct {") == 0) return at;
  }
  return std::string::npos;
}

TEST(TrayPanel, WithALoggersNetworkInReachTheMenuOffersToJoinIt) {
  auto nm = testsupport::NetworkManagerMock::Start({});
  ASSERT_TRUE(nm) << nm.error();
  (*nm)->AddAccessPoint("logger", "AiM-MYC5-12345");
  testsupport::TempDir dir;
  Host host{dir.Path() / "host"};
  auto started = testsupport::run(hostScript, {"start", host.dir.string()}, {.timeout = 90s});
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(started->exitCode, 0) << started->err;
  exportHostEnvironment(host.dir / "env");
  auto monitor = Process::Start("dbus-monitor", {"--address", ::getenv("DBUS_SESSION_BUS_ADDRESS")});
  ASSERT_TRUE(monitor) << monitor.error();
  ASSERT_TRUE(monitor->WaitFor(Stream::Out, "member=NameLost", 30s)) << monitor->Output(Stream::Err);

  auto home = dir.Path() / "home";
  std::filesystem::create_directories(home / ".config" / "tarvel-link");
  std::ofstream(home / ".config" / "tarvel-link" / "welcome-shown") << "1\n";
  auto app = Process::Start(TARVEL_LINK_BIN,
                            {"--device", "127.0.0.1:9", "--port", std::to_string(testsupport::freePort())},
                            {.env = {{"HOME", home.string()},
                                     {"XDG_CONFIG_HOME", (home / ".config").string()},
                                     {"XDG_STATE_HOME", (home / ".state").string()},
                                     {"XDG_RUNTIME_DIR", home.string()},
                                     (*nm)->Env(),
                                     {"DUZIROR_EVED_DEVICE", "127.0.0.1:9"},
                                     {"DUZIROR_EVED_KEEPALIVE_PORT", "9"}}});
  ASSERT_TRUE(app) << app.error();
  EXPECT_TRUE(monitor->WaitFor(Stream::Out, "string \"Join AiM-MYC5-12345\"", 60s)) << app->Output(Stream::Err);
  EXPECT_TRUE(monitor->WaitFor(Stream::Out, "string \"Join the MyChron's Wi-Fi by Itself\"", 60s));
  // The last entry, so that the whole layout has been printed.
  EXPECT_TRUE(monitor->WaitFor(Stream::Out, "string \"Quit Tarvel Vero\"", 60s));
  // In the menu's layout: the Join entries above the save, the check box below the other one.
  // The Join entries are in the layout from the start, hidden, and shown by
  // property updates; the order is that of their ids in the layout.
  const auto seen = monitor->Output(Stream::Out);
  const auto layout = lastLayout(seen);
  ASSERT_FALSE(layout.empty());
  const int joinId = itemWithLabel(seen, "string \"Join AiM-MYC5-12345\"");
  const int saveId = itemWithLabel(seen, "string \"Save New Sessions to Downloads\"");
  const int eachTimeId = itemWithLabel(seen, "string \"Save New Sessions Automatically\"");
  const int boxId = itemWithLabel(seen, "string \"Join the MyChron's Wi-Fi by Itself\"");
  ASSERT_TRUE(joinId >= 0 && saveId >= 0 && eachTimeId >= 0 && boxId >= 0);
  const auto join = placeInLayout(layout, joinId), save = placeInLayout(layout, saveId);
  const auto eachTime = placeInLayout(layout, eachTimeId), box = placeInLayout(layout, boxId);
  ASSERT_NE(save, std::string::npos);
  ASSERT_NE(box, std::string::npos);
  EXPECT_LT(join, save);
  EXPECT_LT(eachTime, box);
  // Opening the menu asks for no scan: the logger's network is in reach.
  // The panel places the icon some time after it has read the menu, and a
  // click that comes first finds nothing there: it is given again until
  // the menu opens (a late opening still shows in the output).
  bool opened = false;
  for (int i = 0; i < 10 && !opened; ++i) {
    auto clicked = testsupport::run(hostScript, {"click", host.dir.string(), "20", "20"}, {.timeout = 30s});
    ASSERT_TRUE(clicked && clicked->exitCode == 0) << (clicked ? clicked->err : clicked.error());
    opened = monitor->WaitFor(Stream::Out, "member=AboutToShow", 3s);
  }
  EXPECT_TRUE(opened);
  if (const char* shot = ::getenv("TARVEL_MENU_SHOT")) {
    // For a person to look at: the open menu.
    testsupport::run("xwd", {"-root", "-silent", "-out", shot});
  }
  EXPECT_EQ((*nm)->Calls(testsupport::NetworkManagerMock::device, "RequestScan"), 0);
  app->SendSignal(SIGTERM);
  app->WaitForExit(20s);
}

}  // namespace
