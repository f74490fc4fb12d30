// Sockets against real peers on 127.0.0.1 (kernel-chosen ports): addresses,
// connect failures, sliced receives with the stop check, peer close and
// reset, and the UDP socket's deadline and close from another thread.
// ctest-labels: threads
#include "link/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>
#include "support/threads.h"

namespace vero {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An owned descriptor for the test's own peers.
struct FdGuard {
  // A value of -1 means nothing is owned, and the destructor then closes nothing. Tests that close
  // early swap in -1 first, so the guard can't close the same number again after the kernel has
  // handed it to another socket.
  int fd = -1;
  explicit FdGuard(int f = -1) : fd(f) {}
  // The moved-from guard is left at -1, so just one guard closes the descriptor. Declaring this
  // constructor also removes copying and assignment.
  FdGuard(FdGuard&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Port and address go in network byte order. Port 0 asks the kernel to choose a free port at bind
// time, and boundPort reads back which one it chose.
sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(std::uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

int boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A socket bound to 127.0.0.1 on a free port; listening when asked.
FdGuard boundSocket(int type, bool listening) {
  FdGuard s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in sa = loopback(0);
  // The checks here are EXPECT rather than ASSERT, because an ASSERT returns without a value and
  // so can't be used in a function that returns one.
  EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  if (listening) {
    // With a backlog the kernel completes handshakes by itself, before accept is called. That lets
    // connectedPair dial first and accept afterwards on a single thread.
    EXPECT_EQ(::listen(s.fd, 4), 0);
  }
  return s;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A connected pair: our TCPSocket and the accepted peer descriptor.
struct TCPPair {
  TCPSocket client;
  FdGuard peer;
};

TCPPair connectedPair() {
  FdGuard listener = boundSocket(SOCK_STREAM, true);
  auto dialled = dialTCP("127.0.0.1", boundPort(listener.fd), 2s);
  EXPECT_TRUE(dialled.has_value()) << dialled.error().Error();
  // The connection already sits in the listener's queue when dialTCP returns, so accept takes it
  // without waiting. The listener closes when this function returns, which doesn't affect the
  // accepted connection.
  TCPPair pair{.client = std::move(*dialled), .peer = FdGuard(::accept(listener.fd, nullptr, nullptr))};
  EXPECT_GE(pair.peer.fd, 0);
  return pair;
}

TEST(Socket, Ipv4AcceptsDottedQuadsLocalhostAndMappedAddressesOnly) {
  struct {
    const char* host;
    IPv4 want;
  } good[] = {
      {"localhost", {127, 0, 0, 1}},
      {"10.0.0.1", {10, 0, 0, 1}},
      {"255.255.255.255", {255, 255, 255, 255}},
      {"::ffff:10.0.0.1", {10, 0, 0, 1}},
  };
  for (const auto& c : good) {
    auto got = ipv4(c.host);
    ASSERT_TRUE(got.has_value()) << c.host;
    EXPECT_EQ(*got, c.want) << c.host;
  }
  // These cover a name that would need a lookup, the wrong case, too few parts, a part above 255,
  // leading space, a pure IPv6 address and empty input. The error repeats the rejected text
  // unchanged.
  for (const char* host : {"mychron.local", "LOCALHOST", "10.0.0", "10.0.0.256", " 10.0.0.1", "::1", ""}) {
    auto got = ipv4(host);
    ASSERT_FALSE(got.has_value()) << host;
    EXPECT_EQ(got.error().Error(), std::string("not an IPv4 address: ") + host);
  }
  // The view is 10 bytes long: the 8 of a valid address, a NUL and an x. Code that handed the text
  // to a C string function would stop at the NUL and accept it, so the full length has to count.
  EXPECT_FALSE(ipv4(std::string_view("10.0.0.1\0x", 10)).has_value());
}

TEST(Socket, ConnectErrorsAreClassifiedByErrorNumber) {
  struct {
    int errnum;
    ConnectKind kind;
    const char* detail;
  } cases[] = {
      {ETIMEDOUT, ConnectKind::TimedOut, "timed out"},
      {EAGAIN, ConnectKind::TimedOut, "timed out"},
      {ECONNREFUSED, ConnectKind::Refused, "connection refused"},
      {EHOSTUNREACH, ConnectKind::Unreachable, "no route to host"},
      {ENETUNREACH, ConnectKind::Unreachable, "network is unreachable"},
      {EHOSTDOWN, ConnectKind::Unreachable, "host is down"},
      {ENETDOWN, ConnectKind::Unreachable, "network is down"},
      {EACCES, ConnectKind::Other, "permission denied"},
  };
  for (const auto& c : cases) {
    ConnectError e = classifyConnect(c.errnum);
    EXPECT_EQ(e.kind, c.kind) << c.errnum;
    EXPECT_EQ(e.detail, c.detail) << c.errnum;
  }
  // Error() puts a fixed prefix before the detail, while the detail alone is what the table above
  // compares.
  EXPECT_EQ(classifyConnect(ECONNREFUSED).Error(), "connect failed: connection refused");
}

TEST(Socket, ErrTextKeepsWhatFollowsTheLastSeparator) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"read tcp 127.0.0.1:5->10.0.0.1:2000: i/o timeout", "i/o timeout"},
      {"dial tcp 10.0.0.1:2000: connect: no route to host", "no route to host"},
      {"no separator here", "no separator here"},
      {"ends in separator: ", "ends in separator: "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(errText(c.in), c.out) << c.in;
}

TEST(Socket, DialFailures) {
  // A bound socket that does not listen holds the port, so nothing can.
  FdGuard closedPort = boundSocket(SOCK_STREAM, false);
  // On loopback the kernel answers this handshake with a reset, so the dial fails as refused
  // without using up its 2 s.
  auto refused = dialTCP("127.0.0.1", boundPort(closedPort.fd), 2s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ConnectKind::Refused);
  EXPECT_EQ(refused.error().detail, "connection refused");

  auto start = Clock::now();
  auto named = dialTCP("mychron.local", 2000, 2s);
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().kind, ConnectKind::Other);
  EXPECT_EQ(named.error().detail, "not an IPv4 address: mychron.local");
  // The short bound shows that the name is rejected by its form alone. A resolver query or a
  // connection attempt could take far longer.
  EXPECT_LT(secondsSince(start), 0.05);
}

TEST(Socket, DialGivesUpAtItsLimitWhenTheHandshakeGoesUnanswered) {
  // A listener whose accept queue is full drops further handshakes, as a
  // logger that has vanished from the network would.
  FdGuard listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = loopback(0);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // How many connections a backlog of 0 still admits is up to the kernel, so the loop below dials
  // until one attempt goes unanswered instead of counting on a number.
  ASSERT_EQ(::listen(listener.fd, 0), 0);
  int port = boundPort(listener.fd);
  // Holds the successful connections open until the test ends. None is ever accepted, so the queue
  // doesn't drain.
  std::vector<TCPSocket> queued;
  for (;;) {
    // Restarted on each pass, so the bounds below measure the one dial that fails and not the ones
    // that filled the queue.
    auto start = Clock::now();
    auto dialled = dialTCP("127.0.0.1", port, 300ms);
    if (dialled) {
      queued.push_back(std::move(*dialled));
      // Ends the loop on a kernel that keeps accepting, where it would otherwise run on.
      ASSERT_LT(queued.size(), 8u) << "the accept queue never filled";
      continue;
    }
    EXPECT_EQ(dialled.error().kind, ConnectKind::TimedOut);
    EXPECT_EQ(dialled.error().detail, "timed out");
    EXPECT_GE(secondsSince(start), 0.3);
    EXPECT_LT(secondsSince(start), 0.6);
    break;
  }
}

TEST(Socket, DialTurnsNoDelayOnAndBytesFlowBothWays) {
  TCPPair p = connectedPair();
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(p.client.Descriptor(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  // Compared with zero and not with 1, since a boolean socket option promises no more than a
  // nonzero value when it is on.
  EXPECT_NE(nodelay, 0);

  ASSERT_TRUE(p.client.SendAll(asBytes("ping"), 1s).has_value());
  char got[8] = {};
  // MSG_WAITALL blocks until all 4 bytes are in, so a split delivery can't make the count come out
  // short.
  ASSERT_EQ(::recv(p.peer.fd, got, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(got, 4), "ping");

  ASSERT_EQ(::send(p.peer.fd, "pong!", 5, 0), 5);
  int stopCalls = 0;
  StopCheck stop = [&]() -> const FixedError* {
    ++stopCalls;
    return nullptr;
  };
  // Smaller than the 5 bytes sent, so at least two receives are needed. This shows that what
  // doesn't fit stays queued for the next call.
  std::uint8_t buf[3];
  std::string received;
  while (received.size() < 5) {
    auto n = p.client.Receive(buf, 1s, stop);
    ASSERT_TRUE(n.has_value());
    ASSERT_GE(*n, 1u);
    ASSERT_LE(*n, sizeof buf);
    received += asText(ByteView(buf, *n));
  }
  EXPECT_EQ(received, "pong!");
  // Data was ready for each receive, so the stop check was never asked. It is consulted when a
  // slice passes in silence, as the next test counts.
  EXPECT_EQ(stopCalls, 0);
}

TEST(Socket, ReceiveTimesOutAfterItsLimitAskingTheStopCheckEachSlice) {
  TCPPair p = connectedPair();
  int stopCalls = 0;
  auto start = Clock::now();
  std::uint8_t buf[16];
  auto got = p.client.Receive(buf, 1s, [&]() -> const FixedError* {
    ++stopCalls;
    return nullptr;
  });
  double took = secondsSince(start);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(errTimedOut));
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 1.3);
  // A limit of 1 s in slices of 200 ms gives about 5 questions. One either way is allowed for
  // timer rounding at the ends.
  EXPECT_GE(stopCalls, 4);
  EXPECT_LE(stopCalls, 6);

  // Without a stop check the wait is the same.
  start = Clock::now();
  got = p.client.Receive(buf, 300ms, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(errTimedOut));
  EXPECT_GE(secondsSince(start), 0.3);
}

TEST(Socket, StopCheckEndsASilentWaitWithinOneSlice) {
  TCPPair p = connectedPair();
  // Both reasons run over the same connection, so the second pass also shows that a stopped
  // receive leaves the socket usable.
  for (const FixedError* reason : {&errStopped, &errStalled}) {
    std::atomic<bool> flag{false};
    std::atomic<int> asked{0};
    Clock::time_point setAt;
    // Taken on this thread because this is the one that calls Receive; the setter thread needs the
    // id to see when it sleeps.
    const pid_t receiver = testsupport::ThreadId();
    // Set once the receive has asked once and waits in its next slice.
    std::jthread setter([&] {
      while (asked == 0) std::this_thread::yield();
      // Setting the flag during a sleep is the slow case: the receive can't notice it until the
      // running slice ends.
      ASSERT_TRUE(testsupport::WaitUntilAsleep(receiver));
      setAt = Clock::now();
      flag = true;
    });
    std::uint8_t buf[16];
    auto got = p.client.Receive(buf, 15s, [&]() -> const FixedError* {
      ++asked;
      return flag ? reason : nullptr;
    });
    // Reading setAt without a lock is sound. The setter writes it before the atomic flag, and
    // Receive returns the reason only after seeing that flag set.
    double late = secondsSince(setAt);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(*reason)) << got.error().Error();
    EXPECT_LT(late, 0.2 + 0.2);  // within the slice of 200 ms it was set in
  }
}

TEST(Socket, PeerCloseResetAndOurOwnCloseAllReadAsPeerClosed) {
  std::uint8_t buf[16];
  {
    TCPPair p = connectedPair();
    ::close(std::exchange(p.peer.fd, -1));
    auto got = p.client.Receive(buf, 1s, nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(errPeerClosed));
  }
  {
    TCPPair p = connectedPair();
    // Lingering for zero seconds makes close send a reset instead of the normal end of stream, so
    // the client's read fails with an error rather than returning zero bytes.
    linger hard{.l_onoff = 1, .l_linger = 0};
    ASSERT_EQ(::setsockopt(p.peer.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    ::close(std::exchange(p.peer.fd, -1));
    auto got = p.client.Receive(buf, 1s, nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(errPeerClosed)) << got.error().Error();
    // Writing to a reset connection raises SIGPIPE by default, which would kill the test process.
    // The test passes only if SendAll reports an error instead.
    auto sent = p.client.SendAll(asBytes("after reset"), 1s);
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().Is(errPeerClosed)) << sent.error().Error();
  }
  {
    TCPPair p = connectedPair();
    // After our own Close there is no peer event to report, yet both calls give the same
    // errPeerClosed, so callers need no separate case for it.
    p.client.Close();
    EXPECT_FALSE(p.client.IsOpen());
    EXPECT_TRUE(p.client.Receive(buf, 1s, nullptr).error().Is(errPeerClosed));
    EXPECT_TRUE(p.client.SendAll(asBytes("x"), 1s).error().Is(errPeerClosed));
  }
}

TEST(Socket, SendAllGivesUpAtItsDeadlineWhenThePeerDoesNotRead) {
  TCPPair p = connectedPair();
  Bytes lots(64 << 20, 0x55);  // far more than both socket buffers hold
  auto start = Clock::now();
  // The limit covers the whole call. The first bytes do go out into the socket buffers, but that
  // progress doesn't restart the 300 ms.
  auto sent = p.client.SendAll(lots, 300ms);
  double took = secondsSince(start);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().Is(errTimedOut));
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 1.0);
}

// A UDP peer on loopback and our socket connected to it.
struct UDPPair {
  // Must stay declared before sock: members are initialised in declaration order, and the
  // initialiser of sock reads the port of this descriptor.
  FdGuard peer = boundSocket(SOCK_DGRAM, false);
  UDPSocket sock = [this] {
    auto s = dialUDP("127.0.0.1", boundPort(peer.fd));
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }();

