// ctest-labels: threads
// The logger simulator's own behaviour, pinned with a raw loopback client
// and the frame codec: the greeting forms, the keepalive, the session list
// bytes, chunks at offsets, the one-connection rule, the faults, and the
// executable's ready line and clean exit.
#include "sim.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "link/frame.h"
#include "link/sessions.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using vero::Bytes;

// Starts a simulator inside the test process, or its executable as a child, and talks to it over
// loopback with Client, which reads replies through the frame codec. A typical test sends a
// request, reads the reply frame and compares it; what the simulator saw is read back from
// Recorded. The simulator works beside the test, so WaitUntil comes before a step that depends on
// it having accepted, read or noticed a close. fetch and downloadAcrossDrops build whole downloads
// from those steps, the second one over several connections.
std::unique_ptr<sim::Simulator> startSim(sim::Options options) {
  auto started = sim::Simulator::Start(std::move(options));
  EXPECT_TRUE(started) << started.error();
  return started ? std::move(*started) : nullptr;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A bare TCP client speaking frames to the simulator.
class Client final : public vero::ByteSource {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in a = loopback(port);
    // A refused connection is no failure here: the error number is kept for the test to judge, and
    // 0 means connected.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) connectErrno = errno;
  }
  ~Client() override { ::close(fd_); }

  int connectErrno = 0;

  // A failed send shows up at the next read.
  void Send(vero::ByteView bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // The frame reader draws its bytes through Receive below, so a timeout or a close found there
  // comes back as this call's error.
  std::expected<vero::Frame, vero::ReadError> Next(std::chrono::milliseconds limit = 3s) {
    return reader_.Next(limit, nullptr);
  }
  // True when nothing at all arrives within the time given.
  bool QuietFor(std::chrono::milliseconds limit) {
    // A close by the other side also makes the socket readable, so it counts as something
    // arriving.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, int(limit.count())) == 0;
  }

  std::expected<std::size_t, vero::SockError> Receive(std::span<std::uint8_t> into, vero::Duration limit,
                                                      const vero::StopCheck&) override {
    // poll bounds the wait, since the socket is a blocking one and recv alone could wait forever.
    // A timeout, a close and a failed read each give their own error, which the fault tests tell
    // apart by its text.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())) == 0)
      return std::unexpected(vero::SockError(vero::errTimedOut));
    const ssize_t got = ::recv(fd_, into.data(), into.size(), 0);
    if (got == 0) return std::unexpected(vero::SockError(vero::errPeerClosed));
    if (got < 0) return std::unexpected(vero::SockError::IO(std::strerror(errno)));
    return std::size_t(got);
  }

 private:
  int fd_;
  vero::FrameReader reader_{*this};
};

vero::Frame frameOrFail(Client& c) {
  auto f = c.Next();
  EXPECT_TRUE(f) << (f ? "" : vero::readErrorText(f.error()));
  return f ? *f : vero::Frame{};
}

// Reads a whole file the way the client does: request, header, chunks.
Bytes fetch(Client& c, const std::string& path) {
  c.Send(vero::commandMessage({path}));
  const std::uint32_t size = vero::le32(frameOrFail(c).Payload, 16);
  Bytes data;
  while (data.size() < size) {
    // Each request names the number of bytes already held as the offset wanted next, so the data
    // arrives in order without gaps.
    c.Send(vero::ackMessage(std::uint32_t(data.size())));
    const vero::Frame f = frameOrFail(c);
    // A data frame is four bytes of offset and then the data. The length is tested first so that
    // the offset is not read from a shorter payload, and a frame with no data has to end the loop,
    // as data would not grow.
    if (f.Payload.size() <= 4 || vero::le32(f.Payload, 0) != data.size()) {
      ADD_FAILURE() << "bad data frame " << f.Summary();
      break;
    }
    data.insert(data.end(), f.Payload.begin() + 4, f.Payload.end());
  }
  return data;
}

Bytes inflate(const Bytes& z) {
  // Room for stored blocks and for telemetry, which deflates about 3.4 times.
  Bytes out(z.size() * 8 + 64);
  // len goes in as the room available and comes back as the number of bytes written. A failure,
  // too little room included, gives an empty result, which the callers catch by asking for at
  // least five bytes.
  uLongf len = out.size();
  if (uncompress(out.data(), &len, z.data(), z.size()) != Z_OK) return {};
  out.resize(len);
  return out;
}

TEST(Sim, GreetsAsEachModel) {
  struct {
    sim::Options options;
    std::uint8_t byte5;
  } cases[] = {
      {{.model = sim::Model::MyChron5S}, 0x09},
      {{.model = sim::Model::MyChron5}, 0x19},
      {{.faults = {.helloUnfamiliar = true}}, 0x08},
  };
  for (auto& c : cases) {
    auto s = startSim(c.options);
    Client client(s->TCPPort());
    client.Send(vero::helloMessage());
    const vero::Frame reply = frameOrFail(client);
    EXPECT_EQ(reply.Payload, (Bytes{0, 0, 0, 0, 6, c.byte5, 0, 0}));
    const sim::Record r = s->Recorded();
    ASSERT_EQ(r.connections.size(), 1u);
    EXPECT_EQ(r.connections[0].frames, std::vector<Bytes>{vero::helloMessage()});
  }
}

TEST(Sim, KeepaliveAnsweredByA5SOnly) {
  auto ask = [](sim::Simulator& s) -> std::optional<Bytes> {
    const std::size_t before = s.Recorded().keepalives.size();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(s.UDPPort());
    ::sendto(fd, "aim-ka", 6, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    // Waiting for the record to grow shows that the datagram arrived, so silence afterwards is the
    // simulator's choice and not a late or lost request.
    EXPECT_TRUE(s.WaitUntil([&](const sim::Record& r) { return r.keepalives.size() > before; }, 2s));
    std::optional<Bytes> reply;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 300) == 1) {
      Bytes buf(2048);
      // recv gives -1 on failure; the floor of 0 keeps that from becoming a huge size when
      // converted to unsigned.
      buf.resize(std::size_t(std::max<ssize_t>(0, ::recv(fd, buf.data(), buf.size(), 0))));
      reply = buf;
    }
    ::close(fd);
    return reply;
  };
  auto s5s = startSim({.model = sim::Model::MyChron5S});
  auto reply = ask(*s5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 236u);
  EXPECT_EQ(Bytes(reply->begin(), reply->begin() + 4), (Bytes{0xEC, 0, 0, 0}));
  const std::vector<Bytes> aimKa = {{'a', 'i', 'm', '-', 'k', 'a'}};
  EXPECT_EQ(s5s->Recorded().keepalives, aimKa);

  s5s->SetKeepaliveAnswering(false);
  EXPECT_FALSE(ask(*s5s));

  auto s5 = startSim({.model = sim::Model::MyChron5});
  EXPECT_FALSE(ask(*s5));
  // A reply given in the options is sent even by the model that was silent just above, and
  // unchanged.
  auto custom = startSim({.model = sim::Model::MyChron5, .keepaliveReply = Bytes(235, 1)});
  EXPECT_EQ(ask(*custom), Bytes(235, 1));
}

