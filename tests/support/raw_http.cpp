// The raw-socket HTTP client of the bridge tests, on poll() with deadlines.
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/text.h"

namespace testsupport {
namespace {

// Milliseconds left in the form poll() takes. Rounding up keeps a remainder of 0.4 ms at 1, so
// poll does not give up before the deadline; a passed deadline gives 0, because a negative timeout
// would make poll wait without end.
int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : int(left);
}

}  // namespace

std::optional<std::string> HttpReply::Header(std::string_view name) const {
  auto want = vero::AsciiLower(name);
  // Index 0 is the status line, so the search starts at 1.
  for (std::size_t i = 1; i < headLines.size(); ++i) {
    auto colon = headLines[i].find(':');
    if (colon == std::string::npos || vero::AsciiLower(headLines[i].substr(0, colon)) != want) continue;
    auto value = headLines[i].substr(colon + 1);
    // Just one space after the colon goes; any further spacing stays in the value, so a test sees
    // it.
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    return value;
  }
  return std::nullopt;
}

HttpReply parseReply(std::string raw) {
  HttpReply reply;
  reply.raw = std::move(raw);
  auto end = reply.raw.find("\r\n\r\n");
  // Without the blank line that ends the head, only raw is filled: status stays 0 and headLines
  // and body stay empty.
  if (end == std::string::npos) return reply;
  std::string_view head(reply.raw.data(), end);
  for (std::size_t at = 0;;) {
    auto eol = head.find("\r\n", at);
    // The head was cut before its final CRLF, so its last line has no terminator; npos as the
    // length then takes the rest.
    reply.headLines.emplace_back(head.substr(at, eol == std::string_view::npos ? eol : eol - at));
    if (eol == std::string_view::npos) break;
    at = eol + 2;
  }
  reply.body = reply.raw.substr(end + 4);
  const auto& first = reply.headLines.front();
  // The prefix is 9 characters long and the code 3, hence the minimum of 12: "HTTP/1.1 404 Not
  // Found" gives 404.
  if (first.starts_with("HTTP/1.1 ") && first.size() >= 12) reply.status = std::stoi(first.substr(9, 3));
  return reply;
}

RawConn::RawConn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  // Stored only once connected, so a failed socket or connect leaves -1 and Connected() says
  // false.
  fd_ = fd;
}

// The source is left with -1, so that only one of the two destructors closes the descriptor.
RawConn::RawConn(RawConn&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test program. A short send is continued with the remaining bytes.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

void RawConn::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// The limit covers the whole read: the deadline is fixed once and arriving data does not extend
// it. closed becomes true on end of stream or a recv error, and stays false when time runs out;
// the bytes gathered so far are returned either way.
std::string RawConn::ReadAll(std::chrono::milliseconds limit, bool* closed) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buf[65536];
  if (closed) *closed = false;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, msLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return out;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, std::size_t(n));
  }
}

// Returns after the first successful recv, with at most one buffer of data. Time-out, close and
// error all give an empty string; use ReadAll with closed to tell them apart.
std::string RawConn::ReadSome(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, msLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
  }
}

bool RawConn::ClosedWithin(std::chrono::milliseconds limit) {
  // Whatever arrives while waiting is read and dropped, so read any reply that matters first.
  bool closed = false;
  ReadAll(limit, &closed);
  return closed;
}

HttpReply roundTrip(int port, std::string_view request, std::chrono::milliseconds limit) {
  RawConn conn(port);
  // A failed connect or send gives an empty reply, with status 0.
  if (!conn.Connected() || !conn.Send(request)) return {};
  return parseReply(conn.ReadAll(limit));
}

std::string request(std::string_view method, std::string_view target, int port,
                    const std::vector<std::string>& extraLines) {
  std::string out = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Extra lines are given without CRLF. No Content-Length is added, so a caller with a body
  // supplies that header and appends the body itself.
  for (const auto& line : extraLines) out += line + "\r\n";
  return out + "\r\n";
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, which lets the kernel choose a free one; getsockname then writes the choice
  // back into addr.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace testsupport
