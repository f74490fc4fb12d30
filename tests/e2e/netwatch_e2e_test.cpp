// The headless mode meets real network changes: the simulator runs on the
// logger's side of a private namespace pair (192.0.2.1), tarvel-link
// --headless on this computer's side, and the test joins and leaves the
// logger's network by adding and removing 192.0.2.2/24. Joining is noticed
// at once, and with --save-each-time every appearance saves what is new,
// each session exactly once and byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "sim.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/raw_http.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::NetnsPair;
using testsupport::Process;
using Side = NetnsPair::Side;

// From the address appearing to the state line.
constexpr auto foundGoal = 300ms;

std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class NetworkChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NetnsPair::Create();
    if (!made) GTEST_SKIP() << made.error();
    net = std::move(*made);
  }

  // The logger with the first n sessions, on the ports it had before (if any).
  void startLogger(int n) {
    logger.reset();
    sim::Options o{.sessions = sim::generateSessions(n, 30000),
                   .address = NetnsPair::loggerAddress,
                   .tcpPort = tcp,
                   .udpPort = udp};
    auto started = net->In(Side::Logger, [&] { return sim::Simulator::Start(std::move(o)); });
    ASSERT_TRUE(started) << started.error();
    logger = std::move(*started);
    tcp = logger->TCPPort();
    udp = logger->UDPPort();
  }

  void startHeadless(std::vector<std::string> extra) {
    std::string device = fmt::format("{}:{}", NetnsPair::loggerAddress, tcp);
    std::vector<std::string> args{"--headless", "--device", device, "--port", "47815"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = net->In(Side::Host, [&] {
      return Process::Start(TARVEL_LINK_BIN, args,
                            {.env = {{"HOME", home.Path().string()},
                                     {"XDG_CONFIG_HOME", (home.Path() / ".config").string()},
                                     {"XDG_RUNTIME_DIR", home.Path().string()},
                                     {"DUZIROR_EVED_DEVICE", device},
                                     {"DUZIROR_EVED_KEEPALIVE_PORT", std::to_string(udp)},
                                     {"DUZIROR_EVED_TIMEOUT_MS", "3000"},
                                     {"DUZIROR_EVED_RETRY_DELAY_MS", "20"}},
                             .unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}});
    });
    ASSERT_TRUE(p) << p.error();
    link.emplace(std::move(*p));
  }

  // The next line that starts with prefix, skipping others; none on time-out.
  std::optional<std::string> lineStarting(std::string_view prefix, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = link->ReadLine(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      if (line->starts_with(prefix)) return line;
    }
    ADD_FAILURE() << "no line starting " << prefix << "\n" << link->Output(testsupport::Stream::Err);
    return std::nullopt;
  }

  // Joins and returns how long the found line took.
  std::chrono::milliseconds joinAndWaitFound() {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(net->Join());
    EXPECT_TRUE(lineStarting("state: found"));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }

  void leave() {
    ASSERT_TRUE(net->Leave());
    ASSERT_TRUE(lineStarting("state: waiting"));
  }

  std::unique_ptr<NetnsPair> net;
  testsupport::TempDir home;
  std::unique_ptr<sim::Simulator> logger;
  std::optional<Process> link;
  int tcp = 0, udp = 0;
};

TEST_F(NetworkChanges, JoiningIsFoundAtOnce) {
  startLogger(1);
  startHeadless({});
  ASSERT_TRUE(lineStarting("state: waiting"));
  EXPECT_LT(joinAndWaitFound(), foundGoal);
  leave();
  EXPECT_LT(joinAndWaitFound(), foundGoal) << "and again after leaving";
}

TEST_F(NetworkChanges, EachAppearanceSavesEveryNewSessionOnce) {
  auto folder = home.Path() / "laps";
  startLogger(2);
  startHeadless({"--save-new-to", folder.string(), "--save-each-time"});
  ASSERT_TRUE(lineStarting("state: waiting"));
  joinAndWaitFound();
  EXPECT_EQ(lineStarting("save: "), "save: saved 2, skipped 0");

  // Away and back three times; between two visits the logger may have
  // recorded new sessions (it is started again with more).
  const struct {
    int sessions;
    const char* line;
  } visits[] = {{3, "save: saved 1, skipped 2"}, {3, "save: saved 0, skipped 3"}, {5, "save: saved 2, skipped 3"}};
  for (const auto& v : visits) {
    leave();
    startLogger(v.sessions);
    joinAndWaitFound();
    EXPECT_EQ(lineStarting("save: "), v.line);
  }

  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 5u) << "each session once, nothing beside it";
  for (const auto& s : sim::generateSessions(5, 30000))
    EXPECT_EQ(fileText(folder / s.name), std::string(s.data.begin(), s.data.end())) << s.name;
}

}  // namespace
