// ctest-labels: threads
// The MyChron client against the logger simulator on loopback: the retry
// loop and its warnings, downloads that resume on a new connection after the
// logger's faults, cancelling, the session look-up, and the checks on a
// downloaded file.
#include "link/mychron.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <thread>

#include "base/log.h"
#include "sim.h"
#include "support/log_lines.h"
#include "support/threads.h"

namespace vero {
namespace {

using testsupport::hasTimedLine;

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Binding to port 0 makes the kernel pick a free port, and closing the socket leaves nothing
// listening there. A connection to it is then refused at once, so tests of an unreachable logger
// need not wait for a timeout.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel fills in the port in network byte order, while the config takes a plain number.
  return ntohs(addr.sin_port);
}

// Short timings keep the failing and retrying tests within fractions of a second, and the time
// limits in those tests are worked out from them. Attempts keeps its default, which the fault
// tests see as "attempt 2 of 8".
Config fastConfig(int tcpPort, int udpPort) {
  Config config;
  config.DeviceHost = "127.0.0.1";
  config.TCPPort = tcpPort;
  config.KeepalivePort = udpPort;
  config.FrameTimeout = 300ms;
  config.ConnectTimeout = 300ms;
  // This is the first wait only. The next one is twice as long, so three attempts wait 0.1 s and
  // then 0.2 s.
  config.RetryDelay = 100ms;
  config.KeepaliveInterval = 50ms;
  return config;
}

// Holds a running simulator and a config that points at the ports it was given. Tests change the
// config before they build their client from it, and declare the client after the fixture, so the
// client is destroyed while the simulator still exists.
struct SimFixture {
  explicit SimFixture(sim::Options options) {
    auto started = sim::Simulator::Start(std::move(options));
    // A constructor cannot use the ASSERT macros, since they return a value-less result from the
    // function, so the failure is recorded this way.
    if (!started) ADD_FAILURE() << started.error();
    logger = std::move(*started);
    config = fastConfig(logger->TCPPort(), logger->UDPPort());
  }
  std::unique_ptr<sim::Simulator> logger;
  Config config;
};

double secondsSince(steady_clock::time_point t) {
  return std::chrono::duration<double>(steady_clock::now() - t).count();
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". The word counted here, "WARNING", cannot overlap itself.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What the bytes of the list say: no row (nothing, blanks, NULs, a header
// alone) is an empty logger; rows without one session among them are a reply
// that is not a list, told as an unexpected reply with its advice.
TEST(MyChron, AListThatIsNotAListIsAnUnexpectedReply) {
  struct Case {
    const char* what;
    std::string list;
    std::optional<std::size_t> sessions;  // none: refused
  };
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes inside the string. Built from a plain literal, it would end
  // after the first two bytes.
  const std::string binary = "\x78\x9c\x00\x01\xff\xfe\x10\x80garbage\x00\x7f"s;
  const Case cases[] = {
      {"nothing", "", 0},
      {"blank lines and NULs", "\r\n  \n\0\0\0\n"s, 0},
      {"a header alone", "name,size,date,hour,nlap,best\r\n", 0},
      {"binary bytes", binary, std::nullopt},
      {"binary bytes on many lines", binary + "\n" + binary + "\r\n" + binary, std::nullopt},
      {"a header, then rows naming no session", "name,size\r\n../x,1\r\nnotes.txt,2\r\n", std::nullopt},
      {"one session among odd rows", "name,size\r\nnotes.txt,2\r\na_0001.xrz,10\r\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimFixture s(sim::Options{.rawList = c.list});
    // With one attempt the result comes from the first reply, with no reconnecting in between.
    s.config.Attempts = 1;
    MyChron client(s.config);
    CaptureStderr();
    auto got = client.ListSessions();
    GetCapturedStderr();
    // This asks whether a count is expected at all, not whether it is above zero: an expected 0
    // still has to be a successful, empty list.
    if (c.sessions) {
      ASSERT_TRUE(got) << got.error().Message;
      EXPECT_EQ(got->size(), *c.sessions);
      continue;
    }
    ASSERT_FALSE(got) << got->size() << " sessions";
    EXPECT_EQ(got.error().Kind, DeviceErrorKind::UnexpectedReply);
    EXPECT_THAT(got.error().Message, HasSubstr("The MyChron's session list could not be read"));
    EXPECT_THAT(got.error().Advice(), HasSubstr("answered in a way this helper does not recognise"));
  }
}

// A warning announces a coming retry, so a client with one attempt must return the error without
// logging any.
TEST(MyChron, SingleAttemptRefusedFailsAtOnceWithoutWarning) {
  Config config = fastConfig(closedPort(), closedPort());
  config.Attempts = 1;
  MyChron client(config);
  CaptureStderr();
  auto began = steady_clock::now();
  auto got = client.ListSessions();
  double took = secondsSince(began);
  std::string log = GetCapturedStderr();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Kind, DeviceErrorKind::Unreachable);
  EXPECT_EQ(count(log, "WARNING"), 0u) << log;
  // The limit lies below the 300 ms connect timeout, so a pass shows that the refusal itself ended
  // the attempt.
  EXPECT_LT(took, 0.2);
}

// Three attempts have two waits between them, hence two warnings. The last failure gets no warning
// and comes back as the returned error.
TEST(MyChron, RetriesWithGrowingWaits) {
  Config config = fastConfig(closedPort(), closedPort());
  config.Attempts = 3;
  MyChron client(config);
  // Kept without its closing full stop, because the tests below use it both as the whole message
  // and as the middle of a longer warning.
  const std::string refused = "127.0.0.1 refused the connection on port " + std::to_string(config.TCPPort) +
                              ". The MyChron takes one connection at a time, so Race Studio (or another copy of this "
                              "helper) may be holding it";
  CaptureStderr();
  auto began = steady_clock::now();
  auto got = client.ListSessions();
  double took = secondsSince(began);
  std::string log = GetCapturedStderr();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, refused + ".");
  EXPECT_EQ(count(log, "WARNING"), 2u) << log;
  EXPECT_THAT(log, HasSubstr("[device] WARNING: Reading the session list failed: " + refused +
                             ". Reconnecting in 0.1 s (attempt 2 of 3).\n"));
  EXPECT_THAT(log, HasSubstr("[device] WARNING: Reading the session list failed: " + refused +
                             ". Reconnecting in 0.2 s (attempt 3 of 3).\n"));
  // The waits add up to 0.1 + 0.2 = 0.3 s. Two equal waits of 0.1 s would end too early and fail
  // here.
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 1.0);
}

