// ctest-labels: threads
// The tray application end to end: the real tarvel-link on a private session
// bus, against the simulator executable on loopback, with a stand-in tray
// host (watcher), notification server and file manager on the bus, and stub
// xdg-open and zenity programs on PATH that record what they are asked. The
// test drives the menu as a panel does (GetLayout, Event).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "desktop/desktop.h"
#include "icon/icon.h"
#include "sim.h"
#include "support/fake_desktop.h"
#include "support/fake_watcher.h"
#include "support/installed_copy.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/tray_host.h"
#include "tray/tray.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

constexpr int sessionCount = 3;
constexpr std::int64_t sessionSize = 64 * 1024;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A stub program that appends its arguments, one per line, and a line "--"
// to its record file; zenity answers with the code in its answer file (no
// when there is none).
void writeStub(const TempDir& dir, const std::string& name, bool answers) {
  std::string script =
      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.calls\"\necho -- >> "
      "\"$0.calls\"\n";
  if (answers) script += "[ -f \"$0.answer\" ] && exit \"$(cat \"$0.answer\")\"\nexit 1\n";
  auto path = dir.Write(name, script);
  ::chmod(path.c_str(), 0755);
}

// The calls a stub recorded, each as its list of arguments.
std::vector<std::vector<std::string>> stubCalls(const TempDir& dir, const std::string& name) {
  std::vector<std::vector<std::string>> calls(1);
  std::istringstream in(slurp(dir.Path() / (name + ".calls")));
  for (std::string line; std::getline(in, line);) {
    if (line == "--") {
      calls.emplace_back();
    } else {
      calls.back().push_back(line);
    }
  }
  calls.pop_back();
  return calls;
}

bool waitForCalls(const TempDir& dir, const std::string& name, std::size_t count,
                  std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (stubCalls(dir, name).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);  // a poll step
  }
  return true;
}

// A listener that holds a loopback port, as another program would.
class PortHolder {
 public:
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connection of a moment ago may leave the port in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { release(); }
  bool Ok() const { return ok_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool ok_ = false;
};

const std::string& installedBinary() { return testsupport::InstalledBinary(); }

// The status lines shown (the first ten entries are the status lines and
// the blank lines that pad the block), without the blank lines.
std::vector<std::string> statusLines(const std::vector<HostEntry>& menu) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < 10 && i < menu.size(); ++i) {
    if (menu[i].visible && !menu[i].label.empty()) out.push_back(shownLabel(menu[i].label));
  }
  return out;
}

// Where the entry labelled so is among the entries shown (separators too),
// as a person sees its place in the open menu; -1 when it is not shown.
int placeOf(const std::vector<HostEntry>& menu, const std::string& label) {
  int place = 0;
  for (const auto& e : menu) {
    if (!e.visible) continue;
    if (shownLabel(e.label) == label) return place;
    ++place;
  }
  return -1;
}

bool firstLineIs(const std::vector<HostEntry>& menu, const std::string& text) {
  return !menu.empty() && shownLabel(menu[0].label) == text;
}

// The status lines joined again, so that a wrapped outcome reads whole.
bool statusEndsWith(const std::vector<HostEntry>& menu, const std::string& text) {
  std::string joined;
  for (const auto& line : statusLines(menu)) joined += (joined.empty() ? "" : " ") + line;
  return joined.ends_with(text);
}

bool enabled(const std::vector<HostEntry>& menu, const std::string& label) {
  auto e = TrayHost::find(menu, label);
  return e && e->visible && e->enabled;
}

class TrayApp : public testing::Test {
 protected:
  void SetUp() override {
    auto bus = PrivateBus::Start();
    ASSERT_TRUE(bus) << bus.error();
    bus_.emplace(std::move(*bus));
    bus_->ExportAddress();
    auto desk = FakeDesktop::Start(bus_->Address(), {});
    ASSERT_TRUE(desk) << desk.error();
    desktop_ = std::move(*desk);
    writeStub(stubs_, "xdg-open", false);
    writeStub(stubs_, "zenity", true);
    port_ = freePort();
  }

  void TearDown() override {
    if (app_) {
      app_->SendSignal(SIGKILL);
      app_->WaitForExit();
    }
  }

  // Starts the simulator with extra arguments; its ports go into env().
  void startSimulator(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--generate", std::to_string(sessionCount), "--session-size",
                                  std::to_string(sessionSize)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto sim = Process::Start(TARVEL_SIM_BIN, args);
    ASSERT_TRUE(sim) << sim.error();
    auto ready = sim->ReadLine(20s);
    ASSERT_TRUE(ready);
    ASSERT_EQ(std::sscanf(ready->c_str(), "listening tcp=%d udp=%d", &tcp_, &udp_), 2) << *ready;
    sim_.emplace(std::move(*sim));
  }

