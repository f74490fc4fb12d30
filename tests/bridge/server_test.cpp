// ctest-labels: threads
// The bridge server over real sockets: the Host and Origin policy, preflights,
// the route table with every reply head compared line by line, requests that
// get no reply, the limits on open connections and on session requests, and
// the shared state with its change announcements.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/wording.h"
#include "bridge_fixture.h"
#include "support/threads.h"

namespace vero {
namespace {

using testsupport::HttpReply;
using testsupport::RawConn;
using testsupport::request;
using testsupport::roundTrip;

// The name is compared without regard to case, but the port as text: "047815" is refused although
// it is the same number, and so is the shortened "4781". A host without a port is refused too, and
// so are the IPv6 loopback address and any other 127 address.
TEST(BridgePolicy, Hosts) {
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:47815", true},  {"localhost:47815", true},   {"LOCALHOST:47815", true},    {"LocalHost:47815", true},
      {"localhost", false},       {"127.0.0.1", false},        {"[::1]:47815", false},       {"localhost:47816", false},
      {"127.0.0.1:4781", false},  {"127.0.0.1:047815", false}, {"example.com:47815", false}, {"", false},
      {"127.0.0.2:47815", false},
  };
  for (const auto& c : cases) EXPECT_EQ(BridgeServer::AllowsHost(c.host, 47815), c.allowed) << c.host;
}

// Unlike Host, an origin is compared with its case. Plain localhost may carry a port of one to
// five digits, so 1 and 65535 pass, while an empty port, six digits or a letter do not. A slash or
// a port added to one of Tarvel's own origins makes it a different one.
TEST(BridgePolicy, Origins) {
  const struct {
    std::string origin;
    bool allowed;
  } cases[] = {
      {TARVEL_ORIGIN, true},
      {TARVEL_WWW_ORIGIN, true},
      {"http://localhost", true},
      {"http://localhost:3000", true},
      {"http://localhost:65535", true},
      {"http://localhost:1", true},
      {"http://localhost:", false},
      {"http://localhost:123456", false},
      {"http://localhost:30a0", false},
      {"https://localhost", false},
      {"http://127.0.0.1:3000", false},
      {"http://127.0.0.1", false},
      {"HTTP://localhost", false},
      {"http://LOCALHOST", false},
      {"http://localhost/", false},
      {"http://localhost.example.com", false},
      {std::string(TARVEL_ORIGIN) + "/", false},
      {std::string(TARVEL_ORIGIN) + ":443", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(BridgeServer::AllowsOrigin(c.origin), c.allowed) << c.origin;
}

// The fixed lines every reply ends its head with, before the CORS lines.
std::vector<std::string> fixedLines(std::size_t length) {
  // Only the length varies. It is the size in bytes of the body the row expects, so the header is
  // checked against the same text as the body.
  return {fmt::format("Content-Length: {}", length), "Cache-Control: no-store", "X-Content-Type-Options: nosniff",
          "Connection: close", "Vary: Origin, Access-Control-Request-Private-Network"};
}

std::vector<std::string> corsLines(std::string_view origin) {
  return {fmt::format("Access-Control-Allow-Origin: {}", origin),
          "Access-Control-Expose-Headers: Content-Length, Content-Disposition, X-MyChron-Session"};
}

// Keeps the order of its parts, which matters because the reply lines are compared as an ordered
// list.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::string jsonType = "Content-Type: application/json; charset=utf-8";

// Each test gets a new simulator and a new server, so counts and state left by one test never show
// in the next.
class BridgeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = startSim();
    // startSim returns null when it fails, and the next line dereferences the pointer, so the
    // setup has to stop here.
    ASSERT_TRUE(sim_);
    server_ = startBridge(simConfig(*sim_));
    // The server was made with port 0; the real port is known only once it has started.
    port_ = server_->Port;
  }
  HttpReply get(std::string_view target, const std::vector<std::string>& lines = {}) {
    return roundTrip(port_, request("GET", target, port_, lines));
  }

  std::unique_ptr<sim::Simulator> sim_;
  // Declared after the simulator and therefore destroyed before it, so the server is gone before
  // the device it talks to.
  std::unique_ptr<BridgeServer> server_;
  int port_ = 0;
};

TEST_F(BridgeRoutes, ReplyHeadsLineByLine) {
  const std::string local = "http://localhost:3000";
  const std::string greeting = fmt::format("Tarvel Vero {}. Open {} and choose Download from MyChron (WiFi).\n",
                                           TARVEL_VERSION, TARVEL_WWW_ORIGIN);
  const struct {
    const char* what;
    std::string request;
    // The route's own lines come first, and the lines common to every reply are added in the loop.
    // A row therefore lists only what is particular to its route.
    std::vector<std::string> first;  // the status line and the route's own headers
    std::string body;
    // This is what the reply should echo, not what was sent. The rows with a wrong host and a
    // refused origin both send an Origin but expect no CORS lines.
    std::string cors;  // the origin echoed, or empty for no CORS lines
  } cases[] = {
      {"root without origin",
       request("GET", "/", port_),
       {"HTTP/1.1 200 OK", "Content-Type: text/plain; charset=utf-8"},
       greeting,
       ""},
      {"root with origin",
       request("GET", "/", port_, {"Origin: " + local}),
       {"HTTP/1.1 200 OK", "Content-Type: text/plain; charset=utf-8"},
       greeting,
       local},
      {"status with origin",
       request("GET", "/status?since=1", port_, {"Origin: " + local}),
       {"HTTP/1.1 200 OK", jsonType},
       R"({"api":1,"app":"duziror-eved","busy":false,"device":{"address":"127.0.0.1","found":true,)"
       R"("keepalive":"answering","onDeviceNetwork":false},"kind":"cli","version":"1.1.0"})",
       local},
      {"preflight with private network",
       request(
           "OPTIONS", "/sessions", port_,
           {"Origin: " + local, "Access-Control-Request-Method: GET", "Access-Control-Request-Private-Network: true"}),
       {"HTTP/1.1 204 No Content", "Access-Control-Allow-Methods: GET, OPTIONS", "Access-Control-Max-Age: 600",
        "Access-Control-Allow-Private-Network: true"},
       "",
       local},
      {"preflight asking for PUT",
       request("OPTIONS", "/", port_, {"Origin: " + local, "Access-Control-Request-Method: PUT"}),
       {"HTTP/1.1 405 Method Not Allowed", jsonType},
       R"({"error":"method","message":"This helper is read-only."})",
       local},
      {"post with origin",
       request("POST", "/status", port_, {"Origin: " + local}),
       {"HTTP/1.1 405 Method Not Allowed", jsonType},
       R"({"error":"method","message":"This helper is read-only: GET only."})",
       local},
      {"post without origin",
       request("POST", "/", port_),
       {"HTTP/1.1 405 Method Not Allowed", jsonType},
       R"({"error":"method","message":"This helper is read-only: GET only."})",
       ""},
      {"unknown path",
       request("GET", "/nope", port_),
       {"HTTP/1.1 404 Not Found", jsonType},
       R"({"error":"not-found","message":"No such endpoint. Try /status or /sessions."})",
       ""},
      {"sessions without origin",
       request("GET", "/sessions", port_),
       {"HTTP/1.1 403 Forbidden", jsonType},
       R"({"error":"origin","message":"Sessions are only served to Tarvel."})",
       ""},
      {"bad session name",
       request("GET", "/sessions/notes.txt", port_, {"Origin: " + local}),
       {"HTTP/1.1 400 Bad Request", jsonType},
       R"({"error":"bad-name","message":"That is not a MyChron session file name."})",
       local},
      {"wrong host, allowed origin",
       "GET / HTTP/1.1\r\nHost: localhost\r\nOrigin: " + local + "\r\n\r\n",
       {"HTTP/1.1 403 Forbidden", jsonType},
       fmt::format(R"({{"error":"host","message":"This helper only answers requests addressed to 127.0.0.1:{}."}})",
                   port_),
       ""},
      {"refused origin",
       request("GET", "/", port_, {"Origin: http://127.0.0.1:3000"}),
       {"HTTP/1.1 403 Forbidden", jsonType},
       R"({"error":"origin","message":"This helper only answers Tarvel."})",
       ""},
  };
  for (const auto& c : cases) {
    auto want = join({c.first, fixedLines(c.body.size())});
    if (!c.cors.empty()) want = join({want, corsLines(c.cors)});
    // Allow comes after the CORS lines, so it can be added only once those are in the list.
    if (c.first[0].find(" 405 ") != std::string::npos) want.push_back("Allow: GET, OPTIONS");
    auto reply = roundTrip(port_, c.request);
    // The whole list is compared, so a header that is missing, added or out of place fails as well
    // as one with a wrong value.
    EXPECT_EQ(reply.headLines, want) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
  }
}

TEST_F(BridgeRoutes, HostRows) {
  const std::string p = std::to_string(port_);
  const struct {
    // No value means the Host line is left out altogether, which is refused like a wrong one and
    // logged as "missing".
    std::optional<std::string> host;
    bool allowed;
  } cases[] = {
      {"localhost:" + p, true},
      {"LOCALHOST:" + p, true},
      {"127.0.0.1:" + p, true},
      {"localhost", false},
      {"127.0.0.1", false},
      {"[::1]:" + p, false},
      {"localhost:" + std::to_string(port_ + 1), false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Written out by hand so that the Host line can be wrong or absent.
    std::string req = "GET /status HTTP/1.1\r\n";
    if (c.host) req += "Host: " + *c.host + "\r\n";
    req += "Origin: http://localhost\r\n\r\n";
    ::testing::internal::CaptureStderr();
    auto reply = roundTrip(port_, req);
    auto log = ::testing::internal::GetCapturedStderr();
    auto label = c.host.value_or("(no Host)");
    if (c.allowed) {
      EXPECT_EQ(reply.status, 200) << label;
      // The Origin is the same allowed one in every row, so the Host alone decides between 200 and
      // 403.
      EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "http://localhost") << label;
      continue;
    }
    EXPECT_EQ(reply.status, 403) << label;
    EXPECT_NE(reply.body.find(R"("error":"host")"), std::string::npos) << label;
    // A page learns nothing from a refusal over Host even if its origin is allowed. The search
    // includes the line break because Vary mentions an Access-Control name in the middle of its
    // line, which must not count as a CORS header.
    EXPECT_EQ(reply.raw.find("\r\nAccess-Control-"), std::string::npos) << label;
    EXPECT_NE(
        log.find(fmt::format("WARNING: refused GET /status: Host {} is not this helper", c.host.value_or("missing"))),
        std::string::npos)
        << log;
  }
  // Two Host lines are refused whichever comes last: no browser sends them.
  for (const std::string& first : {std::string("evil.test"), "localhost:" + p}) {
    ::testing::internal::CaptureStderr();
    // The right host stands last in both requests, and in the second one both lines are right.
    // Each is still refused, with 400 instead of 403, so it is the number of lines that counts and
    // not their values.
    auto twice = roundTrip(port_, "GET /status HTTP/1.1\r\nHost: " + first + "\r\nHost: 127.0.0.1:" + p +
                                      "\r\nOrigin: http://localhost\r\n\r\n");
    auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(twice.status, 400) << first;
    EXPECT_NE(twice.body.find(R"("error":"host")"), std::string::npos) << twice.body;
    EXPECT_NE(log.find("WARNING: refused GET /status: 2 Host headers"), std::string::npos) << log;
  }
}

TEST_F(BridgeRoutes, OriginRows) {
  // Each origin becomes a header line of its own. An allowed origin does not make up for a refused
  // one after it; when both are allowed, the first is echoed. With no Origin at all the root page
  // is served, but without CORS lines.
  const struct {
    std::vector<std::string> origins;
    int status;
    std::optional<std::string> echoed;
  } cases[] = {
      {{"http://localhost"}, 200, "http://localhost"},
      {{"http://localhost:3000"}, 200, "http://localhost:3000"},
      {{"http://localhost:65535"}, 200, "http://localhost:65535"},
      {{TARVEL_WWW_ORIGIN}, 200, TARVEL_WWW_ORIGIN},
      {{}, 200, std::nullopt},
      {{"http://localhost:"}, 403, std::nullopt},
      {{"http://localhost:123456"}, 403, std::nullopt},
      {{"http://localhost:30a0"}, 403, std::nullopt},
      {{"https://localhost"}, 403, std::nullopt},
      {{"http://127.0.0.1:3000"}, 403, std::nullopt},
      {{"http://localhost", "https://evil.example"}, 403, std::nullopt},
      {{"http://localhost:1", "http://localhost:2"}, 200, "http://localhost:1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    for (const auto& o : c.origins) lines.push_back("Origin: " + o);
    auto reply = get("/", lines);
    auto label = c.origins.empty() ? std::string("(no Origin)") : c.origins.back();
    EXPECT_EQ(reply.status, c.status) << label;
    // Both sides are optional, so an expectation without a value demands that the header is
    // absent, not merely empty.
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), c.echoed) << label;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, R"({"error":"origin","message":"This helper only answers Tarvel."})") << label;
      EXPECT_EQ(reply.raw.find("\r\nAccess-Control-"), std::string::npos) << label;
    }
  }
}