// Listing leaves the connection open and the download uses it again, which matters because the
// logger takes one connection at a time. The simulator's record proves it: one accepted connection
// carrying both requests.
TEST(MyChron, ListsThenDownloadsOverOneConnection) {
  auto sessions = sim::generateSessions(3, 5000);
  // With 2048 bytes to a chunk, a file of 5000 arrives as 2048 + 2048 + 904. The progress calls
  // and the chunk count below follow from that.
  SimFixture s(sim::Options{.sessions = sessions, .chunk = 2048});
  MyChron client(s.config);
  CaptureStderr();
  auto list = client.ListSessions();
  ASSERT_TRUE(list) << list.error().Message;
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(client.LastList(), *list);
  EXPECT_EQ(client.LastTrace().Headers.size(), 1u);

  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  auto file = client.Download((*list)[1],
                              [&](std::int64_t got, std::int64_t total) { progress.emplace_back(got, total); });
  std::string log = GetCapturedStderr();
  ASSERT_TRUE(file) << file.error().Message;
  EXPECT_EQ(*file, sessions[1].data);
  // Progress gives the running total after each chunk, not the size of the chunk, and ends exactly
  // on the full size.
  EXPECT_EQ(progress, (decltype(progress){{2048, 5000}, {4096, 5000}, {5000, 5000}}));
  // The trace now describes the download alone; the list request before it is not added in.
  EXPECT_EQ(client.LastTrace().Chunks, 3);
  EXPECT_EQ(client.LastTrace().Bytes, 5000);
  EXPECT_THAT(log, HasSubstr("[device] the MyChron lists 3 sessions\n"));
  EXPECT_TRUE(hasTimedLine(log, "[device] a_0002.xrz: 5 KB in ", " s")) << log;
  EXPECT_EQ(count(log, "WARNING"), 0u) << log;

  sim::Record record = s.logger->Recorded();
  ASSERT_EQ(record.accepted, 1);
  // A request for the list is recorded as an empty path, a download as the full path on the
  // logger.
  EXPECT_EQ(record.connections[0].requests, (std::vector<std::string>{"", "1:/mem/a_0002.xrz"}));
  client.Finish();
  // The simulator notices the closed connection on its own time, so the test waits for it instead
  // of looking once.
  EXPECT_TRUE(s.logger->WaitUntil([](const sim::Record& r) { return !r.connectionOpen; }, 2000ms));
  // Usable again after Finish: the next operation connects afresh.
  ASSERT_TRUE(client.ListSessions());
  EXPECT_EQ(s.logger->Recorded().accepted, 2);
}

