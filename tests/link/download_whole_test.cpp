// ctest-labels: threads
// The whole-file check beside a real download from the logger simulator: a
// logger that starts again from byte 0 leaves the check to start over too,
// and a download stopped midway ends the check's thread with it.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "link/mychron.h"
#include "link/whole_file.h"
#include "sim.h"
#include "support/threads.h"

namespace vero {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::HasSubstr;
using testing::Not;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct SimLogger {
  explicit SimLogger(sim::Options options) {
    auto started = sim::Simulator::Start(std::move(options));
    if (!started) ADD_FAILURE() << started.error();
    logger = std::move(*started);
    config.DeviceHost = "127.0.0.1";
    config.TCPPort = logger->TCPPort();
    config.KeepalivePort = logger->UDPPort();
    config.FrameTimeout = 500ms;
    config.ConnectTimeout = 500ms;
    config.RetryDelay = 100ms;
    config.KeepaliveInterval = 50ms;
  }
  std::unique_ptr<sim::Simulator> logger;
  Config config;
};

DeviceResult<WholeFile> downloadWhole(MyChron& client, const SessionInfo& session) {
  return DownloadWhole(session, [&](HeldBytesWatch* watch) { return client.Download(session, {}, watch); });
}

// The first connection sends the first stored block's length damaged, slowly
// enough for the check to have read it, then drops; the second is answered
// from byte 0. The copy kept is the second, whole, and the damage of the
// first must not show in its check.
TEST(DownloadWhole, ALoggerThatStartsAgainFromZeroGivesAWholeCheckedFile) {
  auto sessions = sim::generateSessions(1, 1 << 20);
  sim::Options options{.sessions = sessions, .chunk = 8192};
  options.connectionFaults[1] = {.dropAfter = 300'000, .flipByte = 3, .chunkDelay = 2ms};
  options.faults.restartAtZero = true;
  SimLogger s(std::move(options));
  MyChron client(s.config);
  const SessionInfo session{.Bytes = 1 << 20, .Name = "a_0001.xrz"};
  CaptureStderr();
  auto got = downloadWhole(client, session);
  const std::string log = GetCapturedStderr();
  ASSERT_TRUE(got) << got.error().Message << log;
  EXPECT_EQ(got->fault, "");
  EXPECT_TRUE(got->bytes == sessions[0].data);
  EXPECT_THAT(log, HasSubstr("the MyChron did not resume at byte"));
  EXPECT_THAT(log, Not(HasSubstr("arrived damaged")));
  EXPECT_EQ(s.logger->Recorded().connections.size(), 2u);
}

// Stopped while the file arrives: the download and its check end promptly
// and leave no thread behind.
TEST(DownloadWhole, AStopMidDownloadEndsTheCheckToo) {
  auto sessions = sim::generateSessions(1, 4 << 20);
  SimLogger s(sim::Options{.sessions = sessions, .chunk = 8192, .faults = {.chunkDelay = 1ms}});
  const int before = testsupport::ThreadCount();
  {
    MyChron client(s.config);
    const SessionInfo session{.Bytes = 4 << 20, .Name = "a_0001.xrz"};
    steady_clock::time_point stoppedAt;
    std::jthread stopper([&] {
      s.logger->WaitUntil(
          [](const sim::Record& r) { return !r.connections.empty() && r.connections.back().dataBytes >= 300'000; },
          5000ms);
      stoppedAt = steady_clock::now();
      client.Cancel();
    });
    CaptureStderr();
    auto got = downloadWhole(client, session);
    const auto returnedAt = steady_clock::now();
    GetCapturedStderr();
    stopper.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Kind, DeviceErrorKind::Cancelled);
    EXPECT_LT(std::chrono::duration<double>(returnedAt - stoppedAt).count(), 0.5);
  }
  // The client's keepalive and the check's thread are gone.
  EXPECT_TRUE(testsupport::ThreadsBackTo(before)) << testsupport::ThreadCount() << " threads, " << before << " before";
}

}  // namespace
}  // namespace vero
