// The simulated logger's two services: the framed TCP protocol (one
// connection at a time) and the UDP keepalive, each on its own thread, both
// ended through one eventfd that Stop() signals. Every socket is
// non-blocking and every wait is a poll() that also watches that eventfd, so
// Stop() never waits on a peer. A connection's protocol is in
// sim_connection.cpp, its fault injection in sim_inject.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/result.h"
#include "base/thread.h"
#include "link/mychron.h"
#include "sim_internal.h"

namespace sim {
namespace {

constexpr std::size_t keepaliveReplyBytes = 236;

using vero::Fd;

std::expected<sockaddr_in, std::string> listenAddress(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
    return std::unexpected(fmt::format("\"{}\" is not an IPv4 address", address));
  // Loopback, or the documentation range that only a test's private network
  // namespace holds: a simulated logger never answers on a real network.
  const std::uint32_t host = ntohl(a.sin_addr.s_addr);
  if ((host >> 24) != 127 && (host >> 8) != 0xC00002)
    return std::unexpected(fmt::format("{} is neither loopback nor in 192.0.2.0/24", address));
  return a;
}

std::string peerText(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) ? text : "?";
}

int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

std::expected<Fd, std::string> boundSocket(int type, const std::string& address, int port) {
  const sockaddr_in a = TRY(listenAddress(address, port));
  Fd fd(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected("cannot make a socket: " + errnoText());
  // For TCP, a port in TIME_WAIT may be bound again. Not for UDP, where
  // SO_REUSEADDR would let a second simulator share a port in use and take
  // the first one's keepalives.
  if (type == SOCK_STREAM) {
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    return std::unexpected(
        fmt::format("cannot bind {}:{} ({}): {}", address, port, type == SOCK_STREAM ? "tcp" : "udp", errnoText()));
  return fd;
}

// The listener must keep its port while it is out of the listening state,
// which Linux guarantees only for a port bound by number. For a free port,
// a first socket finds one and holds it while the listener binds it by number.
std::expected<Fd, std::string> tcpListener(const std::string& address, int port) {
  Fd finder;
  if (port == 0) {
    finder = TRY(boundSocket(SOCK_STREAM, address, 0));
    port = boundPort(finder.get());
  }
  Fd fd = TRY(boundSocket(SOCK_STREAM, address, port));
  if (::listen(fd.get(), 8) != 0)
    return std::unexpected(fmt::format("cannot listen on {}:{}: {}", address, port, errnoText()));
  return fd;
}

}  // namespace

std::string errnoText(int err) { return std::strerror(err); }

Wait waitFor(int fd, short events, int wake, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
    int ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      ms = int(std::max<std::int64_t>(0, left.count()));
    }
    const int r = ::poll(p, fd >= 0 ? 2 : 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (p[0].revents) return Wait::Woken;
    if (r > 0) return Wait::Ready;
    if (deadline && Clock::now() >= *deadline) return Wait::TimedOut;
    if (r < 0) return Wait::Woken;  // poll itself failed: treat as the end
  }
}

void Simulator::Impl::TCPLoop() {
  for (;;) {
    if (waitFor(listener.get(), POLLIN, wake.get(), std::nullopt) == Wait::Woken) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    Fd conn(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (conn.get() < 0) {
      // Out of descriptors, say: do not spin on a listener that stays readable.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED &&
          waitFor(-1, 0, wake.get(), Clock::now() + std::chrono::milliseconds(50)) == Wait::Woken)
        return;
      continue;
    }
    // One connection at a time: out of the listening state the port stays
    // bound and the kernel refuses every other connect.
    ::shutdown(listener.get(), SHUT_RDWR);
    const int one = 1;
    ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    int n = 0;
    Faults f;
    bool own = false;
    Update([&](Record& r) {
      n = ++r.accepted;
      r.connections.emplace_back();
      r.connectionOpen = true;
      auto it = opt.connectionFaults.find(n);
      own = it != opt.connectionFaults.end();
      f = own ? it->second : faults;
    });
    Log("connection {} from {}:{}", n, peerText(peer), ntohs(peer.sin_port));
    serveConnection(*this, std::move(conn), n, f, own);

    const bool listening = ::listen(listener.get(), 8) == 0;
    if (!listening) Log("cannot listen again: {}", errnoText());
    Update([&](Record& r) {
      r.connections[n - 1].open = false;
      r.connectionOpen = false;
    });
    if (!listening) return;
  }
}

void Simulator::Impl::UDPLoop() {
  std::uint8_t buf[2048];
  vero::Bytes reply(keepaliveReplyBytes, 0);
  reply[0] = std::uint8_t(keepaliveReplyBytes);
  if (opt.keepaliveReply) reply = *opt.keepaliveReply;
  const bool answers = opt.keepaliveReply || opt.model == Model::MyChron5S;
  bool first = true;
  for (;;) {
    if (waitFor(udp.get(), POLLIN, wake.get(), std::nullopt) == Wait::Woken) return;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t got = ::recvfrom(udp.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (got < 0) continue;
    const vero::Bytes datagram(buf, buf + got);
    bool answer = false;
    Update([&](Record& r) {
      r.keepalives.push_back(datagram);
      answer = answers && keepaliveAnswering && vero::asText(datagram) == "aim-ka";
    });
    if (std::exchange(first, false))
      Log("keepalive from {}:{}, {}", peerText(from), ntohs(from.sin_port), answer ? "answering" : "not answering");
    if (answer && ::sendto(udp.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len) >= 0)
      Update([](Record& r) { ++r.keepaliveReplies; });
  }
}

std::expected<std::unique_ptr<Simulator>, std::string> Simulator::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->opt = std::move(options);
  impl->opt.chunk = std::max<std::size_t>(1, impl->opt.chunk);
  impl->faults = impl->opt.faults;
  if (impl->opt.replay) {
    // The captured logger answers its keepalives as it did, or never.
    impl->opt.keepaliveReply = impl->opt.replay->keepaliveReply;
    impl->opt.model = Model::MyChron5;
    impl->faults = impl->opt.faults = {};
  }
  for (const auto& s : impl->opt.sessions) {
    if (!vero::Requestable(s.name))
      impl->Log("warning: {} cannot be requested: a read request carries {} bytes of its path \"{}\"", s.name,
                vero::maxReadPath, vero::SessionPath(s.name));
  }
  const std::string list = sessionList(impl->opt);
  impl->list.assign(list.begin(), list.end());
  impl->wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (impl->wake.get() < 0) return std::unexpected("cannot make an eventfd: " + errnoText());
  impl->listener = TRY(tcpListener(impl->opt.address, impl->opt.tcpPort));
  impl->udp = TRY(boundSocket(SOCK_DGRAM, impl->opt.address, impl->opt.udpPort));
  const int tcp = boundPort(impl->listener.get());
  const int udp = boundPort(impl->udp.get());
  impl->tcpThread = std::jthread([p = impl.get()] {
    vero::NameThread("sim-tcp");
    p->TCPLoop();
  });
  impl->udpThread = std::jthread([p = impl.get()] {
    vero::NameThread("sim-udp");
    p->UDPLoop();
  });
  return std::make_unique<Simulator>(Passkey(), std::move(impl), tcp, udp);
}

Simulator::Simulator(Passkey, std::unique_ptr<Impl> impl, int tcpPort, int udpPort)
    : impl_(std::move(impl)), tcpPort_(tcpPort), udpPort_(udpPort) {}

Simulator::~Simulator() { Stop(); }

std::string Simulator::Device() const { return fmt::format("{}:{}", impl_->opt.address, tcpPort_); }

void Simulator::Stop() {
  std::lock_guard lock(impl_->stopMu);
  if (std::exchange(impl_->stopped, true)) return;
  const std::uint64_t one = 1;
  (void)!::write(impl_->wake.get(), &one, sizeof one);
  if (impl_->tcpThread.joinable()) impl_->tcpThread.join();
  if (impl_->udpThread.joinable()) impl_->udpThread.join();
  impl_->listener.reset();
  impl_->udp.reset();
}

Record Simulator::Recorded() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rec;
}

bool Simulator::WaitUntil(const std::function<bool(const Record&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->rec); });
}

void Simulator::SetFaults(const Faults& faults) {
  std::lock_guard lock(impl_->mu);
  impl_->faults = faults;
  impl_->once = {};
}

void Simulator::SetKeepaliveAnswering(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->keepaliveAnswering = on;
}

}  // namespace sim
