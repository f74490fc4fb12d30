// ctest-labels: threads
// The controller with a stepped clock and a scripted look: the look schedule
// on and off the logger's network, the collapsing refresh, the phases the
// bridge's state leads to, the busy port at start and TryAgain.
#include "app/controller.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <set>

#include "app/app_fixture.h"
#include "base/fd.h"
#include "base/wording.h"
#include "bridge/server.h"

namespace app {
namespace {

using testing::ElementsAreArray;
using testing::HasSubstr;

// Typical use is make(), start(), then run() or a direct call, with the results read from
// controller->State(), states or gaps(). The test thread alone moves the clock, and settle() keeps
// a look from overlapping the next step.
class ControllerTest : public ::testing::Test {
 protected:
  // The tests compare whole headlines and details, so the wording is fixed here instead of
  // depending on the machine.
  void SetUp() override { vero::SetWording(vero::WordsFor("linux", true)); }
  void TearDown() override {
    // The look hook uses mu_, script_ and looks_, which are declared after controller and so
    // destroyed before it; the controller has to be shut down while they still exist. It is null
    // when a test never called make().
    if (controller) controller->Shutdown();
  }

  // A controller on port whose looks answer script[i] for the i-th look
  // (the last entry once the script runs out).
  void make(std::vector<vero::DeviceSighting> script, int port = 0) {
    script_ = std::move(script);
    vero::Config config;
    config.SetDevice("127.0.0.1:9");  // never contacted: the looks are scripted
    Hooks hooks{.now = [this] { return clock.now(); },
                .manualTicks = true,
                .look =
                    [this] {
                      // Taken because lookCount() and gaps() read looks_ from the test thread.
                      std::lock_guard lock(mu_);
                      looks_.push_back(clock.now());
                      // The look just recorded makes size() its 1-based number: with 4 entries,
                      // the 6th look gives min(6, 4) - 1 = 3, the last one. The script needs at
                      // least one entry, or the index would wrap.
                      return script_[std::min(looks_.size(), script_.size()) - 1];
                    }};
    controller = NewController(port, config, hooks);
    // Set before Start(), so the log has the first states too.
    controller->OnState = [this](const State& s) { states.Add(s); };
  }

  void settle() {
    // A failed ASSERT here returns from settle() only; the calling test goes on.
    ASSERT_TRUE(eventually([&] { return !ControllerTestAccess::Looking(*controller); }));
  }
  void start() {
    // The first look is made at the starting time, without a tick. Tests read State() right after
    // start(), so its sighting must be in by then.
    controller->Start();
    settle();
  }
  // Steps the clock a second at a time, with a tick after each step.
  void run(std::chrono::seconds span) {
    for (auto t = 0s; t < span; t += 1s) {
      clock.Advance(1s);
      controller->Tick();
      // A look stamps itself with the clock when it runs. Were it still under way at the next
      // Advance, its time could be a second late and the gaps wrong.
      settle();
    }
  }
  std::size_t lookCount() {
    std::lock_guard lock(mu_);
    return looks_.size();
  }
  // Whole seconds between one look and the next.
  std::vector<long> gaps() {
    std::lock_guard lock(mu_);
    std::vector<long> out;
    // n looks give n - 1 gaps, and none or one gives an empty list.
    for (std::size_t i = 1; i < looks_.size(); ++i) {
      out.push_back(long(std::chrono::duration_cast<std::chrono::seconds>(looks_[i] - looks_[i - 1]).count()));
    }
    return out;
  }
  // Needed after changes made through Gate, whose effect on the state comes later from the loop
  // thread. It samples State(), so a state that passes quickly can be missed; states keeps those.
  bool waitForState(const std::function<bool(const State&)>& pred) {
    return eventually([&] { return pred(controller->State()); });
  }

  SteppedClock clock;
  StateLog states;
  std::unique_ptr<Controller> controller;

