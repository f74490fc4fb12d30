// The list and get commands end to end: the real tarvel-link binary against
// the logger simulator on loopback, with short time limits so every case runs
// in well under a second. The progress line is checked on a real
// pseudo-terminal and with standard error redirected.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim.h"
#include "support/process.h"
#include "support/tiny_disk.h"
#include "support/tshark.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

vero::Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return vero::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

sim::SessionFile session(std::string name, vero::Bytes data) {
  sim::SessionFile s;
  s.name = std::move(name);
  s.data = std::move(data);
  return s;
}

// File requests the simulator was asked for (the session list's is empty).
std::vector<std::string> fileRequests(const sim::Record& r) {
  std::vector<std::string> paths;
  for (const auto& c : r.connections)
    for (const auto& p : c.requests)
      if (!p.empty()) paths.push_back(p);
  return paths;
}

class ListGet : public ::testing::Test {
 protected:
  void startSim(sim::Options options) {
    auto started = sim::Simulator::Start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    sim_ = std::move(*started);
  }

  void startSim(std::vector<sim::SessionFile> sessions, std::size_t chunk = 8192) {
    startSim(sim::Options{.sessions = std::move(sessions), .chunk = chunk});
  }

  // The variables every run gets: the simulator's address (beside
  // --device, so that a run never leaves loopback) and keepalive port,
  // short waits, and a home folder of the test's own.
  std::map<std::string, std::string> environment() const {
    return {{"DUZIROR_EVED_DEVICE", sim_ ? sim_->Device() : "127.0.0.1:9"},
            {"DUZIROR_EVED_KEEPALIVE_PORT", std::to_string(sim_ ? sim_->UDPPort() : 9)},
            {"DUZIROR_EVED_RETRY_DELAY_MS", "10"},
            {"DUZIROR_EVED_TIMEOUT_MS", "1500"},
            {"HOME", tmp_.Path().string()}};
  }

  std::vector<std::string> withDevice(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--device", sim_ ? sim_->Device() : "127.0.0.1:9"});
    return args;
  }

  testsupport::RunResult link(std::vector<std::string> args,
                              const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    testsupport::RunOptions ro;
    for (const auto& kv : environment()) ro.env.push_back(kv);
    for (const auto& kv : extra) ro.env.push_back(kv);
    ro.unset = {"DUZIROR_EVED_ATTEMPTS", "DUZIROR_EVED_KEEPALIVE_STALL_MS", "XDG_CONFIG_HOME"};
    auto r = testsupport::run(TARVEL_LINK_BIN, withDevice(std::move(args)), ro);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : testsupport::RunResult{};
  }

  testsupport::RunResult get(std::vector<std::string> names) {
    names.insert(names.begin(), "get");
    names.insert(names.end(), {"-o", out().string()});
    return link(std::move(names));
  }

  fs::path out() const { return tmp_.Path() / "out"; }

  testsupport::TempDir tmp_;
  std::unique_ptr<sim::Simulator> sim_;
};

