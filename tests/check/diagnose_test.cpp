// ctest-labels: threads
// The connection check against the logger simulator on loopback (or against
// ports nothing listens on), with this computer's addresses, system name and
// clock fixed. Every case compares the whole report; only the times in ms,
// s and KB/s, which vary from run to run, are replaced by "#" before comparing.
#include "check/diagnose.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/wording.h"
#include "link/capture.h"
#include "link/device.h"
#include "sim.h"
#include "support/process.h"

namespace vero {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2025-03-03 14:05:09 UTC, the moment every report here is made.
const system_clock::time_point fixedNow = std::chrono::sys_days{std::chrono::year{2025} / 3 / 3} + 14h + 5min + 9s;

// The eight leading spaces are those that indented() adds, since the report sets its advice in
// under the step it belongs to. The literals join into one long line, because the report does no
// wrapping here and the comparison is line by line.
const std::string unreachableAdvice =
    "        Check this computer is joined to the MyChron's Wi-Fi (AiM-MYC5- and its serial number on a MyChron 5), "
    "that the logger is on with Menu > Wi-Fi set to AUTO or ON, and that Race Studio is closed on every computer: "
    "the MyChron accepts one connection at a time. Then try again. For a step-by-step check, run `tarvel-link "
    "diagnose`.";
// This starts with a space because it is set straight after the first bytes and before the closing
// full stop, as in "starting ec 01 (the MyChron 5S sends ...).".
const std::string differentRemark =
    " (the MyChron 5S sends 236 bytes starting ec 00 00 00; this is different but may be "
    "normal for this model)";
// The last line of a report that ran to its end. Run() returning true goes with it, and Verdict()
// gives the same text.
const std::string passed = "Result: everything Tarvel Vero needs works with this MyChron.";

// A zlib stream of one stored block holding content: 11 bytes more than it.
Bytes storedZlib(std::string_view content) {
  // The bytes 78 01 are the zlib header, and the third byte marks a final block that is stored
  // without compression. With the two length fields and the checksum that makes 2 + 1 + 4 + 4 = 11
  // bytes around the content.
  Bytes out = {0x78, 0x01, 0x01};
  // A stored block has a 16-bit length, so content may be at most 65535 bytes. The length goes in
  // low byte first and is followed by its complement: 3000 is 0x0bb8 and gives b8 0b 47 f4, which
  // the passing report shows among its first bytes.
  const auto n = std::uint16_t(content.size());
  out.push_back(std::uint8_t(n));
  out.push_back(std::uint8_t(n >> 8));
  out.push_back(std::uint8_t(~n));
  out.push_back(std::uint8_t(~n >> 8));
  out.insert(out.end(), content.begin(), content.end());
  // The Adler-32 sum covers the uncompressed content and, unlike the block length, is stored high
  // byte first. Inflating checks it, so a wrong sum makes the whole stream fail.
  const auto sum = std::uint32_t(adler32(1, reinterpret_cast<const Bytef*>(content.data()), uInt(content.size())));
  for (int shift : {24, 16, 8, 0}) out.push_back(std::uint8_t(sum >> shift));
  return out;
}

// The text goes in unchanged, without a terminating zero, so the byte counts in the reports equal
// the text's length.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// listedSize is what the list says, apart from how long data really is. Left out, the list gives
// the true size; an empty string lists no size; any other text is listed as it stands, so "999"
// can stand beside a file of 16 bytes. The other fields are the ones oneSessionList() expects in
// its "newest" line.
sim::SessionFile session(std::string name, Bytes data, std::optional<std::string> listedSize = std::nullopt) {
  sim::SessionFile s;
  s.name = std::move(name);
  s.data = std::move(data);
  s.listedSize = std::move(listedSize);
  s.date = "01/05/2025";
  s.time = "09:01:07";
  s.laps = "11";
  s.bestLap = "0:41.137";
  return s;
}

// The trace line of a simulator header announcing size.
std::string header(std::uint32_t size) {
  // The size sits at offset 16, low byte first, and the remaining bytes stay zero. The trace shows
  // the first 24 bytes, enough to include the size: 3011 is 0x0bc3, so the bytes from offset 16
  // are c3 0b 00 00.
  Bytes payload(64, 0);
  putLe32(&payload[16], size);
  return fmt::format("        header: STNC 64 B size@16={}: {}", size, Hex(payload, 24));
}

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int unusedPort(int type) {
  // type is SOCK_STREAM for the connection and SOCK_DGRAM for the keepalive. The two kinds have
  // separate port numbers, so each needs a port found with its own kind of socket.
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  // sin_port is left at zero, which asks the system to choose a free port when the socket is
  // bound.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The port chosen by the system is known only after the bind, so it is read back before the
  // socket is closed, and converted from network byte order on return.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The line with every number of milliseconds, seconds or KB/s turned into "#".
std::string withoutTimes(std::string_view line) {
  // A comparison of characters rather than std::isdigit, which must not be given a negative char.
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    // A number starts at a digit that follows neither a digit nor a dot. Digits after a dot with
    // no number before it are therefore copied one at a time and never become "#".
    if (!digit(line[i]) || (i > 0 && (digit(line[i - 1]) || line[i - 1] == '.'))) {
      out += line[i++];
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && (digit(line[end]) || line[end] == '.')) ++end;
    bool timed = false;
    // The unit must end where a word ends. In "4 sessions" the " s" is followed by a letter, so
    // the 4 stays; in "0.2 s (15 KB/s)" both numbers go. "3 KB in 1 chunk" keeps its 3 because "
    // KB/s" does not match there, so sizes are still compared exactly.
    for (std::string_view unit : {" ms", " s", " KB/s"}) {
      const std::size_t after = end + unit.size();
      if (line.substr(end, unit.size()) == unit &&
          (after == line.size() || !std::isalnum(static_cast<unsigned char>(line[after])))) {
        timed = true;
      }
    }
    // Only the number is replaced. The unit is left for the next rounds of the loop to copy, so a
    // wrong unit still fails the comparison.
    out += timed ? std::string("#") : std::string(line.substr(i, end - i));
    i = end;
  }
  return out;
}

// This is applied to the report only. The expected lines are written with "#" already in them, so
// a time that loses its unit shows up as a difference.
std::vector<std::string> normalised(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(withoutTimes(l));
  return out;
}

// Joins the steps of a report in reading order. A braced list cannot be an operand of +, which is
// why the tests spell out std::vector<std::string>{...} for the lines they add. The left side is
// taken by value, so a chain of + leaves the named pieces as they were.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The shared wording is kept without the report's margin; this adds the eight spaces it has under
// a step.
std::vector<std::string> indented(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back("        " + l);
  return out;
}

// Fixture for the cases that run the check. startSim() puts up the simulator, check() builds a
// Diagnose whose surroundings are fixed, and the static helpers give the lines expected for each
// step, to be joined with operator+ and compared with the normalised report.
class DiagnoseTest : public testing::Test {
 protected:
  // This returns nothing because ASSERT_TRUE can only be used in a function returning void. The
  // options are taken by value, so a test can go on using its own copy to work out what to expect.
  void startSim(sim::Options options) {
    auto started = sim::Simulator::Start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    sim_ = std::move(*started);
  }