 private:
  std::mutex mu_;
  std::vector<vero::DeviceSighting> script_;
  std::vector<TimePoint> looks_;
};

TEST_F(ControllerTest, SilentLooksSlowDownAfterFourAndRestartOnANewNetworkOrAFind) {
  std::vector<vero::DeviceSighting> script;
  auto add = [&](int n, const vero::DeviceSighting& s) { script.insert(script.end(), n, s); };
  add(8, silentOn("10.0.0.7"));
  add(5, silentOn("10.0.0.8"));  // a new address on the network
  add(1, offNetwork());          // leaving it ...
  add(5, silentOn("10.0.0.8"));  // ... and coming back
  add(1, found());
  add(5, silentOn("10.0.0.8"));
  make(script);
  start();
  run(200s);
  // Each row has the gaps that follow one run of script entries, since the wait is set by the look
  // just made. Silent looks 1 to 4 are each followed by 3 s, the fifth and later by 15 s.
  std::vector<long> expected = {3, 3, 3, 3, 15, 15, 15, 15,  // 10.0.0.7
                                3, 3, 3, 3, 15,              // 10.0.0.8
                                2,                           // off the network
                                3, 3, 3, 3, 15,              // back on it
                                3,                           // found
                                3, 3, 3, 3, 15};
  auto got = gaps();
  ASSERT_GE(got.size(), expected.size());
  // The rows add up to 158 s; in the remaining 42 s the last entry repeats and gives further gaps
  // of 15 s, which are cut off here.
  got.resize(expected.size());
  EXPECT_THAT(got, ElementsAreArray(expected));
}

TEST_F(ControllerTest, OffTheNetworkALookEveryTwoSeconds) {
  make({offNetwork()});
  start();
  run(20s);
  EXPECT_THAT(gaps(), ElementsAreArray(std::vector<long>(10, 2)));
  EXPECT_EQ(controller->State().Phase, Phase::Waiting);
  // Looks made off the network don't count as silent.
  EXPECT_EQ(ControllerTestAccess::SilentLooks(*controller), 0);
}

TEST_F(ControllerTest, SightingsLeadToWaitingSilentAndFound) {
  make({offNetwork(), silentOn("10.0.0.7"), found(), vero::NewSighting("10.0.0.1", "silent", false, false, {})});
  EXPECT_EQ(controller->State().Phase, Phase::Starting);
  start();
  EXPECT_EQ(controller->State().Phase, Phase::Waiting);
  // Each run ends exactly on the next scripted look: at 2 s after the off-network one, then at 5 s
  // and 8 s.
  run(2s);
  EXPECT_EQ(controller->State().Phase, Phase::Silent);
  EXPECT_EQ(controller->State().ThisMac, "10.0.0.7");
  run(3s);
  EXPECT_EQ(controller->State().Phase, Phase::Found);
  EXPECT_EQ(controller->State().Headline(), "MyChron found at 10.0.0.1");
  run(3s);  // silent off the network (a --device override): waiting
  EXPECT_EQ(controller->State().Phase, Phase::Waiting);
  EXPECT_EQ(controller->State().ThisMac, "");
}

TEST_F(ControllerTest, TwoQuickChangesWhileAnUpdateIsPendingGiveOneUpdate) {
  make({found()});
  start();
  auto before = ControllerTestAccess::Updates(*controller);
  std::promise<void> release;
  std::atomic<bool> blocked{false};
  // Posted, not called: Call would wait for a function that only this thread can release. The
  // future is shared because std::function needs a copyable callable.
  ControllerTestAccess::Post(*controller, [&, gate = release.get_future().share()] {
    blocked = true;
    gate.wait();
  });
  // Both notes must arrive while the loop is held; otherwise the first could get its own update
  // before the second came.
  ASSERT_TRUE(eventually([&] { return blocked.load(); }));
  controller->Gate->Note("first", false);
  controller->Gate->Note("second", false);
  release.set_value();
  EXPECT_EQ(ControllerTestAccess::Updates(*controller), before + 1);
  EXPECT_EQ(controller->State().Last->Text, "second");
}

TEST_F(ControllerTest, WorkingUntilATotalIsKnownThenDownloadingAndBack) {
  make({found()});
  start();
  auto& gate = *controller->Gate;
  gate.Update([](vero::GateSnapshot& s) {
    s.Busy = true;
    s.Transfer = std::make_shared<const vero::TransferProgress>(vero::TransferProgress{"a_0001.xrz", 0, 0});
  });
  ASSERT_TRUE(waitForState([](const State& s) { return s.Phase == Phase::Working; }));
  EXPECT_EQ(controller->State().Transfer.Name, "");
  gate.Update([](vero::GateSnapshot& s) {
    s.Transfer = std::make_shared<const vero::TransferProgress>(vero::TransferProgress{"a_0001.xrz", 400, 1000});
  });
  ASSERT_TRUE(waitForState([](const State& s) { return s.Phase == Phase::Downloading; }));
  EXPECT_EQ(controller->State().Percent(), 40);
  EXPECT_EQ(controller->State().Headline(), "Downloading a_0001.xrz: 40%");
  gate.StopCurrent();  // no client in use: nothing to stop
  gate.Update([](vero::GateSnapshot& s) { s.Stopping = true; });
  ASSERT_TRUE(waitForState([](const State& s) { return s.Stopping; }));
  EXPECT_EQ(controller->State().Phase, Phase::Downloading);
  gate.Update([](vero::GateSnapshot& s) {
    s.Busy = false;
    s.Transfer.reset();
    s.Stopping = false;
  });
  ASSERT_TRUE(waitForState([](const State& s) { return s.Phase == Phase::Found; }));
  EXPECT_EQ(controller->State().Transfer.Total, 0);
}

TEST_F(ControllerTest, AStateThatDiffersOnlyInSecondsLeftIsPublished) {
  make({found()});
  start();
  auto progress = [&](std::int64_t received) {
    controller->Gate->Update([=](vero::GateSnapshot& s) {
      s.Busy = true;
      s.Transfer = std::make_shared<const vero::TransferProgress>(
          vero::TransferProgress{"a_0001.xrz", received, 100000});
    });
  };
  progress(0);
  ASSERT_TRUE(waitForState([](const State& s) { return s.Phase == Phase::Downloading; }));
  clock.Advance(10s);
  progress(10000);  // 1000 B/s: 90 s left
  ASSERT_TRUE(waitForState([](const State& s) { return s.SecondsLeft == 90; }));
  clock.Advance(10s);
  controller->Gate->OnChange();  // the same snapshot, later: 500 B/s, 180 s left
  ASSERT_TRUE(waitForState([](const State& s) { return s.SecondsLeft == 180; }));
  auto all = states.All();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.back().Transfer.Received, all[all.size() - 2].Transfer.Received);
  EXPECT_EQ(all.back().Detail(), "10 KB of 98 KB, about 3 minutes left");
}

// A listener on a free loopback port, standing in for another program.
struct PortHolder {
  // Owns the listening socket, so destroying the holder frees the port.
  vero::Fd fd;
  int port = 0;
  PortHolder() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero, which lets the kernel choose a free port; getsockname then reads it
    // back.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
};

TEST_F(ControllerTest, ABusyPortFailsTheBridgeButLooksGoOnUntilTryAgainSucceeds) {
  auto holder = std::make_unique<PortHolder>();
  int port = holder->port;
  make({found()}, port);
  testing::internal::CaptureStderr();
  start();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr(fmt::format("[app] WARNING: port {} is taken\n", port)));
  EXPECT_FALSE(controller->BridgeRunning());
  State s = controller->State();
  EXPECT_EQ(s.Phase, Phase::BridgeFailed);
  EXPECT_EQ(s.Why, fmt::format("Something else on this computer is already using port {}: most likely another copy "
                               "of Tarvel Vero, or {}. Quit it, then choose Try Again.",
                               port, vero::ActiveWords().Serve));
  EXPECT_EQ(s.Detail(), s.Why);