  Spawn env(bool withBus = true) const {
    Spawn s;
    std::string device = "127.0.0.1:" + std::to_string(tcp_ ? tcp_ : 1);
    s.env = {{"HOME", home_.Path().string()},
             {"XDG_CONFIG_HOME", (home_.Path() / ".config").string()},
             {"XDG_STATE_HOME", stateHome_.empty() ? (home_.Path() / ".state").string() : stateHome_.string()},
             {"XDG_RUNTIME_DIR", home_.Path().string()},
             {"PATH", stubs_.Path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
             {"DUZIROR_EVED_DEVICE", device},
             {"DUZIROR_EVED_KEEPALIVE_PORT", std::to_string(udp_ ? udp_ : 1)},
             {"DUZIROR_EVED_RETRY_DELAY_MS", "50"}};
    if (withBus) s.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_->Address());
    s.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    if (tmpdir_.empty()) {
      s.unset.push_back("TMPDIR");
    } else {
      s.env.emplace_back("TMPDIR", tmpdir_.string());
    }
    if (!withBus) s.unset.push_back("DBUS_SESSION_BUS_ADDRESS");
    return s;
  }

  std::vector<std::string> args() const {
    std::vector<std::string> a{"--device", "127.0.0.1:" + std::to_string(tcp_ ? tcp_ : 1), "--port",
                               std::to_string(port_)};
    if (!command_.empty()) a.insert(a.begin(), command_);
    return a;
  }

  // Starts tarvel-link and connects to its item once it has registered.
  void startApp() {
    if (!watcherUp_) {
      auto w = watcher_.Start();
      ASSERT_TRUE(w) << w.error();
      watcherUp_ = true;
    }
    std::size_t before = watcher_.Registrations().size();
    auto a = args();
    std::string program = binary_;
    if (!wrapper_.empty()) {
      a.insert(a.begin(), binary_);
      a.insert(a.begin(), wrapper_.begin() + 1, wrapper_.end());
      program = wrapper_.front();
    }
    auto app = Process::Start(program, a, env());
    ASSERT_TRUE(app) << app.error();
    app_.emplace(std::move(*app));
    auto name = watcher_.WaitForRegistrations(before + 1, 20s);
    ASSERT_TRUE(name) << app_->Output(Stream::Err);
    auto host = TrayHost::Connect(bus_->Address(), *name);
    ASSERT_TRUE(host) << host.error();
    host_.emplace(std::move(*host));
  }

  std::vector<HostEntry> waitMenu(const std::function<bool(const std::vector<HostEntry>&)>& pred,
                                  const std::string& what) {
    auto [ok, menu] = host_->WaitMenu(pred);
    EXPECT_TRUE(ok) << what << "; menu: " << testing::PrintToString(TrayHost::Shown(menu)) << "\n"
                    << app_->Output(Stream::Err);
    return menu;
  }

  // The menu once it is whole: the tray adds its entries one by one, and a
  // layout read meanwhile may hold only the first ones. Quit is the last.
  std::vector<HostEntry> waitWholeMenu() {
    return waitMenu([](const auto& m) { return TrayHost::find(m, "Quit Tarvel Vero").has_value(); }, "the menu");
  }

  std::vector<HostEntry> waitFound() {
    return waitMenu([](const auto& m) { return firstLineIs(m, "MyChron found at 127.0.0.1"); }, "found");
  }

  void click(const std::string& label) {
    auto menu = host_->Menu();
    ASSERT_TRUE(menu) << menu.error();
    auto e = TrayHost::find(*menu, label);
    ASSERT_TRUE(e) << label;
    auto clicked = host_->Click(e->id);
    ASSERT_TRUE(clicked) << clicked.error();
  }

  // Quits from the menu and checks that the program ended with 0.
  void quit() {
    click("Quit Tarvel Vero");
    auto status = app_->WaitForExit(20s);
    ASSERT_TRUE(status) << "still running after Quit";
    EXPECT_EQ(status->exitCode, 0) << app_->Output(Stream::Err);
    app_.reset();
  }

  // The first notification of that summary, among those from the from-th on.
  std::optional<NotifyCall> notification(const std::string& summary, std::size_t from = 0) const {
    auto all = desktop_->Notifications();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].summary == summary) return all[i];
    }
    return std::nullopt;
  }

  std::optional<NotifyCall> waitNotification(const std::string& summary, std::size_t from = 0) const {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      if (auto n = notification(summary, from)) return n;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      desktop_->WaitForNotifications(desktop_->Notifications().size() + 1, 1s);
    }
  }

  fs::path saveFolder() const { return home_.Path() / "Downloads" / "MyChron"; }
  fs::path logFile() const { return home_.Path() / ".state" / "tarvel-vero" / "tarvel-vero.log"; }

  TempDir home_, stubs_;
  std::optional<PrivateBus> bus_;
  std::unique_ptr<FakeDesktop> desktop_;
  FakeWatcher watcher_;
  bool watcherUp_ = false;
  std::optional<Process> sim_, app_;
  std::optional<TrayHost> host_;
  int tcp_ = 0, udp_ = 0, port_ = 0;
  fs::path stateHome_;  // XDG_STATE_HOME when set
  fs::path tmpdir_;     // TMPDIR when set
  std::string binary_ = installedBinary();
  std::string command_;               // a command word before the options
  std::vector<std::string> wrapper_;  // a program that runs the binary (and its arguments)
};

}  // namespace

