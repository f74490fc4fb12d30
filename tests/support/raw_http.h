// A raw-socket HTTP client for tests of the bridge: sends exactly the bytes a
// test writes and reads the reply until the server closes, so that requests
// no browser or curl would send (odd Hosts, broken heads, idle connections)
// can be tried, and reply heads compared line by line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

struct HttpReply {
  std::string raw;                     // everything the server sent
  int status = 0;                      // 0 when nothing (or no status line) came
  std::vector<std::string> headLines;  // status line first, without CRLF
  std::string body;

  // The value of the first header of that name, matched without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

HttpReply parseReply(std::string raw);

// A loopback TCP port that was free a moment ago (for a child process to bind).
int freePort();

// One TCP connection to 127.0.0.1:port.
class RawConn {
 public:
  explicit RawConn(int port);
  RawConn(RawConn&& other) noexcept;
  RawConn& operator=(RawConn&&) = delete;
  ~RawConn();

  bool Connected() const { return fd_ >= 0; }
  bool Send(std::string_view bytes);
  // Ends our side of the stream (the server then sees end of stream).
  void ShutdownWrite();
  // What arrives next, or nothing once the server has closed or the time
  // limit has passed.
  std::string ReadSome(std::chrono::milliseconds limit = 10s);
  // Everything until the server closes, or until the time limit.
  std::string ReadAll(std::chrono::milliseconds limit = 10s, bool* closed = nullptr);
  // True when the server has closed the connection (reads end of stream or
  // a reset) within the time limit; false when it stays open.
  bool ClosedWithin(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

// Sends the request on a fresh connection and reads the whole reply.
HttpReply roundTrip(int port, std::string_view request, std::chrono::milliseconds limit = 10s);

// "METHOD TARGET HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + extra lines + "\r\n".
std::string request(std::string_view method, std::string_view target, int port,
                    const std::vector<std::string>& extraLines = {});

}  // namespace testsupport
