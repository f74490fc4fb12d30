// The wire capture read back by the real tshark with the MyChron dissector:
// hand-made streams with the awkward cases (frames cut across segments, two
// frames in one segment, a bad checksum, bytes out of step), and what the
// MyChron client writes against the simulator, also after a dropped
// connection. tshark's own TCP analysis must find nothing to complain about
// (no gaps, no retransmissions, no expert notes such as an acknowledgement
// number without its flag), which is what lets Wireshark follow and
// reassemble the streams. The capture file never replaces another, and one
// on a full disk ends at its last whole packet.
#include "link/capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "link/device.h"
#include "link/frame.h"
#include "link/mychron.h"
#include "sim.h"
#include "support/process.h"
#include "support/tiny_disk.h"
#include "support/tshark.h"

namespace vero {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

#define NEED_TSHARK() \
  if (!testsupport::haveTshark()) GTEST_SKIP() << "tshark is not installed"

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Bytes header(std::uint32_t size) {
  Bytes payload(64, 0);
  putLe32(&payload[16], size);
  return EncodeFrame("STNC", payload, 0);
}

Bytes data(std::uint32_t offset, std::size_t n) {
  Bytes payload(4 + n);
  putLe32(payload.data(), offset);
  for (std::size_t i = 0; i < n; ++i) payload[4 + i] = std::uint8_t(offset + i);
  return EncodeFrame("STCP", payload, 0);
}

ByteView piece(const Bytes& b, std::size_t from, std::size_t n) { return ByteView(b).subspan(from, n); }

TEST(CaptureFile, NeverReplacesAFileButTakesTheNextFreeName) {
  testsupport::TempDir dir;
  const fs::path asked = dir.Write("link.pcap", "mine");
  auto first = PacketCapture::Create(asked);
  ASSERT_TRUE(first) << first.error().Error();
  auto second = PacketCapture::Create(asked);
  ASSERT_TRUE(second) << second.error().Error();
  EXPECT_EQ((*first)->Path(), dir.Path() / "link-2.pcap");
  EXPECT_EQ((*second)->Path(), dir.Path() / "link-3.pcap");
  EXPECT_EQ(readFile(asked), "mine");
  auto exactly = PacketCapture::CreateExactly(asked);
  ASSERT_FALSE(exactly);
  EXPECT_EQ(exactly.error().code, EEXIST);
}

// A disk that fills up part way: the capture stops at its last whole
// packet, says why, writes nothing more, and reads to its end; a disk with
// no room for the file header fails the creation and leaves no file.
TEST(CaptureFile, AFullDiskEndsTheCaptureAtItsLastWholePacket) {
  auto disk = testsupport::TinyDisk::Create(16);
  if (!disk) GTEST_SKIP() << disk.error();
  const fs::path file = (*disk)->Path() / "full.pcap";
  const std::size_t stoppedBefore = PacketCapture::StoppedCaptures();
  auto cap = PacketCapture::CreateExactly(file);
  ASSERT_TRUE(cap) << cap.error().Error();
  const Bytes datagram(1000, 0x5A);
  {
    CaptureFlow udp(*cap, CaptureFlow::Kind::Udp, "127.0.0.1", 36002);
    for (int i = 0; i < 40 && !(*cap)->StoppedBy(); ++i) udp.Sent(datagram);
    ASSERT_TRUE((*cap)->StoppedBy());
    EXPECT_EQ((*cap)->StoppedBy()->code, ENOSPC);
    const std::uint64_t packets = (*cap)->Packets();
    EXPECT_GT(packets, 0u);
    EXPECT_LT(packets, 16u);
    // The file header, then whole records of 16 + 20 + 8 + 1000 bytes.
    EXPECT_EQ(fs::file_size(file), 24 + packets * 1044);
    // Nothing more is written, the flow's end included.
    CaptureFlow tcp(*cap, CaptureFlow::Kind::Tcp, "127.0.0.1", 2000);
    udp.Received(asBytes("x"));
    EXPECT_EQ((*cap)->Packets(), packets);
  }
  EXPECT_EQ(PacketCapture::StoppedCaptures(), stoppedBefore + 1);
  const std::uint64_t packets = (*cap)->Packets();
  EXPECT_EQ(fs::file_size(file), 24 + packets * 1044);
  if (testsupport::haveTshark()) {
    auto frames = testsupport::tsharkFields(file, {"frame.len"});
    ASSERT_TRUE(frames) << "tshark could not read the capture to its end";
    EXPECT_EQ(frames->size(), packets);
    EXPECT_THAT(*frames, testing::Each("1028"));
  }
  // The disk is full now: not even the file header fits.
  auto none = PacketCapture::CreateExactly((*disk)->Path() / "none.pcap");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ENOSPC);
  EXPECT_FALSE(fs::exists((*disk)->Path() / "none.pcap"));
}

