// IPv4 TCP and UDP sockets for the device link, on poll(): every wait is cut
// into steps of at most 200 ms so that a stop request or a stalled keepalive
// is noticed quickly. No host name is ever looked up.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/config.h"
#include "base/fd.h"
#include "link/frame.h"
#include "link/neterr.h"

namespace vero {

using IPv4 = std::array<std::uint8_t, 4>;

// "localhost" is 127.0.0.1; anything else must be dotted-decimal IPv4 (an
// IPv4-mapped IPv6 address counts).
std::expected<IPv4, AddressError> ipv4(std::string_view host);

// One TCP connection to the logger; the frame reader's byte source.
class TCPSocket final : public ByteSource {
 public:
  TCPSocket() = default;
  explicit TCPSocket(int fd) : fd_(fd) {}
  TCPSocket(TCPSocket&&) noexcept = default;
  TCPSocket& operator=(TCPSocket&&) noexcept = default;

  std::expected<void, SockError> SendAll(ByteView bytes, Duration limit);
  std::expected<std::size_t, SockError> Receive(std::span<std::uint8_t> into, Duration limit,
                                                const StopCheck& stop) override;
  // Closes and forgets the connection; later calls fail with errPeerClosed.
  void Close() { fd_.reset(); }
  bool IsOpen() const { return bool(fd_); }
  int Descriptor() const { return fd_.get(); }

 private:
  Fd fd_;
};

// Connects within limit, with TCP no-delay on.
std::expected<TCPSocket, ConnectError> dialTCP(std::string_view host, int port, Duration limit);

// A connected UDP socket. Close() may be called from another thread while
// Receive() or Send() waits: it only signals, so the waiting call returns at
// once, and every later call fails or returns nothing. The descriptors are
// released by the destructor, on the owning thread, so a Close() from
// elsewhere never races with the reuse of a descriptor number; whoever shares
// the socket across threads must keep it alive until Close() has returned.
class UDPSocket {
 public:
  UDPSocket() = default;
  UDPSocket(Fd fd, Fd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}
  UDPSocket(UDPSocket&& other) noexcept;
  UDPSocket& operator=(UDPSocket&& other) noexcept;
  ~UDPSocket() = default;

  // Sends one datagram with a 1 s write limit: errTimedOut when it could not
  // go out in time, else the I/O error's text (also for a closed socket).
  std::expected<void, SockError> Send(ByteView datagram);
  // One datagram (cut to 2048 bytes), or nothing when none came within limit
  // or the socket was closed. A refusal (the kernel's report of a
  // port-unreachable) does not end the wait.
  std::optional<Bytes> Receive(Duration limit);
  // The same for the answer to the datagram just sent, which nothing gives
  // once it was refused: a refusal ends the wait at once.
  std::optional<Bytes> ReceiveAnswer(Duration limit);
  void Close();

 private:
  std::optional<Bytes> receive(Duration limit, bool refusalEnds);

  Fd fd_;
  Fd wake_;  // eventfd that Close() signals
  std::atomic<bool> closed_{false};
};

// A UDP socket connected to host:port; no datagram is sent yet.
std::expected<UDPSocket, ConnectError> dialUDP(std::string_view host, int port);

}  // namespace vero
