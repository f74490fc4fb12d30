// ctest-labels: threads
// Device errors and the device connection: the kinds with their codes and
// advice, the connect sentences, and connecting, greeting and waiting
// against the logger simulator on loopback, with the stop flag and the
// keepalive-stall rule.
#include "link/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/log.h"
#include "base/wording.h"
#include "link/keepalive.h"
#include "sim.h"
#include "support/threads.h"

namespace vero {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(DeviceError, KindsCodesRetryAndAdvice) {
  const std::string wifi =
      "The MyChron's Wi-Fi stopped answering, which it sometimes does. Switch the logger off and on, rejoin its "
      "Wi-Fi, and try again.";
  const std::string again = "Choose the session again when you want it.";
  // Kinds are plain ints so that values outside the named ones can be tried: 7 and -1 must behave
  // like 5, cancelled and not retryable.
  struct {
    int kind;
    std::string_view code;
    bool retryable;
    std::string advice;  // empty: checked below
  } cases[] = {
      {0, "unreachable", true, ""},
      {1, "stalled", true, wifi},
      {2, "dropped", true, wifi},
      {3, "unexpected-reply", true,
       "The MyChron answered in a way this helper does not recognise. At the car, run `tarvel-link diagnose` and "
       "send the report it saves; it shows exactly what the logger said."},
      {4, "not-found", false, "List the sessions again; the logger may have been cleared or renumbered."},
      {5, "cancelled", false, again},
      {7, "cancelled", false, again},
      {-1, "cancelled", false, again},
  };
  for (const auto& c : cases) {
    DeviceError err{DeviceErrorKind(c.kind), "The MyChron did something."};
    EXPECT_EQ(err.Code(), c.code) << c.kind;
    EXPECT_EQ(err.Retryable(), c.retryable) << c.kind;
    EXPECT_EQ(err.Error(), "The MyChron did something.");
    // Only kind 0 has its advice left empty, because that text depends on the wording in force;
    // the next test covers it.
    if (!c.advice.empty()) {
      EXPECT_EQ(err.Advice(), c.advice) << c.kind;
    }
  }
  EXPECT_EQ(deviceErr(DeviceErrorKind::NotFound, "{} is {}.", "x", 3).Message, "x is 3.");
}

TEST(DeviceError, AdviceReadsTheWordsInForceWhenAsked) {
  // The error is made once, before any wording is set, and then asked under two wordings. Its
  // advice must change between the calls, so the text has to be built when asked for, not when the
  // error is created.
  DeviceError err{DeviceErrorKind::Unreachable, "Nothing answered."};
  SetWording(WordsFor("linux", false));
  std::string cli = err.Advice();
  EXPECT_TRUE(
      cli.starts_with("Check this computer is joined to the MyChron's Wi-Fi (AiM-MYC5- and its serial number "
                      "on a MyChron 5), that the logger is on with Menu > Wi-Fi set to AUTO or ON"))
      << cli;
  EXPECT_TRUE(cli.ends_with(" Then try again. For a step-by-step check, run `tarvel-link diagnose`.")) << cli;
  SetWording(WordsFor("linux", true));
  EXPECT_THAT(err.Advice(),
              HasSubstr("For a step-by-step check, choose Check the Connection in the Tarvel Vero menu."));
  // The wording is shared by the whole process, so the test puts the command-line words back
  // rather than leaving the menu's words to later tests.
  SetWording(WordsFor("linux", false));
}

TEST(DeviceConnection, ExplainConnect) {
  SetWording(WordsFor("linux", false));
  // A timeout and a refusal are told without the system's own text; the other two kinds quote it.
  // The full stop of "no route to host." must go, since the text lands inside brackets in the
  // middle of a sentence.
  struct {
    ConnectError err;
    std::string want;
  } cases[] = {
      {{ConnectKind::TimedOut, "timed out"}, "Nothing answered at 10.0.0.1:2000 within the time allowed."},
      {{ConnectKind::Refused, "connection refused"},
       "10.0.0.1 refused the connection on port 2000. The MyChron takes one connection at a time, so Race Studio "
       "(or another copy of this helper) may be holding it."},
      {{ConnectKind::Unreachable, "no route to host."},
       "This computer has no route to 10.0.0.1 (no route to host). It is probably not on the MyChron's Wi-Fi, or a "
       "VPN is sending 10.0.0.x traffic somewhere else."},
      {{ConnectKind::Other, "not an IPv4 address: 10.0.0.1"},
       "Could not connect to 10.0.0.1:2000: not an IPv4 address: 10.0.0.1."},
  };
  for (const auto& c : cases) EXPECT_EQ(explainConnect(c.err, "10.0.0.1", 2000), c.want);
  // A plain string instead of a ConnectError gives the same sentence as ConnectKind::Other.
  EXPECT_EQ(explainConnect("out of sockets", "10.0.0.1", 2000), "Could not connect to 10.0.0.1:2000: out of sockets.");
}

TEST(DeviceConnection, FamiliarHello) {
  // What decides is byte 4 being 6 and byte 5 being 0x09 or 0x19. Six bytes are enough, while five
  // or none must give false without reading past the end.
  struct {
    Bytes reply;
    bool familiar;
  } cases[] = {
      {{0, 0, 0, 0, 6, 9, 0, 0}, true}, {{0, 0, 0, 0, 6, 0x19, 0, 0}, true},
      {{0, 0, 0, 0, 6, 9}, true},       {{0, 0, 0, 0, 6, 8, 0, 0}, false},
      {{0, 0, 0, 0, 6}, false},         {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(familiarHello(c.reply), c.familiar) << Hex(c.reply, 8);
}

// A loopback port that nothing listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free port. The socket is bound but never put into listening, and
  // it is closed before the number is used, so a connection to it is refused.
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname overwrites the zero port in addr with the one chosen; it comes back in network
  // byte order, hence ntohs below.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A simulator on free loopback ports and a config that reaches it with short
// time limits.
struct SimFixture {
  // The ports are read from the running simulator, so it must start before the config is filled
  // in. Tests change the config after construction and before they hand it to a DeviceConnection.
  // They also declare connections and keepalives after the fixture, so those are destroyed while
  // the simulator still exists.
  explicit SimFixture(sim::Options options = {}) {
    auto started = sim::Simulator::Start(std::move(options));
    if (!started) ADD_FAILURE() << started.error();
    logger = std::move(*started);
    config.DeviceHost = "127.0.0.1";
    config.TCPPort = logger->TCPPort();
    config.KeepalivePort = logger->UDPPort();
    config.FrameTimeout = 400ms;
    config.ConnectTimeout = 400ms;
    config.KeepaliveInterval = 50ms;
    // Six keepalive intervals of 50 ms, so a single late reply does not count as a stall.
    config.KeepaliveStall = 300ms;
  }
  std::unique_ptr<sim::Simulator> logger;
  Config config;
};

// Uses the steady clock, so a change of the system time cannot distort a measured wait.
double secondsSince(steady_clock::time_point t) {
  return std::chrono::duration<double>(steady_clock::now() - t).count();
}

// Turns verbose logging on for one scope and puts the earlier value back in the destructor, which
// also runs when a failed ASSERT leaves the test early.
struct VerboseScope {
  VerboseScope() : was(std::exchange(Verbose, true)) {}
  ~VerboseScope() { Verbose = was; }
  bool was;
};

TEST(DeviceConnection, GreetsEveryModel) {
  VerboseScope v;
  struct {
    sim::Model model;
    bool unfamiliar;
    std::uint8_t byte5;
    std::string line;
  } cases[] = {
      {sim::Model::MyChron5S, false, 0x09, "[device] HELLO answered (STCP "},
      {sim::Model::MyChron5, false, 0x19, "[device] HELLO answered (STCP "},
      {sim::Model::MyChron5S, true, 0x08, "[device] WARNING: HELLO was answered with an unfamiliar reply: STCP "},
  };
  for (const auto& c : cases) {
    // The third case opens successfully as well: an unfamiliar reply to HELLO is worth a warning
    // in the log, not an error.
    SimFixture s(sim::Options{.model = c.model, .faults = {.helloUnfamiliar = c.unfamiliar}});
    DeviceConnection conn(s.config, nullptr, nullptr);
    CaptureStderr();
    auto opened = conn.Open();
    // The captured text is taken before the first assertion. An ASSERT that returned earlier would
    // leave stderr redirected for the tests that follow.
    std::string log = GetCapturedStderr();
    ASSERT_TRUE(opened) << opened.error().Message;
    // Bytes 4 and 5 are read next, so a shorter reply has to end the test here.
    ASSERT_GE(conn.HelloReply().size(), 6u);
    EXPECT_EQ(conn.HelloReply()[4], 6);
    EXPECT_EQ(conn.HelloReply()[5], c.byte5);
    std::string reply = std::to_string(conn.HelloReply().size()) + " B, " + Hex(conn.HelloReply(), 32);
    // The usual line puts the reply in brackets and so ends in ")", while the warning has no
    // bracket to close.
    EXPECT_THAT(log, HasSubstr(c.line + reply + (c.unfamiliar ? "\n" : ")\n")));
    EXPECT_THAT(log, HasSubstr("[device] connecting to 127.0.0.1:" + std::to_string(s.config.TCPPort) + "\n"));
    EXPECT_THAT(log, HasSubstr(" ms; sending HELLO\n"));
    // The greeting went out byte for byte.
    ASSERT_TRUE(s.logger->WaitUntil(
        [](const sim::Record& r) { return !r.connections.empty() && !r.connections[0].frames.empty(); }, 2000ms));
    // The simulator records frames on its own side, possibly after Open has returned, which is why
    // the test waits for the first one before reading it.
    EXPECT_EQ(s.logger->Recorded().connections[0].frames[0], helloMessage());
    conn.Close();
    // A second Close must be harmless, so callers need not track whether the connection is already
    // closed.
    conn.Close();
    EXPECT_FALSE(conn.IsOpen());
  }
}

TEST(DeviceConnection, OpenFailures) {
  // Two ways of getting no greeting that must stay distinct: silence runs into the frame timeout
  // and is Stalled, a connection closed by the logger is Dropped.
  struct {
    const char* name;
    sim::Faults faults;
    DeviceErrorKind kind;
    std::string message;
  } cases[] = {
      {"silent",
       {.silent = true},
       DeviceErrorKind::Stalled,
       "The MyChron went quiet while this helper was waiting for the reply to HELLO."},
      {"close-on-accept",
       {.closeOnAccept = true},
       DeviceErrorKind::Dropped,
       "The MyChron closed the connection while this helper was waiting for the reply to HELLO."},
  };
  for (const auto& c : cases) {
    SimFixture s(sim::Options{.faults = c.faults});
    DeviceConnection conn(s.config, nullptr, nullptr);
    auto began = steady_clock::now();
    auto opened = conn.Open();
    double took = secondsSince(began);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().Kind, c.kind) << c.name;
    EXPECT_EQ(opened.error().Message, c.message);
    // Only silence has a time to measure: the wait must last the fixture's full FrameTimeout of
    // 400 ms and end soon after it.
    if (c.faults.silent) {
      EXPECT_GE(took, 0.4);
      EXPECT_LT(took, 1.5);
    }
  }
}

TEST(DeviceConnection, NothingListeningIsRefused) {
  Config config;
  config.DeviceHost = "127.0.0.1";
  config.TCPPort = closedPort();
  DeviceConnection conn(config, nullptr, nullptr);
  auto opened = conn.Open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Kind, DeviceErrorKind::Unreachable);
  EXPECT_EQ(opened.error().Message, "127.0.0.1 refused the connection on port " + std::to_string(config.TCPPort) +
                                        ". The MyChron takes one connection at a time, so Race Studio (or another "
                                        "copy of this helper) may be holding it.");
  // Greets folds the failure into a plain false; a caller that needs the reason has to use Open.
  EXPECT_FALSE(Greets(config, 1s));
}

TEST(DeviceConnection, StopFlagEndsTheWait) {
  SimFixture s(sim::Options{.faults = {.silent = true}});
  // Far longer than the 0.3 seconds allowed below, so a wait that ended by timeout could not pass
  // for one ended by the flag.
  s.config.FrameTimeout = 10s;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  DeviceConnection conn(s.config, nullptr, stop);
  steady_clock::time_point stoppedAt;
  // Taken on the test's own thread, the one that will block in Open; inside the lambda it would
  // name the stopper instead.
  const pid_t opener = testsupport::ThreadId();
  // Stops once the logger has the connection and Open waits for its greeting.
  std::jthread stopper([&] {
    s.logger->WaitUntil([](const sim::Record& r) { return r.accepted >= 1; }, 5000ms);
    // An accepted connection does not yet mean that Open is waiting. Setting the flag once the
    // opener sleeps tests that a wait in progress is ended, not merely that the flag is seen
    // beforehand.
    ASSERT_TRUE(testsupport::WaitUntilAsleep(opener));
    // Stamped before the flag is set, so the measured delay covers the whole reaction.
    stoppedAt = steady_clock::now();
    stop->store(true);
  });
  auto opened = conn.Open();
  double late = secondsSince(stoppedAt);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Kind, DeviceErrorKind::Cancelled);
  EXPECT_EQ(opened.error().Message, "Stopped from the Tarvel Vero menu.");
  EXPECT_LT(late, 0.3);
  // The flag stays set after Open has failed, and CheckStop goes on reporting it with the same
  // message.
  EXPECT_FALSE(conn.CheckStop());
  EXPECT_EQ(conn.CheckStop().error().Message, "Stopped from the Tarvel Vero menu.");
}

