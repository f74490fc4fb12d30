// ctest-labels: browser
// The bridge judged by a real browser: Debian's chromium, headless, driven by
// playwright-core (tests/browser/run.js), loads a test page from an allowed
// origin (http://localhost:PORT) that calls `tarvel-link serve` with fetch for
// the status, the list and one download, whose bytes must be the simulator's;
// a request with a custom header is preflighted and then refused by the
// browser; and the same page from a refused origin (http://127.0.0.1:PORT)
// gets nothing. Everything stays on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim.h"
#include "support/process.h"
#include "support/raw_http.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::freePort;

std::optional<fs::path> onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}


bool anyContains(const nlohmann::json& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.get<std::string>().find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(Browser, PageUsesTheBridgeUnderCORS) {
  const fs::path browserDir = fs::path(TARVEL_SOURCE_DIR) / "tests" / "browser";
  auto chromium = onPath("chromium");
  auto node = onPath("node");
  bool modules = fs::exists(browserDir / "node_modules" / "playwright-core");
  if (!chromium || !node || !modules) {
    auto missing = fmt::format("{}{}{}", chromium ? "" : " chromium", node ? "" : " node",
                               modules ? "" : " tests/browser/node_modules (npm install)");
    const char* ci = std::getenv("CI");
    if (!ci || !*ci) GTEST_SKIP() << "missing:" << missing << "; ./dev deps installs them";
    FAIL() << "CI is set but the browser test cannot run; missing:" << missing;
  }

  auto sessions = sim::generateSessions(2, 300 * 1024);
  sim::Options options;
  options.sessions = sessions;
  auto sim = sim::Simulator::start(std::move(options));
  ASSERT_TRUE(sim) << sim.error();

  int port = freePort();
  auto link = Process::start(TARVEL_LINK_BIN,
                             {"-v", "--device", (*sim)->device(), "serve", "--port", std::to_string(port)},
                             {.env = {{"DUZIROR_EVED_KEEPALIVE_PORT", std::to_string((*sim)->udpPort())}}});
  ASSERT_TRUE(link) << link.error();
  ASSERT_TRUE(link->waitFor(testsupport::Stream::Err, fmt::format("listening on http://127.0.0.1:{}", port)))
      << link->output(testsupport::Stream::Err);

  testsupport::TempDir dir;
  auto expected = dir.write("expected.xrz", vero::asText(sessions[1].data));
  auto ran = testsupport::run(node->string(),
                              {(browserDir / "run.js").string(), "--bridge", std::to_string(port), "--session",
                               sessions[1].name, "--expect", expected.string(), "--chromium", chromium->string()},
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
  auto bridgeLog = link->output(testsupport::Stream::Err);
  EXPECT_NE(bridgeLog.find(fmt::format("[serve] preflight /status from http://localhost:{}", pagePort)),
            std::string::npos)
      << bridgeLog;
  EXPECT_TRUE(allowed["preflight"]["refused"]);
  EXPECT_TRUE(anyContains(seen["console"], "Request header field x-test is not allowed by "
                                           "Access-Control-Allow-Headers in preflight response"));

  EXPECT_TRUE(seen["refused"]["refused"]) << "a page from http://127.0.0.1 read the bridge's reply";
  EXPECT_NE(bridgeLog.find(fmt::format("refused GET /status from http://127.0.0.1:{}: not Tarvel", pagePort)),
            std::string::npos)
      << bridgeLog;
}

}  // namespace