// Every kind of frame, on the logger's own ports, with the cases a reader
// gets wrong: two headers in one segment, a data frame cut into three
// segments (one of them inside the header), a bad checksum, and bytes that
// do not start a frame.
TEST(CaptureDissector, NamesEveryFrameOfAHandMadeExchange) {
  NEED_TSHARK();
  testsupport::TempDir dir;
  const fs::path file = dir.Path() / "hand.pcap";
  {
    auto cap = PacketCapture::CreateExactly(file);
    ASSERT_TRUE(cap);
    CaptureFlow ka(*cap, CaptureFlow::Kind::Udp, "127.0.0.1", 36002);
    ka.Sent(asBytes("aim-ka"));
    Bytes reply(236, 0);
    reply[0] = 0xEC;
    ka.Received(reply);

    CaptureFlow tcp(*cap, CaptureFlow::Kind::Tcp, "127.0.0.1", 2000);
    tcp.Sent(helloMessage());
    tcp.Received(EncodeFrame("STCP", Bytes{0, 0, 0, 0, 6, 9, 0, 0}, 0));
    tcp.Sent(commandMessage(ReadRequest{"1:/mem/a_0012.xrz"}));
    Bytes headers = header(0);
    const Bytes second = header(100);
    headers.insert(headers.end(), second.begin(), second.end());
    tcp.Received(headers);
    tcp.Sent(ackMessage(0));
    const Bytes first = data(0, 60);
    tcp.Received(piece(first, 0, 5));
    tcp.Received(piece(first, 5, 50));
    tcp.Received(piece(first, 55, first.size() - 55));
    tcp.Sent(ackMessage(60));
    Bytes bad = data(60, 40);
    bad[bad.size() - 3] ^= 0x01;
    tcp.Received(bad);
    tcp.Sent(ackMessage(100));
    tcp.Received(asBytes("not a frame!"));
    tcp.PeerClosed();
  }
  auto rows = testsupport::tsharkFields(
      file,
      {"mychron_ka.kind", "mychron.kind", "mychron.type", "mychron.length", "mychron.read.path", "mychron.chunk.offset",
       "mychron.header.size", "mychron.data.offset", "mychron.data.length", "mychron.checksum.status",
       "mychron.hello.model"},
      {"-Y", "mychron || mychron_ka"});
  ASSERT_TRUE(rows);
  EXPECT_THAT(*rows, ElementsAre("keepalive||||||||||",                                  //
                                 "keepalive reply||||||||||",                            //
                                 "|hello|STCP|8||||||good|",                             //
                                 "|hello reply|STCP|8||||||good|MyChron 5S",             //
                                 "|read request|STNC|64|1:/mem/a_0012.xrz|||||good|",    //
                                 "|header,header|STNC,STNC|64,64|||0,100|||good,good|",  //
                                 "|chunk request|STCP|4||0||||good|",                    //
                                 "|data|STCP|64||||0|60|good|",                          //
                                 "|chunk request|STCP|4||60||||good|",                   //
                                 "|data|STCP|44||||60|40|bad|",                          //
                                 "|chunk request|STCP|4||100||||good|",                  //
                                 "|malformed|||||||||"));
  auto complaints = testsupport::tsharkFields(file, {"frame.number"}, {"-Y", "tcp.analysis.flags"});
  ASSERT_TRUE(complaints);
  EXPECT_THAT(*complaints, IsEmpty());
  // The opening SYN carries no acknowledgement number: tshark's expert
  // info on it is the connection's opening alone, and nothing is flagged
  // as an acknowledgement number without its flag.
  auto syn = testsupport::tsharkFields(file, {"tcp.ack_raw", "_ws.expert.message"},
                                       {"-Y", "tcp.flags.syn == 1 && tcp.flags.ack == 0"});
  ASSERT_TRUE(syn);
  EXPECT_THAT(*syn, ElementsAre("0|Connection establish request (SYN): server port 2000"));
  auto flagged = testsupport::tsharkFields(file, {"frame.number"}, {"-Y", "tcp.ack.nonzero"});
  ASSERT_TRUE(flagged);
  EXPECT_THAT(*flagged, IsEmpty());
}