// A keepalive that has had replies and then none for longer than the stall.
void stallKeepalive(SimFixture& s, Keepalive& ka) {
  ka.Start();
  auto deadline = steady_clock::now() + 3s;
  while (ka.Replies() == 0 && steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // A first reply is required, because silence counts as a stall only for a keepalive that has
  // been answered before. Both loops share one deadline of 3 seconds, so the helper cannot hang.
  ASSERT_GT(ka.Replies(), 0);
  s.logger->SetKeepaliveAnswering(false);
  while (!ka.IsStalled(s.config.KeepaliveStall) && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ka.IsStalled(s.config.KeepaliveStall));
}

TEST(DeviceConnection, StalledKeepaliveAndQuietStreamEndTheWait) {
  SimFixture s(sim::Options{.faults = {.silent = true}});
  // Well beyond the 2.5 seconds allowed below, so only the keepalive rule can end the wait in
  // time.
  s.config.FrameTimeout = 10s;
  Keepalive ka(s.config.DeviceHost, s.config.KeepalivePort, s.config.KeepaliveInterval);
  stallKeepalive(s, ka);
  DeviceConnection conn(s.config, &ka, nullptr);
  auto began = steady_clock::now();
  auto opened = conn.Open();
  double took = secondsSince(began);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Kind, DeviceErrorKind::Stalled);
  EXPECT_EQ(opened.error().Message,
            "The MyChron stopped answering its keepalive while this helper was waiting for the reply to HELLO.");
  // Only after two seconds without TCP bytes, and then within a wait step.
  EXPECT_GE(took, 2.0);
  EXPECT_LT(took, 2.5);
}

