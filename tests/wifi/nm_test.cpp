// The NetworkManager client against python-dbusmock's NetworkManager on a
// private system bus: what it sees of the loggers' networks, the joins of
// every kind and the way back, and that no profile of the user's is ever
// changed (the mock's profiles, secrets and all, are compared before and
// after every case).
// ctest-labels: threads
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "support/nm_mock.h"
#include "support/private_bus.h"
#include "wifi/nm.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NetworkManagerMock;

// Collects what the client reports, for the test to wait on.
class Reports {
 public:
  // Keeps just the latest view, so a state that is quickly replaced may never be seen by a waiting
  // test. The mutex lets the client report from a thread other than the test's.
  void View(const app::NetworkView& v) {
    std::lock_guard lock(mu_);
    view_ = v;
    ++views_;
    cv_.notify_all();
  }
  void Joined(const app::JoinResult& r) {
    std::lock_guard lock(mu_);
    join_ = r;
    cv_.notify_all();
  }
  void Back(const app::BackResult& r) {
    std::lock_guard lock(mu_);
    back_ = r;
    cv_.notify_all();
  }

  // Checks the view already held before sleeping, so a change reported before the call is not
  // missed. The predicate runs with the mutex held and must not call back into Reports, which
  // would lock it a second time.
  template <class P>
  bool WaitView(P pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return view_ && pred(*view_); });
  }
  // Takes the result out, so a second wait needs a new report and cannot be satisfied by an old
  // one. On timeout it returns nullopt, which the tests assert on before reading the result.
  std::optional<app::JoinResult> WaitJoin(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return join_.has_value(); });
    return std::exchange(join_, std::nullopt);
  }
  std::optional<app::BackResult> WaitBack(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return back_.has_value(); });
    return std::exchange(back_, std::nullopt);
  }
  // Returns a copy, or a default view when nothing has been reported yet. Wait for the wanted
  // state first, since this does not block.
  app::NetworkView Last() {
    std::lock_guard lock(mu_);
    return view_.value_or(app::NetworkView{});
  }
  int Views() {
    std::lock_guard lock(mu_);
    return views_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Empty until the first report, so that "no view yet" can be told from a view that says
  // unusable.
  std::optional<app::NetworkView> view_;
  int views_ = 0;
  std::optional<app::JoinResult> join_;
  std::optional<app::BackResult> back_;
};

bool hasLogger(const app::NetworkView& v, const std::string& name) {
  return std::find(v.Loggers.begin(), v.Loggers.end(), name) != v.Loggers.end();
}

class Wifi : public ::testing::Test {
 protected:
  // False when the mock cannot run here (the test is then skipped).
  bool start(NetworkManagerMock::Options options = {}, wifi::Options client = {}) {
    auto made = NetworkManagerMock::Start(options);
    if (!made) {
      ADD_FAILURE() << made.error();
      return false;
    }
    nm = std::move(*made);
    // Taken before the client opens, so that a profile it added while starting would show up as a
    // difference at the end. A test that changes the mock's profiles itself must take it again.
    before = nm->Dump();
    networks = wifi::OpenNetworkManager(client);
    networks->Watch([this](const app::NetworkView& v) { reports.View(v); });
    // The tests act once the client has found NetworkManager; a join sent sooner could race with
    // its start.
    EXPECT_TRUE(reports.WaitView([](const app::NetworkView& v) { return v.Usable; }));
    return true;
  }

  void TearDown() override {
    // The client goes first, while the mock still runs, so that the dump compared below also shows
    // what it left behind on closing.
    networks.reset();
    // No profile of the user's changed or lost, and nothing of ours left.
    if (nm) {
      EXPECT_EQ(nm->Dump(), before);
    }
  }

  // Numbers the access points so that several can exist side by side, and returns once the client
  // lists the network, so a test can join it straight away. The path returned is what
  // RemoveAccessPoint takes.
  std::string addLogger(const std::string& ssid = "AiM-MYC5-12345", bool secured = false) {
    auto path = nm->AddAccessPoint("logger" + std::to_string(++loggers), ssid, secured);
    EXPECT_TRUE(reports.WaitView([&](const app::NetworkView& v) { return hasLogger(v, ssid); }));
    return path;
  }

  std::unique_ptr<NetworkManagerMock> nm;
  std::string before;
  Reports reports;
  // Declared after nm and reports and therefore destroyed before them: its callbacks write to
  // reports.
  std::unique_ptr<app::Networks> networks;
  int loggers = 0;
};

