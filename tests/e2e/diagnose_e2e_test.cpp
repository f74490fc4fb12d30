// The diagnose command end to end: the real tarvel-link binary against the
// tarvel-mychron-sim executable on loopback (or ports nothing listens on).
// The report is echoed line by line to standard output and saved; the exit
// code follows the check, whatever became of the save.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// With the error code, a missing folder gives an empty list instead of an exception. The order is
// whatever the file system returns, so reportAndCapture sorts it.
std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

// duziror-eved-diagnose-YYYYMMDD-HHMMSS.txt
bool reportName(std::string_view name) {
  // Each # stands for one digit and every other character for itself. The lengths are compared
  // first, so the loop can index both strings with i.
  constexpr std::string_view pattern = "duziror-eved-diagnose-########-######.txt";
  if (name.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // True on a mismatch: under a # when the character is no digit, elsewhere when it differs from
    // the pattern. The cast is needed because isdigit is undefined for negative char values.
    if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != pattern[i]) return false;
  }
  return true;
}

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int unusedPort(int type) {
  // The address keeps port 0, which makes the kernel choose a free port at bind; getsockname then
  // tells which one. The type decides whether that is a TCP or a UDP port.
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class DiagnoseCommand : public testing::Test {
 protected:
  // Starts the simulator executable and reads the ports it chose.
  void startSim() {
    auto p = testsupport::Process::Start(TARVEL_SIM_BIN, {"--generate", "3", "--session-size", "20000"});
    ASSERT_TRUE(p) << p.error();
    // Moved into the member so that the simulator outlives this function and is there for the runs
    // that follow.
    sim_.emplace(std::move(*p));
    auto line = sim_->ReadLine(10s);
    ASSERT_TRUE(line) << "the simulator printed no ports";
    // Both numbers must be converted, or the ASSERT fails. It leaves only startSim, with the test
    // body carrying on after it.
    ASSERT_EQ(std::sscanf(line->c_str(), "listening tcp=%d udp=%d", &tcp_, &udp_), 2) << *line;
  }

  // Uses whatever tcp_ and udp_ hold, so a test either calls startSim first or sets the ports
  // itself. The extra arguments go after the command name.
  testsupport::RunResult diagnose(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--device", "127.0.0.1:" + std::to_string(tcp_), "diagnose"};
    args.insert(args.end(), extra.begin(), extra.end());
    testsupport::RunOptions ro;
    ro.env = {{"DUZIROR_EVED_DEVICE", "127.0.0.1:" + std::to_string(tcp_)},
              {"DUZIROR_EVED_KEEPALIVE_PORT", std::to_string(udp_)},
              {"DUZIROR_EVED_TIMEOUT_MS", "2000"},
              {"HOME", tmp_.Path().string()}};
    // A value inherited from the caller would take precedence over the .config folder under HOME
    // and lead out of the temporary folder.
    ro.unset = {"XDG_CONFIG_HOME"};
    auto r = testsupport::run(TARVEL_LINK_BIN, args, ro);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : testsupport::RunResult{};
  }

  testsupport::TempDir tmp_;
  std::optional<testsupport::Process> sim_;
  int tcp_ = 0;
  int udp_ = 0;
};

// The report and the capture beside it, of one name: the report first.
std::vector<fs::path> reportAndCapture(const fs::path& dir) {
  auto files = filesIn(dir);
  // Comparing the two truth values puts .txt first: for a report and a capture it is 1 > 0, so the
  // report leads. Two files of the same kind give false both ways, as std::sort requires of equal
  // elements.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return (a.extension() == ".txt") > (b.extension() == ".txt"); });
  return files;
}

// The report's last lines when its capture is beside it.
std::string sendBack(const fs::path& report) {
  // Both files share the stem, so the expected text can be built from the report's name alone.
  const std::string stem = report.stem().string();
  return fmt::format(
      "\n\nSend back both files: {}.txt (this report) and {}.pcap (what passed to and from the "
      "MyChron).\n",
      stem, stem);
}

// What stdout holds after the report: one of the two closing messages.
std::string savedMessage(const fs::path& path) {
  return "\nReport saved to " + path.string() + ". Send that file back if anything above says FAIL.\n";
}

TEST_F(DiagnoseCommand, EchoesTheReportAndSavesIt) {
  startSim();
  // The first case names a folder whose parent does not exist either, so both levels must be
  // created. The second names none and relies on HOME being the temporary folder. Separate folders
  // keep the count of two files valid for each case.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    fs::path folder;
  } cases[] = {
      {"-o folder", {"-o", (tmp_.Path() / "reports" / "new").string()}, tmp_.Path() / "reports" / "new"},
      {"Downloads > MyChron", {}, tmp_.Path() / "Downloads" / "MyChron"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = diagnose(c.args);

    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto saved = reportAndCapture(c.folder);
    // An ASSERT, because the lines below index both entries.
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_TRUE(reportName(saved[0].filename().string())) << saved[0];
    EXPECT_EQ(saved[1], fs::path(saved[0]).replace_extension(".pcap"));
    const std::string report = readText(saved[0]);
    // The saved file is exactly what was echoed, line for line.
    EXPECT_EQ(r.out, report + savedMessage(saved[0]));
    EXPECT_THAT(report, StartsWith("Tarvel Vero diagnose\ntarvel-link 1.1.0, Linux"));
    // The simulator was started with sessions of 20000 bytes, which the report shows as 20 KB.
    EXPECT_THAT(report, HasSubstr("\n6. Test download (a_0001.xrz, not saved)\n   OK   20 KB in 3 chunks, "));
    EXPECT_THAT(report,
                EndsWith("\n\nResult: everything Tarvel Vero needs works with this MyChron." + sendBack(saved[0])));
  }
}

TEST_F(DiagnoseCommand, AReportThatCannotBeSavedKeepsTheCheckExitCode) {
  startSim();
  // A regular file stands where a parent folder is needed, so creating "reports" below it fails
  // with "Not a directory", even for root.
  const fs::path taken = tmp_.Write("taken", "x");

  auto r = diagnose({"-o", (taken / "reports").string()});

  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The closing message follows the result directly: with nothing saved, there is no request to
  // send back two files.
  EXPECT_THAT(r.out, EndsWith("\nResult: everything Tarvel Vero needs works with this MyChron.\n"
                              "\nCould not save the report (Not a directory); copy the text above instead.\n"));
  // The folder of "taken" is also HOME, so this shows that the save did not fall back to the
  // default place.
  EXPECT_FALSE(fs::exists(taken.parent_path() / "Downloads"));
}

TEST_F(DiagnoseCommand, NothingListeningEndsWithCode1) {
  // No simulator is started here; diagnose picks these ports up from the members. TCP and UDP
  // ports are counted separately, so it does not matter if both numbers are equal.
  tcp_ = unusedPort(SOCK_STREAM);
  udp_ = unusedPort(SOCK_DGRAM);
  const fs::path folder = tmp_.Path() / "out";

  auto r = diagnose({"-o", folder.string()});

  EXPECT_EQ(r.exitCode, 1) << r.err;
  const auto saved = reportAndCapture(folder);
  // A failed check still leaves both the report and the capture.
  ASSERT_EQ(saved.size(), 2u);
  const std::string report = readText(saved[0]);
  EXPECT_EQ(r.out, report + savedMessage(saved[0]));
  // The TCP port appears twice, in the heading of the step and in the refusal, so it is passed
  // twice.
  EXPECT_THAT(report, HasSubstr(fmt::format("\n3. Connection (TCP {})\n   FAIL 127.0.0.1 refused the connection on "
                                            "port {}. ",
                                            tcp_, tcp_)));
  EXPECT_THAT(report, EndsWith("\n\nResult: stopped at step 3. The advice under that step says what to try next." +
                               sendBack(saved[0])));
}

}  // namespace