  run(7s);
  EXPECT_EQ(lookCount(), 3u);  // at 0, 3 and 6 s: the looks go on
  EXPECT_EQ(controller->State().Phase, Phase::BridgeFailed);

  controller->TryAgain();  // still taken
  EXPECT_FALSE(controller->BridgeRunning());
  settle();
  EXPECT_EQ(lookCount(), 4u);

  holder.reset();
  controller->TryAgain();
  settle();
  EXPECT_TRUE(controller->BridgeRunning());
  EXPECT_EQ(controller->Server->Port, port);
  EXPECT_EQ(lookCount(), 5u);  // at once, though the next look was not due
  EXPECT_EQ(controller->State().Phase, Phase::Found);
}

TEST_F(ControllerTest, TryAgainWhileRunningOnlyLooks) {
  make({found()});
  start();
  ASSERT_TRUE(controller->BridgeRunning());
  int port = controller->Server->Port;
  auto updatesBefore = ControllerTestAccess::Updates(*controller);
  controller->TryAgain();
  settle();
  // One look from start() and one from TryAgain(), with the clock never moved.
  EXPECT_EQ(lookCount(), 2u);
  EXPECT_EQ(controller->Server->Port, port);
  // One re-derivation, from the look's sighting; none from a second start.
  EXPECT_EQ(ControllerTestAccess::Updates(*controller), updatesBefore + 1);
}

