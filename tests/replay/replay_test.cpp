// Captured exchanges played back by the simulator (--replay) to today's
// tarvel-link, which must get the result the live run got. The captures in
// this folder were made by tarvel-link --capture against the simulator
// (make_captures.sh remakes them and prints the live results); one from the
// field is added here the same way: the file, and one line of the table.
//
// Also the connection check end to end: its capture shows every frame named
// in tshark, and the same capture played back gives the same report.
// g++ 12 warns, falsely, that the std::function inside <regex>'s automaton
// states may be used uninitialized when they are moved (it shows in the
// sanitizers' builds); nothing of ours is concerned.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "support/process.h"
#include "support/tshark.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

const fs::path here = fs::path(TARVEL_SOURCE_DIR) / "tests" / "replay";

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Logger {
  testsupport::Process process;
  int tcp = 0, udp = 0;
};

// The simulator executable with args, once it has printed its ports.
std::optional<Logger> startSim(const std::vector<std::string>& args) {
  auto p = testsupport::Process::Start(TARVEL_SIM_BIN, args);
  if (!p) {
    ADD_FAILURE() << p.error();
    return std::nullopt;
  }
  Logger l{std::move(*p)};
  auto line = l.process.ReadLine(10s);
  if (!line || std::sscanf(line->c_str(), "listening tcp=%d udp=%d", &l.tcp, &l.udp) != 2) {
    ADD_FAILURE() << "the simulator printed no ports";
    return std::nullopt;
  }
  return l;
}

testsupport::RunResult link(const Logger& logger, std::vector<std::string> args, const fs::path& home,
                            std::vector<std::pair<std::string, std::string>> env = {}) {
  const std::string device = "127.0.0.1:" + std::to_string(logger.tcp);
  args.insert(args.begin(), {"--device", device});
  testsupport::RunOptions ro;
  ro.env = {{"DUZIROR_EVED_DEVICE", device},
            {"DUZIROR_EVED_KEEPALIVE_PORT", std::to_string(logger.udp)},
            {"DUZIROR_EVED_RETRY_DELAY_MS", "50"},
            {"DUZIROR_EVED_TIMEOUT_MS", "2000"},
            {"HOME", home.string()}};
  ro.env.insert(ro.env.end(), env.begin(), env.end());
  ro.unset = {"XDG_CONFIG_HOME"};
  auto r = testsupport::run(TARVEL_LINK_BIN, args, ro);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : testsupport::RunResult{};
}

std::string crc(const std::string& bytes) {
  return fmt::format("{:08x}", crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
}

struct Case {
  const char* capture;            // in this folder
  std::vector<std::string> args;  // of tarvel-link; {out} is the output folder
  int exitCode;
  const char* out;                           // standard output; {out} is the output folder
  std::map<std::string, std::string> files;  // saved: name -> "size crc32"
};

const Case cases[] = {
    {"get-5s.pcap",
     {"get", "all", "-o", "{out}"},
     0,
     "a_0001.xrz: saved 12 KB to {out}/a_0001.xrz\n"
     "a_0002.xrz: saved 12 KB to {out}/a_0002.xrz\n"
     "Done: 2 saved. Drop the .xrz files onto Tarvel to open them.\n",
     {{"a_0001.xrz", "12000 db7c0cee"}, {"a_0002.xrz", "12000 944626a7"}}},
    {"get-5.pcap",
     {"get", "all", "-o", "{out}"},
     0,
     "a_0001.xrz: saved 9 KB to {out}/a_0001.xrz\n"
     "a_0002.xrz: saved 9 KB to {out}/a_0002.xrz\n"
     "Done: 2 saved. Drop the .xrz files onto Tarvel to open them.\n",
     {{"a_0001.xrz", "9000 ae8e658a"}, {"a_0002.xrz", "9000 96f42ff0"}}},
    {"get-5s.pcap",
     {"list"},
     0,
     "Name          Date        Time      Laps  Best       Size\n"
     "a_0001.xrz    01/05/2025  09:01:07  11    0:41.137   12 KB\n"
     "a_0002.xrz    02/05/2025  09:02:14  12    0:42.274   12 KB\n",
     {}},
    {"get-5.pcap",
     {"list"},
     0,
     "Name          Date        Time      Laps  Best       Size\n"
     "a_0001.xrz    01/05/2025  09:01:07  11    0:41.137   9 KB\n"
     "a_0002.xrz    02/05/2025  09:02:14  12    0:42.274   9 KB\n",
     {}},
    {"drop-resume.pcap",
     {"get", "all", "-o", "{out}"},
     0,
     "a_0001.xrz: saved 29 KB to {out}/a_0001.xrz\n"
     "Done: 1 saved. Drop the .xrz files onto Tarvel to open them.\n",
     {{"a_0001.xrz", "30000 07265d2f"}}},
    {"bad-checksum.pcap",
     {"get", "all", "-o", "{out}"},
     0,
     "a_0001.xrz: saved 20 KB to {out}/a_0001.xrz\n"
     "Done: 1 saved. Drop the .xrz files onto Tarvel to open them.\n",
     {{"a_0001.xrz", "20000 f22d7e25"}}},
};

std::string filled(std::string text, const fs::path& out) {
  for (auto at = text.find("{out}"); at != std::string::npos; at = text.find("{out}", at)) {
    text.replace(at, 5, out.string());
    at += out.string().size();
  }
  return text;
}

TEST(Replay, EachCaptureGivesTheResultOfItsLiveRun) {
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.capture, fmt::join(c.args, " ")));
    testsupport::TempDir dir;
    const fs::path out = dir.Path() / "out";
    auto logger = startSim({"--replay", (here / c.capture).string()});
    ASSERT_TRUE(logger);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(filled(a, out));
    auto r = link(*logger, args, dir.Path());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, filled(c.out, out)) << r.err;
    std::map<std::string, std::string> saved;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec)) {
      const std::string bytes = readText(e.path());
      saved[e.path().filename().string()] = fmt::format("{} {}", bytes.size(), crc(bytes));
    }
    EXPECT_EQ(saved, c.files);
    EXPECT_THAT(logger->process.Output(testsupport::Stream::Err), testing::Not(HasSubstr("no captured answer")));
  }
}