  // Answers to where our socket sends from.
  void Reply(std::string_view bytes) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    char buf[64];
    // Bounds the wait to 1 s, so a datagram that never arrives fails the test instead of hanging
    // it in recvfrom.
    pollfd pf{.fd = peer.fd, .events = POLLIN};
    ASSERT_EQ(::poll(&pf, 1, 1000), 1);
    // Takes one datagram off the queue just to learn the sender's address. Each Reply therefore
    // needs a Send before it.
    ASSERT_GE(::recvfrom(peer.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 0);
    ASSERT_EQ(::sendto(peer.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), len),
              ssize_t(bytes.size()));
  }
};

TEST(Socket, UdpReceiveSkipsEmptyDatagramsAndCutsLongOnes) {
  UDPPair u;
  ASSERT_TRUE(u.sock.Send(asBytes("aim-ka")).has_value());
  // An empty datagram is legal in UDP and reads as zero bytes, which on a TCP socket would mean
  // end of stream. Receive must pass over it and return the hello queued behind it.
  u.Reply("");
  ASSERT_TRUE(u.sock.Send(asBytes("aim-ka")).has_value());
  u.Reply("hello");
  auto got = u.sock.Receive(1s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(asText(*got), "hello");

  ASSERT_TRUE(u.sock.Send(asBytes("aim-ka")).has_value());
  u.Reply(std::string(3000, 'z'));
  got = u.sock.Receive(1s);
  ASSERT_TRUE(got.has_value());
  // The datagram had 3000 bytes, and the 952 beyond the first 2048 are lost with no error
  // reported.
  EXPECT_EQ(got->size(), 2048u);
}

TEST(Socket, UdpReceiveWaitsOutItsLimitEvenWhenThePortRefuses) {
  UDPPair silent;
  auto start = Clock::now();
  EXPECT_FALSE(silent.sock.Receive(300ms).has_value());
  EXPECT_GE(secondsSince(start), 0.3);

  // Nothing listens: the kernel's port-unreachable turns into a refused
  // error on the next read, which must not end the wait early.
  FdGuard gone = boundSocket(SOCK_DGRAM, false);
  int port = boundPort(gone.fd);
  ::close(std::exchange(gone.fd, -1));
  // Connecting a UDP socket sends nothing, so the dial succeeds though nobody is there. The Send
  // below is what provokes the refusal.
  auto refusing = dialUDP("127.0.0.1", port);
  ASSERT_TRUE(refusing.has_value());
  ASSERT_TRUE(refusing->Send(asBytes("aim-ka")).has_value());
  start = Clock::now();
  EXPECT_FALSE(refusing->Receive(500ms).has_value());
  EXPECT_GE(secondsSince(start), 0.5);
  EXPECT_LT(secondsSince(start), 0.8);
}

TEST(Socket, UdpCloseFromAnotherThreadWakesAWaitingReceiveAtOnce) {
  UDPPair u;
  std::atomic<pid_t> waiting{0};
  Clock::time_point closedAt;
  // Starts out holding a value, so the empty result checked below can only have come from Receive.
  std::optional<Bytes> got = Bytes{1};
  std::jthread receiver([&] {
    // Published before the receive begins, so the main thread knows which thread to watch.
    waiting = testsupport::ThreadId();
    got = u.sock.Receive(10s);
  });
  while (waiting == 0) std::this_thread::yield();
  ASSERT_TRUE(testsupport::WaitUntilAsleep(waiting));  // the receive waits in its poll
  closedAt = Clock::now();
  u.sock.Close();
  // The join comes before got is read, since the receiver thread writes it without a lock.
  receiver.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_LT(secondsSince(closedAt), 0.1);

  // Closed for good: later calls end at once.
  auto start = Clock::now();
  EXPECT_FALSE(u.sock.Receive(5s).has_value());
  EXPECT_LT(secondsSince(start), 0.05);
  auto sent = u.sock.Send(asBytes("aim-ka"));
  ASSERT_FALSE(sent.has_value());
  // Unlike a closed TCPSocket, which gives errPeerClosed, this error carries its own text and has
  // to be recognised by that.
  EXPECT_FALSE(sent.error().IsFixed());
  EXPECT_EQ(sent.error().Error(), "the socket is closed");
  u.sock.Close();  // a second close is harmless
}

TEST(Socket, DialUdpRejectsNamesWithoutLookingThemUp) {
  // The same address rule as dialTCP, with the same kind and detail, so a caller can report both
  // dial failures alike.
  auto got = dialUDP("mychron.local", 36002);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ConnectKind::Other);
  EXPECT_EQ(got.error().detail, "not an IPv4 address: mychron.local");
}

}  // namespace
}  // namespace vero