TEST_F(TrayApp, MenuInTheFoundPhase) {
  startSimulator();
  startApp();
  auto menu = waitFound();
  // The blank line is kept for the next outcome.
  EXPECT_EQ(
      TrayHost::Shown(menu),
      (std::vector<std::string>{"MyChron found at 127.0.0.1", "On Tarvel, choose Download from MyChron (WiFi), or",
                                "save new sessions here.", "", "—", "Open Tarvel", "Save New Sessions to Downloads",
                                "Save New Sessions Automatically", "Check the Connection…", "—", "Start at Login",
                                "Open Log", "About Tarvel Vero", "—", "Quit Tarvel Vero"}));
  for (std::size_t i = 0; i < 8; ++i) EXPECT_FALSE(menu[i].enabled) << i;
  EXPECT_TRUE(enabled(menu, "Save New Sessions to Downloads"));
  EXPECT_TRUE(enabled(menu, "Check the Connection…"));
  for (const char* box : {"Start at Login", "Save New Sessions Automatically"}) {
    auto entry = TrayHost::find(menu, box);
    ASSERT_TRUE(entry) << box;
    EXPECT_EQ(entry->toggleType, "checkmark") << box;
    EXPECT_EQ(entry->toggleState, 0) << box << " is off at first";
  }

  auto tip = host_->Tooltip();
  ASSERT_TRUE(tip) << tip.error();
  EXPECT_EQ(*tip, "Tarvel Vero: MyChron found at 127.0.0.1");
  // The icon is the filled bolt, as ARGB.
  auto icons = host_->Icon();
  ASSERT_TRUE(icons) << icons.error();
  ASSERT_FALSE(icons->empty());
  icon::Image want = icon::Tray(icon::Kind::Found, 48);
  auto big = std::ranges::find_if(*icons, [](const HostIcon& i) { return i.width == 48; });
  ASSERT_NE(big, icons->end());
  ASSERT_EQ(big->argb.size(), want.pixels.size());
  for (std::size_t p = 0; p < want.pixels.size(); p += 4) {
    ASSERT_EQ(big->argb[p], want.pixels[p + 3]) << p;
    ASSERT_EQ(big->argb[p + 1], want.pixels[p]) << p;
  }

  click("Open Tarvel");
  ASSERT_TRUE(waitForCalls(stubs_, "xdg-open", 1));
  EXPECT_EQ(stubCalls(stubs_, "xdg-open")[0], std::vector<std::string>{tray::dashboardAddress()});
  EXPECT_TRUE(tray::dashboardAddress().ends_with("/dashboard?duziror-eved=on"));

  click("Open Log");
  ASSERT_TRUE(waitForCalls(stubs_, "xdg-open", 2));
  EXPECT_EQ(stubCalls(stubs_, "xdg-open")[1], std::vector<std::string>{logFile().string()});

  click("About Tarvel Vero");
  auto about = waitNotification("About Tarvel Vero");
  ASSERT_TRUE(about);
  EXPECT_TRUE(about->body.starts_with("Tarvel Vero 1.1.0\n\nDownloads sessions from an AiM MyChron")) << about->body;
  quit();
}

TEST_F(TrayApp, SaveThenSaveAgain) {
  startSimulator();
  startApp();
  auto before = waitFound();
  click("Save New Sessions to Downloads");
  auto after = waitMenu([](const auto& m) { return statusEndsWith(m, "Saved 3 new sessions to Downloads > MyChron."); },
                        "the save's outcome");
  // The outcome takes the line kept for it: an aimed click still lands on
  // the entry it was aimed at.
  for (const char* entry :
       {"Open Tarvel", "Save New Sessions to Downloads", "Check the Connection…", "Start at Login", "Quit Tarvel Vero"})
    EXPECT_EQ(placeOf(after, entry), placeOf(before, entry)) << entry;
  auto sessions = sim::generateSessions(sessionCount, sessionSize, sim::SessionKind::Telemetry);
  for (const auto& s : sessions) {
    std::string got = slurp(saveFolder() / s.name);
    EXPECT_TRUE(got.size() == s.data.size() &&
                std::equal(got.begin(), got.end(), s.data.begin(),
                           [](char a, auto b) { return static_cast<std::uint8_t>(a) == b; }))
        << s.name;
  }
  ASSERT_TRUE(desktop_->WaitForShownItems(1));
  auto shown = desktop_->ShownItems();
  ASSERT_EQ(shown[0].uris.size(), 1u);
  EXPECT_EQ(shown[0].uris[0], "file://" + (saveFolder() / sessions.back().name).string());

  waitMenu([](const auto& m) { return enabled(m, "Save New Sessions to Downloads"); }, "found again");
  click("Save New Sessions to Downloads");
  waitMenu(
      [](const auto& m) { return statusEndsWith(m, "Nothing new: every session is already in Downloads > MyChron."); },
      "nothing new");
  ASSERT_TRUE(waitForCalls(stubs_, "xdg-open", 1)) << slurp(logFile());
  EXPECT_EQ(stubCalls(stubs_, "xdg-open")[0], std::vector<std::string>{saveFolder().string()});
  EXPECT_EQ(desktop_->ShownItems().size(), 1u);
  quit();
}

