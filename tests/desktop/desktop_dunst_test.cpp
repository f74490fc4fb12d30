// ctest-labels: threads tray-host
// Questions in notifications against a real notification server: dunst on
// Xvfb and a private bus. Its context menu (dunstctl context) hands the
// notifications' buttons to the dmenu program of its configuration, one a
// line, and presses the one that program prints: a stub in that place picks
// the label the test asks for, which is how a test presses a real button.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "desktop/desktop.h"
#include "desktop/env_guard.h"
#include "support/private_bus.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;
namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);  // a poll step
  }
  return true;
}

class RealNotificationServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testsupport::PrivateBus::Start();
    ASSERT_TRUE(started) << started.error();
    bus_.emplace(std::move(*started));
    env_.Set("DBUS_SESSION_BUS_ADDRESS", bus_->Address());
    // No dialog program: the question goes to the notification server.
    env_.Set("PATH", (dir_.Path() / "bin").string() + ":/usr/bin:/bin");
    fs::create_directories(dir_.Path() / "bin");
    ASSERT_TRUE(vero::LogToFile(dir_.Path() / "test.log", 1 << 20));

    // -displayfd picks a free display and writes its number once it serves.
    auto x = Process::Start("/bin/sh", {"-c", "exec Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>\"$1\"",
                                        "sh", (dir_.Path() / "display").string()});
    ASSERT_TRUE(x) << x.error();
    xvfb_.emplace(std::move(*x));
    ASSERT_TRUE(eventually([&] { return slurp(dir_.Path() / "display").find('\n') != std::string::npos; }))
        << "Xvfb did not start";
    std::string display = slurp(dir_.Path() / "display");
    display.pop_back();
    env_.Set("DISPLAY", ":" + display);

    auto menu = dir_.Write("dmenu", "#!/bin/sh\ncat > \"$0.in\"\ngrep -m1 \"^#$(cat \"$0.answer\") (\" \"$0.in\"\n");
    fs::permissions(menu, fs::perms::owner_all);
    auto rc = dir_.Write("dunstrc", "[global]\n    dmenu = " + menu.string() + "\n");
    auto d = Process::Start("dunst", {"-config", rc.string()});
    ASSERT_TRUE(d) << d.error();
    dunst_.emplace(std::move(*d));
    ASSERT_TRUE(eventually([&] {
      return dunstctl({"count", "displayed"}) == "0";
    })) << "dunst did not start: "
        << dunst_->Output(testsupport::Stream::Err);
  }

  // dunstctl's output, trimmed.
  std::string dunstctl(const std::vector<std::string>& args) {
    auto r = testsupport::run("dunstctl", args, {.timeout = 10s});
    if (!r || r->exitCode != 0) return "(failed)";
    std::string out = r->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    auto start = out.find_first_not_of(' ');
    return start == std::string::npos ? out : out.substr(start);
  }

  fs::path menuInput() const { return dir_.Path() / "dmenu.in"; }
  void answerWith(const std::string& label) const { dir_.Write("dmenu.answer", label); }

  testsupport::TempDir dir_;
  EnvGuard env_;
  std::optional<testsupport::PrivateBus> bus_;
  std::optional<Process> xvfb_, dunst_;
};

}  // namespace

TEST_F(RealNotificationServer, AsksWithYesAndNotNowAndHearsTheButtonPressed) {
  struct Case {
    const char* name;
    std::vector<std::string> user;  // what dunstctl is told
    std::string label;              // the button the menu picks
    bool yes;
  } cases[] = {
      {"Yes pressed", {"context"}, "Yes", true},
      {"Not now pressed", {"context"}, "Not now", false},
      {"closed without a choice", {"close"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> answered = -1;
    std::jthread asker([&] { answered = desktop::Ask("Open the report now?", "The check ran & <passed>."); });
    ASSERT_TRUE(eventually([&] { return dunstctl({"count", "displayed"}) == "1"; }));
    EXPECT_EQ(answered, -1);  // waiting for the user
    answerWith(c.label);
    std::string told = dunstctl(c.user);
    asker.join();
    EXPECT_EQ(answered, c.yes ? 1 : 0) << told;
    if (c.user[0] == "context") {
      // The menu offered exactly the two buttons, each with its key.
      std::string offered = slurp(menuInput());
      EXPECT_NE(offered.find("#Yes (Open the report now?) ["), std::string::npos) << offered;
      EXPECT_NE(offered.find(",yes]"), std::string::npos) << offered;
      EXPECT_NE(offered.find("#Not now (Open the report now?) ["), std::string::npos) << offered;
      EXPECT_NE(offered.find(",no]"), std::string::npos) << offered;
      // Answered, the question leaves the screen.
      EXPECT_TRUE(eventually([&] { return dunstctl({"count", "displayed"}) == "0"; }));
    }
    dunstctl({"close-all"});
    ASSERT_TRUE(eventually([&] { return dunstctl({"count", "displayed"}) == "0"; }));
  }
}