// Two simulators never share a keepalive port: the second would take the
// first one's datagrams and answer for it.
TEST(Sim, AKeepalivePortInUseIsNotTakenAgain) {
  auto first = startSim({.model = sim::Model::MyChron5});
  auto second = sim::Simulator::Start({.udpPort = first->UDPPort()});
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error(), testing::HasSubstr(fmt::format("cannot bind 127.0.0.1:{}", first->UDPPort())));
}

TEST(Sim, ServesTheListAndReadsBackThroughTheParser) {
  auto sessions = sim::generateSessions(2, 300);
  sessions[0].driver = "Smith, \"Jr\"";
  sessions[1].track = "Lonato, South";
  sessions[1].listedSize = "12k";
  for (bool header : {true, false}) {
    sim::Options options{.sessions = sessions, .header = header, .extraRows = {",,,", "notes.txt,1"}, .chunk = 50};
    auto s = startSim(options);
    Client c(s->TCPPort());
    const Bytes list = fetch(c, "");
    EXPECT_EQ(vero::asText(list), sim::sessionList(options));
    EXPECT_EQ(s->Recorded().connections[0].requests, std::vector<std::string>{""});

    const vero::ParsedList parsed = vero::parseSessionList(list);
    EXPECT_EQ(parsed.header.has_value(), header);
    // Just the two extra rows are skipped, with or without a header, so the header row is not
    // counted among them.
    EXPECT_EQ(parsed.skipped, 2);
    ASSERT_EQ(parsed.sessions.size(), 2u);
    EXPECT_EQ(parsed.sessions[0].Name, "a_0001.xrz");
    EXPECT_EQ(parsed.sessions[0].Bytes, 300);
    // The comma in the name does not split the field, and the quotes inside it are dropped.
    EXPECT_EQ(parsed.sessions[0].Driver, "Smith, Jr");
    EXPECT_EQ(parsed.sessions[0].Date, sessions[0].date);
    EXPECT_EQ(parsed.sessions[0].BestLap, sessions[0].bestLap);
    EXPECT_EQ(parsed.sessions[1].Track, "Lonato, South");
    EXPECT_EQ(parsed.sessions[1].Bytes, std::nullopt);
  }
}