TEST(ShownSsid, EscapesWhatIsNotPrintableUtf8) {
  // Cases with an explicit length keep bytes that a plain literal would end at or leave unclear,
  // such as the NUL in "a\0b". Backslashes are doubled so that a name containing a literal \xff
  // cannot look like an escaped byte. After a broken sequence, reading resumes at the next byte:
  // 0xC3 is escaped, and the "(" behind it stands.
  struct Case {
    std::string raw, shown;
  } cases[] = {
      {"AiM-MYC5-12345", "AiM-MYC5-12345"},
      {"Café Wi-Fi", "Café Wi-Fi"},
      {std::string("AiM-MYC5-\xff\xfe", 11), "AiM-MYC5-\\xff\\xfe"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\there", "tab\\x09here"},
      {"back\\slash", "back\\\\slash"},
      {"\xc3(", "\\xc3("},                  // a sequence cut short
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(wifi::ShownSsid(c.raw), c.shown) << c.shown;
}

TEST_F(Wifi, SeesTheLoggersNetworksFromSignalsAlone) {
  if (!start()) return;
  EXPECT_EQ(reports.Last().Current, "Home-WiFi");
  EXPECT_TRUE(reports.Last().Loggers.empty());
  // An ordinary network in reach, which must be missing from the exact list of loggers compared
  // below.
  nm->AddAccessPoint("cafe", "Paddock Cafe");
  auto five = addLogger("AiM-MYC5-12345");
  auto fiveS = addLogger("MyChron5 ID 4711");
  EXPECT_EQ(reports.Last().Loggers, (std::vector<std::string>{"AiM-MYC5-12345", "MyChron5 ID 4711"}));
  nm->RemoveAccessPoint(five);
  ASSERT_TRUE(reports.WaitView([](const app::NetworkView& v) { return v.Loggers.size() == 1; }));
  EXPECT_EQ(reports.Last().Loggers, std::vector<std::string>{"MyChron5 ID 4711"});
  nm->SetWireless(false);
  ASSERT_TRUE(reports.WaitView([](const app::NetworkView& v) { return !v.WifiOn; }));
  nm->AddVpn();
  ASSERT_TRUE(reports.WaitView([](const app::NetworkView& v) { return v.VpnActive; }));
  // Nothing of this asked for a scan.
  EXPECT_EQ(nm->Calls(NetworkManagerMock::device, "RequestScan"), 0);
  // Two calls must lead to two requests. The join to an unknown network serves as a marker: once
  // its result is in, both scans have been handled and can be counted without a sleep.
  networks->Scan();
  networks->Scan();
  // Scan is posted; a join after it is served after it.
  networks->Join("nowhere", [this](const app::JoinResult& r) { reports.Joined(r); });
  ASSERT_TRUE(reports.WaitJoin());
  EXPECT_EQ(nm->Calls(NetworkManagerMock::device, "RequestScan"), 2);
  // The VPN and the switch are the user's; the mock's profiles hold the VPN now.
  before = nm->Dump();
}

// Each way of joining, and coming back to Home-WiFi.
struct JoinCase {
  const char* name;
  bool old = false;           // a NetworkManager without AddAndActivateConnection2
  bool secured = false;       // the logger's network has a key
  bool savedProfile = false;  // the user joined it once with the key: a saved profile
  bool noAddress = false;     // the logger hands out no address
  // The result expected of the join. Anything but Joined also means the client must go back to the
  // old connection by itself.
  app::JoinKind kind = app::JoinKind::Joined;
  // Whether the client is expected to have set an address itself, because the logger hands out
  // none.
  bool fixed = false;
};

// Joins the mock fixture to the case table, so that each case gets its own mock and client and its
// own comparison of profiles.
class Joins : public Wifi, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(Joins, JoinsAndComesBackChangingNothingOfTheUsers) {
  const auto& c = GetParam();
  // The short address wait lets the cases without an address fall back to a fixed one long before
  // WaitJoin gives up at 20 s.
  if (!start({.old = c.old}, {.addressWaitMs = 300})) return;
  std::string ssid = "AiM-MYC5-12345";
  if (c.savedProfile) {
    nm->AddProfile("MyChron at the track", ssid, "logger-key");
    // The profile just added belongs to the test's setup, so the comparison in TearDown has to
    // start from here.
    before = nm->Dump();
  }
  // Set before the network appears, so the join cannot get an address first.
  if (c.noAddress) nm->NoAddress(ssid);
  addLogger(ssid, c.secured);
  networks->Join(ssid, [this](const app::JoinResult& r) { reports.Joined(r); });
  auto joined = reports.WaitJoin();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->Kind, c.kind) << joined->Reason;
  EXPECT_EQ(joined->Network, ssid);
  EXPECT_EQ(joined->Left, "Home-WiFi");
  // A failed join ends the test here: the client has already returned to Home-WiFi without a call
  // to Back. The wait is needed because that return may still be under way when the result
  // arrives.
  if (c.kind != app::JoinKind::Joined) {
    EXPECT_FALSE(joined->Reason.empty());
    EXPECT_TRUE(nm->WaitActive("Home-WiFi")) << "back on the old connection after a failed join";
    return;
  }
  EXPECT_EQ(joined->FixedAddress, c.fixed);
  EXPECT_TRUE(reports.WaitView([&](const app::NetworkView& v) { return v.Current == ssid; }));
  // A profile the user saved for this network is used as it is, under its own name; otherwise the
  // client's own profile is named after the SSID.
  EXPECT_EQ(nm->ActiveOnWlan(), c.savedProfile ? "MyChron at the track" : ssid);
  auto [method, address] = nm->ActiveIpv4();
  if (c.fixed) {
    EXPECT_EQ(method, "manual");
    EXPECT_TRUE(address.starts_with("10.0.0.") && address.ends_with("/16")) << address;
  }
  if (!c.savedProfile) {
    // Our own profile while it is on: never the default route, volatile where it can be.
    auto during = nm->Dump();
    EXPECT_NE(during.find("\"never-default\": true"), std::string::npos) << during;
    // Both sides are booleans: the flag must be in the dump with a current NetworkManager and
    // absent with an old one.
    EXPECT_EQ(during.find("\"volatile\": true") != std::string::npos, !c.old) << during;
    EXPECT_EQ(during.find("logger-key"), std::string::npos);
  }
  networks->Back([this](const app::BackResult& r) { reports.Back(r); });
  auto back = reports.WaitBack();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Ok) << back->Reason;
  EXPECT_EQ(back->Back, "Home-WiFi");
  // Asks the mock for the real state; the wait after it checks that the client's view follows.
  EXPECT_TRUE(nm->WaitActive("Home-WiFi"));
  EXPECT_TRUE(reports.WaitView([](const app::NetworkView& v) { return v.Current == "Home-WiFi"; }));
}