Config simConfig(const sim::Simulator& logger, std::shared_ptr<PacketCapture> capture) {
  Config config;
  config.DeviceHost = "127.0.0.1";
  config.TCPPort = logger.TCPPort();
  config.KeepalivePort = logger.UDPPort();
  config.FrameTimeout = 2s;
  config.RetryDelay = 50ms;
  config.KeepaliveInterval = 50ms;
  config.Capture = std::move(capture);
  return config;
}

// A list and a download by the client itself, read while the client still
// has the file open: every packet is on disk as soon as it is written.
TEST(CaptureDissector, AListAndADownloadByTheClientDecodeInOrder) {
  NEED_TSHARK();
  testsupport::TempDir dir;
  const fs::path file = dir.Path() / "client.pcap";
  auto logger = sim::Simulator::Start(
      {.sessions = sim::generateSessions(1, 20000, sim::SessionKind::Telemetry), .chunk = 8192});
  ASSERT_TRUE(logger) << logger.error();
  auto cap = PacketCapture::CreateExactly(file);
  ASSERT_TRUE(cap);
  MyChron client(simConfig(**logger, *cap));
  auto sessions = client.ListSessions();
  ASSERT_TRUE(sessions) << sessions.error().Message;
  auto bytes = client.Download(sessions->front());
  ASSERT_TRUE(bytes) << bytes.error().Message;

  auto rows = testsupport::tsharkFields(
      file,
      {"mychron.kind", "mychron.read.path", "mychron.chunk.offset", "mychron.header.size", "mychron.data.offset",
       "mychron.data.length", "mychron.checksum.status"},
      {"-Y", "mychron"});
  ASSERT_TRUE(rows);
  std::vector<std::string> expected = {"hello||||||good", "hello reply||||||good", "read request||||||good"};
  const auto listed = sim::sessionList({.sessions = sim::generateSessions(1, 20000, sim::SessionKind::Telemetry)});
  expected.push_back(fmt::format("header|||{}|||good", listed.size()));
  expected.push_back("chunk request||0||||good");
  expected.push_back(fmt::format("data||||0|{}|good", listed.size()));
  expected.push_back("read request|1:/mem/a_0001.xrz|||||good");
  expected.push_back("header|||20000|||good");
  for (int at : {0, 8192, 16384}) {
    expected.push_back(fmt::format("chunk request||{}||||good", at));
    expected.push_back(fmt::format("data||||{}|{}|good", at, std::min(8192, 20000 - at)));
  }
  EXPECT_THAT(*rows, ElementsAreArray(expected));

  auto keepalives = testsupport::tsharkFields(file, {"mychron_ka.kind"}, {"-Y", "mychron_ka"});
  ASSERT_TRUE(keepalives);
  ASSERT_FALSE(keepalives->empty());
  EXPECT_EQ(keepalives->front(), "keepalive");
  EXPECT_THAT(*keepalives, testing::Contains("keepalive reply"));
  client.Finish();
}

