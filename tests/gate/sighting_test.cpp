// ctest-labels: threads
// The device sighting: the record and its JSON, the keepalive word by network
// and override, the probe cache, the greeting of a silent logger with its
// cache, and nothing sent while the logger is in use.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/json.h"
#include "bridge/bridge_fixture.h"

namespace vero {
namespace {

// Found is not an argument: it follows from the others. "answering" and "in-use" count as found,
// "not-checked" does not, and "silent" depends on the greeting, so silent with greeted true is
// found and silent with greeted false is not.
TEST(DeviceSightingRecord, FoundAndJSON) {
  const struct {
    DeviceSighting sighting;
    bool found;
    // Compared as exact text, so key order matters, and an empty optional must drop its key rather
    // than print null.
    std::string json;
  } cases[] = {
      {NewSighting("10.0.0.1", "answering", std::nullopt, true, "10.0.0.5"), true,
       R"({"address":"10.0.0.1","found":true,"keepalive":"answering","onDeviceNetwork":true,"thisMac":"10.0.0.5"})"},
      {NewSighting("10.0.0.1", "in-use", std::nullopt, false, std::nullopt), true,
       R"({"address":"10.0.0.1","found":true,"keepalive":"in-use","onDeviceNetwork":false})"},
      {NewSighting("10.0.0.1", "silent", true, false, std::nullopt), true,
       R"({"address":"10.0.0.1","found":true,"greeted":true,"keepalive":"silent","onDeviceNetwork":false})"},
      {NewSighting("10.0.0.1", "silent", false, true, "10.0.7.9"), false,
       R"({"address":"10.0.0.1","found":false,"greeted":false,"keepalive":"silent","onDeviceNetwork":true,)"
       R"("thisMac":"10.0.7.9"})"},
      {NewSighting("10.0.0.1", "not-checked", std::nullopt, false, std::nullopt), false,
       R"({"address":"10.0.0.1","found":false,"keepalive":"not-checked","onDeviceNetwork":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sighting.Found, c.found) << c.json;
    EXPECT_EQ(encodeJSON(toJSON(c.sighting)), c.json);
  }
}

// Each row changes one argument of base, so a comparison that skipped that argument would fail on
// its row. An unset greeting must also differ from a failed one, and an absent own address from a
// known one.
TEST(DeviceSightingRecord, Equal) {
  auto base = NewSighting("10.0.0.1", "silent", false, true, "10.0.0.5");
  EXPECT_TRUE(base.Equal(NewSighting("10.0.0.1", "silent", false, true, "10.0.0.5")));
  const DeviceSighting differing[] = {
      NewSighting("10.0.0.2", "silent", false, true, "10.0.0.5"),
      NewSighting("10.0.0.1", "silent", true, true, "10.0.0.5"),
      NewSighting("10.0.0.1", "silent", std::nullopt, true, "10.0.0.5"),
      NewSighting("10.0.0.1", "not-checked", false, true, "10.0.0.5"),
      NewSighting("10.0.0.1", "silent", false, false, "10.0.0.5"),
      NewSighting("10.0.0.1", "silent", false, true, "10.0.0.6"),
      NewSighting("10.0.0.1", "silent", false, true, std::nullopt),
  };
  for (const auto& d : differing) EXPECT_FALSE(base.Equal(d)) << encodeJSON(toJSON(d));
}

std::unique_ptr<sim::Simulator> logger(sim::Model model, bool answersHello = true) {
  sim::Options o;
  o.model = model;
  // The simulator then accepts a connection and closes it at once: the greeting fails, yet the
  // attempt still shows in Recorded().accepted, which the tests below count.
  o.faults.closeOnAccept = !answersHello;
  return startSim(std::move(o));
}

// A gate for the simulator, with the local addresses a test chooses.
std::unique_ptr<LoggerGate> gateFor(const sim::Simulator& s, bool overridden, std::vector<LocalAddress> local = {}) {
  Config c = simConfig(s);
  c.Overridden = overridden;
  auto gate = std::make_unique<LoggerGate>(c);
  // The list is captured by value because the gate outlives this function's parameter.
  gate->localAddresses = [local] { return local; };
  // Short limits keep the tests with a silent logger quick.
  gate->greetLimit = 500ms;
  gate->probeWait = 100ms;
  return gate;
}

TEST(Sighting, KeepaliveWordByNetworkAndOverride) {
  const struct {
    const char* what;
    bool overridden;
    std::vector<LocalAddress> local;
    std::string json;
    // How many keepalives the simulator must have received after one sighting.
    std::size_t probes;
  } cases[] = {
      {"not on the network, default address",
       false,
       {},
       R"({"address":"127.0.0.1","found":false,"keepalive":"not-checked","onDeviceNetwork":false})",
       0},
      {"on the network",
       false,
       {{"wlan0", "127.0.0.5"}, {"eth0", "192.168.1.4"}},
       R"({"address":"127.0.0.1","found":true,"keepalive":"answering","onDeviceNetwork":true,"thisMac":"127.0.0.5"})",
       1},
      {"on the network by two parts",
       false,
       {{"eth0", "192.168.1.4"}, {"wlan0", "127.0.7.9"}},
       R"({"address":"127.0.0.1","found":true,"keepalive":"answering","onDeviceNetwork":true,"thisMac":"127.0.7.9"})",
       1},
      {"overridden address",
       true,
       {{"eth0", "192.168.1.4"}},
       R"({"address":"127.0.0.1","found":true,"keepalive":"answering","onDeviceNetwork":false})",
       1},
  };
  for (const auto& c : cases) {
    // A new simulator and gate for each row, so neither the counts nor a cached probe carry over.
    auto sim = logger(sim::Model::MyChron5S);
    auto gate = gateFor(*sim, c.overridden, c.local);
    EXPECT_EQ(encodeJSON(toJSON(gate->Sighting(3s))), c.json) << c.what;
    EXPECT_EQ(sim->Recorded().keepalives.size(), c.probes) << c.what;
    // No row needs a greeting: the keepalive was either answered or not sent at all.
    EXPECT_EQ(sim->Recorded().accepted, 0) << c.what;
  }
}

TEST(Sighting, ProbeIsCachedForTheMaximumAge) {
  auto sim = logger(sim::Model::MyChron5S);
  auto gate = gateFor(*sim, true);
  EXPECT_EQ(gate->Sighting(3s).Keepalive, "answering");
  EXPECT_EQ(gate->Sighting(3s).Keepalive, "answering");
  EXPECT_EQ(sim->Recorded().keepalives.size(), 1u) << "the second sighting should use the cache";
  sim->SetKeepaliveAnswering(false);
  EXPECT_EQ(gate->Sighting(3s).Keepalive, "answering") << "cached";
  // A maximum age of zero accepts no cached probe, so this call sends the second keepalive and
  // notices the silence.
  auto fresh = gate->Sighting(0s);
  EXPECT_EQ(sim->Recorded().keepalives.size(), 2u);
  EXPECT_EQ(fresh.Keepalive, "silent");
}

TEST(Sighting, AChangeOfNetworkForgetsTheProbeAndTheGreeting) {
  auto sim = logger(sim::Model::MyChron5S);
  auto gate = gateFor(*sim, true);
  EXPECT_EQ(gate->Sighting(3s).Keepalive, "answering");
  // Silenced before the change, so a leftover cached probe would show up as "answering" below.
  sim->SetKeepaliveAnswering(false);
  gate->NetworkChanged();
  // The probe belonged to the old network: the first look on the new one asks again.
  auto fresh = gate->Sighting(3s);
  EXPECT_EQ(fresh.Keepalive, "silent");
  EXPECT_EQ(sim->Recorded().keepalives.size(), 2u);
  // The silent probe leads on to a greeting over TCP, which this simulator still answers.
  EXPECT_EQ(fresh.Greeted, std::optional(true));
  EXPECT_EQ(sim->Recorded().accepted, 1);
  // A greeting that was answered is trusted on one network, not across a change.
  EXPECT_TRUE(gate->Sighting(0s).Greeted.value_or(false));
  // The zero age applies to the probe alone; the answered greeting is reused, so no second
  // connection is made.
  EXPECT_EQ(sim->Recorded().accepted, 1);
  gate->NetworkChanged();
  EXPECT_TRUE(gate->Sighting(0s).Greeted.value_or(false));
  EXPECT_EQ(sim->Recorded().accepted, 2);
}

TEST(LoggerTurn, AUserAfterOthersLetsEveryoneWaitingGoFirst) {
  LoggerToken token;
  // Held here first, so both threads have to wait and the release below decides between them.
  ASSERT_TRUE(token.TryAcquire());
  std::mutex mu;
  std::vector<std::string> order;
  auto use = [&](const char* who, LoggerTurn turn) {
    // A failed Acquire holds nothing, so it must neither record a name nor release the token.
    if (!token.Acquire(10s, turn)) return;
    {
      std::lock_guard lock(mu);
      // Recorded while the token is held, so the list shows the order in which the token was
      // granted.
      order.emplace_back(who);
    }
    token.release();
  };
  std::thread save(use, "save", LoggerTurn::AfterOthers);
  std::thread page(use, "page", LoggerTurn::InTurn);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (token.WaitingInTurn() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The page must be queued before the release; otherwise the save could find the token free and
  // rightly go first. The count leaves out the save, which waits as AfterOthers.
  ASSERT_EQ(token.WaitingInTurn(), 1);
  token.release();
  page.join();
  save.join();
  EXPECT_EQ(order, (std::vector<std::string>{"page", "save"}));
}

TEST(LoggerTurn, AUserAfterOthersTakesAFreeLoggerAndCloseWakesIt) {
  LoggerToken token;
  ASSERT_TRUE(token.Acquire(1s, LoggerTurn::AfterOthers));
  // The token is already taken and never released, so this wait can only end by Close or after the
  // full 60 s.
  std::thread waiting([&] { EXPECT_FALSE(token.Acquire(60s, LoggerTurn::AfterOthers)); });
  token.Close();
  waiting.join();
}

TEST(Sighting, SilentLoggerThatAnswersHelloIsGreetedOnce) {
  auto sim = logger(sim::Model::MyChron5);
  auto gate = gateFor(*sim, true);
  ::testing::internal::CaptureStderr();
  auto first = gate->Sighting(3s);
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(encodeJSON(toJSON(first)),
            R"({"address":"127.0.0.1","found":true,"greeted":true,"keepalive":"silent","onDeviceNetwork":false})");
  EXPECT_NE(log.find("[serve] a MyChron answered HELLO at 127.0.0.1 (it does not answer the keepalive)"),
            std::string::npos)
      << log;
  gate->greetRetry = 0s;  // a success is kept however old it is
  EXPECT_TRUE(gate->Sighting(0s).Greeted.value_or(false));
  EXPECT_EQ(sim->Recorded().accepted, 1);
  // Another network key starts afresh.
  EXPECT_TRUE(gate->Greet("10.0.0.5"));
  EXPECT_EQ(sim->Recorded().accepted, 2);
}

TEST(Sighting, FailedGreetingIsRetriedOnlyAfterTheRetryTime) {
  auto sim = logger(sim::Model::MyChron5, false);
  auto gate = gateFor(*sim, true, {{"wlan0", "127.0.0.5"}});
  gate->greetRetry = 1s;
  ::testing::internal::CaptureStderr();
  auto first = gate->Sighting(0s);
  auto log = ::testing::internal::GetCapturedStderr();
  auto greetedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(encodeJSON(toJSON(first)),
            R"({"address":"127.0.0.1","found":false,"greeted":false,"keepalive":"silent","onDeviceNetwork":true,)"
            R"("thisMac":"127.0.0.5"})");
  EXPECT_NE(log.find("[serve] nothing answered HELLO at 127.0.0.1"), std::string::npos) << log;
  ASSERT_EQ(sim->Recorded().accepted, 1);
  // value_or(true) makes a missing greeting fail here too: the cached failure must be reported,
  // not left out.
  EXPECT_FALSE(gate->Sighting(0s).Greeted.value_or(true));
  EXPECT_EQ(sim->Recorded().accepted, 1) << "retried at once";
  // Polling has to call Sighting itself, because the retry is made within such a call once
  // greetRetry has passed.
  ASSERT_TRUE(eventually([&] {
    gate->Sighting(0s);
    return sim->Recorded().accepted == 2;
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - greetedAt, 1s);
}

TEST(Sighting, GreetingWhileTheTokenIsHeldSendsNothing) {
  auto sim = logger(sim::Model::MyChron5, false);
  auto gate = gateFor(*sim, true);
  // With no retry time the stored failure is stale at once, so only the held token can stop the
  // next greeting.
  gate->greetRetry = 0s;
  // Stores a failure under the key "override" for the check below.
  EXPECT_FALSE(gate->Greet("override"));
  ASSERT_EQ(sim->Recorded().accepted, 1);
  sim->SetFaults({});  // the logger would now answer
  TokenHolder holder(*gate);
  EXPECT_FALSE(gate->Greet("override")) << "the stale cached failure stands in";
  EXPECT_FALSE(gate->Greet("10.0.0.5")) << "no cache for this network";
  EXPECT_EQ(sim->Recorded().accepted, 1);
}

TEST(Sighting, InUseWhileBusySendsNothing) {
  auto sim = logger(sim::Model::MyChron5S);
  auto gate = gateFor(*sim, true, {{"wlan0", "127.0.0.5"}});
  TokenHolder holder(*gate);
  // Zero age would normally force a probe, but a held token comes first: the logger counts as
  // found without any traffic, and the network fields still come from the local addresses.
  auto sighting = gate->Sighting(0s);
  EXPECT_EQ(
      encodeJSON(toJSON(sighting)),
      R"({"address":"127.0.0.1","found":true,"keepalive":"in-use","onDeviceNetwork":true,"thisMac":"127.0.0.5"})");
  auto record = sim->Recorded();
  EXPECT_EQ(record.keepalives.size(), 0u);
  EXPECT_EQ(record.accepted, 0);
}

}  // namespace
}  // namespace vero
