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

#include <sys/stat.h>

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

// One command after another against one replay server: each TCP connection
// plays the next captured one, so a second command starts the capture over
// instead of taking a session file's first chunk as the list (both are a
// chunk at offset 0, byte for byte the same request).
TEST(Replay, EachCommandPlaysTheCapturedConnectionsInOrder) {
  testsupport::TempDir dir;
  auto logger = startSim({"--replay", (here / "get-5s.pcap").string()});
  ASSERT_TRUE(logger);
  const std::string table =
      "Name          Date        Time      Laps  Best       Size\n"
      "a_0001.xrz    01/05/2025  09:01:07  11    0:41.137   12 KB\n"
      "a_0002.xrz    02/05/2025  09:02:14  12    0:42.274   12 KB\n";
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(fmt::format("list number {}", round));
    auto r = link(*logger, {"list"}, dir.Path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, table) << r.err;
  }
  const fs::path out = dir.Path() / "out";
  auto got = link(*logger, {"get", "all", "-o", out.string()}, dir.Path());
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(crc(readText(out / "a_0002.xrz")), "944626a7") << got.out << got.err;
}

// A capture written by hand: the file header, then records of raw IPv4.
struct Pcap {
  std::string bytes;
  explicit Pcap(std::uint32_t linktype = 101) {
    Put32(0xa1b2c3d4);
    Put16(2), Put16(4), Put32(0), Put32(0), Put32(65535), Put32(linktype);
  }
  void Put16(std::uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); }
  void Put32(std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); }
  // A record holding packet; caplen, when given, is what its header claims.
  Pcap& Record(const std::string& packet, std::optional<std::uint32_t> caplen = {}) {
    Put32(1), Put32(0), Put32(caplen.value_or(std::uint32_t(packet.size()))), Put32(std::uint32_t(packet.size()));
    bytes += packet;
    return *this;
  }
};

std::string be16(unsigned v) { return {char(v >> 8), char(v & 255)}; }

// An IPv4 header (no options unless ihl says so) for a payload of l4 bytes.
std::string ipv4(unsigned proto, const std::string& l4, int ihlWords = 5, std::optional<unsigned> total = {}) {
  std::string h = {char(0x40 | ihlWords), 0};
  h += be16(total.value_or(unsigned(ihlWords * 4 + l4.size())));
  h += std::string{0, 1, 0, 0, 64, char(proto), 0, 0};
  h += std::string{127, 0, 0, 1, 127, 0, 0, 1};
  h.resize(std::size_t(std::max(ihlWords, 5) * 4), 0);
  return h + l4;
}

std::string udp(const std::string& payload, std::optional<unsigned> length = {}) {
  return be16(40000) + be16(36002) + be16(length.value_or(unsigned(8 + payload.size()))) + be16(0) + payload;
}

std::string tcp(const std::string& payload, unsigned flags = 0x18, unsigned offsetWords = 5) {
  std::string h = be16(40001) + be16(2000) + std::string{0, 0, 0, 1, 0, 0, 0, 0};
  h += char(offsetWords << 4);
  h += char(flags);
  h += be16(65535) + be16(0) + be16(0);
  return h + payload;
}

// Every capture here is refused before the simulator listens: code 1 and a
// sentence naming the file, the record and what is wrong with it.
TEST(Replay, ABrokenCaptureIsRefusedWithTheRecordAndWhatIsWrong) {
  const std::string real = readText(here / "get-5s.pcap");
  ASSERT_GT(real.size(), 200u);
  const std::string header = real.substr(0, 24);
  std::string middleCut = real;
  middleCut.erase(real.size() / 2, 7);  // every record after it is read out of step
  std::string noise = header;
  for (int i = 0; i < 600; ++i) noise += char((i * 73 + 11) % 251);
  struct Case {
    const char* what;
    std::string file;
    std::string says;
  };
  const Case cases[] = {
      {"a UDP length below its header", Pcap().Record(ipv4(17, udp("aim-ka", 3))).bytes,
       "record 1: a UDP length of 3 bytes, below its 8-byte header"},
      {"a UDP length past the datagram",
       Pcap().Record(ipv4(17, udp("aim-ka"))).Record(ipv4(17, udp("aim-ka", 99))).bytes,
       "record 2: a UDP length of 99 bytes runs past the 14 bytes of the datagram"},
      {"an IPv4 total length past the record", Pcap().Record(ipv4(17, udp("aim-ka"), 5, 300)).bytes,
       "record 1: an IPv4 total length of 300 bytes runs past the 34 bytes the record holds"},
      {"an IPv4 header length below 20", Pcap().Record(ipv4(17, udp("aim-ka"), 3)).bytes,
       "record 1: an IPv4 header length of 12 bytes, below 20"},
      {"an IPv4 header cut short", Pcap().Record(ipv4(17, "").substr(0, 12)).bytes,
       "record 1: an IPv4 header cut short at 12 bytes"},
      {"a TCP data offset past the segment", Pcap().Record(ipv4(6, tcp("<h", 0x18, 15))).bytes,
       "record 1: a TCP data offset of 60 bytes runs past the segment's 22"},
      {"a TCP header cut short", Pcap().Record(ipv4(6, tcp("").substr(0, 10))).bytes,
       "record 1: a TCP header cut short at 10 bytes"},
      {"an Ethernet record shorter than its header", Pcap(1).Record("\x01\x02\x03").bytes,
       "record 1: an Ethernet record of 3 bytes is shorter than its header"},
      {"the last record cut short", real.substr(0, real.size() - 5), "truncated"},
      {"a record cut short in the middle", middleCut, "record "},
      {"a header only", header, "no MyChron traffic in 0 records"},
      {"a header, then noise", noise, "record "},
      {"traffic that is not a logger's",
       Pcap().Record(ipv4(17, udp("hello"))).Record(ipv4(1, std::string(2, '\0'))).bytes,
       "no MyChron traffic in 2 records"},
      {"not a capture at all", "hello, world\n", "cannot read the capture"},
      {"an empty file", "", "cannot read the capture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const fs::path file = dir.Write("broken.pcap", c.file);
    auto r = testsupport::MustRun(TARVEL_SIM_BIN, {"--replay", file.string()}, 10s);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "") << "nothing listens";
    EXPECT_THAT(r.err, HasSubstr(file.string()));
    EXPECT_THAT(r.err, HasSubstr(c.says));
  }
}

// A FIFO in the capture's place would block the open for ever; it is
// refused at once, as is a folder.
TEST(Replay, ACaptureThatIsNotARegularFileIsRefused) {
  testsupport::TempDir dir;
  const fs::path fifo = dir.Path() / "capture.pcap";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.Path() / "folder.pcap");
  for (const fs::path& file : {fifo, dir.Path() / "folder.pcap"}) {
    auto r = testsupport::MustRun(TARVEL_SIM_BIN, {"--replay", file.string()}, 10s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("the capture " + file.string() + " is not a regular file"));
  }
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