// The requested method is compared without regard to case, the last one counts if there are
// several, and a missing one is no obstacle. The path plays no part: "*" and an unknown path get
// the same 204 as a real route.
TEST_F(BridgeRoutes, Preflights) {
  const std::string origin = "Origin: http://localhost:8080";
  const struct {
    const char* what;
    std::string target;
    std::vector<std::string> lines;
    int status;
    // The answer is always spelled "true", even when the request said TRUE. Any other value, such
    // as "yes", gets no such header instead of a refusal.
    std::optional<std::string> privateNetwork;
    std::string body;
  } cases[] = {
      {"no Origin",
       "/sessions",
       {"Access-Control-Request-Method: GET"},
       403,
       std::nullopt,
       R"({"error":"origin","message":"A preflight needs an Origin."})"},
      {"no requested method", "/sessions", {origin}, 204, std::nullopt, ""},
      {"get in lower case", "/status", {origin, "Access-Control-Request-Method: get"}, 204, std::nullopt, ""},
      {"post",
       "/sessions",
       {origin, "Access-Control-Request-Method: post"},
       405,
       std::nullopt,
       R"({"error":"method","message":"This helper is read-only."})"},
      {"last requested method counts",
       "/",
       {origin, "Access-Control-Request-Method: PUT", "Access-Control-Request-Method: GET"},
       204,
       std::nullopt,
       ""},
      {"private network TRUE", "/", {origin, "Access-Control-Request-Private-Network: TRUE"}, 204, "true", ""},
      {"private network yes", "/", {origin, "Access-Control-Request-Private-Network: yes"}, 204, std::nullopt, ""},
      {"path not looked at", "*", {origin}, 204, std::nullopt, ""},
      {"unknown path", "/nothing/here", {origin}, 204, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto reply = roundTrip(port_, request("OPTIONS", c.target, port_, c.lines));
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
    EXPECT_EQ(reply.Header("Access-Control-Allow-Private-Network"), c.privateNetwork) << c.what;
    // No request header is ever granted, whatever the outcome of the preflight.
    EXPECT_FALSE(reply.Header("Access-Control-Allow-Headers")) << c.what;
    if (c.status == 204) {
      EXPECT_EQ(reply.Header("Access-Control-Allow-Methods"), "GET, OPTIONS") << c.what;
      EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "http://localhost:8080") << c.what;
    }
    if (c.status == 405) {
      EXPECT_EQ(reply.Header("Allow"), "GET, OPTIONS") << c.what;
      // A refused method still carries the CORS origin, because the origin itself was accepted. A
      // preflight without an Origin gets none.
      EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "http://localhost:8080") << c.what;
    }
    if (c.status == 403) {
      EXPECT_EQ(reply.raw.find("\r\nAccess-Control-"), std::string::npos) << c.what;
    }
  }
}

