// IPv4 TCP and UDP sockets on non-blocking descriptors and poll().
//
// Every descriptor is non-blocking: an operation first tries the system call
// and waits in poll() only when it would block, so a reply that is already
// there costs one call. TCP receives wait in slices of at most 200 ms and ask
// the caller's stop check after each silent slice. A UDP socket carries an
// eventfd beside it: Close() from another thread signals it, which wakes a
// poll() at once (closing the socket's own descriptor would neither wake the
// poll on Linux nor be safe against the number being reused).
#include "link/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <fmt/format.h>

namespace vero {
namespace {

using Clock = std::chrono::steady_clock;
constexpr Duration slice = std::chrono::milliseconds(200);

// A poll() timeout for a span: rounded up to whole milliseconds so that a
// wait never ends just before its deadline and spins; never negative.
int pollMillis(Duration d) {
  if (d <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > INT_MAX ? INT_MAX : int(ms);
}

// poll() that retries after a signal with the time still left. Returns the
// poll result (0 when the time ran out) or -1 with errno set.
int pollUntil(pollfd* fds, nfds_t n, Clock::time_point until) {
  for (;;) {
    int r = ::poll(fds, n, pollMillis(until - Clock::now()));
    if (r >= 0 || errno != EINTR) return r;
  }
}

std::string osText(int errnum) { return errText(osErrorText(errnum)); }

// EBADF is what the system reports for a descriptor that is already closed.
bool peerGone(int errnum) { return isReset(errnum) || errnum == EBADF; }

sockaddr_in socketAddress(const IPv4& addr, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(std::uint16_t(port));
  std::memcpy(&sa.sin_addr, addr.data(), 4);
  return sa;
}

}  // namespace

std::expected<IPv4, AddressError> ipv4(std::string_view host) {
  IPv4 out{};
  if (host == "localhost") return IPv4{127, 0, 0, 1};
  std::string text(host);
  if (text.find('\0') == std::string::npos) {
    if (::inet_pton(AF_INET, text.c_str(), out.data()) == 1) return out;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(out.data(), v6.s6_addr + 12, 4);
      return out;
    }
  }
  return std::unexpected(AddressError{text});
}

// ---- TCP

std::expected<TCPSocket, ConnectError> dialTCP(std::string_view host, int port, Duration limit) {
  auto deadline = Clock::now() + limit;
  auto addr = ipv4(host);
  if (!addr) return std::unexpected(ConnectError{ConnectKind::Other, addr.error().Error()});
  if (port < 0 || port > 65535)
    return std::unexpected(ConnectError{ConnectKind::Other, fmt::format("invalid port {}", port)});

  TCPSocket sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.IsOpen()) return std::unexpected(classifyConnect(errno));
  sockaddr_in sa = socketAddress(*addr, port);
  if (::connect(sock.Descriptor(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // A signal during a non-blocking connect leaves it going on, as EINPROGRESS does.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(classifyConnect(errno));
    pollfd p{.fd = sock.Descriptor(), .events = POLLOUT};
    int r = pollUntil(&p, 1, deadline);
    if (r < 0) return std::unexpected(classifyConnect(errno));
    if (r == 0) return std::unexpected(ConnectError{ConnectKind::TimedOut, "timed out"});
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.Descriptor(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(classifyConnect(err));
  }
  int one = 1;
  ::setsockopt(sock.Descriptor(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return sock;
}

std::expected<void, SockError> TCPSocket::SendAll(ByteView bytes, Duration limit) {
  if (!fd_) return std::unexpected(SockError(errPeerClosed));
  auto deadline = Clock::now() + limit;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += std::size_t(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (Clock::now() >= deadline) return std::unexpected(SockError(errTimedOut));
      pollfd p{.fd = fd_.get(), .events = POLLOUT};
      if (pollUntil(&p, 1, deadline) < 0) err = errno;
      else continue;
    }
    if (err == ETIMEDOUT) return std::unexpected(SockError(errTimedOut));
    if (peerGone(err)) return std::unexpected(SockError(errPeerClosed));
    return std::unexpected(SockError::IO("send failed: " + osText(err)));
  }
  return {};
}

std::expected<std::size_t, SockError> TCPSocket::Receive(std::span<std::uint8_t> into, Duration limit,
                                                         const StopCheck& stop) {
  if (!fd_) return std::unexpected(SockError(errPeerClosed));
  auto deadline = Clock::now() + limit;
  for (;;) {
    ssize_t n = ::recv(fd_.get(), into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) return std::size_t(n);
    if (n == 0) return std::unexpected(SockError(errPeerClosed));
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (err == ETIMEDOUT) return std::unexpected(SockError(errTimedOut));
      if (peerGone(err)) return std::unexpected(SockError(errPeerClosed));
      return std::unexpected(SockError::IO("receive failed: " + osText(err)));
    }
    // Nothing there yet: wait one slice, or what is left of the limit.
    auto now = Clock::now();
    if (now >= deadline) return std::unexpected(SockError(errTimedOut));
    pollfd p{.fd = fd_.get(), .events = POLLIN};
    int r = pollUntil(&p, 1, now + std::min<Duration>(deadline - now, slice));
    if (r < 0) return std::unexpected(SockError::IO("receive failed: " + osText(errno)));
    if (r == 0 && stop) {
      if (const FixedError* e = stop()) return std::unexpected(SockError(*e));
    }
    if (r == 0 && Clock::now() >= deadline) return std::unexpected(SockError(errTimedOut));
  }
}

// ---- UDP

UDPSocket::UDPSocket(UDPSocket&& other) noexcept
    : fd_(std::move(other.fd_)), wake_(std::move(other.wake_)), closed_(other.closed_.load()) {}

UDPSocket& UDPSocket::operator=(UDPSocket&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
    wake_ = std::move(other.wake_);
    closed_.store(other.closed_.load());
  }
  return *this;
}

void UDPSocket::Close() {
  // Only the first close signals; the eventfd stays readable from then on,
  // so every later wait on this socket ends at once as well.
  if (closed_.exchange(true)) return;
  if (wake_) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_.get(), &one, sizeof one);
  }
}

