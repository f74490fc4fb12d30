// The serve command end to end: the real tarvel-link binary running the
// bridge in the foreground against the simulator executable, both on
// loopback, asked with raw-socket requests as curl would send them; and the
// port-in-use failure with its message and exit code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/wording.h"
#include "sim.h"
#include "support/process.h"
#include "support/raw_http.h"

namespace {

using namespace std::chrono_literals;
using testsupport::freePort;
using testsupport::Process;
using testsupport::request;
using testsupport::roundTrip;

// Runs the generated-session simulator for each test and leaves starting tarvel-link to the test
// body, which picks the port. The simulator's arguments, 2 sessions of 3000 bytes, are repeated in
// the expected values below, so change them together.
class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = Process::Start(TARVEL_SIM_BIN, {"--generate", "2", "--session-size", "3000"});
    ASSERT_TRUE(sim) << sim.error();
    sim_.emplace(std::move(*sim));
    // The ready line is the only source of the two ports. Matching both gives 2 from sscanf;
    // anything less is a fatal failure, and gtest then skips the test body.
    auto ready = sim_->ReadLine(10s);
    ASSERT_TRUE(ready);
    ASSERT_EQ(std::sscanf(ready->c_str(), "listening tcp=%d udp=%d", &tcp_, &udp_), 2) << *ready;
  }

  // Passes the TCP port as an option and the UDP keepalive port through the environment. The
  // caller must keep the returned Process, since destroying it kills the server.
  std::expected<Process, std::string> serve(int port) {
    return Process::Start(TARVEL_LINK_BIN,
                          {"--device", fmt::format("127.0.0.1:{}", tcp_), "serve", "--port", std::to_string(port)},
                          {.env = {{"DUZIROR_EVED_KEEPALIVE_PORT", std::to_string(udp_)}}});
  }

  // Held for the whole test, because its destruction ends the simulator.
  std::optional<Process> sim_;
  int tcp_ = 0, udp_ = 0;
};