// A logger fault on the first connection: the download is retried with a
// warning, resumes on the second connection from the bytes already held, and
// arrives whole.
struct FaultCase {
  const char* name;
  // Applied to the first connection only, so that the second one can finish the download.
  sim::Faults faults;
  std::string warning;  // part of the retry warning
  // GoogleTest finds this by argument-dependent look-up and prints the case's name instead of its
  // raw bytes.
  friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

class MyChronFault : public testing::TestWithParam<FaultCase> {};

TEST_P(MyChronFault, DownloadArrivesWhole) {
  const FaultCase& c = GetParam();
  auto sessions = sim::generateSessions(1, 1000);
  // Chunks of 256 split the 1000 bytes at offsets 0, 256, 512 and 768, the numbers that appear in
  // the expected warnings.
  SimFixture s(sim::Options{.sessions = sessions, .chunk = 256, .connectionFaults = {{1, c.faults}}});
  MyChron client(s.config);
  // The look-up runs before the log is captured, so that the captured text holds the download's
  // messages only.
  auto session = client.Session("a_0001.xrz");
  ASSERT_TRUE(session) << session.error().Message;
  CaptureStderr();
  auto file = client.Download(*session);
  std::string log = GetCapturedStderr();
  ASSERT_TRUE(file) << file.error().Message << log;
  EXPECT_EQ(*file, sessions[0].data);
  EXPECT_THAT(log, HasSubstr("[device] WARNING: Downloading a_0001.xrz failed: " + c.warning));
  EXPECT_THAT(log, HasSubstr("Reconnecting in 0.1 s (attempt 2 of 8).\n"));

  sim::Record record = s.logger->Recorded();
  // The two references below index the first two connections, so the test must stop here if there
  // was no reconnect.
  ASSERT_GE(record.connections.size(), 2u);
  const auto& first = record.connections[0].offsets;
  const auto& second = record.connections[1].offsets;
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // The second connection asks first for the data whose answer was lost,
  // and never for the start of the file again.
  EXPECT_EQ(second.front(), first.back()) << c.name;
  EXPECT_EQ(std::count(second.begin(), second.end(), 0u), 0) << c.name;
}

// The byte in each warning follows from the chunk size. After a drop at 600, two whole chunks are
// held, so the client is waiting at 2 x 256 = 512. A stall at 600 still lets the third chunk
// through, so the wait is at 768. The wrong offset hits the second data reply, which claims 257
// where 256 was asked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, MyChronFault,
    testing::Values(
        FaultCase{"drop",
                  {.dropAfter = 600},
                  "The MyChron closed the connection while this helper was waiting for data at byte 512 of "
                  "1:/mem/a_0001.xrz."},
        FaultCase{"stall",
                  {.stallAfter = 600},
                  "The MyChron went quiet while this helper was waiting for data at byte 768 of 1:/mem/a_0001.xrz."},
        FaultCase{"wrongOffset", {.wrongOffset = 2}, "The MyChron sent data for byte 257 when byte 256 was asked for."},
        FaultCase{"badChecksum",
                  {.badChecksum = 2},
                  "The MyChron's reply could not be read: a STCP frame failed its checksum"}),
    [](const auto& info) { return info.param.name; });

// The first connection drops with 512 bytes held, and the second answers the request for byte 512
// with data from 0. The client has to discard what it holds and begin again; appending would put
// the first 512 bytes into the file twice.
TEST(MyChron, LoggerThatRestartsAtZeroStillDeliversTheWholeFile) {
  auto sessions = sim::generateSessions(1, 1000);
  sim::Options options{.sessions = sessions, .chunk = 256, .connectionFaults = {{1, {.dropAfter = 600}}}};
  options.faults.restartAtZero = true;
  SimFixture s(std::move(options));
  MyChron client(s.config);
  CaptureStderr();
  // A name alone is enough to download: no list was read, and the size is left unset.
  auto file = client.Download(SessionInfo{.Name = "a_0001.xrz"});
  std::string log = GetCapturedStderr();
  ASSERT_TRUE(file) << file.error().Message << log;
  EXPECT_EQ(*file, sessions[0].data);
  EXPECT_THAT(log, HasSubstr("[device] WARNING: 1:/mem/a_0001.xrz: the MyChron did not resume at byte 512; "
                             "starting again from 0\n"));
  sim::Record record = s.logger->Recorded();
  // Starting again from 0 happens on the second connection itself and does not cost a third.
  ASSERT_EQ(record.connections.size(), 2u);
  EXPECT_EQ(record.connections[1].offsets.front(), 512u);
}

