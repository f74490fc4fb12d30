// The local HTTP exchange over real sockets: request heads parsed and read
// under their limits, reply heads byte for byte, write failures, and the
// hang-up watcher.
// ctest-labels: threads
#include "bridge/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "base/json.h"

namespace vero {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A descriptor that closes itself.
struct OwnedFd {
  // -1 stands for holding nothing; reset and the destructor then do nothing.
  int fd = -1;
  explicit OwnedFd(int f = -1) : fd(f) {}
  // The source gives up its descriptor. If both objects kept the number, it would be closed twice,
  // and the second close could hit an unrelated descriptor that had been given the same number
  // meanwhile.
  OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~OwnedFd() { reset(); }
  void reset() {
    // The member is already -1 when close runs, so a reset in the middle of a test followed by the
    // destructor closes the descriptor once.
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
};

// The bridge's end as an HTTPConn, the browser's end as a plain descriptor.
struct LinkedPair {
  // Tests declare their threads after the pair. Locals are destroyed in reverse order, so a
  // jthread is joined while both descriptors are still open.
  HTTPConn conn;
  OwnedFd peer;
};

// A socket pair is connected from the start and needs no port or accept, which suits tests that
// only need a byte stream. The limits let a test shorten or lengthen a single deadline.
LinkedPair unixPair(HTTPLimits limits = {}) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {HTTPConn(fds[0], limits), OwnedFd(fds[1])};
}

// The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname then writes
// the chosen port back into addr for the client to connect to.
LinkedPair tcpPair() {
  OwnedFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(listener.fd, 1), 0);
  EXPECT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  OwnedFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The kernel completes a connection into the listen queue before anyone accepts it, so one
  // thread can connect first and accept afterwards without blocking itself.
  EXPECT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  return {HTTPConn(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)), std::move(client)};
}

// One send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed other end
// into an error instead of a signal that would end the test program. The ASSERT leaves this helper
// only, so the calling test goes on after a failure.
void sendText(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    text.remove_prefix(std::size_t(n));
  }
}

// The loop ends at end of stream or on an error. The bridge's end has to be closed first, or the
// last read waits for bytes that never come.
std::string readToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  return out;
}

