// ctest-labels: browser
// The bridge judged by the real Firefox: Debian's firefox-esr, headless, with
// a profile of its own, loads the test page from the web app's own https
// origin and calls `tarvel-link serve` on 127.0.0.1 as the web app does.
// The page's server counts as a public address
// (network.lna.address_space.public.override), so Firefox's local network
// checks decide with the "loopback-network" permission, which each case
// writes into the profile's permission store as a click on Allow or Block
// would. No driver steers the browser: the page posts what it saw to its own
// server (tests/browser/collector.js), which prints it.
//
// Each test runs in a private network namespace that holds only loopback:
// the page's host names are mapped to 127.0.0.1 inside the profile, the page
// server takes port 443 there (an origin without a port), and whatever
// Firefox tries on its own cannot leave the namespace.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim.h"
#include "support/browser.h"
#include "support/loopback_net.h"
#include "support/process.h"
#include "support/raw_http.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::onPath;
using testsupport::Process;
using testsupport::Stream;

const fs::path browserDir = fs::path(TARVEL_SOURCE_DIR) / "tests" / "browser";
const std::string tarvelOrigin = TARVEL_WWW_ORIGIN;
const std::string otherOrigin = "https://elsewhere.example";

struct FirefoxTools {
  fs::path firefox, node, openssl, certutil, sqlite3;
};

std::expected<FirefoxTools, std::string> firefoxTools() {
  FirefoxTools tools;
  std::string missing;
  for (auto [name, slot] : {std::pair{"firefox-esr", &tools.firefox},
                            {"node", &tools.node},
                            {"openssl", &tools.openssl},
                            {"certutil", &tools.certutil},
                            {"sqlite3", &tools.sqlite3}}) {
    if (auto found = onPath(name)) *slot = *found;
    else missing += fmt::format(" {}", name);
  }
  if (!missing.empty()) return std::unexpected(missing);
  return tools;
}

