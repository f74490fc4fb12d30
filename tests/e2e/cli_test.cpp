// The tarvel-link binary end to end: help and version, wrong uses with their
// messages and exit codes, and verbose debug entries on standard error.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "cli/options.h"
#include "support/log_lines.h"
#include "support/process.h"

using namespace testsupport;

namespace {

// Every run is pointed at loopback (a port nothing listens on) and away from
// the desktop and the user's folders, whatever the command grows into.
RunOptions isolated(const TempDir& home) {
  // Port 1 with a single attempt and short waits lets a command that does try to connect fail
  // quickly instead of using up the 20 seconds.
  RunOptions o;
  o.env = {{"HOME", home.Path().string()},
           {"XDG_CONFIG_HOME", (home.Path() / ".config").string()},
           {"XDG_STATE_HOME", (home.Path() / ".state").string()},
           {"XDG_RUNTIME_DIR", home.Path().string()},
           {"DUZIROR_EVED_DEVICE", "127.0.0.1:1"},
           {"DUZIROR_EVED_KEEPALIVE_PORT", "1"},
           {"DUZIROR_EVED_ATTEMPTS", "1"},
           {"DUZIROR_EVED_TIMEOUT_MS", "2000"},
           {"DUZIROR_EVED_RETRY_DELAY_MS", "10"}};
  // These are removed rather than set to an empty value, so the program finds no display or
  // session bus inherited from whoever runs the tests.
  o.unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  o.timeout = 20s;
  return o;
}

// A run that could not be started is recorded as a failure and gives an empty result, so callers
// can go on to their own checks without testing for it.
RunResult runLink(const std::vector<std::string>& args, const RunOptions& opts) {
  auto r = run(TARVEL_LINK_BIN, args, opts);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : RunResult{};
}

class Cli : public testing::Test {
 protected:
  // All runs within one test share the same home folder, and each test gets a new one.
  RunResult link(const std::vector<std::string>& args) { return runLink(args, isolated(home_)); }
  TempDir home_;
};

}  // namespace

TEST_F(Cli, HelpAnywherePrintsTheUsage) {
  // Help wins before, after or in place of a command, and also behind an option that takes a
  // value.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"list", "help"}, {"help", "list"}, {"--port", "1", "serve", "-h"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = link(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, cli::usageText());
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Cli, Version) {
  // The first decisive argument wins: here the version is printed before the unknown option
  // matters, while "--bogus --version" in the next test ends as a wrong use.
  auto r = link({"--version", "--no-such-option"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "1.1.0\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Cli, WrongUsesEndWithCodeTwo) {
  // Unknown options and commands are answered with the whole usage text, a missing or bad value
  // with one line only. Port 65536 is one above the highest possible port.
  const std::string usage = cli::usageText();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--bogus", "--version"}, "Unknown option --bogus.\n\n" + usage + "\n"},
      {{"--"}, "Unknown option --.\n\n" + usage + "\n"},
      {{"LIST"}, "Unknown command LIST.\n\n" + usage + "\n"},
      {{""}, "Unknown command .\n\n" + usage + "\n"},
      {{"--port", "65536", "serve"}, "--port needs a port number\n"},
      {{"serve", "--port"}, "--port needs a port number\n"},
      {{"get", "-o"}, "-o needs a folder\n"},
      {{"--device"}, "--device needs an address, for example 10.0.0.1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = link(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Cli, VerboseShowsDebugEntriesOnStandardError) {
  auto sim = Process::Start(TARVEL_SIM_BIN, {"--generate", "1", "--session-size", "4096"});
  ASSERT_TRUE(sim) << sim.error();
  // Reading this line also waits until the simulator is listening, so the runs below cannot start
  // too early.
  auto ready = sim->ReadLine();
  ASSERT_TRUE(ready);
  int tcp = 0, udp = 0;
  ASSERT_EQ(std::sscanf(ready->c_str(), "listening tcp=%d udp=%d", &tcp, &udp), 2) << *ready;
  RunOptions opts = isolated(home_);
  // The entry is taken out before the new one is added, so the name does not stand in the list
  // twice with different values.
  std::erase_if(opts.env, [](const auto& kv) { return kv.first == "DUZIROR_EVED_KEEPALIVE_PORT"; });
  opts.env.emplace_back("DUZIROR_EVED_KEEPALIVE_PORT", std::to_string(udp));
  const std::string device = "127.0.0.1:" + std::to_string(tcp);

  // The quiet run is the baseline: the flag may add to standard error but must leave standard
  // output the same.
  auto quiet = runLink({"list", "--device", device}, opts);
  ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("[device] connecting"), std::string::npos) << quiet.err;

  for (std::string flag : {"-v", "--verbose"}) {
    auto loud = runLink({"list", "--device", device, flag}, opts);
    ASSERT_EQ(loud.exitCode, 0) << loud.err;
    EXPECT_EQ(loud.out, quiet.out);
    // Every line of standard error is one entry "HH:MM:SS.mmm [area] message".
    std::istringstream lines(loud.err);
    // Without the count, an empty standard error would pass the loop unchecked.
    int entries = 0;
    for (std::string line; std::getline(lines, line); ++entries) EXPECT_TRUE(testsupport::isLogEntry(line)) << line;
    EXPECT_GT(entries, 0);
    EXPECT_NE(loud.err.find("[device] connecting to " + device), std::string::npos) << loud.err;
  }
}