TEST_F(ListGet, ListPrintsTheTableOldestFirstWithDashes) {
  sim::SessionFile full = session("a_0012.xrz", sim::generateSessionData(64, 1));
  full.listedSize = "123456";
  full.date = "17/05/2025";
  full.time = "10:32:01";
  full.laps = "14";
  full.bestLap = "0:48.123";
  sim::SessionFile thirteen = session("lap_00005.xrz", sim::generateSessionData(64, 2));
  thirteen.listedSize = "";
  thirteen.date = "05/05/2025";
  sim::SessionFile bare = session("b_0002.xrk", sim::generateSessionData(64, 3));
  bare.listedSize = "";
  sim::SessionFile fourteen = session("lap_000000.xrz", sim::generateSessionData(1000, 4));
  fourteen.date = "01/05/2025";
  fourteen.time = "09:00:00";
  fourteen.laps = "9";
  fourteen.bestLap = "0:40.000";
  startSim({full, thirteen, bare, fourteen});

  auto r = link({"list"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Name          Date        Time      Laps  Best       Size\n"
            "lap_000000.xrz 01/05/2025  09:00:00  9     0:40.000   1000 B\n"
            "b_0002.xrk    -           -         -     -          -\n"
            "lap_00005.xrz 05/05/2025  -         -     -          -\n"
            "a_0012.xrz    17/05/2025  10:32:01  14    0:48.123   121 KB\n");
}

TEST_F(ListGet, ListJsonIsIndentedSortedAndEscaped) {
  sim::SessionFile later = session("a_0002.xrz", sim::generateSessionData(20, 1));
  later.driver = "Kim & <Co>";
  later.laps = "7";
  sim::SessionFile earlier = session("a_0001.xrz", sim::generateSessionData(30, 2));
  earlier.listedSize = "";
  startSim({later, earlier});

  auto r = link({"list", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "[\n"
            "  {\n"
            "    \"name\": \"a_0001.xrz\"\n"
            "  },\n"
            "  {\n"
            "    \"bytes\": 20,\n"
            "    \"driver\": \"Kim \\u0026 \\u003cCo\\u003e\",\n"
            "    \"laps\": 7,\n"
            "    \"name\": \"a_0002.xrz\"\n"
            "  }\n"
            "]\n");
}

TEST_F(ListGet, AnEmptyLogger) {
  startSim(std::vector<sim::SessionFile>{});
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"list"}, "The MyChron has no sessions.\n"},
      {{"list", "--json"}, "[]\n"},
      {{"get", "all", "-o", out().string()}, "The MyChron has no sessions.\n"},
  };
  for (const auto& c : cases) {
    auto r = link(c.args);
    EXPECT_EQ(r.exitCode, 0) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.size();
  }
  EXPECT_EQ(fileRequests(sim_->Recorded()), std::vector<std::string>{});
}