// A capture of a list only: the download that follows asks for what the
// capture never saw. The logger stays silent, as a real one most likely
// would, and the simulator logs the request with its bytes.
TEST(Replay, ARequestOffTheCapturedPathIsLoggedAndLeftUnanswered) {
  testsupport::TempDir dir;
  auto logger = startSim({"--replay", (here / "list-5s.pcap").string()});
  ASSERT_TRUE(logger);
  auto r = link(*logger, {"get", "a_0001.xrz", "-o", (dir.Path() / "out").string()}, dir.Path(),
                {{"DUZIROR_EVED_TIMEOUT_MS", "500"}, {"DUZIROR_EVED_ATTEMPTS", "1"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("The MyChron went quiet while this helper was waiting for the header for "
                               "1:/mem/a_0001.xrz."));
  EXPECT_TRUE(logger->process.WaitFor(testsupport::Stream::Err,
                                      "replay: no captured answer to STNC 64 B: 3c 68 53 54 4e 43 40 00", 5s))
      << logger->process.Output(testsupport::Stream::Err);
}

// Timings, addresses and the date are the only things allowed to differ.
std::vector<std::string> reportLines(const std::string& report) {
  static const std::regex varying(
      R"(\d+ ms|\d+\.\d s|\(\d+ KB/s\)|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ|127\.0\.0\.1:\d+|TCP \d+|UDP \d+|diagnose-[-\d]+\.)");
  std::vector<std::string> out;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) out.push_back(std::regex_replace(line, varying, "#"));
  return out;
}

TEST(Replay, TheCheckGivesTheSameReportFromItsOwnCapture) {
  testsupport::TempDir dir;
  const fs::path liveDir = dir.Path() / "live", replayDir = dir.Path() / "replay";
  auto logger = startSim({"--generate", "3", "--session-size", "20000"});
  ASSERT_TRUE(logger);
  auto live = link(*logger, {"diagnose", "-o", liveDir.string()}, dir.Path());
  ASSERT_EQ(live.exitCode, 0) << live.out << live.err;
  fs::path report, capture;
  for (const auto& e : fs::directory_iterator(liveDir)) (e.path().extension() == ".pcap" ? capture : report) = e.path();
  ASSERT_FALSE(capture.empty());
  ASSERT_EQ(fs::path(report).replace_extension(".pcap"), capture);

  if (testsupport::haveTshark()) {
    // Every TCP payload is a named frame; every datagram a keepalive.
    auto rows = testsupport::tsharkFields(capture, {"mychron.kind", "mychron_ka.kind"}, {"-Y", "tcp.len > 0 || udp"});
    ASSERT_TRUE(rows);
    ASSERT_FALSE(rows->empty());
    for (const auto& row : *rows) EXPECT_NE(row, "|") << "an unnamed packet";
    EXPECT_THAT(*rows, testing::Contains("data|"));
    EXPECT_THAT(*rows, testing::Contains("|keepalive reply"));
  }

  auto replaying = startSim({"--replay", capture.string()});
  ASSERT_TRUE(replaying);
  auto again = link(*replaying, {"diagnose", "-o", replayDir.string()}, dir.Path());
  EXPECT_EQ(again.exitCode, 0) << again.err;
  fs::path replayedReport;
  for (const auto& e : fs::directory_iterator(replayDir)) {
    if (e.path().extension() == ".txt") replayedReport = e.path();
  }
  EXPECT_EQ(reportLines(readText(replayedReport)), reportLines(readText(report)));
}

}  // namespace