// Cancelling has to do two things: wake a client that is sleeping between attempts, and stay in
// force, so that later calls fail without touching the network.
TEST(MyChron, CancelDuringARetryWaitEndsItForGood) {
  SimFixture s(sim::Options{.faults = {.closeOnAccept = true}});
  // The wait is made far longer than the 0.3 s allowed below, so only the cancel can explain an
  // early return.
  s.config.RetryDelay = 5s;
  MyChron client(s.config);
  // Written by the cancelling thread before it calls Cancel, and read here only after ListSessions
  // has returned because of that call.
  steady_clock::time_point cancelledAt;
  // Taken outside the lambda, because inside it the id would be that of the cancelling thread.
  const pid_t clientThread = testsupport::ThreadId();
  // Declared after the client and the simulator, so its destructor joins the thread before either
  // of them is destroyed.
  std::jthread canceller([&] {
    // Cancel once the first attempt has failed and the retry wait has begun.
    s.logger->WaitUntil([](const sim::Record& r) { return r.accepted >= 1 && !r.connectionOpen; }, 3000ms);
    // A closed connection alone does not show that the wait has begun; the client's thread being
    // asleep does.
    ASSERT_TRUE(testsupport::WaitUntilAsleep(clientThread));
    cancelledAt = steady_clock::now();
    client.Cancel();
  });
  CaptureStderr();
  auto got = client.ListSessions();
  GetCapturedStderr();
  double late = secondsSince(cancelledAt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Kind, DeviceErrorKind::Cancelled);
  EXPECT_EQ(got.error().Message, "Stopped from the Tarvel Vero menu.");
  EXPECT_LT(late, 0.3);

  int accepted = s.logger->Recorded().accepted;
  auto began = steady_clock::now();
  auto again = client.Download(SessionInfo{.Name = "a_0001.xrz"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Kind, DeviceErrorKind::Cancelled);
  EXPECT_FALSE(client.ListSessions());
  EXPECT_LT(secondsSince(began), 0.05);
  // The count has not moved since the cancel, so neither of the two later calls opened a
  // connection.
  EXPECT_EQ(s.logger->Recorded().accepted, accepted);
  // Cancelling a second time is allowed.
  client.Cancel();
}

// A look-up goes through the list already held and asks the logger again only for a well-formed
// name that is not in it. The number of list requests after each step shows which path was taken.
TEST(MyChron, SessionLookUp) {
  SimFixture s(sim::Options{.sessions = sim::generateSessions(12, 100)});
  MyChron client(s.config);
  // Sums over all connections, so the count would stay right even if the client had reconnected.
  auto listRequests = [&] {
    std::size_t n = 0;
    for (const auto& c : s.logger->Recorded().connections)
      n += std::size_t(std::count(c.requests.begin(), c.requests.end(), ""));
    return n;
  };
  ASSERT_TRUE(client.ListSessions());
  ASSERT_EQ(listRequests(), 1u);

  // The case of the name does not matter for finding it, and the result carries the logger's own
  // spelling.
  auto found = client.Session("A_0012.XRZ");
  ASSERT_TRUE(found) << found.error().Message;
  EXPECT_EQ(found->Name, "a_0012.xrz");
  EXPECT_EQ(listRequests(), 1u);

  // A name that breaks the file-name rule is turned down before any request is sent.
  auto notName = client.Session("notes.txt");
  ASSERT_FALSE(notName);
  EXPECT_EQ(notName.error().Kind, DeviceErrorKind::NotFound);
  EXPECT_EQ(notName.error().Message, "notes.txt is not a session file name.");
  EXPECT_EQ(listRequests(), 1u);

  // This name is well formed, so the list is read once more before the client gives up: the count
  // goes from 1 to 2.
  auto unknown = client.Session("b_0099.xrz");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Kind, DeviceErrorKind::NotFound);
  EXPECT_EQ(unknown.error().Message, "The MyChron has no session called b_0099.xrz.");
  EXPECT_EQ(listRequests(), 2u);
}

