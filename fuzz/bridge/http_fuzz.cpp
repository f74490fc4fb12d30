// Fuzzes the request head parser directly, and the head reader over a
// socketpair holding the same bytes: the reader must find the blank line
// exactly when it lies within the size limit, and then agree with the parser.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/http.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool trimmed(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  return s.empty() ||
         (space.find(s.front()) == std::string_view::npos && space.find(s.back()) == std::string_view::npos);
}

void checkShape(const vero::HTTPRequest& req) {
  check(!req.method.empty() && !req.target.empty());
  for (char c : req.method) check(!(c >= 'a' && c <= 'z') && c != ' ');
  check(req.target.find(' ') == std::string::npos);
  for (const auto& [name, values] : req.headers) {
    check(!values.empty() && trimmed(name) && name.find(':') == std::string::npos);
    for (char c : name) check(!(c >= 'A' && c <= 'Z'));
    for (const auto& v : values) check(trimmed(v));
  }
}

bool same(const vero::HTTPRequest& a, const vero::HTTPRequest& b) {
  return a.method == b.method && a.target == b.target && a.headers == b.headers;
}

void readOverSocket(std::string_view text) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  vero::HTTPConn conn(fds[0]);
  for (std::string_view left = text; !left.empty();) {
    ssize_t n = ::send(fds[1], left.data(), left.size(), MSG_NOSIGNAL);
    check(n > 0);
    left.remove_prefix(std::size_t(n));
  }
  ::close(fds[1]);
  auto got = vero::readHTTPRequest(conn);
  // Everything is queued before reading, so every read is a full one and
  // the reader sees exactly the first 16,384 bytes.
  auto end = text.find("\r\n\r\n");
  bool inLimit = end != std::string_view::npos && end + 4 <= vero::maxRequestHead;
  auto want = inLimit ? vero::parseRequest(text.substr(0, end)) : std::nullopt;
  check(got.has_value() == want.has_value());
  if (got) check(same(*got, *want));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto req = vero::parseRequest(text)) checkShape(*req);
  if (size <= 4 * vero::maxRequestHead) readOverSocket(text);
  return 0;
}