// The target is matched as sent, apart from its query: a full address that ends in /status is
// still an unknown path. A body after the head does not disturb the reply, and HEAD is refused
// like any other method that is not GET.
TEST_F(BridgeRoutes, TargetsMethodsAndBodies) {
  const std::string p = std::to_string(port_);
  const struct {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"absolute-form target is no known path",
       "GET http://127.0.0.1:" + p + "/status HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 404},
      {"asterisk target", request("GET", "*", port_), 404},
      {"query ignored", request("GET", "/status?x=1&y", port_), 200},
      {"lower-case method, HTTP/1.0", "get / HTTP/1.0\r\nhost : 127.0.0.1:" + p + "\r\n\r\n", 200},
      {"GET with a body", request("GET", "/", port_, {"Content-Length: 5"}) + "hello", 200},
      {"POST with a body", request("POST", "/sessions", port_, {"Content-Length: 2"}) + "{}", 405},
      {"DELETE", request("DELETE", "/sessions/a_0001.xrz", port_, {allowedOrigin()}), 405},
      {"HEAD", request("HEAD", "/", port_), 405},
  };
  for (const auto& c : cases) {
    auto reply = roundTrip(port_, c.request);
    EXPECT_EQ(reply.status, c.status) << c.what << "\n" << reply.raw;
    if (c.status == 405) {
      EXPECT_EQ(reply.Header("Allow"), "GET, OPTIONS") << c.what;
    }
  }
  // Two rows name session paths with POST and DELETE, so the count also shows that the method is
  // refused before any connection to the logger is opened.
  EXPECT_EQ(sim_->Recorded().accepted, 0) << "no route above reaches the logger";
}

