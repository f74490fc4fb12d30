// ctest-labels: threads
// The gate on its own: its shared state (what counts as a change, announced
// outside the lock; equality by contents; a stop while idle), its one user
// of the logger at a time, and the whole download every user takes.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "gate/gate_fixture.h"

namespace vero {
namespace {

TEST(GateState, UpdateAnnouncesOnlyChangesOutsideTheLock) {
  LoggerGate gate(Config{});
  int calls = 0;
  gate.OnChange = [&] {
    ++calls;
    gate.Snapshot();  // would deadlock if the lock were still held
  };
  gate.Update([](GateSnapshot& s) { s.Busy = true; });
  gate.Update([](GateSnapshot& s) { s.Busy = true; });
  EXPECT_EQ(calls, 1);
  gate.Update([](GateSnapshot& s) {
    s.Transfer = std::make_shared<const TransferProgress>(TransferProgress{"a.xrz", 10, 20});
  });
  // A new record with the same numbers is no change.
  gate.Update([](GateSnapshot& s) {
    s.Transfer = std::make_shared<const TransferProgress>(TransferProgress{"a.xrz", 10, 20});
  });
  EXPECT_EQ(calls, 2);
  gate.Note("Sent a.xrz (2 KB) to Tarvel.", false);
  gate.Note("Sent a.xrz (2 KB) to Tarvel.", false);
  EXPECT_EQ(calls, 4) << "two notes with the same text are two changes";
  auto snap = gate.Snapshot();
  ASSERT_TRUE(snap.Last);
  EXPECT_EQ(snap.Last->Text, "Sent a.xrz (2 KB) to Tarvel.");
  EXPECT_FALSE(snap.Last->Failed);
}

TEST(GateState, SnapshotEqual) {
  auto at = std::chrono::system_clock::now();
  auto transfer = [](std::int64_t received) {
    return std::make_shared<const TransferProgress>(TransferProgress{"a.xrz", received, 100});
  };
  auto outcome = [&](std::string text, bool failed, std::chrono::system_clock::time_point when) {
    return std::make_shared<const Outcome>(Outcome{std::move(text), failed, when});
  };
  GateSnapshot base{.Busy = true, .Transfer = transfer(5), .Stopping = false, .Last = outcome("x", true, at)};
  auto same = base;
  same.Transfer = transfer(5);
  same.Last = outcome("x", true, at);
  EXPECT_TRUE(base.Equal(same));
  std::vector<GateSnapshot> differing(6, base);
  differing[0].Busy = false;
  differing[1].Stopping = true;
  differing[2].Transfer = transfer(6);
  differing[3].Transfer = nullptr;
  differing[4].Last = outcome("x", false, at);
  differing[5].Last = outcome("x", true, at + 1ms);
  for (std::size_t i = 0; i < differing.size(); ++i) EXPECT_FALSE(base.Equal(differing[i])) << i;
  EXPECT_TRUE(GateSnapshot{}.Equal(GateSnapshot{}));
}

TEST(GateState, StopCurrentWhileIdleChangesNothing) {
  LoggerGate gate(Config{});
  int calls = 0;
  gate.OnChange = [&] { ++calls; };
  ::testing::internal::CaptureStderr();
  gate.StopCurrent();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(gate.Snapshot().Equal(GateSnapshot{}));
}

TEST(GateLogger, WithLoggerRunsOneUseAtATime) {
  sim::Options options;
  options.sessions = sim::generateSessions(1, 1000);
  auto sim = startSim(std::move(options));
  ASSERT_TRUE(sim);
  LoggerGate gate(simConfig(*sim));
  auto run = gate.WithLogger(1s, [&](MyChron& client) -> std::expected<void, LoggerError> {
    EXPECT_TRUE(gate.Snapshot().Busy);
    EXPECT_FALSE(gate.WithLogger(50ms,
                                 [](MyChron&) -> std::expected<void, LoggerError> {
                                   ADD_FAILURE() << "ran while the logger was held";
                                   return {};
                                 })
                     .ran);
    auto list = TRY(client.ListSessions());
    EXPECT_EQ(list.size(), 1u);
    return std::unexpected(SystemError{EACCES, "could not save"});
  });
  EXPECT_TRUE(run.ran);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(errorText(run.result.error()), "could not save");
  EXPECT_FALSE(gate.Snapshot().Busy);
  EXPECT_TRUE(gate.WithLogger(50ms, [](MyChron&) -> std::expected<void, LoggerError> { return {}; }).ran)
      << "the token was not given back";
}

// The one download every user takes: the file's progress is published as it
// arrives, a damaged copy is fetched once more, and one damaged twice comes
// back all the same with its fault.
TEST(GateLogger, DownloadWholePublishesProgressAndFetchesADamagedCopyAgain) {
  sim::Options options;
  options.sessions = sim::generateSessions(2, 30000);
  options.faults.flipByte = 100;           // the first copy of each is damaged
  options.sessions[1].data.resize(20000);  // and the second one stays so
  auto sim = startSim(options);
  ASSERT_TRUE(sim);
  LoggerGate gate(simConfig(*sim));
  std::mutex mu;
  std::vector<TransferProgress> seen;
  gate.OnChange = [&] {
    auto snap = gate.Snapshot();
    std::lock_guard lock(mu);
    if (snap.Transfer) seen.push_back(*snap.Transfer);
  };
  std::vector<WholeFile> got;
  auto run = gate.WithLogger(1s, [&](MyChron& client) -> std::expected<void, LoggerError> {
    for (const auto& name : {"a_0001.xrz", "a_0002.xrz"}) {
      auto session = TRY(client.Session(name));
      got.push_back(TRY(gate.DownloadWhole(client, session)));
    }
    return {};
  });
  ASSERT_TRUE(run.ran);
  ASSERT_TRUE(run.result) << errorText(run.result.error());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, options.sessions[0].data);
  EXPECT_EQ(got[0].fault, "");
  EXPECT_EQ(got[1].bytes, options.sessions[1].data);
  EXPECT_EQ(got[1].fault.rfind("a_0002.xrz arrived damaged twice", 0), 0u) << got[1].fault;
  std::lock_guard lock(mu);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().Name, "a_0001.xrz");
  EXPECT_EQ(seen.back().Name, "a_0002.xrz");
  EXPECT_EQ(seen.back().Received, 20000);
  EXPECT_FALSE(gate.Snapshot().Transfer) << "the transfer is cleared once the logger is free";
}

}  // namespace
}  // namespace vero