TEST(Sim, AnswersChunkRequestsAtAnyOffset) {
  auto sessions = sim::generateSessions(1, 1000);
  const Bytes& data = sessions[0].data;
  auto s = startSim({.sessions = sessions, .chunk = 64});
  Client c(s->TCPPort());
  c.Send(vero::commandMessage({"1:/mem/a_0001.xrz"}));
  const vero::Frame header = frameOrFail(c);
  EXPECT_EQ(header.Payload.size(), 64u);
  EXPECT_EQ(vero::le32(header.Payload, 16), 1000u);

  // The offsets jump ahead, go back to the start and then come close to the end: at 990 only 10 of
  // the 1000 bytes are left, so the last frame is shorter than the chunk of 64.
  struct {
    std::uint32_t offset;
    std::size_t bytes;
  } asks[] = {{100, 64}, {0, 64}, {990, 10}};
  for (auto a : asks) {
    c.Send(vero::ackMessage(a.offset));
    const vero::Frame f = frameOrFail(c);
    ASSERT_EQ(f.Payload.size(), 4 + a.bytes);
    EXPECT_EQ(vero::le32(f.Payload, 0), a.offset);
    EXPECT_TRUE(std::equal(f.Payload.begin() + 4, f.Payload.end(), data.begin() + a.offset));
  }
  // A path the logger does not have reads as an empty file: two headers of size 0.
  c.Send(vero::commandMessage({"1:/mem/a_0099.xrz"}));
  EXPECT_EQ(vero::le32(frameOrFail(c).Payload, 16), 0u);
  EXPECT_EQ(vero::le32(frameOrFail(c).Payload, 16), 0u);

  const sim::Record r = s->Recorded();
  EXPECT_EQ(r.connections[0].requests, (std::vector<std::string>{"1:/mem/a_0001.xrz", "1:/mem/a_0099.xrz"}));
  EXPECT_EQ(r.connections[0].offsets, (std::vector<std::uint32_t>{100, 0, 990}));
  EXPECT_EQ(r.chunkRequests, 3);
}

TEST(Sim, GeneratedSessionsAreZlibOfExactSize) {
  // A zlib stream has 6 bytes of header and checksum, and each stored block adds 5 bytes and holds
  // at most 65535. One full block therefore makes 65546 bytes and two make 131086, so 65547 is the
  // first size that needs a second block. The smallest size, 16, is 6 + 5 and the five content
  // bytes checked below.
  for (std::int64_t size : {0, 16, 1000, 65546, 65547, 131086, 200000}) {
    const Bytes z = sim::generateSessionData(size, 7);
    EXPECT_EQ(std::int64_t(z.size()), std::max<std::int64_t>(size, 16)) << size;
    const Bytes content = inflate(z);
    ASSERT_GE(content.size(), 5u) << size;
    EXPECT_EQ(vero::asText(vero::ByteView(content).first(5)), "<hCNF") << size;
  }
  auto three = sim::generateSessions(3, 500);
  EXPECT_EQ(three[2].name, "a_0003.xrz");
  EXPECT_NE(three[0].data, three[1].data);
}

