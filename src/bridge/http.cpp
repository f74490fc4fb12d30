// One request head in, one reply out, on poll() with per-call deadlines.
// Reads and writes use MSG_DONTWAIT so the descriptor's own blocking mode is
// never touched, and writes use MSG_NOSIGNAL so a vanished browser is an
// error value rather than a signal.
#include "bridge/http.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"

namespace vero {
namespace {

// Milliseconds for poll() until the deadline, rounded up; -1 for none, 0
// once it has passed.
int pollTimeout(std::optional<ClockTime> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) return 0;
  // Rounding down would turn the last 0.4 ms into 0 and make the callers' loops spin until the
  // deadline; rounded up, poll() sleeps 1 ms.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The minimum is taken in 64 bits, before the narrowing, so a far deadline becomes a long wait
  // and not a negative number.
  return int(std::min<std::int64_t>(ms, INT_MAX));
}

bool passed(ClockTime deadline) { return std::chrono::steady_clock::now() >= deadline; }

SockError ioError(std::string_view op, int err) { return SockError::IO(fmt::format("{}: {}", op, osErrorText(err))); }

// The request line's pieces: split at single spaces, empty pieces dropped.
std::vector<std::string_view> requestLinePieces(std::string_view line) {
  std::vector<std::string_view> pieces;
  while (!line.empty()) {
    auto at = line.find(' ');
    // Without a further space at is npos, and substr then takes the rest of the line. "GET  /x
    // HTTP/1.1" with two spaces still gives three pieces, all views into the caller's text.
    auto piece = line.substr(0, at);
    if (!piece.empty()) pieces.push_back(piece);
    if (at == std::string_view::npos) break;
    line.remove_prefix(at + 1);
  }
  return pieces;
}

}  // namespace

// ---- connection ----

std::expected<std::size_t, SockError> HTTPConn::Read(std::span<std::uint8_t> into, std::optional<ClockTime> deadline) {
  if (!fd_) return std::unexpected(SockError(errPeerClosed));
  // A recv of zero bytes returns 0, which the code below would take for the end of the stream.
  if (into.empty()) return 0;
  for (;;) {
    // Every retry below comes back to this check, so signals and false wake-ups cannot stretch the
    // wait. A deadline that has already passed fails even when bytes are waiting.
    if (deadline && passed(*deadline)) return std::unexpected(SockError(errTimedOut));
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, pollTimeout(deadline));
    if (ready < 0 && errno != EINTR) return std::unexpected(ioError("read", errno));
    // Covers both a poll() that ran out of time and one cut short by a signal.
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd_.get(), into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) return std::size_t(n);
    if (n == 0) return std::unexpected(SockError(errPeerClosed));
    // Readiness is only a hint: the bytes may be gone by the time of the recv, which then reports
    // EAGAIN instead of blocking.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    if (isReset(errno)) return std::unexpected(SockError(errPeerClosed));
    return std::unexpected(ioError("read", errno));
  }
}