  // The simulator's address, as --device and the keepalive variable give it.
  Config simConfig() const {
    // The ports are asked of the running simulator, so startSim() has to come first; until then
    // sim_ is null.
    Config c;
    c.DeviceHost = "127.0.0.1";
    c.TCPPort = sim_->TCPPort();
    c.KeepalivePort = sim_->UDPPort();
    // An overridden address makes step 1 a note that it was skipped, which is why the tests using
    // this config expect skippedStep1().
    c.Overridden = true;
    return shortened(c);
  }

  // Two seconds bound the wait for a connection and for a frame, so a case that goes wrong fails
  // soon instead of holding up the run.
  static Config shortened(Config c) {
    c.ConnectTimeout = 2s;
    c.FrameTimeout = 2s;
    return c;
  }

  // The addresses, the system's name and the clock are functions in Diagnose, and replacing them
  // here makes steps 1 and the opening lines the same on any computer. Without a local argument
  // the computer appears to have no addresses, which matters only when step 1 is not skipped.
  Diagnose check(Config config, std::vector<LocalAddress> local = {}) const {
    Diagnose d = NewDiagnose(std::move(config));
    d.Echo = false;
    d.addresses = [local] { return local; };
    d.osDescription = [] { return std::string("Linux, Test OS 1"); };
    d.now = [] { return fixedNow; };
    d.probeWait = 100ms;
    return d;
  }

  // Four lines, the last of them blank. The name of the system and the time are the ones check()
  // puts in, and the address line follows the config under test, including the note for an
  // overridden one.
  static std::vector<std::string> opening(const Config& c) {
    return {"Tarvel Vero diagnose", "tarvel-link 1.1.0, Linux, Test OS 1, 2025-03-03T14:05:09Z",
            fmt::format("Logger address: {}, TCP {}, keepalive UDP {}{}", c.DeviceHost, c.TCPPort, c.KeepalivePort,
                        c.Overridden ? " (overridden)" : ""),
            ""};
  }

  static std::vector<std::string> skippedStep1() {
    return {"1. This computer on the MyChron's network",
            "   NOTE Skipped: the logger address was overridden to 127.0.0.1."};
  }

  std::vector<std::string> answeredStep2(std::string_view start = "ec 00 00 00", int length = 236,
                                         std::string_view remark = "") const {
    return {fmt::format("2. Keepalive (UDP {})", sim_->UDPPort()),
            fmt::format("   OK   The MyChron answered in # ms: {} bytes, starting {}{}.", length, start, remark)};
  }

  // Silence here is a NOTE and not a FAIL, so the check goes on to the connection. The port is an
  // argument because some callers have no simulator to ask.
  static std::vector<std::string> silentStep2(int port) {
    return {fmt::format("2. Keepalive (UDP {})", port),
            "   NOTE No answer to three keepalives. Not fatal: the original MyChron 5 never answers it, and the "
            "connection test below decides."};
  }

  std::vector<std::string> connectedStep3() const {
    return {fmt::format("3. Connection (TCP {})", sim_->TCPPort()), "   OK   Connected and greeted in # ms."};
  }

  // The default is the answer of a 5S, with 09 in the sixth byte. An original MyChron 5 has 19
  // there, and both count as expected.
  static std::vector<std::string> familiarStep4(std::string_view hex = "00 00 00 00 06 09 00 00") {
    return {"4. Handshake", fmt::format("   OK   The MyChron answered HELLO as expected ({}).", hex)};
  }