// The file wins over the list: the 990 bytes that arrived are returned in full, and the listed
// 1000 only leads to a warning.
TEST(MyChron, ListedSizeMismatchIsAWarningOnly) {
  auto sessions = sim::generateSessions(1, 990);
  sessions[0].listedSize = "1000";
  SimFixture s(sim::Options{.sessions = sessions});
  MyChron client(s.config);
  auto session = client.Session("a_0001.xrz");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Bytes, 1000);
  CaptureStderr();
  auto file = client.Download(*session);
  std::string log = GetCapturedStderr();
  ASSERT_TRUE(file) << file.error().Message;
  EXPECT_EQ(file->size(), 990u);
  EXPECT_THAT(log, HasSubstr("[device] WARNING: a_0001.xrz: the list says 1000 bytes, 990 arrived\n"));
}

// The client still has its default number of attempts, so the single accepted connection shows
// that this error ends the loop by its kind and not for lack of attempts.
TEST(MyChron, EmptyFileIsNotRetried) {
  sim::SessionFile empty{.name = "a_0001.xrz"};
  SimFixture s(sim::Options{.sessions = {empty}, .faults = {.sizeZeroHeader = true}});
  MyChron client(s.config);
  auto file = client.Download(SessionInfo{.Name = "a_0001.xrz"});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Kind, DeviceErrorKind::UnexpectedReply);
  EXPECT_EQ(file.error().Message, "The MyChron sent an empty file for a_0001.xrz.");
  EXPECT_EQ(s.logger->Recorded().accepted, 1);
}

TEST(MyChron, NotFoundIsNotRetried) {
  Config config = fastConfig(closedPort(), closedPort());
  MyChron client(config);
  auto began = steady_clock::now();
  EXPECT_FALSE(client.Session("../etc/passwd"));
  // The limit is shorter than the first retry wait of 0.1 s, so even one retry would fail the
  // test.
  EXPECT_LT(secondsSince(began), 0.05);
}

// compressBound gives the largest size the result can have. compress then sets n to the size
// really used, and the buffer is cut to it so that no stray bytes follow the stream.
Bytes deflated(std::string_view text) {
  uLongf n = compressBound(uLong(text.size()));
  Bytes out(n);
  compress(out.data(), &n, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()));
  out.resize(n);
  return out;
}

// The first two bytes of a zlib stream, read as one big-endian number, must divide by 31. 0x789C
// is 30876 = 31 x 996 and passes; 0x7800 is 30720 and leaves 30. Fewer than two bytes can never
// pass.
TEST(MyChron, LooksLikeZlib) {
  struct {
    Bytes bytes;
    bool zlib;
  } cases[] = {
      {{0x78, 0x9C}, true}, {{0x78, 0xDA}, true}, {{0x78, 0x01, 0x00}, true}, {{0x78, 0x00}, false},
      {{0x78}, false},      {{}, false},          {{0x79, 0x9C}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksLikeZlib(c.bytes), c.zlib) << Hex(c.bytes, 4);
}

TEST(MyChron, InflateZlib) {
  // The repeated letter shrinks to a tiny stream, so the 100005 bytes that come out are many times
  // the input's size.
  const std::string text = "<hCNF" + std::string(100000, 'x');
  Bytes stream = deflated(text);
  auto whole = inflateZlib(stream);
  ASSERT_TRUE(whole);
  EXPECT_EQ(asText(*whole), text);

  Bytes corrupt = stream;
  corrupt[corrupt.size() / 2] ^= 0x55;
  Bytes badSum = stream;
  // The stream ends with a checksum of the text, so here the data is intact and only the sum
  // disagrees.
  badSum.back() ^= 1;
  // Five bytes are the four of the checksum and the last one of the compressed data.
  Bytes truncated(stream.begin(), stream.end() - 5);
  Bytes badHeader = stream;
  // Changing one bit of the second byte breaks the division by 31.
  badHeader[1] ^= 1;
  for (const Bytes& bad : {corrupt, badSum, truncated, badHeader, Bytes(stream.begin(), stream.begin() + 6)}) {
    EXPECT_FALSE(inflateZlib(bad)) << bad.size();
  }
  // The smallest stream is 8 bytes: more than 6 are needed at all.
  auto empty = inflateZlib(deflated(""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(MyChron, Plural) {
  // Only 1 takes no ending; zero counts as plural.
  EXPECT_EQ(plural(1), "");
  EXPECT_EQ(plural(0), "s");
  EXPECT_EQ(plural(2), "s");
}

}  // namespace
}  // namespace vero