// Counts the bytes that have arrived but were not yet read, without taking them. If the call fails
// the result stays -1, so a wait for 0 does not succeed by mistake.
int unread(int fd) {
  int n = -1;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

// The condition is tested before the clock, so it gets at least one chance even with a limit of
// zero.
template <typename Pred>
bool waitFor(Pred pred, Duration limit = 5s) {
  auto deadline = Steady::now() + limit;
  while (!pred()) {
    if (Steady::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- parseRequest ----

TEST(ParseRequest, RequestLine) {
  // The method is turned to upper case and the target kept as sent. Runs of spaces separate the
  // parts but tabs do not, and there must be exactly three parts. The protocol needs only the
  // prefix "HTTP/1.", in capitals, so "HTTP/1." and "HTTP/1.1x" pass while "HTTP/1" and "HTTP/2"
  // do not.
  struct Case {
    std::string_view head;
    bool ok;
    std::string_view method, target;
  } cases[] = {
      {"GET / HTTP/1.1", true, "GET", "/"},
      {"get /status HTTP/1.0", true, "GET", "/status"},
      {"oPtIoNs * HTTP/1.1", true, "OPTIONS", "*"},
      {"GET http://127.0.0.1:47815/x?y HTTP/1.1", true, "GET", "http://127.0.0.1:47815/x?y"},
      {"  GET    /a?b=1   HTTP/1.9  ", true, "GET", "/a?b=1"},
      {"GET / HTTP/1.", true, "GET", "/"},
      {"GET / HTTP/1.1x", true, "GET", "/"},
      {"GET / HTTP/2", false, "", ""},
      {"GET / HTTP/1", false, "", ""},
      {"GET / http/1.1", false, "", ""},
      {"GET /", false, "", ""},
      {"GET / HTTP/1.1 extra", false, "", ""},
      {"GET\t/ HTTP/1.1", false, "", ""},
      {"GET /\tHTTP/1.1", false, "", ""},
      {"", false, "", ""},
      {"\r\nGET / HTTP/1.1", false, "", ""},
  };
  for (const auto& c : cases) {
    auto req = parseRequest(c.head);
    // An ASSERT, because the lines below read the request, which must not happen when there is
    // none.
    ASSERT_EQ(req.has_value(), c.ok) << c.head;
    if (!req) continue;
    EXPECT_EQ(req->method, c.method) << c.head;
    EXPECT_EQ(req->target, c.target) << c.head;
  }
}

TEST(ParseRequest, HeadersTrimmedLowerCasedInOrder) {
  auto req = parseRequest(
      "GET / HTTP/1.1\r\n"
      "Host : localhost:1\r\n"
      "HOST:\t127.0.0.1:47815 \r\n"
      "no colon on this line\r\n"
      "  Origin:http://localhost\r\n"
      "origin: https://tarvel.app:  \r\n"
      "X-Empty:\r\n"
      ": nameless\r\n"
      "X-Lf: a\nb");
  ASSERT_TRUE(req);
  // Header gives the last of several lines with the same name, while Values gives them all in the
  // order they came.
  EXPECT_EQ(req->Header("host"), "127.0.0.1:47815");
  EXPECT_EQ(req->Values("host"), (std::vector<std::string>{"localhost:1", "127.0.0.1:47815"}));
  // A line is split at its first colon only, so the colons inside the address and the one at its
  // end stay in the value.
  EXPECT_EQ(req->Values("origin"), (std::vector<std::string>{"http://localhost", "https://tarvel.app:"}));
  EXPECT_EQ(req->Header("x-empty"), "");
  // A line that starts with a colon is kept under the empty name instead of being dropped.
  EXPECT_EQ(req->Header(""), "nameless");
  // Only CR LF ends a header line; a lone line feed stays inside the value.
  EXPECT_EQ(req->Header("x-lf"), "a\nb");
  EXPECT_EQ(req->Header("Host"), std::nullopt);  // callers ask in lower case
  EXPECT_EQ(req->Header("missing"), std::nullopt);
  EXPECT_TRUE(req->Values("missing").empty());
  // Entries are counted by distinct name. Of eight lines one has no colon and is dropped, and the
  // seven others share five names: host, origin, x-empty, the empty name and x-lf.
  EXPECT_EQ(req->headers.size(), 5u);
}

// ---- readHTTPRequest ----

const std::string wholeHead =
    "get /sessions/a_0012.xrz?x=1 HTTP/1.1\r\nHost: 127.0.0.1:47815\r\nOrigin: http://localhost\r\n\r\n";

// The count of two is what shows that nothing after the blank line was taken for a header.
void expectWholeHead(const std::optional<HTTPRequest>& req) {
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->target, "/sessions/a_0012.xrz?x=1");
  EXPECT_EQ(req->Header("host"), "127.0.0.1:47815");
  EXPECT_EQ(req->Header("origin"), "http://localhost");
  EXPECT_EQ(req->headers.size(), 2u);
}

TEST(ReadHTTPRequest, HeadInRandomPiecesAndTheBodyIgnored) {
  // What follows the blank line looks like more headers, but is never read as such.
  const std::string text = wholeHead + "X-Smuggled: 1\r\n\r\nbody";
  // The seed fixes the sizes of the pieces, so a failing split can be repeated. Twenty seeds place
  // the cuts differently, including inside the blank line.
  for (unsigned seed = 1; seed <= 20; ++seed) {
    auto [conn, peer] = unixPair();
    // The thread gets plain descriptor numbers, so it never touches the connection object that the
    // main thread is reading through.
    std::jthread writer([&, fd = conn.Descriptor(), out = peer.fd] {
      std::mt19937 rng(seed);
      for (std::size_t at = 0; at < text.size();) {
        // Pieces are one to nine bytes long, and the last is cut to what is left.
        auto n = std::min<std::size_t>(std::uniform_int_distribution<std::size_t>(1, 9)(rng), text.size() - at);
        sendText(out, std::string_view(text).substr(at, n));
        at += n;
        // One piece per read: wait until the reader has taken this one.
        if (at < wholeHead.size() && !waitFor([&] { return unread(fd) == 0; })) return;
      }
    });
    expectWholeHead(readHTTPRequest(conn));
  }
}

TEST(ReadHTTPRequest, BlankLineAcrossTheReadBoundary) {
  // Reads take 4096 bytes, so the blank line straddles two reads at each of these places.
  for (std::size_t end = requestReadSize - 3; end <= requestReadSize + 1; ++end) {
    std::string head = "GET / HTTP/1.1\r\nX-Pad: ";
    // The text so far has 23 bytes and the blank line adds 4, so the padding is end - 27 bytes and
    // the head is exactly end bytes long. At 4097 only the final line feed is left for a second
    // read.
    head.append(end - head.size() - 4, 'p');
    head += "\r\n\r\n";
    ASSERT_EQ(head.size(), end);
    auto [conn, peer] = unixPair({.head = 2s});
    sendText(peer.fd, head);
    auto req = readHTTPRequest(conn);
    ASSERT_TRUE(req) << end;
    // The same 27 bytes are subtracted again, so a padding byte lost or doubled between two reads
    // would show here.
    EXPECT_EQ(req->Header("x-pad")->size(), end - 27);
  }
}

TEST(ReadHTTPRequest, SizeLimit) {
  // Bytes arrive faster than they are read, so every read is a full 4096:
  // a head must end within the first 16,384 bytes.
  for (auto [total, ok] : {std::pair{maxRequestHead, true}, {maxRequestHead + 1, false}}) {
    std::string head = "GET / HTTP/1.1\r\nX-Pad: ";
    // The padding puts the last byte of the blank line at position total: 16,384 is accepted and
    // 16,385 is one byte too late.
    head.append(total - head.size() - 4, 'p');
    head += "\r\n\r\n";
    auto [conn, peer] = unixPair();
    // Everything is sent before reading starts, on the same thread, so the head has to fit in the
    // socket's buffer.
    sendText(peer.fd, head);
    EXPECT_EQ(readHTTPRequest(conn).has_value(), ok) << total;
  }
}

TEST(ReadHTTPRequest, BareLineFeedsNeverEndTheHead) {
  const std::string lfHead = "GET / HTTP/1.1\nHost: 127.0.0.1:47815\n\n";
  {
    // The browser gives up: nothing, at once.
    auto [conn, peer] = unixPair();
    sendText(peer.fd, lfHead);
    ::shutdown(peer.fd, SHUT_WR);
    EXPECT_FALSE(readHTTPRequest(conn));
  }
  {
    // The browser keeps sending: reading stops at the size limit and no
    // further bytes are taken, long before the head deadline.
    auto [conn, peer] = unixPair({.head = 60s});
    std::string flood = lfHead;
    while (flood.size() < maxRequestHead + 2 * requestReadSize) flood += "X-Pad: pppppppp\n";
    // The flood is at least two reads longer than the limit, so a reader that went on past it
    // would leave fewer bytes behind than the last check expects.
    sendText(peer.fd, flood);
    auto start = Steady::now();
    EXPECT_FALSE(readHTTPRequest(conn));
    // Half the head limit of 60 s: returning earlier shows that the size ended the read and not
    // the deadline.
    EXPECT_LT(Steady::now() - start, 30s);
    EXPECT_EQ(unread(conn.Descriptor()), int(flood.size() - maxRequestHead));
  }
}

TEST(ReadHTTPRequest, DeadlineCoversTheWholeHead) {
  // A browser that dribbles a byte every 20 ms never completes a head and
  // must not keep the connection past the head limit.
  auto [conn, peer] = unixPair({.head = 300ms});
  std::atomic<bool> done = false;
  std::jthread dribbler([&, out = peer.fd] {
    std::string_view text = "GET / HTTP/1.1\r\nX-Slow: ";
    // The loop is bounded too: 500 steps of 20 ms last about ten seconds, so the sender stops even
    // if the flag is never set.
    for (std::size_t i = 0; !done && i < 500; ++i) {
      sendText(out, i < text.size() ? text.substr(i, 1) : "s");
      std::this_thread::sleep_for(20ms);
    }
  });
  auto start = Steady::now();
  EXPECT_FALSE(readHTTPRequest(conn));
  auto took = Steady::now() - start;
  // Without the flag the scope would wait for the sender to finish all its steps before it could
  // join the thread.
  done = true;
  EXPECT_GE(took, 300ms);
  // A limit that started anew with each byte would never run out at 20 ms per byte and would last
  // as long as the sender does; this bound tells the two apart.
  EXPECT_LT(took, 3s);
}

// ---- replies ----

const std::string fixedLines =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n"
    "Vary: Origin, Access-Control-Request-Private-Network\r\n";
const std::string corsLines =
    "Access-Control-Allow-Origin: http://localhost:3000\r\n"
    "Access-Control-Expose-Headers: Content-Length, Content-Disposition, X-MyChron-Session\r\n";

// The reply is written before anyone reads it, which works because these replies are small enough
// for the socket's buffer. Closing the connection is what lets readToEnd finish.
std::string replyOf(int code, const HeaderList& extra, std::string_view body, std::string_view origin) {
  auto [conn, peer] = unixPair();
  EXPECT_TRUE(writeResponse(conn, code, extra, asBytes(body), origin));
  conn.Close();
  return readToEnd(peer.fd);
}

// Whole replies are compared, so the order counts: status line, the caller's own headers,
// Content-Length, the fixed lines, the CORS lines if there is an origin, then Allow on a 405. An
// empty origin leaves the CORS lines out.
TEST(WriteResponse, ExactHeads) {
  struct Case {
    int code;
    HeaderList extra;
    std::string body, origin, want;
  } cases[] = {
      {200,
       {{"Content-Type", "application/octet-stream"}, {"Content-Disposition", "attachment; filename=\"a.xrz\""}},
       "data",
       "http://localhost:3000",
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
       "Content-Disposition: attachment; filename=\"a.xrz\"\r\nContent-Length: 4\r\n" +
           fixedLines + corsLines + "\r\ndata"},
      {204,
       {{"Access-Control-Allow-Methods", "GET, OPTIONS"}, {"Access-Control-Max-Age", "600"}},
       "",
       "http://localhost:3000",
       "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Methods: GET, OPTIONS\r\nAccess-Control-Max-Age: 600\r\n"
       "Content-Length: 0\r\n" +
           fixedLines + corsLines + "\r\n"},
      {405,
       {},
       "{}",
       "http://localhost:3000",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 2\r\n" + fixedLines + corsLines +
           "Allow: GET, OPTIONS\r\n\r\n{}"},
      {405,
       {},
       "",
       "",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n" + fixedLines + "Allow: GET, OPTIONS\r\n\r\n"},
      {403, {}, "no", "", "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n" + fixedLines + "\r\nno"},
      {418, {}, "", "", "HTTP/1.1 418 Status\r\nContent-Length: 0\r\n" + fixedLines + "\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(replyOf(c.code, c.extra, c.body, c.origin), c.want) << c.code;
}

// A code outside the table still needs some phrase in its status line, and gets "Status".
TEST(WriteResponse, ReasonPhrases) {
  std::pair<int, std::string_view> table[] = {
      {200, "OK"},
      {204, "No Content"},
      {400, "Bad Request"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {201, "Status"},
      {0, "Status"},
  };
  for (auto [code, phrase] : table) EXPECT_EQ(reasonPhrase(code), phrase) << code;
}

TEST(WriteResponse, LargeBodyArrivesWholeOverTCP) {
  // Far beyond the socket buffers, so the gathered write is partial many times.
  std::string body(8 << 20, '\0');
  // Each byte is bits 24 to 31 of the product, so the bytes start 0, 158, 60. Neighbouring
  // stretches differ, so a piece that was skipped, repeated or moved changes the comparison, which
  // a constant body would hide.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = char(i * 2654435761u >> 24);
  auto [conn, peer] = tcpPair();
  std::string got;
  // The reading has to happen on another thread: with nobody taking bytes, the write would stop
  // once the buffers are full.
  std::jthread reader([&, fd = peer.fd] { got = readToEnd(fd); });
  ASSERT_TRUE(writeResponse(conn, 200, {}, asBytes(body), ""));
  conn.Close();
  // got belongs to the reader until it is joined, and the reader ends only because the connection
  // was closed just before.
  reader.join();
  auto head = responseHead(200, {}, body.size(), "");
  ASSERT_EQ(got.size(), head.size() + body.size());
  EXPECT_EQ(got.substr(0, head.size()), head);
  // Compared as a plain condition so that a failure does not print two bodies of eight megabytes.
  EXPECT_TRUE(got.substr(head.size()) == body);
}

TEST(WriteResponse, FailureIsLoggedWithTheShortText) {
  {
    auto [conn, peer] = unixPair();
    // The browser's end is closed before the write, so the write fails at once with a broken pipe.
    peer.reset();
    testing::internal::CaptureStderr();
    auto sent = writeResponse(conn, 200, {}, asBytes("x"), "");
    auto log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(sent);
    EXPECT_NE(log.find("[serve] WARNING: the browser went away before the reply was sent (broken pipe)\n"),
              std::string::npos)
        << log;
  }
  {
    // A browser that stops reading: the write gives up at its limit.
    auto [conn, peer] = unixPair({.write = 200ms});
    // Sixteen megabytes do not fit in the buffers and nobody reads, so the write blocks until its
    // 200 ms are over.
    std::string body(16 << 20, 'b');
    testing::internal::CaptureStderr();
    auto sent = writeResponse(conn, 200, {}, asBytes(body), "");
    auto log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Is(errTimedOut));
    EXPECT_NE(log.find("the browser went away before the reply was sent (timed out)\n"), std::string::npos) << log;
  }
}

TEST(SendJSON, EscapedBodyOrEmptyObject) {
  nlohmann::ordered_json v = ErrorBody{.error = "origin", .message = "<b>&</b>"}.ToJSON();
  const std::string body = R"({"error":"origin","message":"\u003cb\u003e\u0026\u003c/b\u003e"})";
  auto jsonHead = [](std::size_t size, std::string_view code) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n", code,
                       size) +
           fixedLines;
  };
  {
    auto [conn, peer] = unixPair();
    ASSERT_TRUE(sendJSON(conn, 403, v, ""));
    conn.Close();
    EXPECT_EQ(readToEnd(peer.fd), jsonHead(body.size(), "403 Forbidden") + "\r\n" + body);
  }
  {
    auto [conn, peer] = unixPair();
    // A discarded value has no JSON text; the reply still has to be valid JSON, so it becomes the
    // two bytes {}.
    ASSERT_TRUE(sendJSON(conn, 200, nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded),
                         "http://localhost:3000"));
    conn.Close();
    EXPECT_EQ(readToEnd(peer.fd), jsonHead(2, "200 OK") + corsLines + "\r\n{}");
  }
}

// ---- hang-up watcher ----

TEST(HangUpWatch, FiresOnceWhenTheBrowserCloses) {
  for (bool tcp : {false, true}) {
    auto [conn, peer] = tcp ? tcpPair() : unixPair();
    auto watch = watchForHangUp(conn);
    // Declared before the callback that uses it, so it is still there until the callback has been
    // unregistered.
    std::atomic<int> calls = 0;
    std::stop_callback onHangUp(watch.Token(), [&] { ++calls; });
    // Bytes the browser sends are thrown away; the reply still goes out.
    sendText(peer.fd, "trailing body bytes");
    // Nothing in the test reads from the connection, so an empty buffer means the watcher is
    // running and has taken the bytes.
    ASSERT_TRUE(waitFor([&] { return unread(conn.Descriptor()) == 0; }));
    ASSERT_TRUE(writeResponse(conn, 200, {}, asBytes("ok"), ""));
    EXPECT_FALSE(watch.HungUp());
    EXPECT_EQ(calls, 0);
    // The reply "ok" was never read, so this close can reach the other side as a reset instead of
    // a plain end of stream. Either has to count as hanging up.
    peer.reset();
    EXPECT_TRUE(waitFor([&] { return watch.HungUp(); })) << tcp;
    // The stop is visible before its callbacks have run on the watcher's thread.
    EXPECT_TRUE(waitFor([&] { return calls == 1; })) << tcp;
    EXPECT_EQ(calls, 1);
  }
}

TEST(HangUpWatch, QuietWhileTheBrowserStaysAndLeavesTheConnectionIntact) {
  auto [conn, peer] = tcpPair();
  // The token shares its state with the watcher but outlives it, so it can still be asked after
  // the watcher is gone.
  std::stop_token token;
  {
    auto watch = watchForHangUp(conn);
    token = watch.Token();
    // The watcher is running: it takes what the browser sends, and nothing fires.
    sendText(peer.fd, "keep-alive noise");
    ASSERT_TRUE(waitFor([&] { return unread(conn.Descriptor()) == 0; }));
    EXPECT_FALSE(watch.HungUp());
  }
  // Destruction joined the thread without firing the signal.
  EXPECT_FALSE(token.stop_requested());
  sendText(peer.fd, "x");
  std::uint8_t byte = 0;
  auto got = conn.Read({&byte, 1}, Steady::now() + 5s);
  ASSERT_TRUE(got);
  // A watcher thread still running could have taken this byte, so getting it here shows that the
  // connection is back in the caller's hands.
  EXPECT_EQ(byte, 'x');
}

// A connection without a descriptor will never report a close, so the signal has to be set from
// the start. The check does not wait for it.
TEST(HangUpWatch, ClosedConnectionCountsAsGone) {
  HTTPConn closed;
  auto watch = watchForHangUp(closed);
  EXPECT_TRUE(watch.HungUp());
}

}  // namespace
}  // namespace vero