// GoogleTest builds the test names from the last argument, so each name has to be unique and free
// of spaces and dashes. A key without a saved profile is the one case here that ends in NeedsKey.
INSTANTIATE_TEST_SUITE_P(
    Cases, Joins,
    ::testing::Values(JoinCase{.name = "OwnVolatileProfile"}, JoinCase{.name = "OlderNetworkManager", .old = true},
                      JoinCase{.name = "UsersSavedProfileWithKey", .secured = true, .savedProfile = true},
                      JoinCase{.name = "KeyAndNoAgent", .secured = true, .kind = app::JoinKind::NeedsKey},
                      JoinCase{.name = "NoAddressFixedOne", .noAddress = true, .fixed = true},
                      JoinCase{.name = "NoAddressOlderNetworkManager", .old = true, .noAddress = true, .fixed = true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Wifi, RefusedActivationChangesNothing) {
  if (!start()) return;
  addLogger();
  // Switched on after start(), so that it is the join's activation that gets refused.
  nm->Refuse(true);
  networks->Join("AiM-MYC5-12345", [this](const app::JoinResult& r) { reports.Joined(r); });
  auto joined = reports.WaitJoin();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->Kind, app::JoinKind::Refused);
  // NetworkManager's own words have to reach the reason, not just a general failure.
  EXPECT_NE(joined->Reason.find("Not authorized"), std::string::npos) << joined->Reason;
  EXPECT_EQ(nm->ActiveOnWlan(), "Home-WiFi");
}

TEST_F(Wifi, WifiOffJoinsNothing) {
  if (!start()) return;
  addLogger();
  nm->SetWireless(false);
  // Without this wait the join could be served before the client has heard of the switch.
  ASSERT_TRUE(reports.WaitView([](const app::NetworkView& v) { return !v.WifiOn; }));
  networks->Join("AiM-MYC5-12345", [this](const app::JoinResult& r) { reports.Joined(r); });
  auto joined = reports.WaitJoin();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->Kind, app::JoinKind::Failed);
  EXPECT_EQ(joined->Reason, "Wi-Fi is switched off.");
  // The mock keeps naming Home-WiFi as active, which shows that no other activation took its
  // place.
  EXPECT_EQ(nm->ActiveOnWlan(), "Home-WiFi");
}