// Preferences of every profile: no first-run pages, and none of the
// browser's own traffic (updates, telemetry, safe browsing, captive portal
// and connectivity checks, remote settings, studies, prefetching), so that
// the page's requests are the only ones made.
constexpr const char* quietPrefs = R"(user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.page", 0);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.newtabpage.enabled", false);
user_pref("browser.newtabpage.activity-stream.feeds.telemetry", false);
user_pref("browser.newtabpage.activity-stream.feeds.topsites", false);
user_pref("browser.topsites.contile.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("datareporting.usage.uploadEnabled", false);
user_pref("app.update.auto", false);
user_pref("app.update.enabled", false);
user_pref("app.update.checkInstallTime", false);
user_pref("app.update.disabledForTesting", true);
user_pref("app.normandy.enabled", false);
user_pref("app.normandy.api_url", "");
user_pref("app.shield.optoutstudies.enabled", false);
user_pref("messaging-system.rsexperimentloader.enabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.unified", false);
user_pref("toolkit.telemetry.archive.enabled", false);
user_pref("toolkit.telemetry.server", "");
user_pref("browser.ping-centre.telemetry", false);
user_pref("browser.crashReports.unsubmittedCheck.autoSubmit2", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.blockedURIs.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("browser.safebrowsing.downloads.remote.enabled", false);
user_pref("browser.safebrowsing.update.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("captivedetect.canonicalURL", "");
user_pref("network.connectivity-service.enabled", false);
user_pref("services.settings.server", "http://127.0.0.1:9/v1");
user_pref("security.remote_settings.crlite_filters.enabled", false);
user_pref("security.remote_settings.intermediates.enabled", false);
user_pref("security.OCSP.enabled", 0);
user_pref("extensions.update.enabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("extensions.systemAddon.update.enabled", false);
user_pref("media.gmp-manager.url", "");
user_pref("media.gmp-gmpopenh264.enabled", false);
user_pref("browser.search.update", false);
user_pref("browser.region.network.url", "");
user_pref("browser.region.update.enabled", false);
user_pref("browser.discovery.enabled", false);
user_pref("geo.enabled", false);
user_pref("network.prefetch-next", false);
user_pref("network.dns.disablePrefetch", true);
user_pref("network.predictor.enabled", false);
user_pref("network.http.speculative-parallel-limit", 0);
user_pref("browser.urlbar.speculativeConnect.enabled", false);
user_pref("network.trr.mode", 5);
user_pref("network.proxy.type", 0);
)";

// What a profile is told about the test's names and address spaces: both
// https names are this machine, whose port 443 counts as the public
// internet; local network access is checked and blocked without permission.
std::string userJs() {
  return fmt::format(R"({}user_pref("network.dns.localDomains", "{},{}");
user_pref("network.lna.enabled", true);
user_pref("network.lna.blocking", true);
user_pref("network.lna.address_space.public.override", "127.0.0.1:443");
)",
                     quietPrefs, testsupport::hostOf(tarvelOrigin), testsupport::hostOf(otherOrigin));
}

// The permission store as Firefox keeps it (schema version 13), holding one
// decision: 1 is Allow, 2 is Block, kept for good as a remembered choice is.
std::string permissionStore(const std::string& origin, int decision) {
  return fmt::format(
      "CREATE TABLE moz_perms (id INTEGER PRIMARY KEY, origin TEXT, type TEXT, permission INTEGER, "
      "expireType INTEGER, expireTime INTEGER, modificationTime INTEGER);"
      "CREATE TABLE moz_hosts (id INTEGER PRIMARY KEY, host TEXT, type TEXT, permission INTEGER, "
      "expireType INTEGER, expireTime INTEGER, modificationTime INTEGER, isInBrowserElement INTEGER);"
      "CREATE TABLE moz_origin_interactions (origin TEXT PRIMARY KEY, lastInteractionTime INTEGER);"
      "PRAGMA user_version = 13;"
      "INSERT INTO moz_perms (origin, type, permission, expireType, expireTime, modificationTime) "
      "VALUES ('{}', 'loopback-network', {}, 0, 0, 1797811200000);",
      origin, decision);
}

constexpr int allow = 1;
constexpr int block = 2;

class Firefox : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = firefoxTools();
    if (!found) {
      const char* ci = std::getenv("CI");
      if (!ci || !*ci) GTEST_SKIP() << "missing:" << found.error() << "; ./dev deps installs them";
      FAIL() << "CI is set but the Firefox test cannot run; missing:" << found.error();
    }
    tools = *found;
    if (auto ok = testsupport::enterPrivateNetwork(); !ok) {
      const char* ci = std::getenv("CI");
      if (!ci || !*ci) GTEST_SKIP() << "no private network namespace: " << ok.error();
      FAIL() << "CI is set but no private network namespace could be made: " << ok.error();
    }

    sessions = sim::generateSessions(2, 200 * 1024);
    sim::Options options;
    options.sessions = sessions;
    auto started = sim::Simulator::Start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    simulator = std::move(*started);

    bridgePort = testsupport::freePort();
    testsupport::Spawn spawn{.env = {{"DUZIROR_EVED_KEEPALIVE_PORT", std::to_string(simulator->UDPPort())},
                                     {"DUZIROR_EVED_DEVICE", simulator->Device()}}};
    auto link = Process::Start(
        TARVEL_LINK_BIN, {"-v", "--device", simulator->Device(), "serve", "--port", std::to_string(bridgePort)}, spawn);
    ASSERT_TRUE(link) << link.error();
    bridge.emplace(std::move(*link));
    ASSERT_TRUE(bridge->WaitFor(Stream::Err, fmt::format("listening on http://127.0.0.1:{}", bridgePort)))
        << bridge->Output(Stream::Err);

    ASSERT_FALSE(testsupport::makeTestCertificates(
                     dir.Path(), {testsupport::hostOf(tarvelOrigin), testsupport::hostOf(otherOrigin)})
                     .empty());
  }

  // Loads the page from origin in a fresh profile that holds the given
  // decision for it, lets it run the named case of page.html against the
  // bridge, and returns what it reported.
  nlohmann::json visit(const std::string& origin, int decision, const std::string& run) {
    const fs::path home = dir.Path() / fmt::format("home-{}", ++visits);
    const fs::path profile = home / "profile";
    fs::create_directories(profile);
    must(tools.certutil, {"-N", "-d", "sql:" + profile.string(), "--empty-password"});
    must(tools.certutil, {"-A", "-d", "sql:" + profile.string(), "-n", "Tarvel Vero test CA", "-t", "C,,", "-i",
                          (dir.Path() / "ca.crt").string()});
    std::ofstream(profile / "user.js") << userJs();
    must(tools.sqlite3, {(profile / "permissions.sqlite").string(), permissionStore(origin, decision)});

    auto collector = Process::Start(
        tools.node.string(), {(browserDir / "collector.js").string(), "--cert", (dir.Path() / "chain.crt").string(),
                              "--key", (dir.Path() / "server.key").string(), "--timeout", "90"});
    EXPECT_TRUE(collector) << collector.error();
    if (!collector) return {};
    auto first = collector->ReadLine(20s);
    EXPECT_EQ(first, "listening 443") << collector->Output(Stream::Err);
    if (first != "listening 443") return {};

    const std::string sha256 = must("sh", {"-c", "sha256sum \"$0\" | cut -d' ' -f1", expectedFile().string()});
    const std::string url = fmt::format("{}/page.html?run={}&bridge={}&session={}&sha256={}", origin, run, bridgePort,
                                        sessions[0].name, sha256.substr(0, 64));
    auto firefox = Process::Start(
        tools.firefox.string(), {"--headless", "--no-remote", "--profile", profile.string(), url},
        {.env = {{"HOME", home.string()}, {"MOZ_CRASHREPORTER_DISABLE", "1"}, {"MOZ_HEADLESS", "1"}},
         .unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}});
    EXPECT_TRUE(firefox) << firefox.error();
    if (!firefox) return {};
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = collector->ReadLine(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      if (line->starts_with("report ")) return nlohmann::json::parse(line->substr(7));
    }
    ADD_FAILURE() << "the page reported nothing; the page server saw:\n"
                  << collector->Output(Stream::Out) << collector->Output(Stream::Err) << "\nfirefox:\n"
                  << firefox->Output(Stream::Err);
    return {};
  }

  fs::path expectedFile() {
    fs::path path = dir.Path() / "expected.xrz";
    if (!fs::exists(path)) dir.Write("expected.xrz", vero::asText(sessions[0].data));
    return path;
  }

  std::string must(const fs::path& program, const std::vector<std::string>& args) {
    auto ran = testsupport::run(program.string(), args, {.timeout = 60s});
    EXPECT_TRUE(ran) << ran.error();
    if (!ran) return {};
    EXPECT_EQ(ran->exitCode, 0) << program << ": " << ran->err;
    return ran->out;
  }

  std::string bridgeLog() const { return bridge->Output(Stream::Err); }

  FirefoxTools tools;
  testsupport::TempDir dir;
  std::vector<sim::SessionFile> sessions;
  std::unique_ptr<sim::Simulator> simulator;
  std::optional<Process> bridge;
  int bridgePort = 0;
  int visits = 0;
};