TEST_F(BridgeRoutes, MalformedRequestsGetNoReply) {
  const std::string p = std::to_string(port_);
  const std::string cases[] = {
      "GET /\r\nHost: 127.0.0.1:" + p + "\r\n\r\n",
      "GET / HTTP/2\r\nHost: 127.0.0.1:" + p + "\r\n\r\n",
      "GET / HTTP/1.1 extra\r\nHost: 127.0.0.1:" + p + "\r\n\r\n",
      "GET\t/\tHTTP/1.1\r\n\r\n",
      "GET / http/1.1\r\n\r\n",
      "\r\n\r\n",
  };
  for (const auto& req : cases) {
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(req));
    bool closed = false;
    // An empty result alone could also mean that five seconds passed in silence. Only together
    // with the closed flag does it show that the server hung up without a word.
    EXPECT_EQ(conn.ReadAll(5s, &closed), "") << req;
    EXPECT_TRUE(closed) << req;
  }
}

// A head that comes a few bytes at a time, its blank line split between two
// of them, is answered once it is whole; before that the connection waits,
// and the other clients do not.
// While the status route waits for a keepalive probe (a MyChron 5 never
// answers one), the event loop goes on answering everybody else.
TEST(BridgeStatus, AStatusThatWaitsForTheLoggerHoldsUpNobodyElse) {
  // This model leaves the keepalive probe unanswered, which keeps the status request waiting long
  // enough to send another one meanwhile.
  auto sim = startSim({.model = sim::Model::MyChron5});
  auto server = startBridge(simConfig(*sim));
  const int port = server->Port;
  RawConn status(port);
  ASSERT_TRUE(status.Send(request("GET", "/status", port, {allowedOrigin()})));
  // The root page is answered while the probe is still under way.
  EXPECT_EQ(roundTrip(port, request("GET", "/", port, {})).status, 200);
  // Checks the test's own premise: if the status connection had already ended, the answer of the
  // root page would prove nothing about waiting.
  EXPECT_FALSE(status.ClosedWithin(0ms)) << "the probe ended before the root page was answered";
  bool closed = false;
  auto reply = testsupport::parseReply(status.ReadAll(10s, &closed));
  EXPECT_EQ(reply.status, 200);
  // Once the probe's time is over the status is still a 200, with the logger's silence reported in
  // its body.
  EXPECT_NE(reply.body.find(R"("keepalive":"silent")"), std::string::npos) << reply.body;
}

