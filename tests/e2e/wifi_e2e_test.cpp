// The round trip at the track, end to end: tarvel-link --headless
// --join-wifi on this computer's side of a private namespace pair, the
// simulator on the logger's side (192.0.2.1), and python-dbusmock's
// NetworkManager on a private system bus. When the program activates the
// logger's network, the mock's helper adds 192.0.2.2/24 on this computer's
// end, so the kernel's change reaches the program's watcher; coming back
// removes it. Every case compares NetworkManager's profiles before and after.
// ctest-timeout: 300
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "sim.h"
#include "support/netns.h"
#include "support/nm_mock.h"
#include "support/process.h"
#include "support/raw_http.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::NetnsPair;
using testsupport::NetworkManagerMock;
using testsupport::Process;
using Side = NetnsPair::Side;

constexpr int bridgePort = 47815;

std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NetnsPair::Create();
    if (!made) GTEST_SKIP() << made.error();
    net = std::move(*made);
  }

  void TearDown() override {
    link.reset();
    if (nm) {
      EXPECT_EQ(nm->Dump(), before) << "NetworkManager's profiles changed";
    }
  }

  void startNm(NetworkManagerMock::Options options = {}) {
    options.net = net.get();
    auto made = NetworkManagerMock::Start(options);
    ASSERT_TRUE(made) << made.error();
    nm = std::move(*made);
    before = nm->Dump();
  }

  // The logger with n sessions of that size, on the ports it had before (if any).
  // The old logger's listener lives on while a child that the NetworkManager
  // mock's link thread is spawning (ip, on a trip's end) holds a copy of it,
  // until that child's exec; the port is bound again once it is free.
  void startLogger(int n, int size = 30000) {
    logger.reset();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      sim::Options o{.sessions = sim::generateSessions(n, size),
                     .address = NetnsPair::loggerAddress,
                     .tcpPort = tcp,
                     .udpPort = udp};
      auto started = net->In(Side::Logger, [&] { return sim::Simulator::Start(std::move(o)); });
      if (started) {
        logger = std::move(*started);
        break;
      }
      ASSERT_TRUE(started.error().contains("Address already in use") && std::chrono::steady_clock::now() < deadline)
          << started.error();
      std::this_thread::sleep_for(20ms);
    }
    tcp = logger->TCPPort();
    udp = logger->UDPPort();
  }

  void startHeadless(std::vector<std::string> extra, std::string systemBus = "") {
    std::string device = fmt::format("{}:{}", NetnsPair::loggerAddress, tcp);
    std::vector<std::string> args{"--headless", "--device", device, "--port", std::to_string(bridgePort)};
    args.insert(args.end(), extra.begin(), extra.end());
    if (systemBus.empty() && nm) systemBus = nm->Address();
    auto p = net->In(Side::Host, [&] {
      return Process::Start(TARVEL_LINK_BIN, args,
                            {.env = {{"HOME", home.Path().string()},
                                     {"XDG_CONFIG_HOME", (home.Path() / ".config").string()},
                                     {"XDG_RUNTIME_DIR", home.Path().string()},
                                     {"DBUS_SYSTEM_BUS_ADDRESS", systemBus},
                                     {"DUZIROR_EVED_DEVICE", device},
                                     {"DUZIROR_EVED_KEEPALIVE_PORT", std::to_string(udp)},
                                     {"DUZIROR_EVED_TIMEOUT_MS", "3000"},
                                     {"DUZIROR_EVED_RETRY_DELAY_MS", "20"}},
                             .unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}});
    });
    ASSERT_TRUE(p) << p.error();
    link.emplace(std::move(*p));
    ASSERT_TRUE(lineStarting("state: waiting"));
  }

  void startJoining() { startHeadless({"--save-new-to", folder().string(), "--join-wifi"}); }

  // The next line that starts with prefix, skipping others; none on time-out.
  std::optional<std::string> lineStarting(std::string_view prefix, std::chrono::seconds limit = 40s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = link->ReadLine(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      if (line->starts_with(prefix)) return line;
    }
    ADD_FAILURE() << "no line starting " << prefix << "\nout:\n"
                  << link->Output(testsupport::Stream::Out) << "\nerr:\n"
                  << link->Output(testsupport::Stream::Err);
    return std::nullopt;
  }

  // The "wifi:" and "save:" lines up to and including the one starting with last.
  std::vector<std::string> linesUntil(std::string_view last, std::chrono::seconds limit = 40s) {
    std::vector<std::string> out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = link->ReadLine(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      if (line->starts_with("wifi: ") || line->starts_with("save: ")) out.push_back(*line);
      if (line->starts_with(last)) return out;
    }
    ADD_FAILURE() << "no line starting " << last << "\n" << link->Output(testsupport::Stream::Err);
    return out;
  }

  // The lines of one visit: joining, then joined and the save in either
  // order (the logger may answer before NetworkManager reports the
  // activation done), then back on the home network.
  void expectVisit(const std::string& ssid, const std::string& saved) {
    auto lines = linesUntil("wifi: back on ");
    ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "wifi: joining " + ssid);
    std::vector<std::string> middle{lines[1], lines[2]};
    std::ranges::sort(middle);
    EXPECT_EQ(middle, (std::vector<std::string>{saved, "wifi: joined " + ssid})) << testing::PrintToString(lines);
    EXPECT_EQ(lines[3], "wifi: back on Home-WiFi");
  }

  // Nothing starting with prefix is printed while window passes: the
  // program has seen the access point (it asked for its properties) and
  // then had window to act on it.
  void noLineFor(const std::string& ap, std::string_view prefix, std::chrono::milliseconds window = 2500ms) {
    ASSERT_TRUE(nm->WaitLogged("GetAll " + ap + " ")) << "the program never looked at the access point";
    auto deadline = std::chrono::steady_clock::now() + window;
    while (auto line = link->ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
               std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0))))) {
      EXPECT_FALSE(line->starts_with(prefix)) << *line << "\n" << link->Output(testsupport::Stream::Err);
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
  }

  void expectSaved(const fs::path& dir, int n, int size) {
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      (void)e;
      ++files;
    }
    EXPECT_EQ(files, std::size_t(n)) << dir;
    for (const auto& s : sim::generateSessions(n, size))
      EXPECT_EQ(fileText(dir / s.name), std::string(s.data.begin(), s.data.end())) << dir / s.name;
  }

  fs::path folder() const { return home.Path() / "laps"; }

  std::unique_ptr<NetnsPair> net;
  std::unique_ptr<NetworkManagerMock> nm;
  std::string before;
  testsupport::TempDir home;
  std::unique_ptr<sim::Simulator> logger;
  std::optional<Process> link;
  int tcp = 0, udp = 0;
};