TEST_F(Serve, AnswersThePageThroughTheSimulator) {
  int port = freePort();
  auto link = serve(port);
  ASSERT_TRUE(link) << link.error();
  const auto words = vero::WordsFor("linux", false);
  // ReadLine takes standard output in order, so these three checks also fix the order of the
  // banner and allow nothing before it.
  EXPECT_EQ(link->ReadLine(),
            fmt::format("Tarvel Vero is running on {} only (http://127.0.0.1:{}).", words.Machine, port));
  EXPECT_EQ(link->ReadLine(), fmt::format("Keep this window open. In {}, with Tarvel already open, join the "
                                          "MyChron's Wi-Fi,",
                                          words.Browser));
  EXPECT_EQ(link->ReadLine(), "then choose Download from MyChron (WiFi). Press Ctrl-C here to stop.");
  // Requests may only follow this line; sent earlier, they could be refused because nothing
  // listens yet.
  ASSERT_TRUE(link->WaitFor(testsupport::Stream::Err,
                            fmt::format("[serve] listening on http://127.0.0.1:{} ({} only)", port, words.Machine)));

  auto list = roundTrip(port, request("GET", "/sessions", port, {"Origin: http://localhost"}));
  ASSERT_EQ(list.status, 200) << list.raw;
  auto sessions = nlohmann::json::parse(list.body)["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]["name"], "a_0001.xrz");

  auto file = roundTrip(port, request("GET", "/sessions/a_0002.xrz", port, {"Origin: http://localhost"}));
  ASSERT_EQ(file.status, 200) << file.raw;
  EXPECT_EQ(file.Header("Content-Disposition"), "attachment; filename=\"a_0002.xrz\"");
  EXPECT_EQ(file.Header("X-MyChron-Session"), "a_0002.xrz");
  EXPECT_EQ(file.Header("Content-Type"), "application/octet-stream");
  // Names count from 1 and the vector from 0, so a_0002.xrz is element 1. Comparing inside
  // EXPECT_TRUE keeps 3000 raw bytes out of a failure message.
  EXPECT_TRUE(file.body == vero::asText(sim::generateSessions(2, 3000)[1].data)) << "not the simulator's file";
  EXPECT_TRUE(
      link->WaitFor(testsupport::Stream::Err, "[serve] GET /sessions/a_0002.xrz (http://localhost) -> 200, 3 KB"));

  auto status = roundTrip(port, request("GET", "/status", port));
  ASSERT_EQ(status.status, 200);
  auto body = nlohmann::json::parse(status.body);
  EXPECT_EQ(body["kind"], "cli");
  EXPECT_EQ(body["busy"], false);
  EXPECT_EQ(body["device"]["found"], true);
  EXPECT_EQ(body["device"]["keepalive"], "answering");
  EXPECT_EQ(body["device"]["address"], "127.0.0.1");
}

// The program writes its captures itself: a serve that writes one maps
// neither libpcap nor the libdbus-1 that libpcap brings along.
TEST_F(Serve, ACaptureMapsNeitherLibpcapNorLibdbus) {
  // Declared before the process so that it is destroyed after it: the program has ended when its
  // capture folder is removed.
  testsupport::TempDir dir;
  int port = freePort();
  // Started directly because serve() has no place for --capture, which goes before the command
  // word.
  auto link = Process::Start(TARVEL_LINK_BIN,
                             {"--device", fmt::format("127.0.0.1:{}", tcp_), "--capture",
                              (dir.Path() / "serve.pcap").string(), "serve", "--port", std::to_string(port)},
                             {.env = {{"DUZIROR_EVED_DEVICE", fmt::format("127.0.0.1:{}", tcp_)},
                                      {"DUZIROR_EVED_KEEPALIVE_PORT", std::to_string(udp_)}}});
  ASSERT_TRUE(link) << link.error();
  ASSERT_TRUE(link->WaitFor(testsupport::Stream::Err, "listening on"));
  // Makes the program talk to the logger, so the capture has traffic to record before the maps are
  // read.
  auto list = roundTrip(port, request("GET", "/sessions", port, {"Origin: http://localhost"}));
  ASSERT_EQ(list.status, 200) << list.raw;
  // Read while the program runs, as its maps are gone once it exits.
  std::ifstream maps(fmt::format("/proc/{}/maps", link->Pid()));
  const std::string mapped((std::istreambuf_iterator<char>(maps)), {});
  // Guards the two checks below: an empty or unreadable maps file would contain neither library
  // and pass them.
  ASSERT_NE(mapped.find("libc.so"), std::string::npos);
  EXPECT_EQ(mapped.find("libpcap"), std::string::npos);
  EXPECT_EQ(mapped.find("libdbus-1"), std::string::npos);
  // A pcap file header alone is 24 bytes, so a larger file holds more than the header.
  EXPECT_GT(std::filesystem::file_size(dir.Path() / "serve.pcap"), 24u);
}

TEST_F(Serve, PortInUseEndsWithCode1) {
  int port = freePort();
  auto first = serve(port);
  ASSERT_TRUE(first) << first.error();
  // The first copy must hold the port before the second starts; otherwise the second could take it
  // and keep serving instead of ending.
  ASSERT_TRUE(first->WaitFor(testsupport::Stream::Err, "listening on"));
  auto second = testsupport::run(TARVEL_LINK_BIN, {"serve", "--port", std::to_string(port)});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->exitCode, 1);
  const auto words = vero::WordsFor("linux", false);
  // Compares the whole of standard error, so an extra log line fails the test too.
  EXPECT_EQ(second->err, fmt::format("Port {} is already in use. Another copy of Tarvel Vero ({}, or {}) is probably "
                                     "running already; use that one, or quit it first.\n",
                                     port, words.App, words.Serve));
  EXPECT_EQ(second->out, "") << "it never said it was running";
}

}  // namespace