TEST_F(BridgeRoutes, HeadsInPiecesAreAnsweredOnceWhole) {
  const std::string head = request("GET", "/status", port_, {allowedOrigin()});
  // The cuts fall inside or after the method, in the middle of the head, and twice inside the
  // closing CR LF CR LF: after its first byte and before its last. The server has to recognise the
  // blank line across separate reads.
  const std::size_t cuts[] = {3, 20, head.size() - 3, head.size() - 1};
  RawConn conn(port_);
  std::size_t at = 0;
  for (auto cut : cuts) {
    ASSERT_TRUE(conn.Send(head.substr(at, cut - at)));
    at = cut;
    // Still open after 30 ms means that the partial head was neither answered nor given up.
    EXPECT_FALSE(conn.ClosedWithin(30ms)) << "after " << cut << " bytes";
    EXPECT_EQ(get("/").status, 200) << "after " << cut << " bytes";
  }
  // After the last cut a single byte is left, the final line feed, and that byte alone releases
  // the reply.
  ASSERT_TRUE(conn.Send(head.substr(at)));
  bool closed = false;
  auto reply = testsupport::parseReply(conn.ReadAll(5s, &closed));
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(closed);
}

TEST(BridgeHeads, UnfinishedHeadsAreClosedWithoutReply) {
  auto sim = startSim();
  // Limits are set in the setup function, which runs before the server starts, so they hold from
  // the first connection on.
  auto server = startBridge(simConfig(*sim), [](BridgeServer& s) { s.limits.head = 300ms; });
  int port = server->Port;
  // Counted while the first server is already running, so its own threads are included. The second
  // server started further down accounts for the one extra thread allowed at the end.
  int baseline = testsupport::ThreadCount();
  const std::string p = std::to_string(port);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"lines ended by a bare line feed", "GET / HTTP/1.1\nHost: 127.0.0.1:" + p + "\n\n"},
      {"no blank line yet", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n"},
  };
  for (const auto& c : cases) {
    RawConn conn(port);
    ASSERT_TRUE(conn.Send(c.bytes));
    bool closed = false;
    EXPECT_EQ(conn.ReadAll(5s, &closed), "") << c.what;
    EXPECT_TRUE(closed) << c.what;
  }
  // Past the size limit the server gives up at once, long before the time limit.
  auto patient = startBridge(simConfig(*sim), [](BridgeServer& s) { s.limits.head = 30s; });
  RawConn big(patient->Port);
  // 20,000 letters without a line end go past the limit of 16,384 bytes, so this head can never be
  // completed.
  ASSERT_TRUE(big.Send("GET / HTTP/1.1\r\nX: " + std::string(20000, 'a')));
  bool closed = false;
  // The wait of 5 s is far below this server's head limit of 30 s, so a close within it can only
  // come from the size.
  EXPECT_EQ(big.ReadAll(5s, &closed), "");
  EXPECT_TRUE(closed);
  // The browser can see the close a little before the server has finished its own accounting, so
  // the counts are polled. Connections and threads both have to go back, or each unfinished head
  // would leave something behind.
  EXPECT_TRUE(eventually([&] {
    return server->OpenConnections() == 0 && patient->OpenConnections() == 0 &&
           testsupport::ThreadCount() <= baseline + 1;
  })) << "threads now "
      << testsupport::ThreadCount() << ", before " << baseline << " and one accept loop";
}

const std::string busyBody =
    R"({"error":"busy","message":"The helper is still busy with the MyChron. Try again in a moment."})";

// Over the connection limit a connection is told why, at once and without
// its request being waited for: 503 busy with Retry-After, then the close.
TEST(BridgeConnections, OverTheConnectionLimitIsToldTheHelperIsBusy) {
  auto sim = startSim();
  constexpr int limit = 8;
  // The limit is lowered to eight so that a handful of idle connections fills it.
  auto server = startBridge(simConfig(*sim), [](BridgeServer& s) { s.connectionLimit = limit; });
  int port = server->Port;
  std::vector<RawConn> idle;
  for (int i = 0; i < limit; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().Connected());
  }
  // A client counts as connected once the kernel has queued it, which can be before the server has
  // accepted it. Without this wait the next connection might still find room.
  ASSERT_TRUE(eventually([&] { return server->OpenConnections() == limit; }));
  const struct {
    const char* what;
    bool sendsRequest;
  } cases[] = {{"a client that sent nothing yet", false}, {"a client whose request is unread", true}};
  for (const auto& c : cases) {
    RawConn extra(port);
    ASSERT_TRUE(extra.Connected());
    if (c.sendsRequest) {
      // Closing a socket with unread bytes can reset the connection and destroy a reply on its
      // way. This row makes sure the 503 still arrives when the request was never read.
      ASSERT_TRUE(extra.Send(request("GET", "/status", port, {"Origin: https://tarvel.app"})));
    }
    bool closed = false;
    auto started = std::chrono::steady_clock::now();
    auto reply = testsupport::parseReply(extra.ReadAll(5s, &closed));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.what;
    EXPECT_TRUE(closed) << c.what;
    EXPECT_EQ(reply.status, 503) << c.what;
    EXPECT_EQ(reply.Header("retry-after"), "1") << c.what;
    // The request was not read, so its origin is unknown and cannot be echoed, even though this
    // one would have been allowed.
    EXPECT_EQ(reply.Header("access-control-allow-origin"), std::nullopt) << c.what;
    EXPECT_EQ(reply.body, busyBody) << c.what;
    // The refused connection must not count, or a stream of refusals would itself keep the limit
    // full.
    EXPECT_EQ(server->OpenConnections(), limit) << c.what;
  }
  // The idle connections keep their places; nobody is thrown out to make room for a newcomer.
  for (auto& c : idle) EXPECT_FALSE(c.ClosedWithin(10ms));
  idle.clear();
  ASSERT_TRUE(eventually([&] { return server->OpenConnections() == 0; }));
  // Once the places are free again the server answers normally, so being full leaves no lasting
  // state.
  EXPECT_EQ(roundTrip(port, request("GET", "/", port)).status, 200);
}

