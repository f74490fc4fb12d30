// ctest-labels: browser
// The bridge judged by a real browser: Debian's chromium, headless, driven by
// playwright-core (tests/browser/run.js), loads a test page from an allowed
// origin (http://localhost:PORT) that calls `tarvel-link serve` with fetch for
// the status, the list and one download, whose bytes must be the simulator's;
// a request with a custom header is preflighted and then refused by the
// browser; and the same page from a refused origin (http://127.0.0.1:PORT)
// gets nothing. A second test serves the page as the real web app runs: over
// https from the web app's own origin (a test CA made here with openssl),
// in the public address space, so that chromium's local-network checks
// decide with the loopback-network permission (tests/browser/public.js).
// Everything stays on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim.h"
#include "support/browser.h"
#include "support/process.h"
#include "support/raw_http.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::freePort;
using testsupport::hostOf;
using testsupport::makeTestCertificates;
using testsupport::onPath;
using testsupport::Process;

bool anyContains(const nlohmann::json& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.get<std::string>().find(text) != std::string::npos) return true;
  }
  return false;
}

const fs::path browserDir = fs::path(TARVEL_SOURCE_DIR) / "tests" / "browser";

struct BrowserTools {
  fs::path chromium, node;
};

// chromium, node and playwright-core, or the names of those that are missing.
std::expected<BrowserTools, std::string> browserTools(bool needOpenssl = false) {
  auto chromium = onPath("chromium");
  auto node = onPath("node");
  bool modules = fs::exists(browserDir / "node_modules" / "playwright-core");
  bool openssl = !needOpenssl || onPath("openssl");
  if (chromium && node && modules && openssl) return BrowserTools{*chromium, *node};
  return std::unexpected(fmt::format("{}{}{}{}", chromium ? "" : " chromium", node ? "" : " node",
                                     modules ? "" : " tests/browser/node_modules (npm install)",
                                     openssl ? "" : " openssl"));
}

#define REQUIRE_BROWSER_TOOLS(tools)                                                              \
  if (!tools) {                                                                                   \
    const char* ci = std::getenv("CI");                                                           \
    if (!ci || !*ci) GTEST_SKIP() << "missing:" << tools.error() << "; ./dev deps installs them"; \
    FAIL() << "CI is set but the browser test cannot run; missing:" << tools.error();             \
  }

TEST(Browser, PageUsesTheBridgeUnderCORS) {
  auto tools = browserTools();
  REQUIRE_BROWSER_TOOLS(tools);
  const auto& chromium = tools->chromium;
  const auto& node = tools->node;

  auto sessions = sim::generateSessions(2, 300 * 1024);
  sim::Options options;
  options.sessions = sessions;
  auto sim = sim::Simulator::Start(std::move(options));
  ASSERT_TRUE(sim) << sim.error();

  int port = freePort();
  auto link = Process::Start(TARVEL_LINK_BIN,
                             {"-v", "--device", (*sim)->Device(), "serve", "--port", std::to_string(port)},
                             {.env = {{"DUZIROR_EVED_KEEPALIVE_PORT", std::to_string((*sim)->UDPPort())}}});
  ASSERT_TRUE(link) << link.error();
  ASSERT_TRUE(link->WaitFor(testsupport::Stream::Err, fmt::format("listening on http://127.0.0.1:{}", port)))
      << link->Output(testsupport::Stream::Err);

  testsupport::TempDir dir;
  auto expected = dir.Write("expected.xrz", vero::asText(sessions[1].data));
  auto ran = testsupport::run(node.string(),
                              {(browserDir / "run.js").string(), "--bridge", std::to_string(port), "--session",
                               sessions[1].name, "--expect", expected.string(), "--chromium", chromium.string()},
                              {.timeout = 120s});
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(ran->exitCode, 0) << ran->err << ran->out;
  auto lastLine = ran->out.substr(ran->out.rfind('\n', ran->out.size() - 2) + 1);
  auto seen = nlohmann::json::parse(lastLine);
  SCOPED_TRACE(seen.dump(2));

  const auto& allowed = seen["allowed"];
  EXPECT_TRUE(allowed["status"]["ok"]);
  EXPECT_EQ(allowed["status"]["kind"], "cli");
  EXPECT_EQ(allowed["status"]["keepalive"], "answering");
  EXPECT_TRUE(allowed["sessions"]["ok"]);
  EXPECT_TRUE(allowed["download"]["ok"]) << "the page did not get the simulator's bytes";
  EXPECT_EQ(allowed["download"]["size"], 300 * 1024);
  // The exposed headers are readable by the page.
  EXPECT_EQ(allowed["download"]["session"], sessions[1].name);
  EXPECT_EQ(allowed["download"]["disposition"], fmt::format("attachment; filename=\"{}\"", sessions[1].name));
  EXPECT_EQ(allowed["download"]["length"], std::to_string(300 * 1024));

  // The browser sent the preflight, accepted its status, origin and methods,
  // and refused only the header the bridge does not allow.
  int pagePort = seen["pagePort"];
  auto bridgeLog = link->Output(testsupport::Stream::Err);
  EXPECT_NE(bridgeLog.find(fmt::format("[serve] preflight /status from http://localhost:{}", pagePort)),
            std::string::npos)
      << bridgeLog;
  EXPECT_TRUE(allowed["preflight"]["refused"]);
  EXPECT_TRUE(anyContains(seen["console"],
                          "Request header field x-test is not allowed by "
                          "Access-Control-Allow-Headers in preflight response"));

  EXPECT_TRUE(seen["refused"]["refused"]) << "a page from http://127.0.0.1 read the bridge's reply";
  EXPECT_NE(bridgeLog.find(fmt::format("refused GET /status from http://127.0.0.1:{}: not Tarvel", pagePort)),
            std::string::npos)
      << bridgeLog;
}