// Telemetry sessions: exact sizes around the points where the deflated part
// ends and the closing stored block begins, the same bytes for a seed, and
// a ratio like a logger's at zlib's default level.
TEST(Sim, TelemetrySessionsAreDeflatedToTheExactSize) {
  for (std::int64_t size : {4095, 4096, 5000, 65536, 70000, 200000, 1 << 20, 3 << 20}) {
    SCOPED_TRACE(size);
    const Bytes z = sim::generateTelemetryData(size, 7);
    ASSERT_EQ(std::int64_t(z.size()), size);
    const Bytes content = inflate(z);
    ASSERT_GE(content.size(), 5u);
    EXPECT_EQ(vero::asText(vero::ByteView(content).first(5)), "<hCNF");
    EXPECT_EQ(sim::generateTelemetryData(size, 7), z);
    // The ratio is held only from 1 MiB up. Its limit of 6 also stays under the eightfold room
    // that inflate allows.
    if (size >= (1 << 20)) {
      const double ratio = double(content.size()) / double(size);
      EXPECT_GE(ratio, 3.0);
      EXPECT_LE(ratio, 6.0);
      // What zlib's default level makes of the same content.
      uLongf bound = compressBound(uLong(content.size()));
      Bytes again(bound);
      ASSERT_EQ(compress2(again.data(), &bound, content.data(), uLong(content.size()), Z_DEFAULT_COMPRESSION), Z_OK);
      const double reference = double(content.size()) / double(bound);
      EXPECT_GE(reference, 3.0);
      EXPECT_LE(reference, 6.0);
    }
  }
  EXPECT_NE(sim::generateTelemetryData(100000, 1), sim::generateTelemetryData(100000, 2));
}

// The executable serves telemetry unless told --stored.
TEST(SimExecutable, StoredKeepsStoredBlocks) {
  for (bool stored : {false, true}) {
    std::vector<std::string> args = {"--generate", "1", "--session-size", "100000"};
    if (stored) args.push_back("--stored");
    auto p = testsupport::Process::Start(TARVEL_SIM_BIN, args);
    ASSERT_TRUE(p) << p.error();
    auto line = p->ReadLine(10s);
    ASSERT_TRUE(line);
    int tcp = 0, udp = 0;
    ASSERT_EQ(std::sscanf(line->c_str(), "listening tcp=%d udp=%d", &tcp, &udp), 2);
    Client c(tcp);
    ASSERT_EQ(c.connectErrno, 0);
    const Bytes got = fetch(c, "1:/mem/a_0001.xrz");
    ASSERT_EQ(got.size(), 100000u) << stored;
    // The first generated session equals the generator's output for seed 1, so the served bytes
    // can be compared in full.
    EXPECT_EQ(got, stored ? sim::generateSessionData(100000, 1) : sim::generateTelemetryData(100000, 1)) << stored;
  }
}

TEST(Sim, LoadsTheFilesOfAFolder) {
  testsupport::TempDir dir;
  // Written out of order, since the result has to be sorted by name. The hidden file and the
  // subfolder must not be counted.
  dir.Write("b_0002.xrz", "second");
  dir.Write("a_0001.xrz", "first");
  dir.Write(".hidden", "x");
  std::filesystem::create_directory(dir.Path() / "sub");
  auto loaded = sim::loadSessions(dir.Path());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].name, "a_0001.xrz");
  EXPECT_EQ(vero::asText((*loaded)[1].data), "second");
  EXPECT_FALSE(sim::loadSessions(dir.Path() / "missing"));
}

TEST(Sim, RefusesASecondConnectionWhileOneIsOpen) {
  auto s = startSim({});
  {
    Client first(s->TCPPort());
    ASSERT_EQ(first.connectErrno, 0);
    // connect can succeed before the simulator has taken the connection up, so the second try
    // waits until it is recorded as open.
    ASSERT_TRUE(s->WaitUntil([](const sim::Record& r) { return r.connectionOpen; }, 2s));
    Client second(s->TCPPort());
    EXPECT_EQ(second.connectErrno, ECONNREFUSED);
  }
  // The end of the block closes the first client, but the simulator has to notice before it takes
  // another.
  ASSERT_TRUE(s->WaitUntil([](const sim::Record& r) { return !r.connectionOpen; }, 2s));
  Client third(s->TCPPort());
  EXPECT_EQ(third.connectErrno, 0);
  third.Send(vero::helloMessage());
  // A reply shows that the third connection was taken up before accepted is read.
  frameOrFail(third);
  EXPECT_EQ(s->Recorded().accepted, 2);
}