TEST_F(Firefox, AllowedPageGetsStatusListAndTheSameBytes) {
  auto seen = visit(tarvelOrigin, allow, "runPublic");
  SCOPED_TRACE(seen.dump(2));
  ASSERT_TRUE(seen.is_object());
  EXPECT_EQ(seen["permission"], "granted");
  EXPECT_EQ(seen["status"]["status"], 200);
  EXPECT_EQ(seen["status"]["app"], "duziror-eved");
  EXPECT_EQ(seen["sessions"]["status"], 200);
  EXPECT_EQ(seen["sessions"]["names"], nlohmann::json({sessions[0].name, sessions[1].name}));
  EXPECT_EQ(seen["download"]["status"], 200);
  EXPECT_EQ(seen["download"]["size"], 200 * 1024);
  EXPECT_TRUE(seen["download"]["identical"]) << "the page did not get the simulator's bytes";
  auto log = bridgeLog();
  EXPECT_NE(log.find(fmt::format("GET /sessions/{} ({}) -> 200", sessions[0].name, tarvelOrigin)), std::string::npos)
      << log;
  // Plain GETs with an Origin need no preflight in Firefox either.
  EXPECT_EQ(log.find("preflight"), std::string::npos) << log;
}

TEST_F(Firefox, BlockedPageReachesNothing) {
  auto seen = visit(tarvelOrigin, block, "runPublic");
  SCOPED_TRACE(seen.dump(2));
  ASSERT_TRUE(seen.is_object());
  EXPECT_EQ(seen["permission"], "denied");
  for (const char* call : {"status", "sessions", "download"}) {
    EXPECT_FALSE(seen[call]["ok"]) << call;
    EXPECT_NE(seen[call]["error"].get<std::string>().find("NetworkError"), std::string::npos) << call;
  }
  // The bridge's log holds only its greeting: not one request arrived.
  auto log = bridgeLog();
  EXPECT_EQ(std::ranges::count(log, '\n'), 1) << log;
}

TEST_F(Firefox, OtherOriginWithThePermissionIsRefusedByTheBridge) {
  auto seen = visit(otherOrigin, allow, "runRefused");
  SCOPED_TRACE(seen.dump(2));
  ASSERT_TRUE(seen.is_object());
  EXPECT_EQ(seen["permission"], "granted");
  EXPECT_TRUE(seen["refused"]) << "a page from " << otherOrigin << " read the bridge's reply";
  auto log = bridgeLog();
  EXPECT_NE(log.find(fmt::format("refused GET /status from {}: not Tarvel", otherOrigin)), std::string::npos) << log;
}

}  // namespace
