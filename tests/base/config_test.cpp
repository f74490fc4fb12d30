// Configuration from the defaults, the DUZIROR_EVED_* environment and the
// --device address, and the two small parsers behind them.
#include "base/config.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

using namespace std::chrono_literals;
using vero::Config;
using vero::Duration;

namespace {

// Builds configurations from a map in place of the real environment, so variables set on the
// machine cannot change a result, and then tests the device address and the two parsers directly.
// A row of the environment table states its expectation as an edit to the defaults, and all ten
// settings are compared, so it also shows that nothing else moved. A refused value raises no
// error: the setting keeps what it had.
Config fromEnv(const std::map<std::string, std::string, std::less<>>& env) {
  return vero::ConfigFromEnv([&](std::string_view name) {
    auto it = env.find(name);
    // An unset variable looks the same as one set to nothing, which is why both of the first two
    // rows expect plain defaults.
    return it == env.end() ? std::string() : it->second;
  });
}

}  // namespace

// The tables below build on these values, some by writing them out, so changing a default means
// changing rows there as well.
TEST(DefaultConfig, BuiltInValues) {
  Config c = vero::DefaultConfig();
  EXPECT_EQ(c.DeviceHost, "10.0.0.1");
  EXPECT_EQ(c.TCPPort, 2000);
  EXPECT_EQ(c.KeepalivePort, 36002);
  EXPECT_EQ(c.FrameTimeout, 15s);
  EXPECT_EQ(c.ConnectTimeout, 5s);
  EXPECT_EQ(c.RetryDelay, 1s);
  EXPECT_EQ(c.Attempts, 8);
  EXPECT_EQ(c.KeepaliveInterval, 1100ms);
  EXPECT_EQ(c.KeepaliveStall, 4s);
  EXPECT_FALSE(c.Overridden);
}