TEST_F(TrayApp, StopDuringADownload) {
  startSimulator({"--fault", "chunk-delay=150"});
  startApp();
  waitFound();
  ASSERT_TRUE(host_->WatchLabels());
  click("Save New Sessions to Downloads");
  auto downloading = waitMenu(
      [](const auto& m) { return enabled(m, "Stop Download") && m[0].label.starts_with("Downloading "); },
      "downloading");
  // The file name's underscore is doubled so that hosts show it, not take it
  // for an access key.
  ASSERT_FALSE(downloading.empty());
  EXPECT_TRUE(downloading[0].label.starts_with("Downloading a__0001.xrz: ")) << downloading[0].label;
  click("Stop Download");
  EXPECT_TRUE(host_->SawLabel("Stopping…"));
  auto stopped = waitNotification("Saving stopped");
  ASSERT_TRUE(stopped);
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(saveFolder())) files += e.is_regular_file();
  EXPECT_EQ(files, 0u);
  quit();
}

TEST_F(TrayApp, CheckTheConnection) {
  startSimulator();
  startApp();
  waitFound();
  // The welcome asks first (and is answered no); the check's question is yes.
  ASSERT_TRUE(waitForCalls(stubs_, "zenity", 1));
  stubs_.Write("zenity.answer", "0");
  click("Check the Connection…");
  ASSERT_TRUE(waitForCalls(stubs_, "zenity", 2));
  auto calls = stubCalls(stubs_, "zenity");
  auto& ask = calls.back();
  ASSERT_EQ(ask.size() >= 4, true);
  EXPECT_EQ(ask[0], "--question");
  EXPECT_TRUE(ask[1] == "--title=The connection works" || ask[1] == "--title=The check stopped part way") << ask[1];
  EXPECT_EQ(ask.back(), "--width=460");
  std::string text;
  for (std::size_t i = 2; i + 1 < ask.size(); ++i) text += (i > 2 ? "\n" : "") + ask[i];
  EXPECT_TRUE(text.starts_with("--text=")) << text;
  EXPECT_FALSE(text.starts_with("--text=Result: ")) << text;
  EXPECT_TRUE(text.starts_with("--text=Everything Tarvel Vero needs works with this MyChron.\n") ||
              text.starts_with("--text=Stopped at step "))
      << text;
  EXPECT_TRUE(
      text.ends_with("\n\nThe report is in Downloads > MyChron. If something failed, send it back with a note "
                     "of what you tried.\n\nOpen the report now?"))
      << text;
  ASSERT_TRUE(waitForCalls(stubs_, "xdg-open", 1));
  auto report = stubCalls(stubs_, "xdg-open")[0];
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(fs::path(report[0]).parent_path(), saveFolder());
  EXPECT_TRUE(fs::is_regular_file(report[0])) << report[0];
  quit();
}

// The entry starts the tray as this one was started: its --device and --port
// stay on the Exec line.
TEST_F(TrayApp, StartAtLoginOnAndOff) {
  startApp();
  auto entry = home_.Path() / ".config" / "autostart" / "tarvel-vero.desktop";
  waitMenu([](const auto& m) { return TrayHost::find(m, "Start at Login").has_value(); }, "the menu");
  click("Start at Login");
  waitMenu([](const auto& m) { return TrayHost::find(m, "Start at Login")->toggleState == 1; }, "checked");
  std::string text = slurp(entry);
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nName=Tarvel Vero\nComment=Download MyChron sessions over Wi-Fi "
            "for Tarvel\nExec=" +
                fs::canonical(installedBinary()).string() + " --device \"127.0.0.1:" + std::to_string(tcp_ ? tcp_ : 1) +
                "\" --port " + std::to_string(port_) + "\nTryExec=" + fs::canonical(installedBinary()).string() +
                "\nIcon=tarvel-link\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  click("Start at Login");
  waitMenu([](const auto& m) { return TrayHost::find(m, "Start at Login")->toggleState == 0; }, "unchecked");
  EXPECT_FALSE(fs::exists(entry));
  quit();
}

TEST_F(TrayApp, SaveAutomaticallyIsKeptInTheSettingsFile) {
  auto settings = home_.Path() / ".config" / "tarvel-link" / "settings";
  auto box = [](const std::vector<HostEntry>& m) { return TrayHost::find(m, "Save New Sessions Automatically"); };
  startApp();
  waitMenu([&](const auto& m) { return box(m).has_value(); }, "the menu");
  click("Save New Sessions Automatically");
  waitMenu([&](const auto& m) { return box(m)->toggleState == 1; }, "checked");
  EXPECT_NE(slurp(settings).find("save-new-sessions-automatically=on\n"), std::string::npos) << slurp(settings);
  quit();

  // The next start shows it as it was left, and turning it off is kept too.
  startApp();
  waitMenu([&](const auto& m) { return box(m) && box(m)->toggleState == 1; }, "checked at start");
  click("Save New Sessions Automatically");
  waitMenu([&](const auto& m) { return box(m)->toggleState == 0; }, "unchecked");
  EXPECT_NE(slurp(settings).find("save-new-sessions-automatically=off\n"), std::string::npos) << slurp(settings);
  EXPECT_TRUE(desktop_->Notifications().empty());
  quit();
}