TEST(Browser, PublicOriginNeedsTheLoopbackPermission) {
  auto tools = browserTools(true);
  REQUIRE_BROWSER_TOOLS(tools);
  const std::string origin = TARVEL_WWW_ORIGIN;
  const std::string other = "https://elsewhere.example";

  auto sessions = sim::generateSessions(2, 200 * 1024);
  sim::Options options;
  options.sessions = sessions;
  auto sim = sim::Simulator::Start(std::move(options));
  ASSERT_TRUE(sim) << sim.error();
  testsupport::Spawn spawn{.env = {{"DUZIROR_EVED_KEEPALIVE_PORT", std::to_string((*sim)->UDPPort())},
                                   {"DUZIROR_EVED_DEVICE", (*sim)->Device()}}};
  // One bridge for the page that may reach it, one for the page that may
  // not, so that what the second receives can be told apart.
  auto serve = [&](int port) {
    auto link = Process::Start(TARVEL_LINK_BIN,
                               {"-v", "--device", (*sim)->Device(), "serve", "--port", std::to_string(port)}, spawn);
    EXPECT_TRUE(link) << link.error();
    EXPECT_TRUE(link && link->WaitFor(testsupport::Stream::Err, fmt::format("listening on http://127.0.0.1:{}", port)));
    return link;
  };
  int port = freePort();
  auto bridge = serve(port);
  int deniedPort = freePort();
  auto deniedBridge = serve(deniedPort);
  ASSERT_TRUE(bridge && deniedBridge);

  testsupport::TempDir dir;
  std::string spki = makeTestCertificates(dir.Path(), {hostOf(origin), hostOf(other)});
  ASSERT_FALSE(spki.empty());
  auto expected = dir.Write("expected.xrz", vero::asText(sessions[0].data));
  auto ran = testsupport::run(tools->node.string(),
                              {(browserDir / "public.js").string(),
                               "--bridge",
                               std::to_string(port),
                               "--denied-bridge",
                               std::to_string(deniedPort),
                               "--session",
                               sessions[0].name,
                               "--expect",
                               expected.string(),
                               "--chromium",
                               tools->chromium.string(),
                               "--cert",
                               (dir.Path() / "chain.crt").string(),
                               "--key",
                               (dir.Path() / "server.key").string(),
                               "--spki",
                               spki,
                               "--origin",
                               origin,
                               "--other",
                               other},
                              {.timeout = 120s});
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(ran->exitCode, 0) << ran->err << ran->out;
  auto lastLine = ran->out.substr(ran->out.rfind('\n', ran->out.size() - 2) + 1);
  auto seen = nlohmann::json::parse(lastLine);
  SCOPED_TRACE(seen.dump(2));

  // Without the permission nothing gets through, and nothing reaches the
  // bridge: its log holds only its greeting.
  const auto& denied = seen["denied"];
  EXPECT_EQ(denied["permission"], "denied");
  for (const char* call : {"status", "sessions", "download"}) EXPECT_FALSE(denied[call]["ok"]) << call;
  auto deniedLog = deniedBridge->Output(testsupport::Stream::Err);
  EXPECT_EQ(std::ranges::count(deniedLog, '\n'), 1) << deniedLog;
  EXPECT_TRUE(anyContains(seen["console"],
                          "Permission was denied for this request to access the `loopback` address "
                          "space"));

  // With it, the web app's origin gets the status, the list and the file.
  const auto& granted = seen["granted"];
  EXPECT_EQ(granted["permission"], "granted");
  EXPECT_EQ(granted["status"]["status"], 200);
  EXPECT_EQ(granted["status"]["app"], "duziror-eved");
  EXPECT_EQ(granted["sessions"]["status"], 200);
  EXPECT_EQ(granted["sessions"]["names"], nlohmann::json({sessions[0].name, sessions[1].name}));
  EXPECT_EQ(granted["download"]["status"], 200);
  EXPECT_EQ(granted["download"]["size"], 200 * 1024);
  EXPECT_TRUE(granted["download"]["identical"]) << "the page did not get the simulator's bytes";
  auto bridgeLog = bridge->Output(testsupport::Stream::Err);
  EXPECT_NE(bridgeLog.find(fmt::format("GET /sessions/{} ({}) -> 200", sessions[0].name, origin)), std::string::npos)
      << bridgeLog;

  // Another https origin holding the permission is stopped by the bridge.
  EXPECT_EQ(seen["other"]["permission"], "granted");
  EXPECT_TRUE(seen["other"]["refused"]) << "a page from " << other << " read the bridge's reply";
  EXPECT_NE(bridgeLog.find(fmt::format("refused GET /status from {}: not Tarvel", other)), std::string::npos)
      << bridgeLog;
}

}  // namespace