// The quick routes are limited by the descriptors, not by the number of
// session requests: with far more idle connections open than that, every
// quick route is still answered at once, and the idle ones stay open.
TEST(BridgeConnections, IdleConnectionsBeyondTheSessionLimitLeaveQuickRoutesAnswered) {
  auto sim = startSim();
  auto server = startBridge(simConfig(*sim));
  int port = server->Port;
  // Three times the session limit. The server's default connection limit has to be higher than
  // this, plus the half-sent request and the one being answered, for the test to hold.
  constexpr int idleCount = 3 * BridgeServer::loggerLimit;
  std::vector<RawConn> idle;
  for (int i = 0; i < idleCount; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().Connected());
  }
  ASSERT_TRUE(eventually([&] { return server->OpenConnections() == idleCount; }));
  // One more that sent half its head holds nothing up either.
  RawConn half(port);
  ASSERT_TRUE(half.Send("GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"));
  const std::string origin = allowedOrigin();
  // None of these needs the logger. That includes the session name that is refused with 400, since
  // the name is checked before a place among the session requests is taken.
  for (auto [method, target, code] : {std::tuple{"GET", "/status", 200}, std::tuple{"GET", "/", 200},
                                      std::tuple{"OPTIONS", "/sessions", 204}, std::tuple{"POST", "/status", 405},
                                      std::tuple{"GET", "/sessions/x.txt", 400}, std::tuple{"GET", "/nothing", 404}}) {
    auto reply = roundTrip(port, request(method, target, port, {origin}), 5s);
    EXPECT_EQ(reply.status, code) << method << " " << target;
  }
  for (auto& c : idle) EXPECT_FALSE(c.ClosedWithin(1ms));
  EXPECT_FALSE(half.ClosedWithin(1ms));
}

// At most loggerLimit session requests wait for the logger at once; one more
// is told the helper is busy (with CORS, since its origin was admitted),
// while the quick routes go on being answered. Shutdown then ends the
// waiting ones promptly.
TEST(BridgeConnections, OverTheSessionLimitIsToldTheHelperIsBusy) {
  auto sim = startSim();
  auto server = startBridge(simConfig(*sim));
  int port = server->Port;
  // With the token held here, no session request can get to the logger, so all of them pile up
  // waiting and stay countable.
  TokenHolder holder(server->Gate);
  const std::string origin = "https://tarvel.app";
  std::vector<RawConn> waiting;
  for (int i = 0; i < BridgeServer::loggerLimit; ++i) {
    // Lists and downloads take turns, which shows that both kinds draw on the same limit.
    auto target = i % 2 ? "/sessions" : "/sessions/a_0001.xrz";
    waiting.emplace_back(port);
    ASSERT_TRUE(waiting.back().Send(request("GET", target, port, {"Origin: " + origin})));
  }
  // All places have to be taken before the extra requests are sent, or one of those would wait
  // instead of being refused.
  ASSERT_TRUE(eventually([&] { return server->LoggerRequests() == BridgeServer::loggerLimit; }));

  for (auto target : {"/sessions", "/sessions/a_0001.xrz"}) {
    RawConn extra(port);
    ASSERT_TRUE(extra.Send(request("GET", target, port, {"Origin: " + origin})));
    bool closed = false;
    auto reply = testsupport::parseReply(extra.ReadAll(5s, &closed));
    EXPECT_TRUE(closed) << target;
    EXPECT_EQ(reply.status, 503) << target;
    EXPECT_EQ(reply.Header("retry-after"), "1") << target;
    // Here the request was read and its origin accepted, so the page is allowed to see the reason.
    // That differs from the refusal over the connection limit, which carries no CORS lines.
    EXPECT_EQ(reply.Header("access-control-allow-origin"), origin) << target;
    EXPECT_EQ(reply.body, busyBody) << target;
  }
  EXPECT_EQ(roundTrip(port, request("GET", "/status", port)).status, 200);
  // The two refused requests neither took a place nor released one that belonged to another
  // request.
  EXPECT_EQ(server->LoggerRequests(), BridgeServer::loggerLimit);

  auto started = std::chrono::steady_clock::now();
  // The token is still held at this point, so the waiting requests can end only because the
  // shutdown reaches them, not because their turn came.
  server->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Checked without polling: both counts have to be zero by the time Shutdown returns.
  EXPECT_EQ(server->LoggerRequests(), 0);
  EXPECT_EQ(server->OpenConnections(), 0);
  for (auto& c : waiting) {
    bool closed = false;
    auto reply = testsupport::parseReply(c.ReadAll(5s, &closed));
    EXPECT_TRUE(closed);
    // The busy reply, unless the socket was shut before it went out.
    EXPECT_TRUE(reply.status == 503 || reply.raw.empty()) << reply.raw;
  }
}