// A settings file that cannot be understood is kept aside, and the user is
// told so once, by name, however often the settings are read after that.
TEST_F(TrayApp, ABrokenSettingsFileIsToldOnceWithTheNameItWasKeptUnder) {
  const auto folder = home_.Path() / ".config" / "tarvel-link";
  home_.Write(".config/tarvel-link/settings", "save-new-sessions-automatically=perhaps\n");
  startApp();
  auto told = waitNotification("Settings were reset");
  ASSERT_TRUE(told) << app_->Output(Stream::Err);
  EXPECT_NE(told->body.find((folder / "settings.broken").string()), std::string::npos) << told->body;
  auto box = [](const std::vector<HostEntry>& m) { return TrayHost::find(m, "Save New Sessions Automatically"); };
  waitMenu([&](const auto& m) { return box(m) && box(m)->toggleState == 0; }, "unchecked");
  click("Save New Sessions Automatically");
  waitMenu([&](const auto& m) { return box(m)->toggleState == 1; }, "checked");
  quit();
  int resets = 0;
  for (const auto& n : desktop_->Notifications()) resets += n.summary == "Settings were reset";
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(slurp(folder / "settings.broken"), "save-new-sessions-automatically=perhaps\n");
}

// A FIFO in the settings file's place is never waited on: the menu is whole
// (Quit included) and the user is told the file is not a regular one.
TEST_F(TrayApp, AFifoInPlaceOfTheSettingsFileLeavesTheMenuWhole) {
  const auto folder = home_.Path() / ".config" / "tarvel-link";
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder / "settings").c_str(), 0600), 0);
  startApp();
  waitMenu([](const auto& m) { return TrayHost::find(m, "Quit Tarvel Vero").has_value(); }, "the menu with Quit");
  auto told = waitNotification("Settings were reset");
  ASSERT_TRUE(told) << app_->Output(Stream::Err);
  EXPECT_NE(told->body.find("not a regular file"), std::string::npos) << told->body;
  quit();
}

TEST_F(TrayApp, SaveAutomaticallySavesWhenTheMyChronAppearsAndSaysHowMany) {
  home_.Write(".config/tarvel-link/settings", "save-new-sessions-automatically=on\n");
  startSimulator();
  startApp();
  auto told = waitNotification("Saved 3 new sessions");
  ASSERT_TRUE(told) << app_->Output(Stream::Err);
  EXPECT_EQ(told->body, "They are in " + saveFolder().string() + ".");
  for (int i = 1; i <= sessionCount; ++i) EXPECT_TRUE(fs::exists(saveFolder() / fmt::format("a_{:04d}.xrz", i)));
  waitMenu([](const auto& m) { return statusEndsWith(m, "Saved 3 new sessions to Downloads > MyChron."); },
           "the outcome");
  // Found to found saves nothing more, and a save with nothing new says nothing.
  click("Save New Sessions to Downloads");
  waitMenu(
      [](const auto& m) { return statusEndsWith(m, "Nothing new: every session is already in Downloads > MyChron."); },
      "nothing new");
  EXPECT_EQ(desktop_->Notifications().size(), 1u);
  quit();
}

TEST_F(TrayApp, SaveAutomaticallySaysWhyItCouldNotBeKept) {
  struct KeepCase {
    const char* what;
    std::function<void(const fs::path& folder)> spoil;
    std::vector<std::string> wrapper;
    const char* reason;
  };
  // Root may write anywhere: the second case runs the program without that power.
  const KeepCase cases[] = {
      {"a folder in its place",
       [](const fs::path& folder) { fs::create_directories(folder / "settings"); },
       {},
       "Is a directory"},
      {"a folder that cannot be written",
       [](const fs::path& folder) {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
       },
       {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"},
       "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto folder = home_.Path() / ".config" / "tarvel-link";
    fs::remove_all(folder);
    c.spoil(folder);
    wrapper_ = c.wrapper;
    startApp();
    auto box = [](const std::vector<HostEntry>& m) { return TrayHost::find(m, "Save New Sessions Automatically"); };
    waitMenu([&](const auto& m) { return box(m).has_value(); }, "the menu");
    std::size_t before = desktop_->Notifications().size();
    click("Save New Sessions Automatically");
    // (A folder in the file's place is also told once at the start.)
    auto found = waitNotification("Save New Sessions Automatically did not change", before);
    ASSERT_TRUE(found) << app_->Output(Stream::Err);
    const NotifyCall& told = *found;
    EXPECT_NE(told.body.find((folder / "settings").string()), std::string::npos) << told.body;
    EXPECT_NE(told.body.find(c.reason), std::string::npos) << told.body;
    auto menu = host_->Menu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(box(*menu)->toggleState, 0) << "the box shows the real state";
    quit();
    fs::permissions(folder, fs::perms::owner_all);
  }
}

TEST_F(TrayApp, WelcomeOnTheFirstRunOnly) {
  stubs_.Write("zenity.answer", "0");  // yes: start at login
  startApp();
  ASSERT_TRUE(waitForCalls(stubs_, "zenity", 1));
  auto first = stubCalls(stubs_, "zenity")[0];
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first[1], "--title=Tarvel Vero is running");
  std::string all;
  for (auto& a : first) all += a + "\n";
  EXPECT_NE(all.find("Then, in Chrome, Edge or Firefox, choose Download from MyChron (WiFi) on Tarvel."),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("Start Tarvel Vero by itself when you log in? You can change this any time from its menu."),
            std::string::npos);
  // The yes turned start at login on, and the check box follows.
  waitMenu(
      [](const auto& m) {
        auto login = TrayHost::find(m, "Start at Login");
        return login && login->toggleState == 1;
      },
      "start at login checked");
  EXPECT_TRUE(fs::exists(home_.Path() / ".config" / "autostart" / "tarvel-vero.desktop"));
  quit();
  // Quitting waits for the threads that show things, so a second welcome
  // would have been asked by the time the second run has quit.
  startApp();
  waitWholeMenu();
  quit();
  EXPECT_EQ(stubCalls(stubs_, "zenity").size(), 1u);
}

TEST_F(TrayApp, SecondCopyIsToldAndEnds) {
  startApp();
  waitWholeMenu();
  RunOptions opts;
  static_cast<Spawn&>(opts) = env();
  auto second = run(binary_, args(), opts);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->exitCode, 0) << second->err;
  EXPECT_NE(second->err.find("[app] another copy is already running; this one quits"), std::string::npos);
  auto told = waitNotification("Tarvel Vero is already running");
  ASSERT_TRUE(told);
  EXPECT_EQ(told->body, "It is in the system tray, as a purple bolt.");
  quit();
}