std::expected<void, SockError> UDPSocket::Send(ByteView datagram) {
  if (!fd_ || closed_.load()) return std::unexpected(SockError::IO("the socket is closed"));
  auto deadline = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    ssize_t n = ::send(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return {};
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return std::unexpected(SockError::IO(osErrorText(err)));
    pollfd p[2] = {{.fd = fd_.get(), .events = POLLOUT}, {.fd = wake_.get(), .events = POLLIN}};
    int r = pollUntil(p, 2, deadline);
    if (r < 0) return std::unexpected(SockError::IO(osErrorText(errno)));
    if (r == 0) return std::unexpected(SockError(errTimedOut));
    if (p[1].revents) return std::unexpected(SockError::IO("the socket is closed"));
  }
}

std::optional<Bytes> UDPSocket::Receive(Duration limit) { return receive(limit, false); }

std::optional<Bytes> UDPSocket::ReceiveAnswer(Duration limit) { return receive(limit, true); }

std::optional<Bytes> UDPSocket::receive(Duration limit, bool refusalEnds) {
  if (!fd_) return std::nullopt;
  auto deadline = Clock::now() + limit;
  std::uint8_t buf[2048];
  while (!closed_.load()) {
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) return Bytes(buf, buf + n);
    if (n == 0) continue;  // an empty datagram carries nothing
    int err = errno;
    if (err == EINTR) continue;
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    pollfd p[2] = {{.fd = fd_.get(), .events = POLLIN}, {.fd = wake_.get(), .events = POLLIN}};
    if (err == EAGAIN || err == EWOULDBLOCK) {
      int r = pollUntil(p, 2, deadline);
      if (r <= 0 || p[1].revents) return std::nullopt;
      continue;
    }
    if (refusalEnds && err == ECONNREFUSED) return std::nullopt;
    // Another failure, typically the refusal a connected socket reports after
    // an ICMP port-unreachable: rest a little, still waking on Close().
    pollUntil(&p[1], 1, now + std::min<Duration>(deadline - now, slice));
  }
  return std::nullopt;
}

std::expected<UDPSocket, ConnectError> dialUDP(std::string_view host, int port) {
  auto addr = ipv4(host);
  if (!addr) return std::unexpected(ConnectError{ConnectKind::Other, addr.error().Error()});
  if (port < 0 || port > 65535)
    return std::unexpected(ConnectError{ConnectKind::Other, fmt::format("invalid port {}", port)});
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(classifyConnect(errno));
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return std::unexpected(classifyConnect(errno));
  const int raw = fd.get();
  UDPSocket sock(std::move(fd), std::move(wake));
  sockaddr_in sa = socketAddress(*addr, port);
  if (::connect(raw, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ConnectError err = classifyConnect(errno);
    err.detail = fmt::format("udp {}:{}: {}", host, port, err.detail);
    return std::unexpected(err);
  }
  return sock;
}

}  // namespace vero
