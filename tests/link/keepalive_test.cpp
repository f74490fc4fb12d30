// The keepalive loop and probe against a small UDP responder on 127.0.0.1
// that answers like a MyChron 5S (236 bytes starting EC 00 00 00) or stays
// silent like a MyChron 5. Intervals are shortened through the constructor.
// ctest-labels: threads
#include "link/keepalive.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "support/threads.h"

namespace vero {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls cond until it holds or the time is up.
bool eventually(const std::function<bool()>& cond, Duration within = 3s) {
  auto until = Clock::now() + within;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

Bytes fiveSReply() {
  Bytes r(236, 0x11);
  r[0] = 0xEC;
  r[1] = r[2] = r[3] = 0;
  return r;
}

// Records every datagram and its sender; answers while answering is set,
// after ignoring the first skip datagrams.
class UDPResponder {
 public:
  explicit UDPResponder(bool answer = true) : answering(answer) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~UDPResponder() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }

  int Port() const { return port_; }
  int Datagrams() const {
    std::lock_guard l(mu_);
    return count_;
  }
  std::set<int> Senders() const {
    std::lock_guard l(mu_);
    return senders_;
  }
  bool AllWereKeepalives() const {
    std::lock_guard l(mu_);
    return allKeepalive_;
  }

  std::atomic<bool> answering;
  std::atomic<int> skip{0};

 private:
  void run(const std::stop_token& st) {
    const Bytes reply = fiveSReply();
    while (!st.stop_requested()) {
      pollfd p{.fd = fd_, .events = POLLIN};
      if (::poll(&p, 1, 10) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      char buf[2048];
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      int seen;
      {
        std::lock_guard l(mu_);
        seen = ++count_;
        senders_.insert(ntohs(from.sin_port));
        if (std::string_view(buf, std::size_t(n)) != "aim-ka") allKeepalive_ = false;
      }
      if (answering && seen > skip) {
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  int count_ = 0;
  std::set<int> senders_;
  bool allKeepalive_ = true;
  std::jthread thread_;
};

std::size_t entriesIn(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// The names of this process's threads, as /proc shows them.
std::multiset<std::string> threadNames() {
  std::multiset<std::string> names;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name)) names.insert(name);
    }
    ::closedir(d);
  }
  return names;
}

// Turns debug entries on for one test.
struct VerboseLog {
  VerboseLog() { Verbose = true; }
  ~VerboseLog() { Verbose = false; }
};

TEST(Keepalive, CountsRepliesOnePerIntervalAndStallsOnlyAfterTheyStop) {
  UDPResponder logger;
  Keepalive k("127.0.0.1", logger.Port(), 100ms);
  auto started = Clock::now();
  k.Start();
  ASSERT_TRUE(eventually([&] { return k.Replies() >= 4; }));
  EXPECT_TRUE(k.IsRunning());
  EXPECT_FALSE(k.IsStalled(500ms));
  Bytes first = k.FirstReply();
  ASSERT_EQ(first.size(), 236u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), (Bytes{0xEC, 0, 0, 0}));
  EXPECT_TRUE(logger.AllWereKeepalives());
  // One datagram per interval, however soon the replies come.
  double intervals = std::chrono::duration<double>(Clock::now() - started) / 100ms;
  EXPECT_LE(logger.Datagrams(), int(intervals) + 2);

  logger.answering = false;
  auto quiet = Clock::now();
  EXPECT_FALSE(k.IsStalled(300ms));
  ASSERT_TRUE(eventually([&] { return k.IsStalled(300ms); }));
  auto stalledAfter = Clock::now() - quiet;
  EXPECT_GE(stalledAfter, 300ms - 100ms);  // the last reply came at most one interval before
  EXPECT_LT(stalledAfter, 1s);
}

TEST(Keepalive, SilentLoggerIsNeverStalledAndOnlyStartAndStopAreLogged) {
  UDPResponder logger(false);
  VerboseLog verbose;
  testing::internal::CaptureStderr();
  {
    Keepalive k("127.0.0.1", logger.Port(), 100ms);
    k.Start();
    ASSERT_TRUE(eventually([&] { return logger.Datagrams() >= 4; }));
    EXPECT_FALSE(k.IsStalled(Duration::zero()));
    EXPECT_EQ(k.Replies(), 0);
    EXPECT_TRUE(k.FirstReply().empty());
  }
  std::string log = testing::internal::GetCapturedStderr();
  std::string started = fmt::format("[keepalive] started, aim-ka to 127.0.0.1:{} every 0.1s\n", logger.Port());
  EXPECT_NE(log.find(started), std::string::npos) << log;
  EXPECT_NE(log.find("[keepalive] stopped\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST(Keepalive, FirstReplyIsLoggedOnce) {
  UDPResponder logger;
  VerboseLog verbose;
  testing::internal::CaptureStderr();
  {
    Keepalive k("127.0.0.1", logger.Port(), 50ms);
    k.Start();
    ASSERT_TRUE(eventually([&] { return k.Replies() >= 3; }));
  }
  std::string log = testing::internal::GetCapturedStderr();
  const char* line = "[keepalive] first reply: 236 B, ec 00 00 00 11 11 11 11 ...\n";
  auto at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("first reply", at + std::strlen(line)), std::string::npos) << log;
}

// Start returns once the first datagram is out, with -v's start line: a
// command that connects over TCP right after it never runs ahead of its
// keepalive, however quick the logger's TCP side is.
TEST(Keepalive, StartReturnsOnceTheFirstDatagramIsSent) {
  UDPResponder logger(false);
  VerboseLog verbose;
  testing::internal::CaptureStderr();
  Keepalive k("127.0.0.1", logger.Port(), 10s);
  k.Start();
  const int sent = k.Sent();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sent, 1);
  EXPECT_NE(log.find(fmt::format("[keepalive] started, aim-ka to 127.0.0.1:{} every 10.0s\n", logger.Port())),
            std::string::npos)
      << log;
  EXPECT_TRUE(eventually([&] { return logger.Datagrams() == 1; }));
  k.Stop();
}

TEST(Keepalive, StopRightAfterStartLeavesNoThreadAndNoSocket) {
  UDPResponder logger(false);
  int threads = testsupport::ThreadCount();
  std::size_t fds = entriesIn("/proc/self/fd");
  for (int i = 0; i < 20; ++i) {
    Keepalive k("127.0.0.1", logger.Port(), 100ms);
    k.Start();
    k.Stop();
    EXPECT_FALSE(k.IsRunning());
  }
  // A joined thread may still be listed for a moment (under qemu-user for
  // longer); one that was left running stays.
  EXPECT_TRUE(testsupport::ThreadsBackTo(threads))
      << testsupport::ThreadCount() << " threads, " << threads << " before";
  EXPECT_EQ(entriesIn("/proc/self/fd"), fds);
}

TEST(Keepalive, LoopThreadIsNamedAndGoesWithStop) {
  UDPResponder logger;
  Keepalive k("127.0.0.1", logger.Port(), 50ms);
  ASSERT_EQ(threadNames().count("keepalive"), 0u);
  k.Start();
  EXPECT_TRUE(eventually([] { return threadNames().count("keepalive") == 1; }));
  k.Stop();
  k.Start();  // joins the stopped loop before the next begins
  EXPECT_TRUE(eventually([] { return threadNames().count("keepalive") == 1; }));
}

TEST(Keepalive, StartTwiceRunsOneLoop) {
  UDPResponder logger;
  Keepalive k("127.0.0.1", logger.Port(), 50ms);
  k.Start();
  k.Start();
  ASSERT_TRUE(eventually([&] { return logger.Datagrams() >= 6; }));
  EXPECT_EQ(logger.Senders().size(), 1u);
}

TEST(Keepalive, StopWakesTheWaitingLoopAndStartRunsAgain) {
  UDPResponder logger;
  Keepalive k("127.0.0.1", logger.Port(), 10s);
  k.Start();
  ASSERT_TRUE(eventually([&] { return k.Replies() == 1; }));  // now waiting out its 10 s interval
  auto stopped = Clock::now();
  k.Stop();
  EXPECT_FALSE(k.IsRunning());
  k.Start();  // joins the stopped loop first
  EXPECT_LT(Clock::now() - stopped, 300ms);
  EXPECT_TRUE(k.IsRunning());
  ASSERT_TRUE(eventually([&] { return k.Replies() == 2; }));
  EXPECT_EQ(logger.Senders().size(), 2u);  // a new socket for the new loop
}

TEST(Keepalive, UnopenableSocketWarnsOnceAndStillCountsAsRunning) {
  testing::internal::CaptureStderr();
  {
    Keepalive k("mychron.local", 36002, 100ms);
    k.Start();
    EXPECT_TRUE(k.IsRunning());
    k.Start();  // does nothing until stop
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[keepalive] WARNING: could not open a UDP socket to mychron.local:36002\n"), std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST(Keepalive, ProbeReportsTheFirstReply) {
  UDPResponder logger;
  logger.skip = 1;  // answers the second try
  auto start = Clock::now();
  KeepaliveProbe answered = probeKeepalive("127.0.0.1", logger.Port(), 3, 400ms);
  ASSERT_TRUE(answered.ok);
  EXPECT_EQ(answered.reply, fiveSReply());
  EXPECT_LT(answered.roundTrip, 400ms);
  EXPECT_GE(Clock::now() - start, 400ms);
  EXPECT_EQ(logger.Datagrams(), 2);

  UDPResponder silent(false);
  start = Clock::now();
  KeepaliveProbe none = probeKeepalive("127.0.0.1", silent.Port(), 3, 200ms);
  auto took = Clock::now() - start;
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(none.reply.empty());
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 900ms);
  EXPECT_TRUE(eventually([&] { return silent.Datagrams() == 3; }));

  EXPECT_FALSE(probeKeepalive("mychron.local", 36002, 3, 1s).ok);
}

// A port nothing listens on refuses each datagram. Every try but the last
// still waits out its time (the logger may be starting); after the last
// nothing can answer, so the probe ends at the refusal.
TEST(Keepalive, ProbeEndsAtTheRefusalOfItsLastTry) {
  int port = [] {
    UDPResponder gone(false);
    return gone.Port();
  }();
  auto start = Clock::now();
  EXPECT_FALSE(probeKeepalive("127.0.0.1", port, 2, 2s).ok);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 3500ms);  // both tries waited out would be 4 s
}

}  // namespace
}  // namespace vero