TEST_F(TrayApp, BusyPortThenTryAgain) {
  startSimulator();
  PortHolder holder(port_);
  ASSERT_TRUE(holder.Ok());
  startApp();
  auto failed = waitMenu([](const auto& m) { return firstLineIs(m, "Could not start the link for Tarvel"); },
                         "bridge-failed");
  auto lines = statusLines(failed);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("Something else on this computer is already using")) << lines[1];
  EXPECT_TRUE(enabled(failed, "Try Again"));
  EXPECT_FALSE(enabled(failed, "Check the Connection…"));
  EXPECT_TRUE(app_->WaitFor(Stream::Err, "WARNING: port " + std::to_string(port_) + " is taken"));

  holder.release();
  click("Try Again");
  auto found = waitFound();
  EXPECT_FALSE(TrayHost::find(found, "Try Again")->visible);
  // The reason took more lines than the found phase needs: the lines left
  // over, and Try Again's place, stay as blank lines, so that the entries
  // below are where they were.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(statusLines(found).size(), 3u);
  EXPECT_TRUE(found[3].visible);
  EXPECT_EQ(found[3].label, "");
  for (const char* entry : {"Open Tarvel", "Check the Connection…", "Start at Login", "Quit Tarvel Vero"})
    EXPECT_EQ(placeOf(found, entry), placeOf(failed, entry)) << entry;
  EXPECT_EQ(roundTrip(port_, request("GET", "/status", port_)).status, 200);
  quit();
}

TEST_F(TrayApp, NoTrayHostIsNotified) {
  auto app = Process::Start(binary_, args(), env());
  ASSERT_TRUE(app) << app.error();
  app_.emplace(std::move(*app));
  auto told = waitNotification("Tarvel Vero is running without an icon");
  ASSERT_TRUE(told) << app_->Output(Stream::Err);
  EXPECT_EQ(told->body,
            "This desktop shows no tray icons. On GNOME, turn on the AppIndicator extension (in the Extensions app). "
            "Tarvel can reach Tarvel Vero either way.");
}

TEST_F(TrayApp, WithoutASessionBus) {
  const std::string message =
      "No desktop session was found, so there is no tray icon. Tarvel can still reach Tarvel Vero while this runs; "
      "press Ctrl-C to stop.\n";
  auto app = Process::Start(binary_, args(), env(false));
  ASSERT_TRUE(app) << app.error();
  app_.emplace(std::move(*app));
  ASSERT_TRUE(app_->WaitFor(Stream::Err, "running without a tray on http://127.0.0.1:" + std::to_string(port_), 20s))
      << app_->Output(Stream::Err);
  EXPECT_TRUE(app_->Output(Stream::Err).starts_with(message)) << app_->Output(Stream::Err);
  EXPECT_EQ(roundTrip(port_, request("GET", "/status", port_)).status, 200);
  app_->SendSignal(SIGTERM);
  auto status = app_->WaitForExit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exitCode, 0);
  app_.reset();

  // With the port taken it ends at once with the reason.
  PortHolder holder(port_);
  ASSERT_TRUE(holder.Ok());
  RunOptions opts;
  static_cast<Spawn&>(opts) = env(false);
  auto busy = run(binary_, args(), opts);
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_EQ(busy->exitCode, 1);
  EXPECT_TRUE(busy->err.starts_with(message));
  EXPECT_NE(busy->err.find("\nSomething else on this computer is already using port " + std::to_string(port_) + ":"),
            std::string::npos)
      << busy->err;
  EXPECT_TRUE(busy->err.ends_with(". Quit it, then choose Try Again.\n")) << busy->err;
}

