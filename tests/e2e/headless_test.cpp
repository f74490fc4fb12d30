// ctest-labels: threads
// The headless mode end to end: the real tarvel-link binary with --headless
// against the simulator executable on loopback. Its ready and state lines,
// the one save into --save-new-to and its report, a second run that skips
// everything, the port taken at start, SIGUSR1 during a download and with
// nothing moving, and the quit signals.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "sim.h"
#include "support/process.h"
#include "support/raw_http.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::Process;
using testsupport::Stream;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string rather
// than an error, so a missing save shows up as a mismatch when it is compared with session data.
std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The number after "downloading " in a state line, or none.
std::optional<int> percentOf(const std::string& line) {
  int p = 0;
  // sscanf returns 1 as soon as the number converts, whatever follows it: "state: downloading 42%:
  // ..." gives 42, while "state: working: ..." stops matching before the number and gives none.
  if (std::sscanf(line.c_str(), "state: downloading %d%%", &p) == 1) return p;
  return std::nullopt;
}

// A test calls startSim before headless, because headless builds the device address and the
// keepalive port from the tcp_ and udp_ that startSim fills in.
class Headless : public ::testing::Test {
 protected:
  // Both ports must be read from the ready line. A failed ASSERT here leaves only this helper, not
  // the calling test.
  void startSim(std::vector<std::string> args) {
    auto sim = Process::Start(TARVEL_SIM_BIN, args);
    ASSERT_TRUE(sim) << sim.error();
    sim_.emplace(std::move(*sim));
    auto ready = sim_->ReadLine(10s);
    ASSERT_TRUE(ready);
    ASSERT_EQ(std::sscanf(ready->c_str(), "listening tcp=%d udp=%d", &tcp_, &udp_), 2) << *ready;
  }

  // tarvel-link --headless on port, saving into folder when one is given.
  Process headless(int port, const std::string& folder = "", std::vector<std::string> args = {"--headless"}) {
    std::string device = fmt::format("127.0.0.1:{}", tcp_);
    // The caller's words stay in front of these options, so a test can put a command word first,
    // as with {"list", "--headless"}.
    args.insert(args.end(), {"--device", device, "--port", std::to_string(port)});
    if (!folder.empty()) args.insert(args.end(), {"--save-new-to", folder});
    // Home, config, state and runtime folders all lie under the test's own temporary folder, so a
    // run neither reads nor changes the user's files, and a test can look there for what was
    // written.
    auto p = Process::Start(TARVEL_LINK_BIN, args,
                            {.env = {{"HOME", home_.Path().string()},
                                     {"XDG_CONFIG_HOME", (home_.Path() / ".config").string()},
                                     {"XDG_STATE_HOME", (home_.Path() / ".state").string()},
                                     {"XDG_RUNTIME_DIR", home_.Path().string()},
                                     {"DUZIROR_EVED_DEVICE", device},
                                     {"DUZIROR_EVED_KEEPALIVE_PORT", std::to_string(udp_)},
                                     {"DUZIROR_EVED_TIMEOUT_MS", "3000"},
                                     {"DUZIROR_EVED_RETRY_DELAY_MS", "20"}},
                             .unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}});
    EXPECT_TRUE(p) << p.error();
    return std::move(*p);
  }

  // Lines of standard output up to and including the first that starts with
  // prefix; fails the test when none comes.
  static std::vector<std::string> linesUntil(Process& p, std::string_view prefix, std::chrono::seconds limit = 60s) {
    std::vector<std::string> lines;
    // The limit applies to each line, not to the whole wait. On success the matching line is the
    // last one returned; on failure the caller gets whatever came, so it checks the size before
    // indexing.
    while (auto line = p.ReadLine(limit)) {
      lines.push_back(*line);
      if (line->starts_with(prefix)) return lines;
    }
    ADD_FAILURE() << "no line starting " << prefix << "; got:\n" << testing::PrintToString(lines);
    return lines;
  }

  // Exit code 0 is required, so the program has to handle the signal and finish by itself.
  static void quit(Process& p, int sig = SIGTERM) {
    ASSERT_TRUE(p.SendSignal(sig));
    auto status = p.WaitForExit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exitCode, 0);
  }

  testsupport::TempDir home_;
  std::optional<Process> sim_;
  // Zero until startSim has read the simulator's ready line.
  int tcp_ = 0, udp_ = 0;
};