// Two hundred clients at once: every one gets an answer, 200 or 503 busy,
// and none is closed without a word.
TEST(BridgeConnections, TwoHundredAtOnceAreAllAnswered) {
  sim::Options slow;
  slow.sessions = sim::generateSessions(1, 4000);
  slow.chunk = 1000;
  slow.faults.chunkDelay = 10ms;  // each download holds the logger a while, so the limit fills
  auto sim = startSim(slow);
  auto server = startBridge(simConfig(*sim), [](BridgeServer& s) { s.pageWait = 2s; });
  const int port = server->Port;
  constexpr int clients = 200;
  std::atomic<int> ok{0}, busy{0};
  std::vector<std::string> other;
  // Guards the list of unexpected replies, which any of the client threads may append to. The two
  // counters are atomic and need no lock.
  std::mutex otherMu;
  {
    // The threads live in an inner scope that joins them all at its end, so the results below are
    // read when nothing changes them any more.
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&] {
        // A download that holds its connection open while it waits.
        auto reply = roundTrip(port, request("GET", "/sessions/a_0001.xrz", port, {"Origin: https://tarvel.app"}), 30s);
        if (reply.status == 503) {
          ++busy;
        } else if (reply.status == 200) {
          ++ok;
        } else {
          std::lock_guard lock(otherMu);
          // Whatever is neither 200 nor 503 lands here, including the empty text of a connection
          // closed without a reply.
          other.push_back(reply.raw);
        }
      });
    }
  }
  EXPECT_EQ(ok + busy, clients);
  // At least one client has to be turned away; otherwise the limit was never reached and the test
  // would say nothing about it.
  EXPECT_GT(busy.load(), 0);
  EXPECT_TRUE(other.empty()) << other.size() << " connections closed without a reply";
}

// Sends the request and reads the reply only as far as its Content-Length,
// as a browser does, without waiting for the close.
HttpReply wholeReply(int port, std::string_view req) {
  RawConn conn(port);
  // An empty reply has a status other than 200, so the caller counts a failed connection as a
  // failure without a special case.
  if (!conn.Connected() || !conn.Send(req)) return {};
  std::string raw;
  for (;;) {
    auto more = conn.ReadSome(30s);
    // Nothing more came, because of a close or the time limit; what has arrived so far is parsed
    // as it is.
    if (more.empty()) break;
    raw += more;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    auto at = raw.find("Content-Length: ");
    // A match beyond the end of the head belongs to the body and says nothing about its length.
    if (at == std::string::npos || at > end) break;
    // The reply is complete at the head, its blank line of 4 bytes and the body: with the blank
    // line found at 200 and a length of 5, that is 209 bytes. The number starts 16 characters in,
    // after the header's name, colon and space, and the conversion stops at the carriage return.
    if (raw.size() >= end + 4 + std::stoul(raw.substr(at + 16))) break;
  }
  return testsupport::parseReply(raw);
}

// Clients that reconnect as soon as their reply is complete never find the
// limit full: a connection stops counting before it closes.
TEST(BridgeConnections, SixteenClientsBackToBackAreAllAnswered) {
  auto sim = startSim();
  auto server = startBridge(simConfig(*sim));
  const int port = server->Port;
  // Together 20,000 requests, each on its own connection, so a place that is given back late has
  // many chances to show.
  constexpr int clients = 16, perClient = 1250;
  std::atomic<int> answered{0};
  // One list per client. Each thread writes only to its own, so no lock is needed.
  std::vector<std::string> failures[clients];
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      // The client's number is captured by value because the loop goes on changing c while the
      // threads run.
      threads.emplace_back([&, c] {
        for (int i = 0; i < perClient; ++i) {
          auto reply = wholeReply(port, request("GET", "/status", port));
          if (reply.status == 200) {
            ++answered;
          } else if (failures[c].size() < 3) {
            // Only the first three failures of a client are kept, so that a broken server does not
            // flood the output.
            failures[c].push_back(fmt::format("request {}: status {}, {} bytes", i, reply.status, reply.raw.size()));
          }
        }
      });
    }
  }
  EXPECT_EQ(answered.load(), clients * perClient);
  for (const auto& f : failures)
    for (const auto& line : f) ADD_FAILURE() << line;
}

TEST(BridgeListen, PortInUse) {
  BridgeServer first(0, Config{});
  ASSERT_TRUE(first.Start());
  // The first server's port was filled in by its start, so the second asks for one that is
  // certainly taken.
  BridgeServer second(first.Port, Config{});
  auto failed = second.Start();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().InUse);
  // The message is made from the words in force, so the expectation reads the same words instead
  // of fixing one platform's text.
  const auto& words = ActiveWords();
  EXPECT_EQ(failed.error().Error(),
            fmt::format("Port {} is already in use. Another copy of Tarvel Vero ({}, or {}) is probably running "
                        "already; use that one, or quit it first.",
                        first.Port, words.App, words.Serve));
  EXPECT_TRUE(IsAddrInUse(EADDRINUSE));
  // Another reason for a failed bind, such as missing permission, must not be reported as a second
  // copy running.
  EXPECT_FALSE(IsAddrInUse(EACCES));
}