TEST_F(TrayApp, TrayCommandRunsItAndQuitIsLogged) {
  command_ = "tray";
  startApp();
  waitWholeMenu();
  quit();
  std::string log = slurp(logFile());
  EXPECT_NE(log.find("[app] Tarvel Vero 1.1.0 started from " + fs::canonical(installedBinary()).string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[app] quit\n"), std::string::npos) << log;
}

TEST_F(TrayApp, NoLogFileHidesOpenLog) {
  // A file where the log's folder should be: the log cannot be set up.
  stateHome_ = home_.Write("state", "not a folder");
  startApp();
  auto menu = waitMenu([](const auto& m) { return TrayHost::find(m, "Open Log").has_value(); }, "the menu");
  EXPECT_FALSE(TrayHost::find(menu, "Open Log")->visible);
  EXPECT_TRUE(TrayHost::find(menu, "About Tarvel Vero")->visible);
  quit();
}

TEST_F(TrayApp, FromATemporaryFolderAsksToExtractFirst) {
  tmpdir_ = home_.Path() / "tmp";
  fs::create_directories(tmpdir_ / "download");
  binary_ = (tmpdir_ / "download" / "tarvel-link").string();
  fs::copy_file(TARVEL_LINK_BIN, binary_);
  startApp();
  // The welcome is only told, and the notice follows it.
  auto welcome = waitNotification("Tarvel Vero is running");
  ASSERT_TRUE(welcome);
  EXPECT_TRUE(welcome->body.ends_with("It only ever reads from the logger.")) << welcome->body;
  auto notice = waitNotification("Extract Tarvel Vero first");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->body,
            "Tarvel Vero is running from a temporary folder, which goes away, so it could not start by itself next "
            "time. Quit it from its menu, extract the download to a folder that stays, and open it from there.");
  EXPECT_EQ(stubCalls(stubs_, "zenity").size(), 0u);

  std::size_t before = desktop_->Notifications().size();
  click("Start at Login");
  ASSERT_TRUE(desktop_->WaitForNotifications(before + 1));
  EXPECT_EQ(desktop_->Notifications().back().summary, "Extract Tarvel Vero first");
  EXPECT_FALSE(fs::exists(home_.Path() / ".config" / "autostart" / "tarvel-vero.desktop"));
  EXPECT_EQ(TrayHost::find(*host_->Menu(), "Start at Login")->toggleState, 0);
  quit();
}

// A notification server that takes every call and never answers: each call
// is given up after two seconds, only a few notifications wait, and neither
// a second copy nor quitting waits longer than one call may take.
TEST_F(TrayApp, ANotificationServerThatNeverAnswersStallsNothing) {
  desktop_.reset();
  auto hung = FakeDesktop::Start(bus_->Address(), {.neverAnswer = true});
  ASSERT_TRUE(hung) << hung.error();
  desktop_ = std::move(*hung);
  startApp();
  auto menu = waitMenu([](const auto& m) { return TrayHost::find(m, "About Tarvel Vero").has_value(); }, "the menu");

  RunOptions opts;
  static_cast<Spawn&>(opts) = env();
  auto began = std::chrono::steady_clock::now();
  auto second = run(binary_, args(), opts);
  auto secondTook = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->exitCode, 0) << second->err;
  EXPECT_LT(secondTook, 3s);
  EXPECT_TRUE(notification("Tarvel Vero is already running"));

  auto threads = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& t : fs::directory_iterator("/proc/" + std::to_string(app_->Pid()) + "/task")) ++n;
    return n;
  };
  std::size_t idle = threads();
  int about = TrayHost::find(menu, "About Tarvel Vero")->id;
  for (int i = 0; i < 5; ++i) {
    auto burst = host_->ClickBurst(about, 100);
    ASSERT_TRUE(burst) << burst.error();
  }
  // The clicks are taken at once and the menu goes on working.
  click("Open Tarvel");
  ASSERT_TRUE(waitForCalls(stubs_, "xdg-open", 1, 5s));
  EXPECT_LE(threads(), idle + 2) << "threads at rest " << idle;

  began = std::chrono::steady_clock::now();
  quit();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  std::size_t abouts = 0;
  for (auto& n : desktop_->Notifications()) abouts += n.summary == "About Tarvel Vero";
  EXPECT_GE(abouts, 1u);
  EXPECT_LE(abouts, 1 + desktop::maxPendingNotifications);
}

TEST_F(TrayApp, ASlowNotificationServerLeavesTheMenuWorking) {
  desktop_.reset();
  auto slow = FakeDesktop::Start(bus_->Address(), {.replyDelay = 10s});
  ASSERT_TRUE(slow) << slow.error();
  desktop_ = std::move(*slow);
  startApp();
  waitMenu([](const auto& m) { return TrayHost::find(m, "About Tarvel Vero").has_value(); }, "the menu");
  click("About Tarvel Vero");
  ASSERT_TRUE(waitNotification("About Tarvel Vero"));  // asked, and its answer is seconds away
  // The next click is handled while that notification still waits.
  click("Open Tarvel");
  ASSERT_TRUE(waitForCalls(stubs_, "xdg-open", 1, 5s));
  quit();
}

TEST_F(TrayApp, QuitDuringADownloadStopsIt) {
  startSimulator({"--fault", "chunk-delay=300"});
  startApp();
  waitFound();
  click("Save New Sessions to Downloads");
  waitMenu([](const auto& m) { return m[0].label.starts_with("Downloading "); }, "downloading");
  quit();
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(saveFolder())) files += e.is_regular_file();
  EXPECT_EQ(files, 0u);
}