// A download holds each frame back until its answer is on the way, but never
// while it waits: a logger that goes quiet in the middle of a frame finds
// what it sent in the file while the client still waits for the rest.
TEST(CaptureFile, WhatArrivedBeforeTheLoggerWentQuietIsInTheFileDuringTheWait) {
  testsupport::TempDir dir;
  const fs::path file = dir.Path() / "quiet.pcap";
  auto cap = PacketCapture::CreateExactly(file);
  ASSERT_TRUE(cap);

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);

  // The logger: answers HELLO, then sends the first 30 bytes of the list's
  // header frame and nothing more until the test is done.
  const Bytes whole = header(178);
  const Bytes partial(whole.begin(), whole.begin() + 30);
  std::atomic<bool> done{false};
  std::jthread logger([&] {
    Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::uint8_t in[256];
    auto answer = [&](ByteView out) {
      return ::recv(conn.get(), in, sizeof in, 0) > 0 &&
             ::send(conn.get(), out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size());
    };
    if (!answer(EncodeFrame("STCP", Bytes{0, 0, 0, 0, 6, 9, 0, 0}, 0)) || !answer(partial)) return;
    while (!done) std::this_thread::sleep_for(10ms);
  });

  Config config;
  config.DeviceHost = "127.0.0.1";
  config.TCPPort = ntohs(addr.sin_port);
  config.FrameTimeout = 20s;
  config.Capture = *cap;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::jthread client([&] {
    DeviceConnection conn(config, nullptr, stop);
    if (!conn.Open()) return;
    TransferTrace trace;
    Bytes buffer;
    (void)conn.Transfer(ReadRequest{}, trace, buffer, {});
  });
  auto ends = [&] {
    const std::string bytes = readFile(file);
    return bytes.size() >= partial.size() &&
           std::memcmp(bytes.data() + bytes.size() - partial.size(), partial.data(), partial.size()) == 0;
  };
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (!ends() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ends()) << "the file does not end with the bytes the logger sent last";
  *stop = true;
  done = true;
}

// A drop in the middle of a download: the first connection ends with the
// logger's FIN before ours, and the resumed download is a new stream on a
// new local port that asks for the offset the first one reached.
TEST(CaptureDissector, EachConnectionIsAStreamOfItsOwn) {
  NEED_TSHARK();
  testsupport::TempDir dir;
  const fs::path file = dir.Path() / "drop.pcap";
  auto logger = sim::Simulator::Start(
      {.sessions = sim::generateSessions(1, 20000), .chunk = 8192, .faults = {.dropAfter = 10000}});
  ASSERT_TRUE(logger) << logger.error();
  {
    auto cap = PacketCapture::CreateExactly(file);
    ASSERT_TRUE(cap);
    MyChron client(simConfig(**logger, *cap));
    auto sessions = client.ListSessions();
    ASSERT_TRUE(sessions);
    ASSERT_TRUE(client.Download(sessions->front()));
  }
  auto fins = testsupport::tsharkFields(file, {"tcp.stream", "tcp.srcport", "tcp.dstport"},
                                        {"-Y", "tcp.flags.fin == 1"});
  ASSERT_TRUE(fins);
  const std::string loggerPort = std::to_string((*logger)->TCPPort());
  ASSERT_EQ(fins->size(), 4u);
  EXPECT_THAT((*fins)[0], testing::StartsWith("0|" + loggerPort + "|"));  // the logger's end first
  EXPECT_THAT((*fins)[1], testing::StartsWith("0|"));
  EXPECT_THAT((*fins)[2], testing::StartsWith("1|"));
  EXPECT_NE((*fins)[1].substr(2), (*fins)[2].substr(2));  // another local port
  auto resumed = testsupport::tsharkFields(file, {"mychron.chunk.offset"},
                                           {"-Y", "tcp.stream == 1 && mychron.chunk.offset"});
  ASSERT_TRUE(resumed);
  ASSERT_FALSE(resumed->empty());
  EXPECT_EQ(resumed->front(), "8192");
  auto complaints = testsupport::tsharkFields(file, {"frame.number"}, {"-Y", "tcp.analysis.flags"});
  ASSERT_TRUE(complaints);
  EXPECT_THAT(*complaints, IsEmpty());
}

}  // namespace
}  // namespace vero