  // Three lines, ending in the general advice. A refusal is reported at once as such, apart from a
  // connection that gets no answer.
  static std::vector<std::string> refusedStep3(int port) {
    return {fmt::format("3. Connection (TCP {})", port),
            fmt::format("   FAIL 127.0.0.1 refused the connection on port {}. The MyChron takes one connection at a "
                        "time, so Race Studio (or another copy of this helper) may be holding it.",
                        port),
            unreachableAdvice};
  }

  // Step 5 for the one session a_0001.xrz that session() lists, with a header row.
  static std::vector<std::string> oneSessionList(std::uint32_t listBytes, std::string_view newestSize,
                                                 bool twoHeaders = false) {
    // The counts of sessions and chunks are fixed at one, so this fits only a list with a single
    // session that arrives whole. newestSize is the text shown for the size, such as "16 B" or
    // "size not listed".
    std::vector<std::string> lines = {
        "5. Session list", fmt::format("   OK   1 session listed ({} bytes of CSV in 1 chunk, # s).", listBytes)};
    // The simulator can announce a size of zero before the real one. Both headers then appear in
    // the trace, the empty one first, and the list is still read.
    if (twoHeaders) lines.push_back(header(0));
    return lines +
           std::vector<std::string>{
               header(listBytes),
               "        columns: name,size,date,hour,nlap,nbest,best,pilota,track_name,veicolo,campionato,"
               "venue_type,mode,trk",
               fmt::format("        newest: a_0001.xrz, 01/05/2025 09:01:07, 11 laps, best 0:41.137, {}", newestSize)};
  }