TEST(Sim, ConnectionFaults) {
  {
    auto s = startSim({.connectionFaults = {{1, {.closeOnAccept = true}}}});
    Client first(s->TCPPort());
    first.Send(vero::helloMessage());
    auto closed = first.Next();
    ASSERT_FALSE(closed);
    EXPECT_EQ(vero::readErrorText(closed.error()), "the other side closed the connection");
    ASSERT_TRUE(s->WaitUntil([](const sim::Record& r) { return !r.connectionOpen; }, 2s));
    Client second(s->TCPPort());  // the fault was for the first connection only
    second.Send(vero::helloMessage());
    frameOrFail(second);
  }
  {
    auto s = startSim({.faults = {.silent = true}});
    Client c(s->TCPPort());
    c.Send(vero::helloMessage());
    // With the request on record, the quiet that follows cannot be a request still on its way.
    ASSERT_TRUE(s->WaitUntil(
        [](const sim::Record& r) { return r.connections.size() == 1 && !r.connections[0].frames.empty(); }, 2s));
    EXPECT_TRUE(c.QuietFor(300ms));
  }
}

// Downloads the file over fresh connections, resuming from the bytes held
// (or from 0 when the logger restarts there), until it is whole.
struct Download {
  Bytes data;
  // A frame at another offset than the one asked for is noted as "offset N", with the N it
  // carried.
  std::vector<std::string> ends;  // per connection: "done" or the error text
};

Download downloadAcrossDrops(sim::Simulator& s, const std::string& path, int maxConnections = 6) {
  Download d;
  for (int n = 0; n < maxConnections; ++n) {
    // One connection is served at a time, so the last one has to be gone first. On the first round
    // of a new simulator this holds at once.
    EXPECT_TRUE(s.WaitUntil([](const sim::Record& r) { return !r.connectionOpen; }, 2s));
    Client c(s.TCPPort());
    c.Send(vero::commandMessage({path}));
    auto header = c.Next();
    if (!header) {
      d.ends.push_back(vero::readErrorText(header.error()));
      continue;
    }
    const std::uint32_t size = vero::le32(header->Payload, 16);
    std::string end = "done";
    while (d.data.size() < size) {
      c.Send(vero::ackMessage(std::uint32_t(d.data.size())));
      auto f = c.Next(500ms);
      if (!f) {
        end = vero::readErrorText(f.error());
        break;
      }
      if (vero::le32(f->Payload, 0) != d.data.size()) {
        end = "offset " + std::to_string(vero::le32(f->Payload, 0));
        // A wrong offset other than 0 ends the connection and its frame is thrown away. At 0 the
        // logger has started over: the held bytes are dropped, this frame becomes the first and
        // the same connection goes on, with end left at "offset 0" even when the file is
        // completed.
        if (vero::le32(f->Payload, 0) != 0) break;
        d.data.clear();
      }
      d.data.insert(d.data.end(), f->Payload.begin() + 4, f->Payload.end());
    }
    d.ends.push_back(end);
    // Any other end left the file short, so a new connection asks for the rest.
    if (end == "done" || end == "offset 0") {
      if (d.data.size() >= size) break;
    }
  }
  return d;
}