TEST(BridgeListen, RunReturnsAfterShutdown) {
  // Run fills in a port of 0 on its own thread, so pick one first.
  int port = 0;
  {
    // The probe lives in its own scope, so it has let go of the port before the real server asks
    // for it.
    BridgeServer probe(0, Config{});
    ASSERT_TRUE(probe.Start());
    port = probe.Port;
  }
  BridgeServer server(port, Config{});
  std::atomic<bool> returned{false};
  // Run keeps its thread until the server is shut down, so it needs one of its own while the test
  // sends requests.
  std::jthread runner([&] {
    EXPECT_TRUE(server.Run());
    returned = true;
  });
  // Until the server is listening the round trip fails and gives no 200, so polling covers the
  // start of the thread.
  ASSERT_TRUE(eventually([&] { return roundTrip(port, request("GET", "/", port)).status == 200; }));
  server.Shutdown();
  // If Run did not return after the shutdown, the test would hang here and never reach the check
  // of the flag.
  runner.join();
  EXPECT_TRUE(returned);
}

TEST_F(BridgeRoutes, StatusBody) {
  auto reply = get("/status");
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(reply.Header("Access-Control-Allow-Origin"));
  EXPECT_EQ(reply.body, R"({"api":1,"app":"duziror-eved","busy":false,"device":{"address":"127.0.0.1","found":true,)"
                        R"("keepalive":"answering","onDeviceNetwork":false},"kind":"cli","version":"1.1.0"})");
  // A second server shares the simulator and differs only in its kind, which is reported in the
  // body as it was set.
  auto app = startBridge(simConfig(*sim_), [](BridgeServer& s) { s.Kind = "app"; });
  auto withOrigin = roundTrip(app->Port, request("GET", "/status", app->Port, {"Origin: " TARVEL_ORIGIN}));
  EXPECT_EQ(withOrigin.Header("Access-Control-Allow-Origin"), TARVEL_ORIGIN);
  EXPECT_NE(withOrigin.body.find(R"("kind":"app")"), std::string::npos);
}

// Each status reply shows the state and answers the origin of its own
// request, however the requests before it went.
TEST_F(BridgeRoutes, StatusFollowsTheStateAndTheOrigin) {
  const std::string idle = R"("busy":false,"device":{"address":"127.0.0.1","found":true,"keepalive":"answering")";
  const std::string busy = R"("busy":true,"device":{"address":"127.0.0.1","found":true,"keepalive":"in-use")";
  // Having a value means that the logger is taken. It is optional so that it can be taken and
  // given back between steps.
  std::optional<TokenHolder> holder;
  const struct {
    bool holding;
    const char* origin;  // nullptr: none
    // A reference to one of the two texts above, which outlive the table.
    const std::string& shows;
  } steps[] = {
      {false, nullptr, idle},
      {false, "http://localhost", idle},
      {false, "http://localhost:3000", idle},
      {true, "http://localhost:3000", busy},
      {true, nullptr, busy},
      {false, nullptr, idle},
      {false, "http://localhost", idle},
  };
  for (const auto& step : steps) {
    // Two busy steps follow each other, and the holder is kept from the first to the second
    // instead of being taken twice.
    if (step.holding && !holder) holder.emplace(server_->Gate);
    // Destroying the holder joins its thread, so the token has been given back before the next
    // request is sent and the idle state can be expected at once.
    if (!step.holding) holder.reset();
    std::vector<std::string> lines;
    if (step.origin) lines.push_back(fmt::format("Origin: {}", step.origin));
    auto reply = get("/status", lines);
    std::string what = fmt::format("{} {}", step.holding ? "busy" : "idle", step.origin ? step.origin : "no origin");
    EXPECT_EQ(reply.status, 200) << what;
    EXPECT_NE(reply.body.find(step.shows), std::string::npos) << what << ": " << reply.body;
    // Neighbouring steps change the origin or the state, so a reply kept from the step before
    // would show the wrong one of the two.
    EXPECT_EQ(reply.Header("access-control-allow-origin"),
              step.origin ? std::optional<std::string>(step.origin) : std::nullopt)
        << what;
  }
}

TEST(BridgeStatus, BodyWithTransfer) {
  // A total of 0 goes out as it is, next to 5 bytes received, and does not suppress the transfer.
  GateSnapshot snap{.Busy = true,
                    .Transfer = std::make_shared<const TransferProgress>(TransferProgress{"a<b>.xrz", 5, 0})};
  auto sighting = NewSighting("10.0.0.1", "in-use", std::nullopt, true, "10.0.0.5");
  // The body is built directly, without a server or a logger, so fields that depend on the network
  // can be given fixed values. The keys come out in alphabetical order at each level, thisMac and
  // transfer appear because they have values here, and the angle brackets in the name are escaped.
  EXPECT_EQ(encodeJSON(statusBody(snap, sighting, "app")),
            R"({"api":1,"app":"duziror-eved","busy":true,"device":{"address":"10.0.0.1","found":true,)"
            R"("keepalive":"in-use","onDeviceNetwork":true,"thisMac":"10.0.0.5"},"kind":"app",)"
            R"("transfer":{"name":"a\u003cb\u003e.xrz","received":5,"total":0},"version":"1.1.0"})");
}

}  // namespace
}  // namespace vero