TEST_F(RoundTrip, JoinsByItselfSavesAndComesBack) {
  startNm();
  startLogger(2);
  startJoining();
  nm->AddAccessPoint("logger1", "AiM-MYC5-12345");
  expectVisit("AiM-MYC5-12345", "save: saved 2, skipped 0");
  EXPECT_TRUE(nm->WaitActive("Home-WiFi"));
  expectSaved(folder() / "AiM-MYC5-12345", 2, 30000);
}

TEST_F(RoundTrip, TwoLoggersInTurnEachIntoItsOwnFolder) {
  startNm();
  startLogger(2);
  startJoining();
  auto first = nm->AddAccessPoint("logger1", "AiM-MYC5-11111");
  EXPECT_EQ(lineStarting("save: "), "save: saved 2, skipped 0");
  ASSERT_TRUE(lineStarting("wifi: back on Home-WiFi"));
  nm->RemoveAccessPoint(first);
  // The next kart's logger: its sessions also start at a_0001.
  startLogger(3, 40000);
  nm->AddAccessPoint("logger2", "MyChron5 ID 22222");
  expectVisit("MyChron5 ID 22222", "save: saved 3, skipped 0");
  expectSaved(folder() / "AiM-MYC5-11111", 2, 30000);
  expectSaved(folder() / "MyChron5 ID 22222", 3, 40000);
}

TEST_F(RoundTrip, NoAddressFromTheLoggerUsesAFixedOne) {
  startNm();
  startLogger(1);
  nm->NoAddress("AiM-MYC5-12345");
  startJoining();
  nm->AddAccessPoint("logger1", "AiM-MYC5-12345");
  ASSERT_TRUE(lineStarting("wifi: joining AiM-MYC5-12345"));
  // A page request now holds the visit for 20 s, long enough to look at it.
  net->In(Side::Host, [&] {
    return testsupport::roundTrip(bridgePort,
                                  testsupport::request("GET", "/sessions", bridgePort, {"Origin: http://localhost"}));
  });
  ASSERT_TRUE(lineStarting("wifi: joined AiM-MYC5-12345", 30s));
  auto [method, address] = nm->ActiveIpv4();
  EXPECT_EQ(method, "manual");
  EXPECT_TRUE(address.starts_with("10.0.0.") && address.ends_with("/16")) << address;
  ASSERT_TRUE(lineStarting("wifi: back on Home-WiFi"));
}

