// ctest-labels: threads
// Saving new sessions each time the logger appears, against the in-process
// simulator with scripted looks: which appearances queue a save, that a
// second save skips what the first saved, that appearances during a save
// queue nothing, and that the web page's download goes before the save's
// next file. A change of network looks at once and counts silent looks
// afresh.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/app_fixture.h"
#include "base/wording.h"
#include "sim.h"
#include "support/process.h"
#include "support/raw_http.h"

namespace app {
namespace {

namespace fs = std::filesystem;

std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class EachTime : public ::testing::Test {
 protected:
  void SetUp() override { vero::SetWording(vero::WordsFor("linux", true)); }
  void TearDown() override {
    if (c) c->Shutdown();
  }

  void start(int sessions, std::chrono::milliseconds chunkDelay = 0ms) {
    sim::Options options{.sessions = sim::generateSessions(sessions, 40000), .chunk = 4096};
    options.faults.chunkDelay = chunkDelay;
    auto started = sim::Simulator::Start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    sim_ = std::move(*started);
    vero::Config config;
    config.SetDevice(sim_->Device());
    config.KeepalivePort = sim_->UDPPort();
    config.FrameTimeout = 2s;
    config.ConnectTimeout = 1s;
    config.RetryDelay = 20ms;
    c = NewController(0, config,
                      Hooks{.manualTicks = true,
                            .look =
                                [this] {
                                  ++looks;
                                  return inReach ? found() : offNetwork();
                                },
                            .watchNetwork = false});
    c->SaveEachTime(dir().string(), [this](const SaveResult& r) {
      std::lock_guard lock(mu);
      results.push_back(r);
    });
    c->Start();
  }

  fs::path dir() const { return tmp.Path() / "MyChron"; }

  std::vector<SaveResult> saves() {
    std::lock_guard lock(mu);
    return results;
  }

  // One look at once, as a change of network brings; waits for it to end.
  void lookNow(bool reach) {
    inReach = reach;
    int before = looks;
    c->NetworkChanged();
    ASSERT_TRUE(eventually([&] { return looks > before && !ControllerTestAccess::Looking(*c); }));
  }

  // A save asked for by hand runs after every job queued before it, so once
  // it is done, no save of the appearances can still be on its way.
  void settle() {
    std::promise<void> done;
    c->SaveNewSessions(dir().string(), [&](const SaveResult&) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  }

  testsupport::TempDir tmp;
  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<Controller> c;
  std::atomic<int> looks{0};
  std::atomic<bool> inReach{true};
  std::mutex mu;
  std::vector<SaveResult> results;
};

TEST_F(EachTime, EachNewAppearanceSavesWhatIsNewAndFoundToFoundSavesNothing) {
  start(3);
  ASSERT_TRUE(eventually([&] { return saves().size() == 1; }, 30s)) << "the first found state after start";
  EXPECT_EQ(saves()[0].Kind, SaveKind::Done);
  EXPECT_EQ(saves()[0].Files.size(), 3u);

  lookNow(true);
  settle();
  EXPECT_EQ(saves().size(), 1u) << "found to found queues nothing";

  lookNow(false);
  lookNow(true);
  ASSERT_TRUE(eventually([&] { return saves().size() == 2; }, 30s));
  EXPECT_EQ(saves()[1].Kind, SaveKind::Done);
  EXPECT_TRUE(saves()[1].Files.empty());
  EXPECT_EQ(saves()[1].Skipped, 3);
  for (const auto& s : sim::generateSessions(3, 40000)) {
    EXPECT_EQ(fileText(dir() / s.name), std::string(s.data.begin(), s.data.end())) << s.name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 3);
}

TEST_F(EachTime, AppearancesWhileASaveRunsQueueNothing) {
  start(3, 20ms);  // ten chunks a session: a save of about half a second or more
  ASSERT_TRUE(sim_->WaitUntil([](const sim::Record& r) { return r.chunkRequests > 0; }, 10s));
  lookNow(false);
  lookNow(true);
  lookNow(false);
  lookNow(true);
  ASSERT_TRUE(eventually([&] { return saves().size() == 1; }, 30s));
  settle();
  EXPECT_EQ(saves().size(), 1u);
  EXPECT_EQ(saves()[0].Files.size(), 3u);
}

TEST_F(EachTime, TurningItOffQueuesNothingMore) {
  start(2);
  ASSERT_TRUE(eventually([&] { return saves().size() == 1; }, 30s));
  c->SaveEachTime("", {});
  lookNow(false);
  lookNow(true);
  settle();
  EXPECT_EQ(saves().size(), 1u);
}

TEST_F(EachTime, APageDownloadDuringTheSaveGoesBeforeItsNextFileAndSucceeds) {
  start(5, 10ms);
  int port = c->Port();
  // The save is in its first file.
  ASSERT_TRUE(sim_->WaitUntil(
      [](const sim::Record& r) {
        for (const auto& conn : r.connections) {
          for (const auto& path : conn.requests) {
            if (path.ends_with("a_0001.xrz") && conn.offsets.size() > 1) return true;
          }
        }
        return false;
      },
      10s));
  auto page = std::async(std::launch::async, [&] {
    return testsupport::roundTrip(
        port, testsupport::request("GET", "/sessions/a_0005.xrz", port, {"Origin: http://localhost"}), 60s);
  });
  auto reply = page.get();
  ASSERT_EQ(reply.status, 200) << reply.raw.substr(0, 300);
  auto want = sim::generateSessions(5, 40000)[4].data;
  EXPECT_EQ(reply.body, std::string(want.begin(), want.end()));

  ASSERT_TRUE(eventually([&] { return saves().size() == 1; }, 60s));
  EXPECT_EQ(saves()[0].Kind, SaveKind::Done) << saves()[0].Message;
  EXPECT_EQ(saves()[0].Files.size(), 5u);

  // In the logger's own record: the page's file came right after the save's
  // first one, before its second.
  std::vector<std::string> files;
  for (const auto& conn : sim_->Recorded().connections) {
    for (const auto& path : conn.requests) {
      if (!path.empty()) files.push_back(fs::path(path).filename().string());
    }
  }
  ASSERT_GE(files.size(), 6u);
  EXPECT_EQ(files[0], "a_0001.xrz");
  EXPECT_EQ(files[1], "a_0005.xrz") << testing::PrintToString(files);
  EXPECT_EQ(files[2], "a_0002.xrz") << testing::PrintToString(files);
}

TEST_F(EachTime, AChangeOfNetworkLooksAtOnceAndCountsSilentLooksAfresh) {
  SteppedClock clock;
  std::atomic<int> n{0};
  auto controller = NewController(0, vero::Config{},
                                  Hooks{.now = [&] { return clock.now(); },
                                        .manualTicks = true,
                                        .look =
                                            [&] {
                                              ++n;
                                              return silentOn("10.0.0.7");
                                            },
                                        .watchNetwork = false});
  controller->Start();
  for (int i = 1; i < 5; ++i) {
    ASSERT_TRUE(eventually([&] { return n == i && !ControllerTestAccess::Looking(*controller); }));
    clock.Advance(3s);
    controller->Tick();
  }
  ASSERT_TRUE(eventually([&] { return n == 5 && !ControllerTestAccess::Looking(*controller); }));
  EXPECT_EQ(ControllerTestAccess::SilentLooks(*controller), 5);
  // Five silent looks: the next is 15 seconds away, and a tick 3 seconds on starts none.
  clock.Advance(3s);
  controller->Tick();
  EXPECT_FALSE(ControllerTestAccess::Looking(*controller));
  EXPECT_EQ(n, 5);
  // The change looks at once, as the first silent look on a new network.
  controller->NetworkChanged();
  ASSERT_TRUE(eventually([&] { return n == 6 && !ControllerTestAccess::Looking(*controller); }));
  EXPECT_EQ(ControllerTestAccess::SilentLooks(*controller), 1) << "the count started again";
  controller->Shutdown();
}

}  // namespace
}  // namespace app