// Off every logger's network a look asks the logger nothing, so it is read
// on the loop: no thread is started for it every two seconds. On the
// logger's network the keepalive is asked, on the look thread.
TEST(ControllerLooks, OffTheNetworkTheLookIsReadOnTheLoop) {
  vero::Config config;
  config.SetDevice("127.0.0.1:9");
  config.Overridden = false;  // as the logger's own address: looks follow this computer's network
  config.KeepalivePort = 9;
  auto controller = NewController(0, config, Hooks{.manualTicks = true, .watchNetwork = false});
  std::mutex mu;
  std::vector<vero::LocalAddress> addresses{{.Interface = "wlan0", .Address = "192.168.1.20"}};
  std::set<std::string> askedOn;
  controller->Gate->localAddresses = [&] {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::lock_guard lock(mu);
    askedOn.insert(name);
    return addresses;
  };
  auto lookedOn = [&] {
    EXPECT_TRUE(eventually([&] { return !ControllerTestAccess::Looking(*controller); }));
    std::lock_guard lock(mu);
    return std::exchange(askedOn, {});
  };
  controller->Start();
  EXPECT_EQ(lookedOn(), std::set<std::string>{"controller"});
  controller->TryAgain();
  EXPECT_EQ(lookedOn(), std::set<std::string>{"controller"});
  EXPECT_EQ(controller->State().Phase, Phase::Waiting);
  {
    std::lock_guard lock(mu);
    addresses = {{.Interface = "lo", .Address = "127.0.0.5"}};
  }
  controller->TryAgain();
  EXPECT_EQ(lookedOn(), (std::set<std::string>{"controller", "look"}));
  controller->Shutdown();
}

// NetworkManager's side keeps running after the controller has gone, and
// tells of a view, a join or a way back whenever its answers come: what
// comes after the end reaches nothing (under ASan a use after free otherwise).
TEST(ControllerNetworks, WhatTheWifiSideTellsAfterTheEndReachesNothing) {
  struct HeldNetworks final : Networks {
    std::function<void(const NetworkView&)> changed;
    std::function<void(const JoinResult&)> joined;
    std::atomic<bool> asked{false};
    void Watch(std::function<void(const NetworkView&)> f) override { changed = std::move(f); }
    void Scan() override {}
    void Join(const std::string&, std::function<void(const JoinResult&)> done) override {
      joined = std::move(done);
      asked = true;
    }
    void Back(std::function<void(const BackResult&)>) override {}
  } networks;
  vero::Config config;
  config.SetDevice("127.0.0.1:9");
  auto controller = NewController(0, config, Hooks{.manualTicks = true, .watchNetwork = false});
  controller->UseNetworks(networks);
  controller->Start();
  controller->JoinNetwork("AiM-MyChron5S-1234");
  ASSERT_TRUE(eventually([&] { return networks.asked.load(); }));
  controller.reset();
  networks.changed(NetworkView{.Usable = true, .WifiOn = true, .NetworkingOn = true});
  networks.joined(JoinResult{.Network = "AiM-MyChron5S-1234"});
}

// Only the look is replaced here, so real time and the controller's own ticks drive the schedule.
TEST(ControllerTicker, TheRealTickerKeepsLooking) {
  std::atomic<int> looks{0};
  vero::Config config;
  config.SetDevice("127.0.0.1:9");
  auto controller = NewController(0, config, Hooks{.look = [&] {
                                    ++looks;
                                    return offNetwork();
                                  }});
  controller->Start();
  // The third look is due after about 4 s; the long limit leaves room for a slow machine.
  EXPECT_TRUE(eventually([&] { return looks >= 3; }, 20s));  // every 2 s plus up to a tick
  EXPECT_EQ(controller->Server->Kind, "app");
  // There is no fixture to do this, and the look hook refers to the local counter.
  controller->Shutdown();
}

}  // namespace
}  // namespace app