TEST_F(TrayApp, BurstsOfClicksOnSaveOrCheckRunOneJobEach) {
  // Slow chunks keep the first job running while a whole burst arrives.
  startSimulator({"--fault", "chunk-delay=10"});
  startApp();
  auto menu = waitFound();
  ASSERT_TRUE(waitForCalls(stubs_, "zenity", 1));  // the welcome, answered no
  const int save = TrayHost::find(menu, "Save New Sessions to Downloads")->id;
  const int check = TrayHost::find(menu, "Check the Connection…")->id;
  auto idle = [](const auto& m) {
    return enabled(m, "Save New Sessions to Downloads") && enabled(m, "Check the Connection…");
  };

  auto burst = host_->ClickBurst(save, 500);
  ASSERT_TRUE(burst) << burst.error();
  waitMenu([&](const auto& m) { return idle(m) && statusEndsWith(m, "Saved 3 new sessions to Downloads > MyChron."); },
           "the save's outcome");
  burst = host_->ClickBurst(check, 500);
  ASSERT_TRUE(burst) << burst.error();
  ASSERT_TRUE(waitForCalls(stubs_, "zenity", 2));  // "Open the report now?", answered no
  // One more save queues behind whatever the bursts queued; once it has
  // ended, every job they started has run.
  waitMenu(idle, "idle after the check");
  click("Save New Sessions to Downloads");
  ASSERT_TRUE(waitForCalls(stubs_, "xdg-open", 1));  // nothing new: the folder opens
  quit();

  EXPECT_EQ(desktop_->ShownItems().size(), 1u);  // the first save revealed its last file
  EXPECT_EQ(stubCalls(stubs_, "xdg-open").size(), 1u);
  EXPECT_EQ(stubCalls(stubs_, "zenity").size(), 2u);
  // One check: its report and the capture beside it.
  std::size_t reports = 0, captures = 0;
  for (auto& e : fs::directory_iterator(saveFolder())) {
    if (!e.path().filename().string().starts_with("duziror-eved-diagnose-")) continue;
    reports += e.path().extension() == ".txt";
    captures += e.path().extension() == ".pcap";
  }
  EXPECT_EQ(reports, 1u);
  EXPECT_EQ(captures, 1u);
}

// Without zenity or kdialog, the welcome's and the check's questions are
// asked in notifications with buttons where the server draws them, and only
// told (counting as no) where it does not.
TEST_F(TrayApp, QuestionsInNotificationsWithButtons) {
  std::filesystem::remove(stubs_.Path() / "zenity");
  desktop_.reset();
  auto drawing = FakeDesktop::Start(bus_->Address(), {.capabilities = {"actions", "body"}});
  ASSERT_TRUE(drawing) << drawing.error();
  desktop_ = std::move(*drawing);
  startSimulator();
  startApp();
  const std::vector<std::string> yesOrNotNow{"yes", "Yes", "no", "Not now"};

  auto welcome = waitNotification("Tarvel Vero is running");
  ASSERT_TRUE(welcome);
  EXPECT_TRUE(
      welcome->body.ends_with("Start Tarvel Vero by itself when you log in? You can change this any time "
                              "from its menu."))
      << welcome->body;
  EXPECT_EQ(welcome->actions, yesOrNotNow);
  desktop_->InvokeAction(static_cast<std::uint32_t>(desktop_->Notifications().size()), "yes");
  waitMenu(
      [](const auto& m) {
        auto login = TrayHost::find(m, "Start at Login");
        return login && login->toggleState == 1;
      },
      "start at login checked");
  EXPECT_TRUE(fs::exists(home_.Path() / ".config" / "autostart" / "tarvel-vero.desktop"));

  waitFound();
  click("Check the Connection…");
  auto asked = waitNotification("The connection works");
  ASSERT_TRUE(asked);
  EXPECT_TRUE(asked->body.ends_with("\n\nOpen the report now?")) << asked->body;
  EXPECT_EQ(asked->actions, yesOrNotNow);
  desktop_->InvokeAction(static_cast<std::uint32_t>(desktop_->Notifications().size()), "yes");
  ASSERT_TRUE(waitForCalls(stubs_, "xdg-open", 1));
  EXPECT_EQ(fs::path(stubCalls(stubs_, "xdg-open")[0].at(0)).parent_path(), saveFolder());
  quit();
}

TEST_F(TrayApp, QuestionsToldWhereTheServerDrawsNoButtons) {
  std::filesystem::remove(stubs_.Path() / "zenity");
  startSimulator();
  startApp();
  auto welcome = waitNotification("Tarvel Vero is running");
  ASSERT_TRUE(welcome);
  EXPECT_TRUE(welcome->actions.empty());
  // A question nobody can answer here says how to get the same otherwise.
  EXPECT_EQ(welcome->body.find("Start Tarvel Vero by itself when you log in?"), std::string::npos) << welcome->body;
  EXPECT_TRUE(welcome->body.ends_with(
      "\n\nTo start Tarvel Vero by itself when you log in, turn on Start at Login in the bolt's menu."))
      << welcome->body;
  EXPECT_TRUE(welcome->body.starts_with("It is in the system tray, as a purple bolt.")) << welcome->body;
  waitFound();
  click("Check the Connection…");
  auto asked = waitNotification("The connection works");
  ASSERT_TRUE(asked);
  EXPECT_TRUE(asked->actions.empty());
  EXPECT_TRUE(asked->body.ends_with("\n\nOpen it from there to read it.")) << asked->body;
  quit();
  // Told is no: nothing was turned on or opened.
  EXPECT_FALSE(fs::exists(home_.Path() / ".config" / "autostart" / "tarvel-vero.desktop"));
  EXPECT_TRUE(stubCalls(stubs_, "xdg-open").empty());
}
