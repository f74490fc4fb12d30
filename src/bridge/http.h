// The bridge's minimal HTTP/1.1 exchange: one request head read and parsed
// under hard limits, one complete reply with the fixed safety and CORS lines,
// then the connection is closed. No keep-alive, no pipelining, no bodies read.
//
// Deadlines are passed to each read and write rather than stored in the
// connection, so the hang-up watcher's reads and the serving thread's write
// never share mutable state; reading and writing one socket from two threads
// at once is safe.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/config.h"
#include "base/fd.h"
#include "link/neterr.h"

namespace vero {

// The time limits of one exchange; tests shorten them.
struct HTTPLimits {
  Duration head = std::chrono::seconds(10);   // the whole request head
  Duration write = std::chrono::seconds(60);  // the whole reply
};

inline constexpr std::size_t maxRequestHead = 16384;
inline constexpr std::size_t requestReadSize = 4096;

using ClockTime = std::chrono::steady_clock::time_point;

// One accepted connection from the browser; owns and closes its descriptor.
class HTTPConn {
 public:
  HTTPConn() = default;
  explicit HTTPConn(int fd, HTTPLimits limits = {}) : fd_(fd), limits_(limits) {}
  explicit HTTPConn(Fd fd, HTTPLimits limits = {}) : fd_(std::move(fd)), limits_(limits) {}
  HTTPConn(HTTPConn&&) noexcept = default;
  HTTPConn& operator=(HTTPConn&&) noexcept = default;

  // Some bytes (at least one) into `into`, waiting until the deadline (none:
  // for ever). End of stream and resets are errPeerClosed, the deadline
  // errTimedOut.
  std::expected<std::size_t, SockError> Read(std::span<std::uint8_t> into, std::optional<ClockTime> deadline);
  // All of head and then all of body in gathered writes (the body is never
  // copied), before the deadline. Never raises SIGPIPE.
  std::expected<void, SockError> WriteAll(ByteView head, ByteView body, ClockTime deadline);

  void Close() { fd_.reset(); }
  bool IsOpen() const { return bool(fd_); }
  int Descriptor() const { return fd_.get(); }
  const HTTPLimits& Limits() const { return limits_; }

 private:
  Fd fd_;
  HTTPLimits limits_;
};

// One parsed request head.
struct HTTPRequest {
  std::string method;  // upper case
  std::string target;  // as sent, query included
  // Lower-case trimmed name -> trimmed values in arrival order (never empty).
  std::map<std::string, std::vector<std::string>> headers;

  // The last value received under the lower-case name, if any.
  std::optional<std::string> Header(std::string_view name) const;
  // Every value received under the lower-case name, in order.
  const std::vector<std::string>& Values(std::string_view name) const;
};

// Parses a head (the text before the blank line, lines ended by CRLF).
std::optional<HTTPRequest> parseRequest(std::string_view head);

// A request head gathered from reads of at most requestReadSize bytes, under
// the size limit of readHTTPRequest (the caller keeps the deadline): a head
// is complete once the blank line has arrived, and too long once
// maxRequestHead bytes have arrived without it.
class HeadCollector {
 public:
  enum class State { Partial, Complete, TooLong };

  // Room for the next read.
  std::span<std::uint8_t> Space();
  // The last read put n bytes (perhaps none) at the start of Space().
  State Commit(std::size_t n);
  // The head before the blank line, parsed; nothing when it does not parse.
  // Only once Complete.
  std::optional<HTTPRequest> Parse() const;

 private:
  std::string collected_;
  std::size_t used_ = 0;
  std::size_t searched_ = 0;  // bytes known to hold no blank line
  std::size_t end_ = std::string::npos;
};

// Reads one request head within the connection's head limit; nothing when it
// does not arrive in time, does not end within the size limit, the browser
// closes first, or it does not parse. Bytes after the blank line are ignored.
std::optional<HTTPRequest> readHTTPRequest(HTTPConn& conn);

// "OK", "No Content", ... and "Status" for a code missing from the table.
std::string_view reasonPhrase(int code);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The reply head: status line, extra headers in order, Content-Length, the
// fixed lines, the CORS lines when origin is not empty, Allow on 405.
std::string responseHead(int code, const HeaderList& extra, std::size_t bodySize, std::string_view origin);

// Writes one complete reply within the connection's write limit. A failure is
// logged as a warning under "serve" and returned; the caller closes the
// connection either way.
std::expected<void, SockError> writeResponse(HTTPConn& conn, int code, const HeaderList& extra, ByteView body,
                                             std::string_view origin);

// Logs a reply that could not be written, as writeResponse does.
void warnReplyFailed(const SockError& err);

// The error of a failed send with this errno.
SockError writeError(int err);

// The value as JSON (see encodeJSON) with Content-Type application/json.
std::expected<void, SockError> sendJSON(HTTPConn& conn, int code, const nlohmann::ordered_json& value,
                                        std::string_view origin);

// Notices the browser hanging up: a thread reads and discards whatever the
// browser sends until end of stream or an error, then fires the stop signal,
// whose callbacks run once, on that thread.
//
// Ordering: the watcher must be destroyed before its connection is closed or
// destroyed (declare it after the connection). Its destructor wakes the
// thread and joins it, so no poll is ever left on a descriptor number that a
// close could hand to someone else. Destruction does not fire the signal.
class HangUpWatch {
 public:
  explicit HangUpWatch(const HTTPConn& conn);
  HangUpWatch(HangUpWatch&& other) noexcept = default;
  HangUpWatch& operator=(HangUpWatch&&) = delete;
  ~HangUpWatch();

  std::stop_token Token() const { return source_.get_token(); }
  bool HungUp() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
  Fd wake_;  // eventfd the destructor signals
  std::jthread thread_;
};

HangUpWatch watchForHangUp(const HTTPConn& conn);

// The whole reply, head and body, as one text: what the event loop writes.
std::string wholeReply(int code, const HeaderList& extra, std::string_view body, std::string_view origin);
// The value as JSON in a whole reply, as sendJSON writes it.
std::string jsonReply(int code, const nlohmann::ordered_json& value, std::string_view origin);

}  // namespace vero