TEST(DeviceConnection, StalledKeepaliveWhileDataFlowsKeepsWaiting) {
  // 3000 bytes in pieces of 1000 make three chunks, each delayed by 0.9 seconds. The transfer
  // lasts about 2.7 seconds, longer than the two quiet seconds of the keepalive rule, but no
  // single gap reaches them, so a stalled keepalive must not end it.
  sim::Options options{.sessions = sim::generateSessions(1, 3000), .chunk = 1000, .faults = {.chunkDelay = 900ms}};
  SimFixture s(std::move(options));
  // The fixture's 400 ms would run out during the first delay of 900 ms.
  s.config.FrameTimeout = 5s;
  Keepalive ka(s.config.DeviceHost, s.config.KeepalivePort, s.config.KeepaliveInterval);
  stallKeepalive(s, ka);
  DeviceConnection conn(s.config, &ka, nullptr);
  ASSERT_TRUE(conn.Open());
  TransferTrace trace;
  Bytes buffer;
  auto got = conn.Transfer(ReadRequest{"1:/mem/a_0001.xrz"}, trace, buffer, {});
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got->size(), 3000u);
  EXPECT_EQ(trace.Chunks, 3);
}

TEST(DeviceConnection, NeverAnsweredKeepaliveWaitsForTheFrameTimeout) {
  // This simulated model leaves the keepalive unanswered, as the count of 0 at the end confirms.
  // Missing replies then say nothing about a stall.
  SimFixture s(sim::Options{.model = sim::Model::MyChron5, .faults = {.silent = true}});
  Keepalive ka(s.config.DeviceHost, s.config.KeepalivePort, s.config.KeepaliveInterval);
  ka.Start();
  // Long enough for the keepalive rule's two seconds without TCP bytes.
  s.config.FrameTimeout = 2600ms;
  // With 2.6 seconds to wait, a keepalive rule applied by mistake would end the wait first and
  // give its own message. The message checked below is the frame timeout's.
  DeviceConnection conn(s.config, &ka, nullptr);
  auto opened = conn.Open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message, "The MyChron went quiet while this helper was waiting for the reply to HELLO.");
  EXPECT_EQ(ka.Replies(), 0);
}

TEST(DeviceConnection, GreetsCapsTheTimeLimits) {
  SimFixture ok;
  EXPECT_TRUE(Greets(ok.config, 3s));

  SimFixture quiet(sim::Options{.faults = {.silent = true}});
  // The config allows 15 seconds but the caller only 300 ms, and the smaller limit must win: the
  // answer has to come within a second.
  quiet.config.FrameTimeout = 15s;
  auto began = steady_clock::now();
  EXPECT_FALSE(Greets(quiet.config, 300ms));
  EXPECT_LT(secondsSince(began), 1.0);
}

}  // namespace
}  // namespace vero