TEST_F(ListGet, ListingFailureShowsTheMessageThenTheAdvice) {
  // Nothing listens on the simulator's ports once it has stopped.
  startSim(std::vector<sim::SessionFile>{});
  sim_->Stop();
  auto r = link({"list"}, {{"DUZIROR_EVED_ATTEMPTS", "1"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, testing::ContainsRegex("\\.\n\nCheck this computer is joined to the MyChron's Wi-Fi"));
  EXPECT_EQ(r.out, "");
}

TEST_F(ListGet, GetAllTwiceSavesOnceThenSkips) {
  auto sessions = sim::generateSessions(3, 20000);
  startSim(sessions, 4096);

  auto first = get({"all"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  std::string want;
  for (const auto& s : sessions) {
    want += s.name + ": saved 20 KB to " + (out() / s.name).string() + "\n";
    EXPECT_EQ(readFile(out() / s.name), s.data) << s.name;
  }
  want += "Done: 3 saved. Drop the .xrz files onto Tarvel to open them.\n";
  EXPECT_EQ(first.out, want);
  // Standard error is a pipe here: no progress, no extra line ends.
  EXPECT_THAT(first.err, Not(HasSubstr("% of")));
  EXPECT_THAT(first.err, Not(HasSubstr("\r")));
  EXPECT_THAT(first.err, Not(HasSubstr("\n\n")));

  auto second = get({"all"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, "a_0001.xrz: already in " + out().string() + ", skipped\n" + "a_0002.xrz: already in " +
                            out().string() + ", skipped\n" + "a_0003.xrz: already in " + out().string() +
                            ", skipped\n" +
                            "Done: 0 saved, 3 already there. Drop the .xrz files onto Tarvel to open them.\n");
  EXPECT_EQ(filesIn(out()), (std::vector<std::string>{"a_0001.xrz", "a_0002.xrz", "a_0003.xrz"}));
  EXPECT_EQ(fileRequests(sim_->Recorded()).size(), 3u);
}

TEST_F(ListGet, AFileOfAnotherSizeIsKeptAndTheSessionSavedBesideIt) {
  auto sessions = sim::generateSessions(2, 5000);
  startSim(sessions);
  fs::create_directories(out());
  tmp_.Write("out/a_0001.xrz", "an older, shorter file");

  auto r = get({"all"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("a_0001.xrz: saved 5 KB to " + (out() / "a_0001 (2).xrz").string() + "\n"));
  EXPECT_THAT(r.out, HasSubstr("Done: 2 saved. "));
  auto old = readFile(out() / "a_0001.xrz");
  EXPECT_EQ(std::string(old.begin(), old.end()), "an older, shorter file");
  EXPECT_EQ(readFile(out() / "a_0001 (2).xrz"), sessions[0].data);
}

// A failure that belongs to one file is reported for it and the run goes
// on; the run still ends with code 1 and names what was not saved.
TEST_F(ListGet, AnEmptySessionIsReportedAndTheLaterOnesAreSaved) {
  auto sessions = sim::generateSessions(3, 5000);
  sessions[1].data.clear();
  startSim(sessions);

  auto r = get({"all"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("WARNING: The MyChron sent an empty file for a_0002.xrz."));
  EXPECT_THAT(r.err, HasSubstr("Not saved: a_0002.xrz.\n"));
  EXPECT_THAT(r.out, HasSubstr("Done: 2 saved. "));
  EXPECT_EQ(filesIn(out()), (std::vector<std::string>{"a_0001.xrz", "a_0003.xrz"}));
  EXPECT_EQ(readFile(out() / "a_0003.xrz"), sessions[2].data);
}

// A connection failure still ends the run at once.
TEST_F(ListGet, ADroppedConnectionStillEndsTheRun) {
  auto sessions = sim::generateSessions(2, 5000);
  startSim(sim::Options{.sessions = sessions, .faults = {.dropEvery = 100}});
  auto r = link({"get", "all", "-o", out().string()}, {{"DUZIROR_EVED_ATTEMPTS", "2"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, Not(HasSubstr("Done:")));
  EXPECT_EQ(fileRequests(sim_->Recorded()), std::vector<std::string>(2, "1:/mem/a_0001.xrz"));
}

// Two names that share their first 24 characters make the same read
// request; neither is asked for, and the others are unaffected.
TEST_F(ListGet, NamesTooLongForTheReadRequestAreNeverRequested) {
  auto sessions = sim::generateSessions(2, 5000);
  sessions.push_back(session("x_0004_long_session_name_a.xrz", sim::generateSessionData(3000, 1)));
  sessions.push_back(session("x_0004_long_session_name_b.xrz", sim::generateSessionData(4000, 2)));
  startSim(sessions);

  auto listed = link({"list"});
  EXPECT_THAT(listed.out, HasSubstr("x_0004_long_session_name_a.xrz "));
  EXPECT_THAT(listed.out, HasSubstr("x_0004_long_session_name_b.xrz "));

  auto one = get({"x_0004_long_session_name_b.xrz"});
  EXPECT_EQ(one.exitCode, 1);
  EXPECT_THAT(one.err, HasSubstr("x_0004_long_session_name_b.xrz cannot be downloaded: the MyChron's read request "
                                 "carries at most 24 characters of a session name, and this one has 30."));
  EXPECT_EQ(filesIn(out()), std::vector<std::string>{});

  auto all = get({"all"});
  EXPECT_EQ(all.exitCode, 1);
  EXPECT_THAT(all.err, HasSubstr("Not saved: x_0004_long_session_name_a.xrz, x_0004_long_session_name_b.xrz.\n"));
  EXPECT_EQ(filesIn(out()), (std::vector<std::string>{"a_0001.xrz", "a_0002.xrz"}));
  for (const auto& p : fileRequests(sim_->Recorded())) EXPECT_THAT(p, Not(HasSubstr("long"))) << p;
}

// Frames that all pass their checksums can still carry a damaged stream:
// such a copy is fetched once more, and a second damaged one is kept with
// a warning and code 1.
TEST_F(ListGet, ADamagedStreamIsFetchedOnceMoreAndKeptIfStillDamaged) {
  auto sessions = sim::generateSessions(2, 20000);
  startSim(sim::Options{.sessions = sessions, .chunk = 4096, .faults = {.flipByte = 9000}});
  auto once = get({"a_0001.xrz"});
  EXPECT_EQ(once.exitCode, 0) << once.err;
  EXPECT_THAT(once.err, HasSubstr("a_0001.xrz arrived damaged: its zlib stream fails its Adler-32 checksum; "
                                  "downloading it once more from the start"));
  EXPECT_EQ(readFile(out() / "a_0001.xrz"), sessions[0].data);
  EXPECT_EQ(fileRequests(sim_->Recorded()), std::vector<std::string>(2, "1:/mem/a_0001.xrz"));

  sim_.reset();
  sessions[1].data.resize(15000);  // cut short on the logger itself
  startSim(sessions);
  auto twice = get({"a_0002.xrz"});
  EXPECT_EQ(twice.exitCode, 1);
  EXPECT_THAT(twice.err, HasSubstr("WARNING: a_0002.xrz arrived damaged twice: its zlib stream ends early, at byte "
                                   "15000. Saved all the same: it may be the only copy."));
  EXPECT_THAT(twice.err, HasSubstr("Saved but damaged as the MyChron sent it: a_0002.xrz.\n"));
  EXPECT_EQ(readFile(out() / "a_0002.xrz"), sessions[1].data);
  EXPECT_EQ(fileRequests(sim_->Recorded()).size(), 2u);
}

// Which sessions a list of names chooses; every name is checked before the
// first download.
TEST_F(ListGet, ChoosingSessionsByName) {
  startSim(sim::generateSessions(3, 2000));
  struct Case {
    std::vector<std::string> names;
    int code;
    std::vector<std::string> saved;  // files in the folder afterwards
    std::string err;                 // part of standard error
  } cases[] = {
      {{"A_0002.XRZ"}, 0, {"a_0002.xrz"}, ""},
      {{"a_0002"}, 0, {"a_0002.xrz"}, ""},
      {{"ALL"}, 0, {"a_0001.xrz", "a_0002.xrz", "a_0003.xrz"}, ""},
      {{"a_0003", "a_0001"}, 0, {"a_0001.xrz", "a_0003.xrz"}, ""},
      {{"all", "a_0001"}, 1, {}, "The MyChron has no session called all.xrz. `tarvel-link list` shows what it has.\n"},
      {{"a_0001", "nope", "a_0002"}, 1, {}, "The MyChron has no session called nope.xrz."},
      {{"a_0002.x"}, 1, {}, "The MyChron has no session called a_0002.x."},
      {{"a_0002.xrk"}, 1, {}, "The MyChron has no session called a_0002.xrk."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    fs::remove_all(out());
    int before = int(fileRequests(sim_->Recorded()).size());
    auto r = get(c.names);
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    EXPECT_EQ(filesIn(out()), c.saved);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    if (c.code != 0) {
      EXPECT_EQ(int(fileRequests(sim_->Recorded()).size()), before) << "downloaded before checking";
    }
  }
}

TEST_F(ListGet, ANameGivenTwiceIsSavedOnceThenSkipped) {
  startSim(sim::generateSessions(1, 2000));
  auto r = get({"a_0001", "A_0001.xrz"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("a_0001.xrz: already in " + out().string() + ", skipped\n"));
  EXPECT_THAT(r.out, HasSubstr("Done: 1 saved, 1 already there."));
}

TEST_F(ListGet, WrongUsesAndFolderFailures) {
  startSim(sim::generateSessions(1, 2000));
  auto noName = link({"get", "-o", out().string()});
  EXPECT_EQ(noName.exitCode, 2);
  EXPECT_EQ(noName.err, "Which session? For example: tarvel-link get a_0012.xrz, or tarvel-link get all\n");

  fs::path blocker = tmp_.Write("blocker", "a file where a folder should be");
  auto noFolder = link({"get", "all", "-o", (blocker / "sub").string()});
  EXPECT_EQ(noFolder.exitCode, 1);
  EXPECT_THAT(noFolder.err, testing::StartsWith("Could not create " + (blocker / "sub").string() + ": "));
  EXPECT_EQ(sim_->Recorded().accepted, 0) << "the folder is made before the logger is contacted";
}

TEST_F(ListGet, OutputFolderInHome) {
  startSim(sim::generateSessions(1, 2000));
  auto r = link({"get", "all", "-o", "~/karts"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(filesIn(tmp_.Path() / "karts"), std::vector<std::string>{"a_0001.xrz"});
  // Without -o the session goes to Downloads > MyChron in the home folder.
  auto standard = link({"get", "all"});
  EXPECT_EQ(standard.exitCode, 0) << standard.err;
  EXPECT_EQ(filesIn(tmp_.Path() / "Downloads" / "MyChron"), std::vector<std::string>{"a_0001.xrz"});
}

TEST_F(ListGet, ADropMidFileResumesFromTheBytesHeld) {
  auto sessions = sim::generateSessions(1, 100000);
  sim::Options o{.sessions = sessions, .chunk = 8192};
  o.faults.dropAfter = 5 * 8192 + 100;
  startSim(std::move(o));

  auto r = get({"a_0001"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(out() / "a_0001.xrz"), sessions[0].data);
  EXPECT_THAT(r.err, HasSubstr("Reconnecting in"));
  std::vector<std::uint32_t> firstOffsets;
  for (const auto& c : sim_->Recorded().connections)
    if (std::ranges::count(c.requests, "1:/mem/a_0001.xrz") && !c.offsets.empty())
      firstOffsets.push_back(c.offsets.front());
  EXPECT_EQ(firstOffsets, (std::vector<std::uint32_t>{0, 5 * 8192}));
  EXPECT_EQ(filesIn(out()), std::vector<std::string>{"a_0001.xrz"});
}

TEST_F(ListGet, ALoggerThatRestartsAtZeroStillGivesTheWholeFile) {
  auto sessions = sim::generateSessions(1, 50000);
  sim::Options o{.sessions = sessions, .chunk = 4096};
  o.faults.dropAfter = 20000;
  o.faults.restartAtZero = true;
  startSim(std::move(o));

  auto r = get({"all"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("WARNING: "));
  EXPECT_THAT(r.err, HasSubstr("starting again from 0"));
  EXPECT_EQ(readFile(out() / "a_0001.xrz"), sessions[0].data);
}

TEST_F(ListGet, FilesThatDoNotLookCompressedAreSavedWithAWarning) {
  vero::Bytes plain = {'h', 'e', 'l', 'l', 'o', ' ', 'k', 'a', 'r', 't'};
  startSim({session("b_0001.xrz", plain), session("b_0002.XRZ", {0x78}), session("b_0003.xrk", plain)});

  auto r = get({"all"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("WARNING: b_0001.xrz does not start like a compressed AiM session (68 65 6c 6c). "
                               "Saved anyway; run `tarvel-link diagnose` and send the report.\n"));
  EXPECT_THAT(r.err, HasSubstr("WARNING: b_0002.XRZ does not start like a compressed AiM session (78). "));
  EXPECT_THAT(r.err, Not(HasSubstr("b_0003.xrk does not start")));
  EXPECT_EQ(filesIn(out()), (std::vector<std::string>{"b_0001.xrz", "b_0002.XRZ", "b_0003.xrk"}));
  EXPECT_EQ(readFile(out() / "b_0001.xrz"), plain);
}

TEST_F(ListGet, AFailedSaveLeavesNoPartFileAndKeepsWhatWasSaved) {
  // A file size limit makes the second, larger file's write fail (with
  // SIGXFSZ ignored the write reports EFBIG instead of ending the process).
  std::vector<sim::SessionFile> sessions = {session("a_0001.xrz", sim::generateSessionData(8000, 1)),
                                            session("a_0002.xrz", sim::generateSessionData(200000, 2))};
  startSim(sessions);
  testsupport::RunOptions ro;
  for (const auto& kv : environment()) ro.env.push_back(kv);
  std::vector<std::string> args = {"-c", "trap '' XFSZ; ulimit -f 64; exec \"$0\" \"$@\"", TARVEL_LINK_BIN};
  for (auto& a : withDevice({"get", "all", "-o", out().string()})) args.push_back(a);
  auto r = testsupport::run("bash", args, ro);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exitCode, 1) << r->err;
  EXPECT_THAT(r->err, HasSubstr("Could not save a_0002.xrz: "));
  EXPECT_THAT(r->out, HasSubstr("a_0001.xrz: saved"));
  EXPECT_EQ(filesIn(out()), std::vector<std::string>{"a_0001.xrz"});
  EXPECT_EQ(readFile(out() / "a_0001.xrz"), sessions[0].data);
}

// Runs tarvel-link on a new pseudo-terminal (all three standard streams) and
// returns everything it wrote there.
struct TerminalRun {
  int exitCode = -1;
  std::string output;
};

TerminalRun runOnTerminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (!env.contains(std::string(kv.substr(0, kv.find('='))))) envText.emplace_back(kv);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = TARVEL_LINK_BIN;
  std::vector<std::string> argText = args;
  argText.insert(argText.begin(), path);
  for (auto& s : argText) argv.push_back(s.data());
  argv.push_back(nullptr);

  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  TerminalRun result;
  if (pid < 0) return result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child and its terminal are gone
    result.output.append(buf, std::size_t(n));
  }
  ::close(master);
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

TEST_F(ListGet, OnATerminalProgressUpdatesInPlace) {
  auto sessions = sim::generateSessions(2, 1258292);  // 1.2 MB each
  startSim(sessions, 60 * 1024);

  auto r = runOnTerminal(withDevice({"get", "all", "-o", out().string()}), environment());
  ASSERT_EQ(r.exitCode, 0) << r.output;
  for (const auto& s : sessions) {
    SCOPED_TRACE(s.name);
    EXPECT_THAT(r.output, HasSubstr("\r" + s.name + ": 4% of 1.2 MB   "));
    EXPECT_THAT(r.output, HasSubstr("\r" + s.name + ": 100% of 1.2 MB   "));
    // The client's own "NAME: SIZE in T s" entry lands after the last
    // update: it blanks the progress line, and the line is drawn again
    // below it before get ends it (the terminal shows each line end as CR LF).
    EXPECT_THAT(r.output, HasSubstr("\r" + std::string(s.name.size() + 19, ' ') + "\r"));
    EXPECT_THAT(r.output, HasSubstr(" s\r\n\r" + s.name + ": 100% of 1.2 MB   \r\n" + s.name + ": saved 1.2 MB"));
    EXPECT_EQ(readFile(out() / s.name), s.data);
  }
  // Each whole percentage is written once per file at most (and drawn
  // again once, below the entry that reports the finished download).
  std::string once = "\ra_0001.xrz: 99% of 1.2 MB   ";
  EXPECT_EQ(r.output.find(once), r.output.rfind(once));
}

TEST_F(ListGet, OnATerminalLogLinesNeverRunIntoTheProgressLine) {
  auto sessions = sim::generateSessions(1, 1258292);
  startSim(sessions, 60 * 1024);

  // -v logs every frame while the progress line shows.
  auto r = runOnTerminal(withDevice({"-v", "get", "all", "-o", out().string()}), environment());
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string tail = "% of 1.2 MB   ";
  int updates = 0;
  for (auto at = r.output.find(tail); at != std::string::npos; at = r.output.find(tail, at + 1), ++updates) {
    // What follows a progress update is the next update, the blanking
    // before an entry, or the line end: never an entry's text.
    auto next = at + tail.size();
    ASSERT_LT(next, r.output.size());
    EXPECT_EQ(r.output[next], '\r') << r.output.substr(at, 80);
  }
  EXPECT_GE(updates, 20);
  EXPECT_THAT(r.output, HasSubstr("[device]"));
}

// A capture on a disk that fills up during get: the sessions are saved all
// the same, the capture's end is said once with the packets it holds, the
// file reads to its last whole packet, and the exit code says the capture
// is incomplete. A disk without room for the capture's first bytes fails
// before anything is downloaded.
TEST_F(ListGet, ACaptureOnAFullDiskIsReportedOnceAndEndsWithItsOwnCode) {
  auto disk = testsupport::TinyDisk::Create(48);
  if (!disk) GTEST_SKIP() << disk.error();
  auto sessions = sim::generateSessions(2, 60'000);
  startSim(sessions);
  const fs::path capture = (*disk)->Path() / "link.pcap";
  auto r = get({"all", "--capture", capture.string()});
  EXPECT_EQ(r.exitCode, 3) << r.err;
  for (const auto& s : sessions) EXPECT_EQ(readFile(out() / s.name), s.data) << s.name;
  EXPECT_THAT(r.out, HasSubstr("Done: 2 saved."));
  const std::string said = fmt::format("The capture {} stopped after ", capture.string());
  const auto at = r.err.find(said);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << "said more than once:\n" << r.err;
  const std::string count = r.err.substr(at + said.size(), r.err.find(' ', at + said.size()) - at - said.size());
  EXPECT_THAT(r.err, HasSubstr(said + count + " packets: No space left on device.\n"));
  if (testsupport::haveTshark()) {
    auto frames = testsupport::tsharkFields(capture, {"frame.number"});
    ASSERT_TRUE(frames) << "tshark could not read the capture to its end";
    EXPECT_EQ(std::to_string(frames->size()), count);
  }

  // Now not even the capture's header fits: what room the cut left is filled.
  {
    std::ofstream filler((*disk)->Path() / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
    }
  }
  const std::size_t connections = sim_->Recorded().connections.size();
  auto full = get({"all", "--capture", ((*disk)->Path() / "more.pcap").string()});
  EXPECT_EQ(full.exitCode, 1) << full.err;
  EXPECT_THAT(full.err, HasSubstr("Could not create the capture " + ((*disk)->Path() / "more.pcap").string() +
                                  ": No space left on device\n"));
  EXPECT_FALSE(fs::exists((*disk)->Path() / "more.pcap"));
  EXPECT_EQ(sim_->Recorded().connections.size(), connections);  // the logger was never asked
}

TEST_F(ListGet, OutputThatCannotBeWrittenIsAFailure) {
  auto sessions = sim::generateSessions(1, 5000);
  startSim(sessions);
  // Runs the command with its standard output redirected as the shell
  // words say.
  auto redirected = [&](std::vector<std::string> args, const std::string& redirect) {
    testsupport::RunOptions ro;
    for (const auto& kv : environment()) ro.env.push_back(kv);
    args = withDevice(std::move(args));
    args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" " + redirect, TARVEL_LINK_BIN});
    auto r = testsupport::run("sh", args, ro);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : testsupport::RunResult{};
  };
  // /dev/full, where every write fails.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"list"}, {"list", "--json"}, {"--version"}, {"--help"}, {"get", "all", "-o", out().string()}}) {
    auto r = redirected(args, ">/dev/full");
    EXPECT_EQ(r.exitCode, 1) << args[0] << r.err;
    EXPECT_THAT(r.err, HasSubstr("Could not write the output: No space left on device.\n")) << args[0];
  }
  // get still saved the file; only its report was lost.
  EXPECT_EQ(readFile(out() / sessions[0].name), sessions[0].data);

  // A pipe whose reader has gone, as with `| head`: the code still says
  // the output was cut, but nothing is said about it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  for (const auto& args : std::vector<std::vector<std::string>>{{"list"}, {"--help"}}) {
    auto r = redirected(args, fmt::format(">&{0} {0}>&-", fds[1]));
    EXPECT_EQ(r.exitCode, 1) << args[0] << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("Could not write"))) << args[0];
  }
  ::close(fds[1]);
}

}  // namespace