TEST_F(Wifi, WithNoConnectionLeftBackEndsTheLoggers) {
  if (!start({.homeWifi = false})) return;
  addLogger();
  networks->Join("AiM-MYC5-12345", [this](const app::JoinResult& r) { reports.Joined(r); });
  auto joined = reports.WaitJoin();
  ASSERT_TRUE(joined);
  ASSERT_EQ(joined->Kind, app::JoinKind::Joined) << joined->Reason;
  // Nothing was active before the join, so there is no name to report and nothing for Back to
  // restore. Back then just ends the logger's connection and still counts as a success.
  EXPECT_EQ(joined->Left, "");
  networks->Back([this](const app::BackResult& r) { reports.Back(r); });
  auto back = reports.WaitBack();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Ok);
  EXPECT_EQ(back->Back, "");
  EXPECT_TRUE(reports.WaitView([](const app::NetworkView& v) { return v.Current.empty(); }));
  EXPECT_EQ(nm->ActiveOnWlan(), "");
}

TEST_F(Wifi, TheUsersOwnChoiceMeanwhileIsKept) {
  if (!start()) return;
  auto cafe = nm->AddProfile("Paddock Cafe", "Paddock Cafe");
  nm->AddAccessPoint("cafe", "Paddock Cafe");
  // Taken again because the cafe's profile was added by the test, standing in for the user.
  before = nm->Dump();
  addLogger();
  networks->Join("AiM-MYC5-12345", [this](const app::JoinResult& r) { reports.Joined(r); });
  auto joined = reports.WaitJoin();
  ASSERT_TRUE(joined);
  ASSERT_EQ(joined->Kind, app::JoinKind::Joined) << joined->Reason;
  nm->ActivateAsUser(cafe);
  // The client must know of the user's switch before Back is called; it is what tells it to leave
  // the connection alone.
  ASSERT_TRUE(reports.WaitView([](const app::NetworkView& v) { return v.Current == "Paddock Cafe"; }));
  networks->Back([this](const app::BackResult& r) { reports.Back(r); });
  auto back = reports.WaitBack();
  ASSERT_TRUE(back);
  // Empty because nothing was brought back: returning to Home-WiFi here would override the network
  // the user picked after the join.
  EXPECT_EQ(back->Back, "");
  EXPECT_EQ(nm->ActiveOnWlan(), "Paddock Cafe");
}

TEST_F(Wifi, AnOldConnectionThatDoesNotComeBackIsToldAsSuch) {
  if (!start()) return;
  addLogger();
  networks->Join("AiM-MYC5-12345", [this](const app::JoinResult& r) { reports.Joined(r); });
  auto joined = reports.WaitJoin();
  ASSERT_TRUE(joined);
  ASSERT_EQ(joined->Kind, app::JoinKind::Joined) << joined->Reason;
  // Set after the join, so that Home-WiFi is up when it is left and fails only when it is
  // activated again.
  nm->FailProfile(nm->homeProfile);
  networks->Back([this](const app::BackResult& r) { reports.Back(r); });
  auto back = reports.WaitBack();
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Ok);
  EXPECT_EQ(back->Reason,
            "Home-WiFi did not come back (NetworkManager ended it before it was up); NetworkManager chooses the "
            "network now.");
  // The logger's connection is not kept as a fallback: after the failed return nothing is active
  // on the device.
  EXPECT_EQ(nm->ActiveOnWlan(), "");
}

TEST(WifiAbsent, NoNetworkManagerLeavesTheViewUnusable) {
  // A bus without NetworkManager on it, then no bus at all.
  auto bus = testsupport::PrivateBus::Start();
  ASSERT_TRUE(bus) << bus.error();
  // The variable is set before the client is opened, since that is when it needs the address of
  // the system bus. bus lives outside the loop, so the private bus is still running while its
  // address is in use.
  for (std::string address : {bus->Address(), std::string("unix:path=/nonexistent/tarvel-test-bus")}) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    Reports reports;
    auto networks = wifi::OpenNetworkManager();
    networks->Watch([&](const app::NetworkView& v) { reports.View(v); });
    // Accepts any view: the point is that one is reported at all, even when there is nothing to
    // connect to, so that a caller is not left waiting.
    ASSERT_TRUE(reports.WaitView([](const app::NetworkView&) { return true; }));
    EXPECT_FALSE(reports.Last().Usable) << address;
    networks->Join("AiM-MYC5-12345", [&](const app::JoinResult& r) { reports.Joined(r); });
    auto joined = reports.WaitJoin();
    ASSERT_TRUE(joined);
    // A join must still call back, and with the same reason whether NetworkManager or the whole
    // bus is absent.
    EXPECT_EQ(joined->Reason, "NetworkManager is not running.");
  }
}

}  // namespace