  // Null until startSim(). The tests that loop over cases reset it between them, because assigning
  // a new simulator would end the old one only after the new one had started.
  std::unique_ptr<sim::Simulator> sim_;
};

TEST_F(DiagnoseTest, PassingReportOfA5SWithSeveralSessions) {
  // a_0002 is the smallest listed file; a_0004 is smaller still but lists no
  // size, and it is the newest.
  sim::Options options{.sessions = {session("a_0001.xrz", sim::generateSessionData(20000, 1)),
                                    session("a_0002.xrz", storedZlib("<hCNF" + std::string(2995, 'x'))),
                                    session("a_0003.xrz", sim::generateSessionData(12000, 3)),
                                    session("a_0004.xrz", storedZlib("<hCNF"), "")}};
  // A later date and time than session() gives the others. This makes a_0004 the one in the
  // "newest" line while a_0002 is the one downloaded, so a mix-up of the two choices shows.
  options.sessions[3].date = "04/05/2025";
  options.sessions[3].time = "10:04:00";
  options.sessions[3].laps = "12";
  options.sessions[3].bestLap = "0:44.120";
  // The byte count is taken from the list the simulator builds for these same options, so the
  // changes to a session have to be made before this line.
  const auto listBytes = std::uint32_t(sim::sessionList(options).size());
  startSim(options);
  Diagnose d = check(simConfig());

  EXPECT_TRUE(d.Run());

  // The download is 3011 bytes and inflates to 3000, and both are shown as 3 KB. Of the inflated
  // bytes, 3c 68 43 4e 46 is "<hCNF" and 78 is the first x of the filling.
  const auto expected =
      opening(d.Config) + skippedStep1() + answeredStep2() + connectedStep3() + familiarStep4() +
      std::vector<std::string>{
          "5. Session list",
          fmt::format("   OK   4 sessions listed ({} bytes of CSV in 1 chunk, # s).", listBytes),
          header(listBytes),
          "        columns: name,size,date,hour,nlap,nbest,best,pilota,track_name,veicolo,campionato,venue_type,mode,trk",
          "        newest: a_0004.xrz, 04/05/2025 10:04:00, 12 laps, best 0:44.120, size not listed",
          "6. Test download (a_0002.xrz, not saved)",
          "   OK   3 KB in 1 chunk, # s (# KB/s); matches the list.",
          header(3011),
          "        first bytes: 78 01 01 b8 0b 47 f4 3c ...",
          "        zlib stream: inflates to 3 KB, starting 3c 68 43 4e 46 78 (an AiM XRK file, as expected)",
          "",
          passed};
  EXPECT_EQ(normalised(d.Lines), expected);
  // The verdict is compared as well as the last line, since callers can ask for it without going
  // through the report.
  EXPECT_EQ(d.Verdict(), passed);

  // One connection carried the list and the test download, and it is closed.
  EXPECT_TRUE(sim_->WaitUntil([](const sim::Record& r) { return !r.connectionOpen; }, 5s));
  // The simulator may notice the close a little after Run() has returned, hence the wait before
  // the record is read. The empty request is the one for the list.
  auto record = sim_->Recorded();
  ASSERT_EQ(record.connections.size(), 1u);
  EXPECT_EQ(record.connections[0].requests, (std::vector<std::string>{"", "1:/mem/a_0002.xrz"}));
}

// Three things differ from a 5S at once: keepalives go unanswered, the handshake has 19 in its
// sixth byte, and the list starts with a session instead of column names. The columns are then
// read in the 5S order, and none of this keeps the check from passing. The file is 14 bytes of
// content plus 11, so 25 B.
TEST_F(DiagnoseTest, MyChron5WithOneSessionAndNoHeaderRowPasses) {
  sim::Options options{.model = sim::Model::MyChron5,
                       .sessions = {session("a_0007.xrz", storedZlib("<hCNF and more"))},
                       .header = false};
  const auto listBytes = std::uint32_t(sim::sessionList(options).size());
  startSim(options);
  Diagnose d = check(simConfig());

  EXPECT_TRUE(d.Run());

  const auto expected =
      opening(d.Config) + skippedStep1() + silentStep2(sim_->UDPPort()) + connectedStep3() +
      familiarStep4("00 00 00 00 06 19 00 00") +
      std::vector<std::string>{
          "5. Session list",
          fmt::format("   OK   1 session listed ({} bytes of CSV in 1 chunk, # s).", listBytes),
          header(listBytes),
          "        columns: no header row; read in the 5S order "
          "name,size,date,hour,nlap,nbest,best,pilota,track_name,veicolo,campionato,venue_type,mode,trk",
          "        newest: a_0007.xrz, 01/05/2025 09:01:07, 11 laps, best 0:41.137, 25 B",
          "6. Test download (a_0007.xrz, not saved)",
          "   OK   25 B in 1 chunk, # s (# KB/s); matches the list.",
          header(25),
          "        first bytes: 78 01 01 0e 00 f1 ff 3c ...",
          "        zlib stream: inflates to 14 B, starting 3c 68 43 4e 46 20 (an AiM XRK file, as expected)",
          "",
          passed};
  EXPECT_EQ(normalised(d.Lines), expected);
}

// One session, a 5S in every other respect, with one thing about the logger
// or the file changed; each changes only the lines named in the case.
TEST_F(DiagnoseTest, FindingsThatDoNotStopTheCheck) {
  const Bytes xrk = storedZlib("<hCNF");  // 16 bytes
  Bytes badSum = xrk;
  // The last byte belongs to the checksum. Changing one bit leaves the header and the block
  // intact, so the file still looks like zlib but fails on inflating.
  badSum.back() ^= 1;
  // The right start with one byte too few; the next one has the right length with a wrong first
  // byte. Together they show that the length and the start are each enough to bring on the remark.
  const Bytes ka235 = [] {
    Bytes b(235, 0);
    b[0] = 0xEC;
    return b;
  }();
  const Bytes ka236ed = [] {
    Bytes b(236, 0);
    b[0] = 0xED;
    return b;
  }();
  const std::string zlibXRK =
      "        zlib stream: inflates to 5 B, starting 3c 68 43 4e 46 (an AiM XRK file, as expected)";
  // One row per finding. Empty braces for a reply leave the simulator's own answer, and for
  // listedSize they list the true size. step2 has an empty first entry because its title contains
  // a port known only once the simulator runs; only the second entry is used. The empty file is
  // the one row whose step 6 begins with FAIL, and even there Run() is true and the report ends
  // with the passing result.
  struct Case {
    const char* name;
    std::optional<Bytes> keepaliveReply;
    std::optional<Bytes> helloReply;
    Bytes data;
    std::optional<std::string> listedSize;
    bool sizeZeroHeader;
    std::vector<std::string> step2;  // empty: the usual 236-byte answer
    std::vector<std::string> step4;  // empty: the familiar 5S answer
    std::string newestSize;
    std::vector<std::string> step6;  // after its title
  } cases[] = {
      {"keepalive of 235 bytes",
       ka235,
       {},
       xrk,
       {},
       false,
       {"", "   OK   The MyChron answered in # ms: 235 bytes, starting ec 00 00 00" + differentRemark + "."},
       {},
       "16 B",
       {"   OK   16 B in 1 chunk, # s (# KB/s); matches the list.", header(16),
        "        first bytes: 78 01 01 05 00 fa ff 3c ...", zlibXRK}},
      {"keepalive of 236 bytes starting ed",
       ka236ed,
       {},
       xrk,
       {},
       false,
       {"", "   OK   The MyChron answered in # ms: 236 bytes, starting ed 00 00 00" + differentRemark + "."},
       {},
       "16 B",
       {"   OK   16 B in 1 chunk, # s (# KB/s); matches the list.", header(16),
        "        first bytes: 78 01 01 05 00 fa ff 3c ...", zlibXRK}},
      {"keepalive of 2 bytes",
       Bytes{0xEC, 0x01},
       {},
       xrk,
       {},
       false,
       {"", "   OK   The MyChron answered in # ms: 2 bytes, starting ec 01" + differentRemark + "."},
       {},
       "16 B",
       {"   OK   16 B in 1 chunk, # s (# KB/s); matches the list.", header(16),
        "        first bytes: 78 01 01 05 00 fa ff 3c ...", zlibXRK}},
      {"unfamiliar HELLO",
       {},
       Bytes{0, 0, 0, 0, 6, 8, 0, 0},
       xrk,
       {},
       false,
       {},
       {"4. Handshake",
        "   NOTE The MyChron answered HELLO with 00 00 00 00 06 08 00 00; a 5S answers ... 06 09 ... and an original "
        "MyChron 5 ... 06 19 .... Carrying on."},
       "16 B",
       {"   OK   16 B in 1 chunk, # s (# KB/s); matches the list.", header(16),
        "        first bytes: 78 01 01 05 00 fa ff 3c ...", zlibXRK}},
      {"HELLO of 5 bytes",
       {},
       Bytes{0, 0, 0, 0, 6},
       xrk,
       {},
       false,
       {},
       {"4. Handshake",
        "   NOTE The MyChron answered HELLO with 00 00 00 00 06; a 5S answers ... 06 09 ... and an original "
        "MyChron 5 ... 06 19 .... Carrying on."},
       "16 B",
       {"   OK   16 B in 1 chunk, # s (# KB/s); matches the list.", header(16),
        "        first bytes: 78 01 01 05 00 fa ff 3c ...", zlibXRK}},
      {"not zlib",
       {},
       {},
       bytesOf("plain text"),
       {},
       false,
       {},
       {},
       "10 B",
       {"   OK   10 B in 1 chunk, # s (# KB/s); matches the list.", header(10),
        "        first bytes: 70 6c 61 69 6e 20 74 65 ...",
        "        This is not a zlib stream. The website expects .xrz sessions to be zlib-compressed XRK; send this "
        "report back."}},
      {"zlib that will not inflate",
       {},
       {},
       badSum,
       {},
       false,
       {},
       {},
       "16 B",
       {"   OK   16 B in 1 chunk, # s (# KB/s); matches the list.", header(16),
        "        first bytes: 78 01 01 05 00 fa ff 3c ...",
        "        zlib header present, but it would not inflate here (the website does its own inflating)."}},
      {"zlib of something other than XRK",
       {},
       {},
       storedZlib("hello"),
       {},
       false,
       {},
       {},
       "16 B",
       {"   OK   16 B in 1 chunk, # s (# KB/s); matches the list.", header(16),
        "        first bytes: 78 01 01 05 00 fa ff 68 ...",
        "        zlib stream: inflates to 5 B, starting 68 65 6c 6c 6f"}},
      {"empty file",
       {},
       {},
       Bytes{},
       {},
       true,
       {},
       {},
       "0 B",
       {"   FAIL 0 B in 0 chunks, # s (# KB/s); matches the list.", header(0), header(0), "        first bytes: ",
        "        This is not a zlib stream. The website expects .xrz sessions to be zlib-compressed XRK; send this "
        "report back."}},
      {"a size other than the list's",
       {},
       {},
       xrk,
       "999",
       false,
       {},
       {},
       "999 B",
       {"   OK   16 B in 1 chunk, # s (# KB/s); the list said 999.", header(16),
        "        first bytes: 78 01 01 05 00 fa ff 3c ...", zlibXRK}},
      {"no listed size",
       {},
       {},
       xrk,
       "",
       false,
       {},
       {},
       "size not listed",
       {"   OK   16 B in 1 chunk, # s (# KB/s); the list gives no size.", header(16),
        "        first bytes: 78 01 01 05 00 fa ff 3c ...", zlibXRK}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The simulator of the previous row is ended before this row's is started, so only one is
    // running at a time.
    sim_.reset();
    sim::Options options{.sessions = {session("a_0001.xrz", c.data, c.listedSize)},
                         .helloReply = c.helloReply,
                         .keepaliveReply = c.keepaliveReply};
    options.faults.sizeZeroHeader = c.sizeZeroHeader;
    // Worked out anew for each row, because the listed size is part of the CSV: "999" and an empty
    // size give lists of different lengths.
    const auto listBytes = std::uint32_t(sim::sessionList(options).size());
    startSim(options);
    Diagnose d = check(simConfig());

    EXPECT_TRUE(d.Run());

    auto step2 = answeredStep2();
    // The title from answeredStep2() is kept, with the port of this row's simulator, and only the
    // finding is exchanged.
    if (!c.step2.empty()) step2[1] = c.step2[1];
    const auto expected = opening(d.Config) + skippedStep1() + step2 + connectedStep3() +
                          (c.step4.empty() ? familiarStep4() : c.step4) +
                          oneSessionList(listBytes, c.newestSize, c.sizeZeroHeader) +
                          std::vector<std::string>{"6. Test download (a_0001.xrz, not saved)"} + c.step6 +
                          std::vector<std::string>{"", passed};
    EXPECT_EQ(normalised(d.Lines), expected);
  }
}

// The silent keepalive in step 2 does not end the check, but the refused connection in step 3
// does: steps 4 to 6 are absent, and a blank line and the result follow the advice directly.
TEST_F(DiagnoseTest, NothingListeningStopsAtStep3) {
  Config c;
  c.DeviceHost = "127.0.0.1";
  c.TCPPort = unusedPort(SOCK_STREAM);
  c.KeepalivePort = unusedPort(SOCK_DGRAM);
  c.Overridden = true;
  Diagnose d = check(shortened(c));

  EXPECT_FALSE(d.Run());

  const auto expected = opening(d.Config) + skippedStep1() + silentStep2(c.KeepalivePort) + refusedStep3(c.TCPPort) +
                        std::vector<std::string>{
                            "", "Result: stopped at step 3. The advice under that step says what to try next."};
  EXPECT_EQ(normalised(d.Lines), expected);
  EXPECT_EQ(d.Verdict(), expected.back());
}

// Step 1 judged from fixed local addresses, with a logger address that is
// not marked as overridden and nothing listening there.
TEST_F(DiagnoseTest, Step1FromTheLocalAddresses) {
  const Words& words = ActiveWords();
  // The advice is taken from the active wording instead of being written out, so a change of
  // wording does not break this test; what is checked is which pieces appear and in what order.
  const std::vector<std::string> advice = indented(words.JoinWiFi) + indented(words.ManualAddress);
  const std::string stoppedStep1 =
      "Result: stopped at step 3. Step 1 is the likely reason: this computer is not on the MyChron's Wi-Fi.";
  const std::string stoppedAdvice = "Result: stopped at step 3. The advice under that step says what to try next.";
  const std::string title = "1. This computer on the MyChron's network";
  const std::string notOn = "   FAIL No 127.0.0.x address, so this computer is not on the MyChron's Wi-Fi.";
  // step1 holds the whole of step 1, title included. A failed step 1 does not end the check, since
  // steps 2 and 3 follow in all rows, but it changes the result at the end, which then names step
  // 1 as the likely reason.
  struct Case {
    const char* name;
    std::vector<LocalAddress> local;
    std::vector<std::string> step1;
    bool blocked;  // the Blocked lines follow the connection's advice
    std::string result;
  } cases[] = {
      {"no address at all",
       {},
       std::vector<std::string>{title, notOn, "        Addresses this computer has: none."} + advice,
       false,
       stoppedStep1},
      {"addresses elsewhere, one link-local",
       {{"wlan0", "192.168.1.20"}, {"eth0", "169.254.10.20"}},
       std::vector<std::string>{title, notOn,
                                "        Addresses this computer has: 192.168.1.20 (wlan0), 169.254.10.20 (eth0).",
                                "        An address starting 169.254 means a network was joined but handed out no "
                                "address."} +
           advice,
       false,
       stoppedStep1},
      {"on the logger's network",
       {{"eth0", "192.168.1.20"}, {"wlan0", "127.0.0.7"}},
       {title, "   OK   127.0.0.7 on wlan0."},
       true,
       stoppedAdvice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.DeviceHost = "127.0.0.1";
    // The ports are looked up again for each row, so that one taken by another program during an
    // earlier row is not used again.
    config.TCPPort = unusedPort(SOCK_STREAM);
    config.KeepalivePort = unusedPort(SOCK_DGRAM);
    Diagnose d = check(shortened(config), c.local);

    EXPECT_FALSE(d.Run());

    auto expected = opening(d.Config) + c.step1 + silentStep2(config.KeepalivePort) + refusedStep3(config.TCPPort);
    // These lines come only when step 1 found an address on the logger's network. The connection
    // was refused although the computer is in the right place, so being on the wrong Wi-Fi no
    // longer explains it.
    if (c.blocked) expected = expected + indented(words.Blocked);
    expected = expected + std::vector<std::string>{"", c.result};
    EXPECT_EQ(normalised(d.Lines), expected);
  }
}

TEST_F(DiagnoseTest, Step1ForAHostOfTwoParts) {
  Config config;
  config.DeviceHost = "127.1";
  config.TCPPort = unusedPort(SOCK_STREAM);
  config.KeepalivePort = unusedPort(SOCK_DGRAM);
  Diagnose d = check(shortened(config), {{"wlan0", "127.2.0.3"}});

  EXPECT_FALSE(d.Run());

  // Four opening lines and the first three of step 1. The lines after them are left out of the
  // comparison, so this test says nothing about how the connection to such a host turns out.
  const std::vector<std::string> head(d.Lines.begin(), d.Lines.begin() + 7);
  const std::vector<std::string> step1 = {"1. This computer on the MyChron's network",
                                          "   FAIL No 127.1.x address, so this computer is not on the MyChron's Wi-Fi.",
                                          "        Addresses this computer has: 127.2.0.3 (wlan0)."};
  EXPECT_EQ(head, opening(d.Config) + step1);
}

// The list consists of its header row alone. There is no "newest" line, step 6 is skipped and its
// title names no file, yet the check passes: a logger with nothing recorded is in order.
TEST_F(DiagnoseTest, LoggerWithoutSessions) {
  sim::Options options{};
  const auto listBytes = std::uint32_t(sim::sessionList(options).size());
  startSim(options);
  Diagnose d = check(simConfig());

  EXPECT_TRUE(d.Run());

  const auto expected =
      opening(d.Config) + skippedStep1() + answeredStep2() + connectedStep3() + familiarStep4() +
      std::vector<std::string>{
          "5. Session list",
          fmt::format("   OK   0 sessions listed ({} bytes of CSV in 1 chunk, # s).", listBytes),
          header(listBytes),
          "        columns: name,size,date,hour,nlap,nbest,best,pilota,track_name,veicolo,campionato,venue_type,mode,trk",
          "6. Test download",
          "   NOTE Skipped: the MyChron has no sessions yet. Record one and run this again.",
          "",
          passed};
  EXPECT_EQ(normalised(d.Lines), expected);
}

TEST_F(DiagnoseTest, ListWhoseRowsNameNoSession) {
  // The first row names a file that is not a session and the second has an empty name. Unlike an
  // empty list, rows that yield no session make step 5 fail. The list is 29 bytes long, so the
  // limit of 48 shows it whole.
  const std::string list = "notes.txt,12,01/05/2025\r\n,5\r\n";
  startSim(sim::Options{.rawList = list});
  Diagnose d = check(simConfig());

  EXPECT_FALSE(d.Run());

  const auto expected =
      opening(d.Config) + skippedStep1() + answeredStep2() + connectedStep3() + familiarStep4() +
      std::vector<std::string>{
          "5. Session list",
          fmt::format("   FAIL 0 sessions listed ({} bytes of CSV in 1 chunk, # s).", list.size()),
          header(std::uint32_t(list.size())),
          "        columns: no header row; read in the 5S order "
          "name,size,date,hour,nlap,nbest,best,pilota,track_name,veicolo,campionato,venue_type,mode,trk",
          "        2 rows did not name a session file and were skipped.",
          "        The list had rows but none named a session file. First bytes: " + Hex(bytesOf(list), 48),
          "",
          "Result: stopped at step 5. The advice under that step says what to try next."};
  EXPECT_EQ(normalised(d.Lines), expected);
}

// A transfer that fails ends the check at its own step, with the steps before it reported as
// usual. The advice depends on the kind of failure: a dropped connection brings the one about the
// Wi-Fi, a senseless answer the one asking for a report.
TEST_F(DiagnoseTest, FailedTransfersStopWithTheirAdvice) {
  const std::string wifi =
      "        The MyChron's Wi-Fi stopped answering, which it sometimes does. Switch the logger off and on, rejoin "
      "its Wi-Fi, and try again.";
  const std::string unexpected =
      "        The MyChron answered in a way this helper does not recognise. At the car, run `tarvel-link diagnose` "
      "and send the report it saves; it shows exactly what the logger said.";
  const sim::Options base{.sessions = {session("a_0001.xrz", storedZlib("<hCNF"))}};
  const auto listBytes = std::uint32_t(sim::sessionList(base).size());
  // tail is everything after the handshake. For the cut-off list it has no header line, as the
  // connection closes before a header is complete. For the impossible size, 536870913 or 2^29 + 1,
  // the list is fetched normally, and the title of step 6 lacks the ", not saved" of a finished
  // download.
  struct Case {
    const char* name;
    sim::Faults faults;
    std::vector<std::string> tail;  // from step 5 on
  } cases[] = {
      {"list cut off",
       {.dropAfter = 10, .faultsOnList = true},
       {"5. Session list",
        "   FAIL The MyChron closed the connection while this helper was waiting for data at byte 0 of session list.",
        wifi, "", "Result: stopped at step 5. The advice under that step says what to try next."}},
      {"session announced at an impossible size",
       {.hugeSize = true},
       oneSessionList(listBytes, "16 B") +
           std::vector<std::string>{
               "6. Test download (a_0001.xrz)",
               "   FAIL The MyChron announced 536870913 bytes for 1:/mem/a_0001.xrz, which cannot be right.",
               unexpected, "", "Result: stopped at step 6. The advice under that step says what to try next."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.reset();
    // A copy, so that the faults of one row do not carry over into the next. The sessions stay the
    // same, which is why one listBytes serves both rows.
    sim::Options options = base;
    options.faults = c.faults;
    startSim(options);
    Diagnose d = check(simConfig());

    EXPECT_FALSE(d.Run());

    EXPECT_EQ(normalised(d.Lines),
              opening(d.Config) + skippedStep1() + answeredStep2() + connectedStep3() + familiarStep4() + c.tail);
  }
}

// With no lines there is no result to repeat, so Verdict() has a text of its own to fall back on.
// Echo is on unless turned off, as check() does for the fixture.
TEST(DiagnoseVerdict, EmptyReport) {
  Diagnose d = NewDiagnose(Config{});
  EXPECT_TRUE(d.Echo);
  EXPECT_TRUE(d.Lines.empty());
  EXPECT_EQ(d.Verdict(), "Result: see the report.");
}

TEST(DiagnoseSaveReport, NamedAfterTheLocalTimeWithAFinalNewline) {
  testsupport::TempDir dir;
  // A zone three hours east of UTC, so that a name in UTC would show.
  struct Zone {
    // In TZ the sign counts westwards, so "XYZ-3" is three hours ahead of UTC. tzset() makes the C
    // library take up the change, and the destructor removes it again even when an ASSERT leaves
    // the test early.
    Zone() { ::setenv("TZ", "XYZ-3", 1), ::tzset(); }
    ~Zone() { ::unsetenv("TZ"), ::tzset(); }
  } east;
  Diagnose d = NewDiagnose(Config{});
  d.Lines = {"Tarvel Vero diagnose", "", "Result: see the report."};
  // Broken-down local time, with months counted from 0 and years from 1900. It has to be converted
  // while the zone above is in force: 14:05:09 there is 11:05:09 UTC, so a name in UTC would end
  // in 110509.
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 3;
  tm.tm_hour = 14;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  // The extra 750 ms must not be rounded up: the name ends in 140509 and not 140510.
  const auto when = system_clock::from_time_t(std::mktime(&tm)) + 750ms;
  // Neither of the two folders exists yet, so saving has to make both.
  const fs::path folder = dir.Path() / "Downloads" / "MyChron";

  auto saved = d.SaveReport(folder, when);

  ASSERT_TRUE(saved) << saved.error().Error();
  EXPECT_EQ(*saved, folder / "duziror-eved-diagnose-20250303-140509.txt");
  std::ifstream in(*saved, std::ios::binary);
  // Read in binary to compare the exact bytes: one newline after each line, including the empty
  // one and the last.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Tarvel Vero diagnose\n\nResult: see the report.\n");
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(*saved).permissions() & fs::perms::all, fs::perms(0644));
}

// The capture takes the report's name with ".pcap", the next free one when
// a report or a capture of that name is there, and the report saved for the
// same moment goes beside it under the same name.
TEST(DiagnoseSaveReport, TheCaptureAndTheReportShareOneName) {
  testsupport::TempDir dir;
  const auto when = fixedNow;
  // Only the file name of this is used, as each row gets a folder of its own and dir stays empty.
  const fs::path base = reportBase(dir.Path(), when);
  // existing lists the endings already in the folder, added to the shared name. A name counts as
  // free only if neither the report nor the capture is there, so a lone .pcap pushes the report on
  // to -2 as well. In the last row -2 is held by a report alone, and both move to -3.
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::string suffix;
  } cases[] = {
      {"free", {}, ""},
      {"a report there", {".txt"}, "-2"},
      {"a capture there", {".pcap"}, "-2"},
      {"both, and a -2 report", {".txt", ".pcap", "-2.txt"}, "-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir folder;
    const std::string stem = fs::path(base).filename().string();
    for (const auto& e : c.existing) folder.Write(stem + e, "theirs");
    Diagnose d = NewDiagnose(Config{});
    // This comes before SaveReport(), which then uses the name settled here. If the report looked
    // for a free name by itself, the capture just placed could push it on to the next suffix and
    // the pair would be split.
    ASSERT_TRUE(d.CaptureBeside(folder.Path(), when));
    ASSERT_TRUE(d.Config.Capture);
    EXPECT_EQ(d.Config.Capture->Path(), folder.Path() / (stem + c.suffix + ".pcap"));
    d.Lines = {"Result: see the report."};
    auto saved = d.SaveReport(folder.Path(), when);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, folder.Path() / (stem + c.suffix + ".txt"));
    // The files that were there first must keep their content, whichever name was chosen.
    for (const auto& e : c.existing) {
      std::ifstream in(folder.Path() / (stem + e), std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs") << e;
    }
  }
}

// A file that cannot be opened gives an empty string, which the comparisons below report as a
// difference, since they expect some text.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DiagnoseSaveReport, ATakenNameGetsTheNextFreeSuffixAndNothingIsReplaced) {
  testsupport::TempDir dir;
  const fs::path folder = dir.Path() / "MyChron";
  fs::create_directories(folder);
  const std::string stem = "duziror-eved-diagnose-" + [] {
    // Converted in whatever zone the test runs in, because the report is named after the local
    // time while fixedNow is set in UTC.
    std::time_t t = system_clock::to_time_t(fixedNow);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return std::string(buf);
  }();
  // "-2" is taken by a link to nowhere: a name that is taken in any way is
  // passed over, and nothing is written through the link.
  fs::create_symlink(dir.Path() / "nowhere", folder / (stem + "-2.txt"));
  Diagnose d = NewDiagnose(Config{});

  std::vector<fs::path> paths;
  // The same folder and moment three times over. The first report gets the plain name, the second
  // passes over -2 because of the link and takes -3, and the third takes -4.
  for (int i = 1; i <= 3; ++i) {
    d.Lines = {"report " + std::to_string(i)};
    auto saved = d.SaveReport(folder, fixedNow);
    ASSERT_TRUE(saved) << saved.error().Error();
    paths.push_back(*saved);
  }

  EXPECT_EQ(paths,
            (std::vector<fs::path>{folder / (stem + ".txt"), folder / (stem + "-3.txt"), folder / (stem + "-4.txt")}));
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(slurp(paths[i - 1]), "report " + std::to_string(i) + "\n");
  // Had anything been written through the link, this file would now exist.
  EXPECT_FALSE(fs::exists(dir.Path() / "nowhere"));
}

// Sixteen threads save for the same moment, so they compete for the same names and also for making
// the folder, which does not exist beforehand. Looking for a free name and then writing to it in
// two separate steps could let two threads settle on one file.
TEST(DiagnoseSaveReport, ChecksEndingInTheSameSecondKeepEveryReport) {
  testsupport::TempDir dir;
  const fs::path folder = dir.Path() / "MyChron";
  constexpr int racers = 16;
  // Sized in advance and never resized, so each thread can write to its own element without a
  // lock.
  std::vector<std::optional<fs::path>> saved(racers);
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all the threads
    // before the results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < racers; ++i) {
      // i is captured by value, as the loop changes it while the threads are running.
      threads.emplace_back([&, i] {
        Diagnose d = NewDiagnose(Config{});
        d.Lines = {"report " + std::to_string(i)};
        if (auto path = d.SaveReport(folder, fixedNow)) saved[i] = *path;
      });
    }
  }
  // Two reports under one name would count once in the set, and one of them would fail the
  // comparison of its content.
  std::set<fs::path> names;
  for (int i = 0; i < racers; ++i) {
    ASSERT_TRUE(saved[i]) << i;
    names.insert(*saved[i]);
    EXPECT_EQ(slurp(*saved[i]), "report " + std::to_string(i) + "\n");
  }
  EXPECT_EQ(names.size(), std::size_t(racers));
  // Exactly as many entries as reports, so no temporary or half-written file is left behind
  // either.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), racers);
}

TEST(DiagnoseSaveReport, FolderThatCannotBeMade) {
  testsupport::TempDir dir;
  // A plain file where a folder would have to be. Nothing can be made below it, and the system's
  // own error, ENOTDIR, is to reach the caller instead of an exception.
  const fs::path file = dir.Write("taken", "x");
  Diagnose d = NewDiagnose(Config{});
  d.Lines = {"Tarvel Vero diagnose"};

  auto saved = d.SaveReport(file / "reports", fixedNow);

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, ENOTDIR);
  EXPECT_FALSE(fs::exists(file / "reports"));
}

}  // namespace
}  // namespace vero