TEST(ConfigFromEnv, Variables) {
  // want is a plain function pointer, so the lambdas cannot capture anything. In the timeout rows
  // the connect limit is the smaller of its default and the frame timeout: 30000 ms leaves it at 5
  // s, 2000 ms brings it down to 2 s.
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    void (*want)(Config&);  // turns the defaults into the expected result
  } cases[] = {
      {"nothing set", {}, [](Config&) {}},
      {"empty values", {{"DUZIROR_EVED_DEVICE", ""}, {"DUZIROR_EVED_TIMEOUT_MS", ""}}, [](Config&) {}},
      {"long timeout keeps connect limit",
       {{"DUZIROR_EVED_TIMEOUT_MS", "30000"}},
       [](Config& c) { c.FrameTimeout = 30s; }},
      {"short timeout shortens connect limit",
       {{"DUZIROR_EVED_TIMEOUT_MS", "2000"}},
       [](Config& c) { c.FrameTimeout = c.ConnectTimeout = 2s; }},
      {"fractional timeout, trimmed",
       {{"DUZIROR_EVED_TIMEOUT_MS", " 2500.5 "}},
       [](Config& c) { c.FrameTimeout = c.ConnectTimeout = Duration(2'500'500'000); }},
      {"zero and negative spans pass",
       {{"DUZIROR_EVED_TIMEOUT_MS", "0"}, {"DUZIROR_EVED_RETRY_DELAY_MS", "-5"}},
       [](Config& c) {
         // Spans have no lower bound, so the connect limit follows the frame timeout down to 0.
         c.FrameTimeout = c.ConnectTimeout = 0s;
         // A negative delay is taken as it stands, whereas attempts below 1 are refused.
         c.RetryDelay = -5ms;
       }},
      {"unparsable spans",
       {{"DUZIROR_EVED_TIMEOUT_MS", "abc"},
        {"DUZIROR_EVED_RETRY_DELAY_MS", "NaN"},
        {"DUZIROR_EVED_KEEPALIVE_STALL_MS", "Inf"}},
       [](Config&) {}},
      {"more unparsable spans",
       {{"DUZIROR_EVED_TIMEOUT_MS", "12ms"},
        {"DUZIROR_EVED_RETRY_DELAY_MS", "+-5"},
        {"DUZIROR_EVED_KEEPALIVE_STALL_MS", "1e400"}},
       [](Config&) {}},
      {"retry delay and stall with exponent and sign",
       {{"DUZIROR_EVED_RETRY_DELAY_MS", "2.5e2"}, {"DUZIROR_EVED_KEEPALIVE_STALL_MS", "+750"}},
       [](Config& c) {
         // 2.5e2 is 250; exponents and a leading plus are both accepted.
         c.RetryDelay = 250ms;
         c.KeepaliveStall = 750ms;
       }},
      {"keepalive port equal to the default still overrides",
       {{"DUZIROR_EVED_KEEPALIVE_PORT", "36002"}},
       [](Config& c) { c.Overridden = true; }},
      {"keepalive port",
       {{"DUZIROR_EVED_KEEPALIVE_PORT", "40000"}},
       [](Config& c) {
         c.KeepalivePort = 40000;
         // Any accepted port sets the flag, even the default 36002. The refused ones in the next
         // rows leave port and flag alone.
         c.Overridden = true;
       }},
      {"keepalive port out of range", {{"DUZIROR_EVED_KEEPALIVE_PORT", "70000"}}, [](Config&) {}},
      {"keepalive port negative", {{"DUZIROR_EVED_KEEPALIVE_PORT", "-1"}}, [](Config&) {}},
      {"keepalive port with a space", {{"DUZIROR_EVED_KEEPALIVE_PORT", " 36002"}}, [](Config&) {}},
      {"device and keepalive port",
       {{"DUZIROR_EVED_DEVICE", "localhost:2001"}, {"DUZIROR_EVED_KEEPALIVE_PORT", "0"}},
       [](Config& c) {
         // localhost is stored as the numeric loopback address.
         c.DeviceHost = "127.0.0.1";
         c.TCPPort = 2001;
         // 0 is a valid port here, not a sign for "unset".
         c.KeepalivePort = 0;
         c.Overridden = true;
       }},
      {"default device and keepalive port still overrides",
       {{"DUZIROR_EVED_DEVICE", "10.0.0.1:2000"}, {"DUZIROR_EVED_KEEPALIVE_PORT", "36002"}},
       [](Config& c) { c.Overridden = true; }},
      {"single attempt", {{"DUZIROR_EVED_ATTEMPTS", "1"}}, [](Config& c) { c.Attempts = 1; }},
      {"attempts with plus", {{"DUZIROR_EVED_ATTEMPTS", "+3"}}, [](Config& c) { c.Attempts = 3; }},
      {"attempts zero", {{"DUZIROR_EVED_ATTEMPTS", "0"}}, [](Config&) {}},
      {"attempts negative", {{"DUZIROR_EVED_ATTEMPTS", "-3"}}, [](Config&) {}},
      {"attempts not whole", {{"DUZIROR_EVED_ATTEMPTS", "2.0"}}, [](Config&) {}},
      {"attempts with a space", {{"DUZIROR_EVED_ATTEMPTS", " 2"}}, [](Config&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the defaults and lets the row change what it expects to differ.
    Config want = vero::DefaultConfig();
    c.want(want);
    Config got = fromEnv(c.env);
    EXPECT_EQ(got.DeviceHost, want.DeviceHost);
    EXPECT_EQ(got.TCPPort, want.TCPPort);
    EXPECT_EQ(got.KeepalivePort, want.KeepalivePort);
    EXPECT_EQ(got.FrameTimeout.count(), want.FrameTimeout.count());
    EXPECT_EQ(got.ConnectTimeout.count(), want.ConnectTimeout.count());
    EXPECT_EQ(got.RetryDelay.count(), want.RetryDelay.count());
    EXPECT_EQ(got.Attempts, want.Attempts);
    EXPECT_EQ(got.KeepaliveInterval, want.KeepaliveInterval);
    EXPECT_EQ(got.KeepaliveStall.count(), want.KeepaliveStall.count());
    EXPECT_EQ(got.Overridden, want.Overridden);
  }
}

TEST(SetDevice, HostPortAndOverride) {
  struct Case {
    std::string address;
    std::string host;
    int port;
    bool overridden;
  } cases[] = {
      {"localhost:2001", "127.0.0.1", 2001, true},
      {"10.0.0.1", "10.0.0.1", 2000, false},
      {"10.0.0.1:2000", "10.0.0.1", 2000, false},
      {"10.0.0.1:", "10.0.0.1", 2000, false},
      {"10.0.0.1:x", "10.0.0.1", 2000, false},
      {"10.0.0.1:2001", "10.0.0.1", 2001, true},
      {"192.168.4.1:2000:9", "192.168.4.1", 2000, true},
      {"LOCALHOST", "LOCALHOST", 2000, true},
      {"192.168.4.1", "192.168.4.1", 2000, true},
      {":2001", "", 2001, true},
      {"", "", 2000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Config cfg = vero::DefaultConfig();
    cfg.SetDevice(c.address);
    EXPECT_EQ(cfg.DeviceHost, c.host);
    EXPECT_EQ(cfg.TCPPort, c.port);
    EXPECT_EQ(cfg.Overridden, c.overridden);
  }
}

TEST(SetDevice, LaterAddressReplacesEarlierOne) {
  // One configuration goes through three calls to show what carries over: the port does when the
  // new one is refused, the flag does not.
  Config cfg = vero::DefaultConfig();
  cfg.SetDevice("127.0.0.1:2001");
  EXPECT_TRUE(cfg.Overridden);
  cfg.SetDevice("10.0.0.1:x");  // port refused: still 2001, so still overridden
  EXPECT_EQ(cfg.TCPPort, 2001);
  EXPECT_TRUE(cfg.Overridden);
  cfg.SetDevice("10.0.0.1:2000");  // the flag is assigned, not accumulated
  EXPECT_FALSE(cfg.Overridden);
}

TEST(Millis, ValuesAndRefusals) {
  // The span counts nanoseconds, so "1" becomes 1000000, and these are the ends that large values
  // are clamped to.
  constexpr auto maxNs = std::numeric_limits<Duration::rep>::max();
  constexpr auto minNs = std::numeric_limits<Duration::rep>::min();
  // 0.0000015 ms is 1.5 ns and gives 1; its negative gives -1. Blanks around the number are
  // trimmed, blanks inside it refuse it. 1e300 is still a finite double and is clamped, while
  // 1e400 in the table further up is beyond a double and is refused, as are nan, infinity and
  // hexadecimal.
  struct Case {
    std::string text;
    std::optional<Duration::rep> ns;
  } cases[] = {
      {"1", 1'000'000},           {"0.0000015", 1},  // truncated toward zero
      {"-0.0000015", -1},         {"\t12\n", 12'000'000}, {"1e3", 1'000'000'000}, {"-0", 0},
      {"1e300", maxNs},  // beyond the span type: clamped
      {"-1e300", minNs},          {"", std::nullopt},     {"  ", std::nullopt},   {"1 2", std::nullopt},
      {"++1", std::nullopt},      {"+-1", std::nullopt},  {"nan", std::nullopt},  {"-inf", std::nullopt},
      {"infinity", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes make empty and blank texts visible in a failure message.
    SCOPED_TRACE('"' + c.text + '"');
    auto got = vero::millis(c.text);
    // ASSERT, so that the values below are read when both sides have one.
    ASSERT_EQ(got.has_value(), c.ns.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.ns);
    }
  }
}

TEST(Port, Range) {
  // Stricter than millis: nothing is trimmed, so " 80" and "80 " are refused. One leading plus is
  // allowed, the range is 0 to 65535, and a number too long for an integer is refused instead of
  // wrapping round into the range.
  struct Case {
    std::string text;
    std::optional<int> want;
  } cases[] = {
      {"0", 0},
      {"65535", 65535},
      {"+80", 80},
      {"65536", std::nullopt},
      {"-1", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"", std::nullopt},
      {"8o", std::nullopt},
      {"+-1", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE('"' + c.text + '"');
    // Compares the optionals whole, so a refusal and a wrong number both fail here.
    EXPECT_EQ(vero::port(c.text), c.want);
  }
}