TEST(Sim, DataFaults) {
  const auto sessions = sim::generateSessions(1, 1000);
  const Bytes& whole = sessions[0].data;
  const std::string path = "1:/mem/a_0001.xrz";
  const std::string closed = "the other side closed the connection";
  // Chunks are 128 bytes of a 1000-byte file. With dropEvery at 512 the first connection delivers
  // four chunks; the second asks from 512 and finishes, as the 488 bytes left stay under the
  // limit. With wrongOffset at 2 the second frame says 129 where 128 was asked, so just the first
  // chunk is kept and the next connection asks from 128.
  struct Case {
    const char* what;
    sim::Faults faults;
    std::vector<std::string> ends;
    std::vector<std::uint32_t> firstOffsets;  // the first chunk request of each connection
  } cases[] = {
      // The frame that reaches 300 bytes is cut off, so 256 bytes are whole.
      {"drop-after", {.dropAfter = 300}, {closed, "done"}, {0, 256}},
      {"drop-every", {.dropEvery = 512}, {closed, "done"}, {0, 512}},
      {"restart-at-zero", {.dropAfter = 512, .restartAtZero = true}, {closed, "offset 0"}, {0, 512}},
      {"wrong-offset", {.wrongOffset = 2}, {"offset 129", "done"}, {0, 128}},
      {"stall-after", {.stallAfter = 384}, {"timed out", "done"}, {0, 384}},
      {"bad-checksum", {.badChecksum = 3}, {"a STCP frame failed its checksum", "done"}, {0, 256}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = startSim({.sessions = sessions, .chunk = 128, .faults = c.faults});
    const Download d = downloadAcrossDrops(*s, path);
    EXPECT_EQ(d.data, whole);
    const sim::Record r = s->Recorded();
    std::vector<std::uint32_t> firsts;
    // 0xFFFFFFFF marks a connection that did not ask for a chunk; no expected offset has that
    // value.
    for (const auto& conn : r.connections) firsts.push_back(conn.offsets.empty() ? 0xFFFFFFFF : conn.offsets[0]);
    EXPECT_EQ(d.ends.size(), c.ends.size());
    // The size check above does not stop the test, so the loop keeps to the shorter list. Only the
    // start of each text is compared.
    for (std::size_t i = 0; i < std::min(d.ends.size(), c.ends.size()); ++i)
      EXPECT_TRUE(d.ends[i].starts_with(c.ends[i])) << d.ends[i];
    EXPECT_EQ(firsts, c.firstOffsets);
  }
}

TEST(Sim, HeaderForms) {
  const auto sessions = sim::generateSessions(1, 1000);
  const std::string path = "1:/mem/a_0001.xrz";
  {
    auto s = startSim({.sessions = sessions, .faults = {.sizeZeroHeader = true}});
    Client c(s->TCPPort());
    c.Send(vero::commandMessage({path}));
    EXPECT_EQ(vero::le32(frameOrFail(c).Payload, 16), 0u);
    EXPECT_EQ(vero::le32(frameOrFail(c).Payload, 16), 1000u);
  }
  {
    auto s = startSim({.sessions = sessions, .faults = {.hugeSize = true}});
    Client c(s->TCPPort());
    c.Send(vero::commandMessage({""}));  // the list is served straight
    EXPECT_EQ(vero::le32(frameOrFail(c).Payload, 16), sim::sessionList({.sessions = sessions}).size());
    c.Send(vero::commandMessage({path}));
    // 536870913 is one byte more than 512 MiB. The list's header came on the same connection, so a
    // new command is answered though no chunk of the list was fetched.
    EXPECT_EQ(vero::le32(frameOrFail(c).Payload, 16), 536'870'913u);
  }
}

// As the logger answers: an empty file still gets its second header, and a
// path is looked up as the read request carries it, cut to its field.
TEST(Sim, FollowsTheLoggerContract) {
  std::vector<sim::SessionFile> sessions(3);
  sessions[0].name = "a_0001.xrz";
  sessions[1].name = "x_0002_long_session_name_a.xrz";
  sessions[1].data = Bytes(100, 'a');
  sessions[2].name = "x_0002_long_session_name_b.xrz";
  sessions[2].data = Bytes(200, 'b');
  // The callback and the test share lines under mu. Both are declared before s, so they are
  // destroyed after the simulator that may still call back.
  std::mutex mu;
  std::vector<std::string> lines;
  auto s = startSim({.sessions = sessions, .log = [&](std::string_view l) {
                       std::lock_guard lock(mu);
                       lines.emplace_back(l);
                     }});
  int warned = 0;
  {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      warned += l.starts_with("warning: x_0002_long_session_name_") &&
                l.find("cannot be requested") != std::string::npos;
  }
  // Both long names are warned about, and by the time Start returns, as nothing here waits for the
  // lines.
  EXPECT_EQ(warned, 2);
  Client c(s->TCPPort());
  c.Send(vero::commandMessage({"1:/mem/a_0001.xrz"}));
  EXPECT_EQ(vero::le32(frameOrFail(c).Payload, 16), 0u);
  EXPECT_EQ(vero::le32(frameOrFail(c).Payload, 16), 0u);

  // Both long names cut to the same request, which finds the first of them.
  EXPECT_EQ(fetch(c, "1:/mem/x_0002_long_session_name_b.xrz"), sessions[1].data);
}

TEST(Sim, ParsesFaultNames) {
  struct {
    const char* text;
    sim::Faults want;
  } good[] = {
      {"close-on-accept", {.closeOnAccept = true}},
      {"silent", {.silent = true}},
      {"hello=unfamiliar", {.helloUnfamiliar = true}},
      {"drop-after=4096", {.dropAfter = 4096}},
      {"drop-every=0", {.dropEvery = 0}},
      {"restart-at-zero", {.restartAtZero = true}},
      {"wrong-offset", {.wrongOffset = 1}},
      {"wrong-offset=3", {.wrongOffset = 3}},
      {"stall-after=10", {.stallAfter = 10}},
      {"bad-checksum=2", {.badChecksum = 2}},
      {"size-zero-header", {.sizeZeroHeader = true}},
      {"huge-size", {.hugeSize = true}},
      {"chunk-delay=50", {.chunkDelay = 50ms}},
      {"on-list", {.faultsOnList = true}},
  };
  for (auto& g : good) {
    // A fresh Faults for each name: comparing the whole struct shows that nothing but the named
    // field changed.
    sim::Faults f;
    auto r = sim::applyFault(f, g.text);
    EXPECT_TRUE(r) << g.text << ": " << r.error();
    EXPECT_EQ(f, g.want) << g.text;
    // Without an = the find gives npos and substr keeps the whole text, so each name is looked up
    // bare.
    EXPECT_NE(sim::faultUsage().find(std::string_view(g.text).substr(0, std::string_view(g.text).find('='))),
              std::string::npos);
  }
  // A switch takes no value; a number has to be given, not negative and with nothing after it. The
  // two faults that count frames from 1 refuse 0, while drop-every=0 above is accepted.
  for (const char* bad : {"nonsense", "silent=1", "hello", "hello=5s", "drop-after", "drop-after=-1", "drop-after=12k",
                          "bad-checksum=0", "wrong-offset=0"}) {
    sim::Faults f;
    EXPECT_FALSE(sim::applyFault(f, bad)) << bad;
  }
}

// A simulated logger never answers on a real network: loopback, or the
// documentation range that only a test's private namespace holds.
TEST(Sim, ListensOnlyOnLoopbackOrTheDocumentationRange) {
  struct AddressCase {
    const char* address;
    const char* refusal;  // nullptr: it starts
  };
  // The third address lies just past the documentation range, and the fourth is the wildcard that
  // would listen on every interface.
  const AddressCase cases[] = {
      {"127.0.0.2", nullptr},
      {"10.0.0.1", "neither loopback nor in 192.0.2.0/24"},
      {"192.0.3.1", "neither loopback nor in 192.0.2.0/24"},
      {"0.0.0.0", "neither loopback nor in 192.0.2.0/24"},
      {"mychron.local", "is not an IPv4 address"},
  };
  for (const auto& c : cases) {
    auto started = sim::Simulator::Start({.address = c.address});
    if (!c.refusal) {
      ASSERT_TRUE(started) << started.error();
      EXPECT_EQ((*started)->Device(), fmt::format("{}:{}", c.address, (*started)->TCPPort()));
      continue;
    }
    ASSERT_FALSE(started) << c.address;
    EXPECT_NE(started.error().find(c.refusal), std::string::npos) << started.error();
  }
}

TEST(SimExecutable, PrintsReadyLineServesAndExitsOnSigterm) {
  auto p = testsupport::Process::Start(TARVEL_SIM_BIN,
                                       {"--model", "5", "--generate", "2", "--fault", "drop-every=100000"});
  ASSERT_TRUE(p) << p.error();
  const auto line = p->ReadLine();
  ASSERT_TRUE(line);
  int tcp = 0, udp = 0;
  ASSERT_EQ(std::sscanf(line->c_str(), "listening tcp=%d udp=%d", &tcp, &udp), 2) << *line;
  // sscanf does not look at what follows the last number, so the line is rebuilt and compared
  // whole.
  EXPECT_EQ(*line, "listening tcp=" + std::to_string(tcp) + " udp=" + std::to_string(udp));
  {
    Client c(tcp);
    c.Send(vero::helloMessage());
    EXPECT_EQ(frameOrFail(c).Payload[5], 0x19);
    const auto list = vero::parseSessionList(fetch(c, ""));
    EXPECT_EQ(list.sessions.size(), 2u);
  }
  EXPECT_TRUE(p->WaitFor(testsupport::Stream::Err, "read the session list"));
  ASSERT_TRUE(p->SendSignal(SIGTERM));
  const auto status = p->WaitForExit();
  ASSERT_TRUE(status);
  // An exit code of 0 shows that the signal was handled and did not kill the process.
  EXPECT_EQ(status->exitCode, 0);

  auto help = testsupport::run(TARVEL_SIM_BIN, {"--help"});
  ASSERT_TRUE(help);
  EXPECT_EQ(help->exitCode, 0);
  EXPECT_NE(help->out.find("bad-checksum=K"), std::string::npos);
  auto wrong = testsupport::run(TARVEL_SIM_BIN, {"--fault", "nonsense"});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->exitCode, 2);
  EXPECT_NE(wrong->err.find("unknown fault: nonsense"), std::string::npos);
}

}  // namespace
