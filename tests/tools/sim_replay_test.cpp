// Reading captures into the simulator's replay: each connection's answers to
// its requests in the order captured, the logger's close after a cut frame, its keepalive
// answer (a 5S) or its silence (a 5), the captured pauses kept with timing,
// and files that are not captures.
#include "sim_replay.h"

#include <gtest/gtest.h>

#include <chrono>

#include "link/capture.h"
#include "link/frame.h"
#include "link/mychron.h"
#include "sim.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vero::Bytes;

const fs::path captures = fs::path(TARVEL_SOURCE_DIR) / "tests" / "replay";

std::size_t bytesOf(const sim::ReplayAnswer& a) {
  std::size_t n = 0;
  for (const auto& p : a.pieces) n += p.bytes.size();
  return n;
}

// Every answer to request, connection by connection, in the order captured.
std::vector<const sim::ReplayAnswer*> answersTo(const sim::Replay& replay, const Bytes& request) {
  std::vector<const sim::ReplayAnswer*> out;
  for (const auto& c : replay.connections)
    for (const auto& e : c.exchanges)
      if (e.request == request) out.push_back(&e.answer);
  return out;
}

TEST(LoadReplay, ADropAndItsResume) {
  auto replay = sim::loadReplay(captures / "drop-resume.pcap");
  ASSERT_TRUE(replay) << replay.error();
  ASSERT_EQ(replay->connections.size(), 2u);
  // Each connection starts with HELLO, answered alike.
  const auto& first = replay->connections[0].exchanges;
  const auto& second = replay->connections[1].exchanges;
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(first.front().request, vero::helloMessage());
  EXPECT_EQ(second.front().request, vero::helloMessage());
  EXPECT_EQ(first.front().answer.pieces.front().bytes, second.front().answer.pieces.front().bytes);
  // The first connection ends with the chunk the logger cut: part of a data
  // frame, then its close; nothing else closed.
  EXPECT_EQ(first.back().request, vero::ackMessage(8192));
  EXPECT_TRUE(first.back().answer.close);
  EXPECT_LT(bytesOf(first.back().answer), 8192u + 24);
  for (const auto& c : replay->connections) {
    EXPECT_FALSE(c.onAccept.close);
    for (const auto& e : c.exchanges) EXPECT_EQ(e.answer.close, &e == &first.back());
  }
  // The resumed connection asked for that chunk again and got all of it.
  const auto again = answersTo(*replay, vero::ackMessage(8192));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(bytesOf(*again[1]), 8192u + 24);  // the offset and the data, framed
  ASSERT_TRUE(replay->keepaliveReply);
  EXPECT_EQ(replay->keepaliveReply->size(), 236u);
}

TEST(LoadReplay, AMyChron5NeverAnswersItsKeepalive) {
  auto replay = sim::loadReplay(captures / "get-5.pcap");
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_FALSE(replay->keepaliveReply);
  const auto hellos = answersTo(*replay, vero::helloMessage());
  ASSERT_FALSE(hellos.empty());
  const auto& hello = hellos.front()->pieces.front().bytes;
  ASSERT_EQ(hello.size(), 28u);
  EXPECT_EQ(hello[12 + 5], 0x19);
}

TEST(LoadReplay, FilesThatAreNoCaptures) {
  testsupport::TempDir dir;
  EXPECT_FALSE(sim::loadReplay(dir.Write("notes.pcap", "not a capture at all")));
  EXPECT_FALSE(sim::loadReplay(dir.Path() / "missing.pcap"));
}

// A logger that waits 150 ms before every data frame: the capture keeps the
// pauses, and a replay with timing takes at least as long as they add up to.
TEST(Replay, TimingKeepsTheCapturedPauses) {
  testsupport::TempDir dir;
  const fs::path file = dir.Path() / "slow.pcap";
  const auto sessions = sim::generateSessions(1, 3000);
  vero::Config config;
  config.DeviceHost = "127.0.0.1";
  config.FrameTimeout = 3s;
  {
    auto logger = sim::Simulator::Start({.sessions = sessions, .chunk = 1000, .faults = {.chunkDelay = 150ms}});
    ASSERT_TRUE(logger) << logger.error();
    auto cap = vero::PacketCapture::CreateExactly(file);
    ASSERT_TRUE(cap);
    vero::Config c = config;
    c.TCPPort = (*logger)->TCPPort();
    c.KeepalivePort = (*logger)->UDPPort();
    c.Capture = *cap;
    vero::MyChron client(c);
    ASSERT_TRUE(client.Download({.Name = "a_0001.xrz"}));
  }
  auto replay = sim::loadReplay(file);
  ASSERT_TRUE(replay) << replay.error();
  // The capture's stamps are wall-clock time, which may be slewed, and a
  // sent frame is stamped once its write has returned: a pause may come out
  // a little under the logger's own.
  std::chrono::microseconds captured{0};
  for (std::uint32_t at : {0u, 1000u, 2000u}) {
    const auto a = answersTo(*replay, vero::ackMessage(at));
    ASSERT_FALSE(a.empty()) << at;
    EXPECT_GE(a.front()->pieces.front().pause, 145ms) << at;
    captured += a.front()->pieces.front().pause;
  }
  replay->timing = true;
  auto logger = sim::Simulator::Start({.replay = std::make_shared<const sim::Replay>(*replay)});
  ASSERT_TRUE(logger) << logger.error();
  config.TCPPort = (*logger)->TCPPort();
  config.KeepalivePort = (*logger)->UDPPort();
  vero::MyChron client(config);
  const auto began = std::chrono::steady_clock::now();
  auto got = client.Download({.Name = "a_0001.xrz"});
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(*got, sessions[0].data);
  EXPECT_GE(std::chrono::steady_clock::now() - began, captured);
}

}  // namespace