TEST_F(Headless, SavesNewSessionsOnceAtTheFirstFindThenSkipsThemNextTime) {
  // Chunks of under half a percent: most percentages are reached by several
  // updates, and only the first of them prints a line.
  startSim({"--generate", "3", "--session-size", "60000", "--chunk", "256", "--fault", "chunk-delay=2"});
  int port = testsupport::freePort();
  auto link = headless(port, "~/laps");
  EXPECT_EQ(link.ReadLine(), fmt::format("ready: http://127.0.0.1:{}", port));

  auto status = testsupport::roundTrip(port,
                                       testsupport::request("GET", "/status", port, {"Origin: http://localhost"}));
  ASSERT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(nlohmann::json::parse(status.body)["kind"], "app");

  auto lines = linesUntil(link, "note: ");
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "state: found: MyChron found at 127.0.0.1");
  // The brief working state may be collapsed into the first download's on a
  // loaded machine: the loop re-derives the state once for a burst of changes.
  EXPECT_TRUE(lines[1] == "state: working: Talking to the MyChron…" || lines[1].starts_with("state: downloading "))
      << lines[1];
  EXPECT_EQ(lines[lines.size() - 2], "save: saved 3, skipped 0");
  // The note names the folder --save-new-to chose, not the standard one.
  EXPECT_EQ(lines.back(), "note: Saved 3 new sessions to " + (home_.Path() / "laps").string() + ".");
  // Each file's percentages rise strictly: a label is printed once.
  std::optional<int> last;
  int downloads = 0, files = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto p = percentOf(lines[i]);
    if (!p) continue;
    ++downloads;
    if (!last || *p < *last) ++files;
    else EXPECT_GT(*p, *last) << lines[i];
    EXPECT_LE(*p, 100);
    EXPECT_EQ(lines[i], fmt::format("state: downloading {}%: Downloading a_000{}.xrz: {}%", *p, files, *p));
    last = p;
  }
  EXPECT_EQ(files, 3);
  EXPECT_GT(downloads, 6);
  auto sessions = sim::generateSessions(3, 60000, sim::SessionKind::Telemetry);
  fs::path dir = home_.Path() / "laps";
  for (const auto& s : sessions) EXPECT_TRUE(fileText(dir / s.name) == vero::asText(s.data)) << s.name;
  quit(link);
  EXPECT_FALSE(fs::exists(home_.Path() / ".state")) << "the headless mode opens no log file";

  auto again = headless(port, (home_.Path() / "laps").string());
  auto second = linesUntil(again, "note: ");
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second[second.size() - 2], "save: saved 0, skipped 3");
  EXPECT_EQ(second.back(), "note: Nothing new: every session is already in " + dir.string() + ".");
  quit(again, SIGINT);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
}

// With no folder given, nothing is saved. The ready and state lines show that the headless mode
// ran instead of the list command.
TEST_F(Headless, TheOptionWinsOverACommandWord) {
  startSim({"--generate", "1", "--session-size", "3000"});
  int port = testsupport::freePort();
  auto link = headless(port, "", {"list", "--headless"});
  EXPECT_EQ(link.ReadLine(), fmt::format("ready: http://127.0.0.1:{}", port));
  EXPECT_EQ(link.ReadLine(), "state: found: MyChron found at 127.0.0.1");
  quit(link);
}

TEST_F(Headless, ATakenPortFailsTheBridgeAndTheRunStillEndsOnSignal) {
  startSim({"--generate", "1", "--session-size", "3000"});
  // The port in addr is zero, so the kernel picks a free one and getsockname reads it back. The
  // socket stays open until the test ends, which keeps the port taken throughout.
  vero::Fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder.get(), 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  auto link = headless(port, (home_.Path() / "out").string());
  EXPECT_EQ(link.ReadLine(), "state: bridge-failed: Could not start the link for Tarvel");
  ASSERT_TRUE(link.WaitFor(Stream::Err, fmt::format("[app] WARNING: port {} is taken", port)));
  quit(link);
  // Compared after the exit, so this is the complete output: a single line, with no ready line and
  // no save, although a folder was given.
  EXPECT_EQ(link.Output(Stream::Out), "state: bridge-failed: Could not start the link for Tarvel\n");
  EXPECT_FALSE(fs::exists(home_.Path() / "out" / "a_0001.xrz"));
}

TEST_F(Headless, SigusrStopsTheDownloadOnceAndNeverEndsTheRun) {
  startSim({"--generate", "1", "--session-size", "400000", "--chunk", "1024", "--fault", "chunk-delay=10"});
  int port = testsupport::freePort();
  fs::path dir = home_.Path() / "out";
  auto link = headless(port, dir.string());
  // The prefix matches 1% as well as 10% to 19%. One chunk is about 0.26% of the file, so the
  // signals go out with most of the download still ahead.
  auto before = linesUntil(link, "state: downloading 1");
  // Signals of the same kind can merge while one is pending, so the program may see fewer than
  // twenty. However many arrive, the stop may be announced only once.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(link.SendSignal(SIGUSR1));
  auto lines = linesUntil(link, "note: ");
  ASSERT_GE(lines.size(), 3u);
  int stopping = 0;
  for (const auto& l : lines) {
    if (l.find(" stopping: Stopping…") != std::string::npos) {
      ++stopping;
      EXPECT_THAT(l, StartsWith("state: downloading "));
    }
  }
  EXPECT_EQ(stopping, 1) << testing::PrintToString(lines);
  EXPECT_EQ(lines[lines.size() - 2], "save: failed after 0: Stopped from the Tarvel Vero menu.");
  EXPECT_EQ(lines.back(), "note: Save stopped: Stopped from the Tarvel Vero menu.");
  EXPECT_FALSE(fs::exists(dir / "a_0001.xrz"));

  // Nothing moving now: a stop changes nothing and the run goes on.
  std::string out = link.Output(Stream::Out);
  ASSERT_TRUE(link.SendSignal(SIGUSR1));
  auto status = testsupport::roundTrip(port,
                                       testsupport::request("GET", "/status", port, {"Origin: http://localhost"}));
  EXPECT_EQ(status.status, 200);
  // A zero wait only polls: a status here would mean that the process has already ended.
  EXPECT_FALSE(link.WaitForExit(0ms)) << "SIGUSR1 ended the run";
  quit(link);
  std::string after = link.Output(Stream::Out).substr(out.size());
  EXPECT_THAT(after, testing::Not(HasSubstr("stopping")));
  EXPECT_THAT(after, testing::Not(HasSubstr("save:")));
}

}  // namespace