std::expected<void, SockError> HTTPConn::WriteAll(ByteView head, ByteView body, ClockTime deadline) {
  if (!fd_) return std::unexpected(SockError(errPeerClosed));
  // Head and body go out through one gathered send without being copied together. The iovec type
  // wants non-const pointers, hence the casts; sendmsg only reads the bytes. Progress is kept in
  // these entries and in first.
  std::array<iovec, 2> iov{
      {{const_cast<std::uint8_t*>(head.data()), head.size()}, {const_cast<std::uint8_t*>(body.data()), body.size()}}};
  std::size_t first = 0;
  for (;;) {
    while (first < iov.size() && iov[first].iov_len == 0) ++first;
    if (first == iov.size()) return {};
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = iov.size() - first;
    ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      // Partial writes: move the start past what went out.
      for (auto left = std::size_t(n); left > 0; ++first) {
        // With a head of 200 bytes, a body of 1000 and n = 500, the first turn uses up the head
        // and the second takes 300 from the body, leaving 700 for the next send.
        auto step = std::min(left, iov[first].iov_len);
        iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + step;
        iov[first].iov_len -= step;
        left -= step;
        // Leaving here skips the ++first, so the half-sent entry stays the first one.
        if (iov[first].iov_len > 0) break;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(ioError("write", errno));
    // Reached only when the socket's buffer is full. Sending is tried before any waiting, so the
    // deadline is not consulted while the socket keeps taking bytes.
    if (passed(deadline)) return std::unexpected(SockError(errTimedOut));
    pollfd p{fd_.get(), POLLOUT, 0};
    if (::poll(&p, 1, pollTimeout(deadline)) < 0 && errno != EINTR) {
      return std::unexpected(ioError("write", errno));
    }
  }
}

// ---- request ----

std::optional<std::string> HTTPRequest::Header(std::string_view name) const {
  // parseRequest stores names in lower case, and name is not folded here.
  auto it = headers.find(std::string(name));
  if (it == headers.end() || it->second.empty()) return std::nullopt;
  // A repeated header yields its last value; Values gives them all in order of arrival.
  return it->second.back();
}

const std::vector<std::string>& HTTPRequest::Values(std::string_view name) const {
  // Static, so that the reference returned for a missing header stays valid after the call.
  static const std::vector<std::string> none;
  auto it = headers.find(std::string(name));
  return it == headers.end() ? none : it->second;
}

// Takes the head without its closing blank line. A malformed request line refuses the whole
// request, while a header line without a colon is merely skipped.
std::optional<HTTPRequest> parseRequest(std::string_view head) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    auto end = head.find("\r\n", at);
    // The piece after the last line break is pushed too, so lines holds at least one entry, even
    // for an empty head, and front() below is valid.
    lines.push_back(head.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  auto pieces = requestLinePieces(lines.front());
  if (pieces.size() != 3 || !pieces[2].starts_with("HTTP/1.")) return std::nullopt;

  HTTPRequest req{.method = AsciiUpper(pieces[0]), .target = std::string(pieces[1])};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Only the first colon divides: "Host: localhost:80" gives the name "host" and the value
    // "localhost:80".
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    auto name = AsciiLower(Trim(lines[i].substr(0, colon)));
    req.headers[std::move(name)].emplace_back(Trim(lines[i].substr(colon + 1)));
  }
  return req;
}

// Lends out room at the end of the buffer for one read. Commit must follow with the number of
// bytes received; another call to Space may move the buffer and leave the earlier span dangling.
std::span<std::uint8_t> HeadCollector::Space() {
  // The room is written by the read before anything looks at it.
  collected_.resize_and_overwrite(used_ + requestReadSize, [](char*, std::size_t n) { return n; });
  return {reinterpret_cast<std::uint8_t*>(collected_.data()) + used_, requestReadSize};
}

HeadCollector::State HeadCollector::Commit(std::size_t n) {
  used_ += std::min(n, requestReadSize);
  // Cuts off the part of the lent room that the read did not fill, so the search sees received
  // bytes only.
  collected_.resize(used_);
  // A blank line may straddle the previous read, so look back three bytes.
  auto end = collected_.find("\r\n\r\n", searched_ < 3 ? 0 : searched_ - 3);
  if (end != std::string::npos) {
    end_ = end;
    return State::Complete;
  }
  // If 100 bytes ended in "\r\n\r", the next search starts at 97 and finds the blank line once
  // "\n" arrives, without going over the whole head again.
  searched_ = used_;
  // Looked at only after the search, so a head completed by the very read that reaches the limit
  // is still accepted.
  return used_ >= maxRequestHead ? State::TooLong : State::Partial;
}

std::optional<HTTPRequest> HeadCollector::Parse() const {
  if (end_ == std::string::npos) return std::nullopt;
  // Bytes received after the blank line are left out.
  return parseRequest(std::string_view(collected_).substr(0, end_));
}

std::optional<HTTPRequest> readHTTPRequest(HTTPConn& conn) {
  // One deadline for the whole head: a browser that sends it in small pieces gets no extra time
  // per piece.
  auto deadline = std::chrono::steady_clock::now() + conn.Limits().head;
  HeadCollector head;
  for (;;) {
    auto got = conn.Read(head.Space(), deadline);
    // A failed read commits 0 bytes, which gives back the lent room and leaves the state Partial;
    // the check after the switch then ends the loop.
    switch (head.Commit(got ? *got : 0)) {
      case HeadCollector::State::Complete: return head.Parse();
      case HeadCollector::State::TooLong: return std::nullopt;
      case HeadCollector::State::Partial: break;
    }
    if (!got) return std::nullopt;
  }
}

// ---- reply ----

