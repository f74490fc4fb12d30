// Reading captures into the simulator's replay: the answers to each request
// in the order captured, the logger's close after a cut frame, its keepalive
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

TEST(LoadReplay, ADropAndItsResume) {
  auto replay = sim::loadReplay(captures / "drop-resume.pcap");
  ASSERT_TRUE(replay) << replay.error();
  // HELLO on both connections, answered alike.
  const auto& hellos = replay->answers.at(vero::helloMessage());
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(hellos[0].pieces.front().bytes, hellos[1].pieces.front().bytes);
  // The chunk the logger cut: part of a data frame, then its close.
  int closes = 0;
  for (const auto& [request, answers] : replay->answers) {
    for (const auto& a : answers) {
      if (!a.close) continue;
      ++closes;
      EXPECT_EQ(request, vero::ackMessage(8192));
      EXPECT_LT(bytesOf(a), 8192u + 24);
    }
  }
  EXPECT_EQ(closes, 1);
  // The resumed connection asked for that chunk again and got all of it.
  const auto& again = replay->answers.at(vero::ackMessage(8192));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(bytesOf(again[1]), 8192u + 24);  // the offset and the data, framed
  ASSERT_TRUE(replay->keepaliveReply);
  EXPECT_EQ(replay->keepaliveReply->size(), 236u);
  EXPECT_EQ(replay->onAccept.size(), 2u);
}

TEST(LoadReplay, AMyChron5NeverAnswersItsKeepalive) {
  auto replay = sim::loadReplay(captures / "get-5.pcap");
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_FALSE(replay->keepaliveReply);
  const auto& hello = replay->answers.at(vero::helloMessage()).front().pieces.front().bytes;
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
  for (std::uint32_t at : {0u, 1000u, 2000u}) {
    const auto& a = replay->answers.at(vero::ackMessage(at)).front();
    EXPECT_GE(a.pieces.front().pause, 150ms) << at;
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
  EXPECT_GE(std::chrono::steady_clock::now() - began, 450ms);
}

}  // namespace