TEST_F(RoundTrip, APageDownloadDuringTheSaveDelaysComingBackAndSucceeds) {
  startNm();
  startLogger(3, 400000);
  startJoining();
  nm->AddAccessPoint("logger1", "AiM-MYC5-12345");
  ASSERT_TRUE(lineStarting("wifi: joined AiM-MYC5-12345"));
  auto session = sim::generateSessions(3, 400000)[2];
  auto asked = std::chrono::steady_clock::now();
  auto reply = net->In(Side::Host, [&] {
    return testsupport::roundTrip(
        bridgePort, testsupport::request("GET", "/sessions/" + session.name, bridgePort, {"Origin: http://localhost"}),
        60s);
  });
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::string(session.data.begin(), session.data.end()));
  EXPECT_EQ(lineStarting("save: "), "save: saved 3, skipped 0");
  ASSERT_TRUE(lineStarting("wifi: back on Home-WiFi", 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 20s) << "back only after 20 s without page requests";
  expectSaved(folder() / "AiM-MYC5-12345", 3, 400000);
}

TEST_F(RoundTrip, RefusedActivationIsToldOnceWithTheFix) {
  startNm();
  startLogger(1);
  nm->Refuse(true);
  startJoining();
  auto first = nm->AddAccessPoint("logger1", "AiM-MYC5-12345");
  auto line = lineStarting("wifi: could not join AiM-MYC5-12345: ");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("Not authorized"), std::string::npos) << *line;
  auto note = lineStarting("note: ");
  ASSERT_TRUE(note);
  EXPECT_NE(note->find("polkit"), std::string::npos);
  nm->RemoveAccessPoint(first);
  auto again = nm->AddAccessPoint("logger2", "AiM-MYC5-12345");
  noLineFor(again, "wifi: ");
  EXPECT_EQ(nm->ActiveOnWlan(), "Home-WiFi");
}

// Conditions that hold the automatic join back: none comes while they last.
TEST_F(RoundTrip, NoJoinWhileWifiIsOffOrAVpnIsActive) {
  startNm();
  startLogger(1);
  startJoining();
  nm->SetWireless(false);
  auto ap = nm->AddAccessPoint("logger1", "AiM-MYC5-12345");
  noLineFor(ap, "wifi: joining");
  // The same appearance is joined once Wi-Fi is on again.
  nm->SetWireless(true);
  ASSERT_TRUE(lineStarting("wifi: joining AiM-MYC5-12345"));
  ASSERT_TRUE(lineStarting("wifi: back on Home-WiFi"));
  nm->RemoveAccessPoint(ap);
  nm->AddVpn();
  before = nm->Dump();  // the VPN's profile is the user's
  auto again = nm->AddAccessPoint("logger2", "AiM-MYC5-12345");
  noLineFor(again, "wifi: ");
}

TEST_F(RoundTrip, TheUsersOwnVisitIsNeverEndedAndLeavingByHandPausesJoining) {
  startNm();
  auto mine = nm->AddProfile("My MyChron", "AiM-MYC5-12345");
  before = nm->Dump();
  startLogger(2);
  startJoining();
  // The user joins the logger from the desktop's menu; the visit saves, and
  // the program neither joins nor takes the computer off it.
  nm->ActivateAsUser(mine);
  EXPECT_EQ(linesUntil("save: "), std::vector<std::string>{"save: saved 2, skipped 0"});
  auto ap = nm->AddAccessPoint("logger1", "AiM-MYC5-12345");
  noLineFor(ap, "wifi: ");
  EXPECT_EQ(nm->ActiveOnWlan(), "My MyChron");
  // The user leaves by hand: no rejoin for this appearance, nor the next.
  nm->ActivateAsUser(nm->homeProfile);
  ASSERT_TRUE(nm->WaitActive("Home-WiFi"));
  nm->RemoveAccessPoint(ap);
  auto again = nm->AddAccessPoint("logger2", "AiM-MYC5-12345");
  noLineFor(again, "wifi: joining");
}

TEST_F(RoundTrip, WithoutNetworkManagerOneLineSaysWhyAndTheRestRuns) {
  startLogger(1);
  startHeadless({"--save-new-to", folder().string(), "--join-wifi"}, "unix:path=/nonexistent/tarvel-test-bus");
  EXPECT_TRUE(link->WaitFor(testsupport::Stream::Err, "Wi-Fi joins are off: "));
  // The logger joined some other way is still found and saved.
  ASSERT_TRUE(net->Join());
  EXPECT_EQ(lineStarting("save: "), "save: saved 1, skipped 0");
  auto err = link->Output(testsupport::Stream::Err);
  EXPECT_EQ(err.find("Wi-Fi joins are off"), err.rfind("Wi-Fi joins are off")) << "one line";
}

TEST(JoinWifiUsage, NeedsSaveNewToAndTheHeadlessMode) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"--headless", "--join-wifi"}, 2, "--save-new-to"},
      {{"--join-wifi", "--save-new-to", "/tmp/x"}, 2, "--headless"},
      {{"--headless", "--help"}, 0, "--join-wifi"},
  };
  for (const auto& c : cases) {
    auto r = testsupport::MustRun(TARVEL_LINK_BIN, c.args, 30s);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