std::string_view reasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string responseHead(int code, const HeaderList& extra, std::size_t bodySize, std::string_view origin) {
  std::string head;
  // The inserter holds the string itself and not a position in it, so it can be mixed with the
  // direct appends below.
  auto out = std::back_inserter(head);
  fmt::format_to(out, "HTTP/1.1 {} {}\r\n", code, reasonPhrase(code));
  for (const auto& [name, value] : extra) fmt::format_to(out, "{}: {}\r\n", name, value);
  fmt::format_to(out, "Content-Length: {}\r\n", bodySize);
  head +=
      "Cache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n"
      "Vary: Origin, Access-Control-Request-Private-Network\r\n";
  // Without an origin the reply carries no cross-origin permission, and a browser keeps it from
  // scripts of other sites.
  if (!origin.empty()) {
    fmt::format_to(out, "Access-Control-Allow-Origin: {}\r\n", origin);
    head += "Access-Control-Expose-Headers: Content-Length, Content-Disposition, X-MyChron-Session\r\n";
  }
  // HTTP requires a 405 reply to list the methods that are allowed.
  if (code == 405) head += "Allow: GET, OPTIONS\r\n";
  head += "\r\n";
  return head;
}

void warnReplyFailed(const SockError& err) {
  Warnf("serve", "the browser went away before the reply was sent ({})", errText(err.Error()));
}

SockError writeError(int err) { return ioError("write", err); }

std::expected<void, SockError> writeResponse(HTTPConn& conn, int code, const HeaderList& extra, ByteView body,
                                             std::string_view origin) {
  auto head = responseHead(code, extra, body.size(), origin);
  // The time limit starts here, after the head is built, and covers head and body together.
  auto sent = conn.WriteAll(asBytes(head), body, std::chrono::steady_clock::now() + conn.Limits().write);
  if (!sent) warnReplyFailed(sent.error());
  return sent;
}

// Builds the same bytes that writeResponse sends, but as one string and without touching a
// connection.
std::string wholeReply(int code, const HeaderList& extra, std::string_view body, std::string_view origin) {
  auto reply = responseHead(code, extra, body.size(), origin);
  reply += body;
  return reply;
}

std::string jsonReply(int code, const nlohmann::ordered_json& value, std::string_view origin) {
  return wholeReply(code, {{"Content-Type", "application/json; charset=utf-8"}}, encodeJSON(value), origin);
}

std::expected<void, SockError> sendJSON(HTTPConn& conn, int code, const nlohmann::ordered_json& value,
                                        std::string_view origin) {
  auto body = encodeJSON(value);
  return writeResponse(conn, code, {{"Content-Type", "application/json; charset=utf-8"}}, asBytes(body), origin);
}

// ---- hang-up watcher ----

namespace {

// Reads and discards until end of stream or an error, then fires `source`.
// Without a wake descriptor it looks at its own stop request five times a
// second instead.
void watchLoop(std::stop_token quit, int sock, int wake, std::stop_source source) {
  NameThread("hangup-watch");
  std::array<std::uint8_t, 512> scratch;
  while (!quit.stop_requested()) {
    // poll() passes over an entry with a negative descriptor, so the array keeps two entries even
    // when there is no wake descriptor.
    std::array<pollfd, 2> p{{{sock, POLLIN, 0}, {wake, POLLIN, 0}}};
    int ready = ::poll(p.data(), p.size(), wake >= 0 ? -1 : 200);
    // A stop request noticed after the wait means the watch is being ended, so source is left
    // alone.
    if (quit.stop_requested()) return;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (p[0].revents & POLLNVAL)) break;
    // Nothing happened on the socket: the 200 ms ran out or only the wake descriptor fired.
    if (p[0].revents == 0) continue;
    // Whatever the browser sends is swallowed here, so the watch must not run while the request is
    // still being read. A hang-up shows as 0 bytes or an error.
    ssize_t n = ::recv(sock, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    break;
  }
  source.request_stop();
}

}  // namespace

HangUpWatch::HangUpWatch(const HTTPConn& conn) : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!conn.IsOpen()) {
    // A connection that is already closed counts as hung up at once, and no thread is started.
    source_.request_stop();
    return;
  }
  // The copy of source_ shares its stop state, so a stop requested in the thread is visible here.
  // The thread gets the bare descriptor number, so the connection must stay open until the
  // destructor has joined it.
  thread_ = std::jthread(watchLoop, conn.Descriptor(), wake_.get(), source_);
}

HangUpWatch::~HangUpWatch() {
  if (!thread_.joinable()) return;
  // The request comes before the write, so that the woken thread finds it set. Without a wake
  // descriptor the join below can take up to 200 ms.
  thread_.request_stop();
  if (wake_) {
    // An eventfd takes exactly eight bytes, and the value must not be 0, or the thread's poll()
    // would not wake.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }
  thread_.join();
}

HangUpWatch watchForHangUp(const HTTPConn& conn) { return HangUpWatch(conn); }

}  // namespace vero
