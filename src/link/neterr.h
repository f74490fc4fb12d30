// The errors of the socket layer: four fixed errors compared by identity,
// a failed send or receive with its text, a failed connect with its kind,
// and the classification of the operating system's error numbers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vero {

// One of the four fixed errors. Compare by address, never by text.
struct FixedError {
  constexpr explicit FixedError(std::string_view t) : text(t) {}
  std::string_view text;
  FixedError(const FixedError&) = delete;
  FixedError& operator=(const FixedError&) = delete;
};

extern const FixedError errTimedOut;    // "timed out"
extern const FixedError errStopped;     // "stopped"
extern const FixedError errStalled;     // "cancelled"
extern const FixedError errPeerClosed;  // "the other side closed the connection"

// What a send or receive reports: a fixed error, or an I/O error with its
// detail (SockError::IO).
class SockError {
 public:
  SockError(const FixedError& fixed) : fixed_(&fixed) {}  // NOLINT: implicit on purpose
  static SockError IO(std::string detail) {
    SockError e(errPeerClosed);
    e.fixed_ = nullptr;
    e.detail_ = std::move(detail);
    return e;
  }
  bool Is(const FixedError& fixed) const { return fixed_ == &fixed; }
  bool IsFixed() const { return fixed_ != nullptr; }
  // The error's text: the fixed text, or the I/O error's detail.
  std::string Error() const { return fixed_ ? std::string(fixed_->text) : detail_; }

 private:
  const FixedError* fixed_;
  std::string detail_;
};

// Called about every 200 ms while a receive waits in silence; a non-null
// result ends the wait with that error.
using StopCheck = std::function<const FixedError*()>;

enum class ConnectKind { TimedOut = 0, Refused = 1, Unreachable = 2, Other = 3 };

struct ConnectError {
  ConnectKind kind = ConnectKind::Other;
  std::string detail;
  std::string Error() const { return "connect failed: " + detail; }
};

// The ConnectError for a failed connect's error number: timed out, refused,
// unreachable (EHOSTUNREACH, ENETUNREACH, EHOSTDOWN, ENETDOWN) or other.
ConnectError classifyConnect(int errnum);

// True for the operating system's timeout errors (EAGAIN, EWOULDBLOCK, ETIMEDOUT).
bool isTimeout(int errnum);
// True for ECONNRESET and EPIPE.
bool isReset(int errnum);
// The text after the last ": " when something follows it; else the whole text.
std::string errText(std::string_view text);
// The operating system's text for an error number, in lower case as the
// connection messages show it ("connection refused", "no route to host").
std::string osErrorText(int errnum);

}  // namespace vero
