// ctest-labels: threads
// File transfer over a scripted peer: the frames a logger could send, the
// requests the transfer sends back, the resume buffer and the sentences of
// every failure.
#include <gtest/gtest.h>

#include <deque>

#include "base/log.h"
#include "link/device.h"
#include "support/log_lines.h"

namespace vero {
namespace {

using testsupport::hasTimedLine;

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Run requests this path by default, and the expected sentences and log lines are built from it.
const std::string file = "1:/mem/a_0001.xrz";

// A peer whose replies are laid out in advance: it hands out the scripted
// stream in pieces, records every message sent to it, and fails with a
// chosen error once the stream is used up.
class ScriptedPeer final : public DeviceTransport {
 public:
  // The time limit and the stop check are ignored, so no test waits here. A timeout or stop is
  // played by putting that error in whenEmpty.
  std::expected<std::size_t, SockError> Receive(std::span<std::uint8_t> into, Duration, const StopCheck&) override {
    if (stream.empty()) return std::unexpected(whenEmpty);
    // The smallest of the three limits decides. With 7-byte pieces, 20 bytes left and room for 4,
    // the caller gets 4 and the other 16 stay in the stream.
    std::size_t n = std::min({piece, into.size(), stream.size()});
    std::copy_n(stream.begin(), n, into.begin());
    stream.erase(stream.begin(), stream.begin() + long(n));
    return n;
  }
  std::expected<void, SockError> SendAll(ByteView bytes, Duration) override {
    // Fails before recording, so sent holds only messages that went out.
    if (sendError) return std::unexpected(*sendError);
    sent.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  void Add(const Bytes& frame) { stream.insert(stream.end(), frame.begin(), frame.end()); }

  std::deque<std::uint8_t> stream;
  std::size_t piece = 7;  // odd-sized pieces: frames straddle receives
  // Running out of script looks like the peer closing unless a test chooses otherwise. The cases
  // that end in a closed connection rely on this default.
  SockError whenEmpty = errPeerClosed;
  std::optional<SockError> sendError;
  std::vector<Bytes> sent;
};

Bytes header(std::uint32_t size, std::size_t length = 64) {
  Bytes payload(length, 0);
  // The size is a little-endian number in bytes 16 to 19, so it needs a payload of at least 20. A
  // shorter header stays all zeros whatever size was passed.
  if (length >= 20) putLe32(payload.data() + 16, size);
  return EncodeFrame("STNC", payload, 0);
}

// Data frame at offset carrying n bytes of the file's pattern from there.
Bytes data(std::uint32_t offset, std::size_t n) {
  Bytes payload(4 + n);
  putLe32(payload.data(), offset);
  // Each byte depends on its position in the file, not in the frame, so frames laid end to end
  // equal pattern(). Byte 60 is 60 * 7 = 420, which wraps to 164.
  for (std::size_t i = 0; i < n; ++i) payload[4 + i] = std::uint8_t((offset + i) * 7);
  return EncodeFrame("STCP", payload, 0);
}

// The whole file by the same formula as data(), so a misplaced or missing chunk shows up in the
// comparison.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(i * 7);
  return out;
}

struct Fixture {
  explicit Fixture(Bytes held = {}) : buffer(std::move(held)) {
    auto owned = std::make_unique<ScriptedPeer>();
    // A plain pointer kept because ownership moves into the connection below. It lets a test add
    // frames and read what was sent, and it must not be used once the connection has let go of its
    // transport.
    peer = owned.get();
    Config config;
    config.FrameTimeout = std::chrono::milliseconds(500);
    conn = std::make_unique<DeviceConnection>(config, std::move(owned), nullptr, stop);
  }
  // Can be called again on the same fixture; the buffer, trace and progress then carry over from
  // the run before.
  DeviceResult<Bytes> Run(const std::string& path = file) {
    return conn->Transfer(ReadRequest{path}, trace, buffer,
                          [&](std::int64_t got, std::int64_t total) { progress.emplace_back(got, total); });
  }
  // Offsets of the chunk requests sent after the read request.
  std::vector<std::uint32_t> Asked() const {
    std::vector<std::uint32_t> out;
    // Starts at 1 because message 0 is the read request. The offset asked for is a little-endian
    // number at byte 12 of each chunk request.
    for (std::size_t i = 1; i < peer->sent.size(); ++i) out.push_back(le32(peer->sent[i], 12));
    return out;
  }

  // Shared with the connection, so a test can stop a transfer from inside its progress callback.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  ScriptedPeer* peer;
  std::unique_ptr<DeviceConnection> conn;
  TransferTrace trace;
  // Goes in holding the bytes of an earlier attempt and is emptied on success. After a failure it
  // holds the good bytes, from which another connection can resume.
  Bytes buffer;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
};

TEST(Transfer, OneHeaderTwoChunks) {
  Fixture f;
  f.peer->Add(header(100));
  f.peer->Add(data(0, 60));
  f.peer->Add(data(60, 40));
  auto got = f.Run();
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(*got, pattern(100));
  EXPECT_TRUE(f.buffer.empty());
  EXPECT_EQ(f.trace.Chunks, 2);
  EXPECT_EQ(f.trace.Bytes, 100);
  EXPECT_EQ(f.trace.Headers.size(), 1u);
  EXPECT_EQ(f.peer->sent.front(), commandMessage(ReadRequest{file}));
  // Each request starts where the last chunk ended: 0, then 60. At 100 the file is complete and no
  // further request goes out.
  EXPECT_EQ(f.Asked(), (std::vector<std::uint32_t>{0, 60}));
  EXPECT_EQ(f.progress, (decltype(f.progress){{60, 100}, {100, 100}}));
}

TEST(Transfer, SizeZeroHeaderThenSize) {
  Fixture f;
  f.peer->Add(header(0));
  f.peer->Add(header(100));
  f.peer->Add(data(0, 60));
  f.peer->Add(data(60, 40));
  auto got = f.Run();
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(*got, pattern(100));
  ASSERT_EQ(f.trace.Headers.size(), 2u);
  EXPECT_TRUE(f.trace.Headers[0].starts_with("STNC 64 B size@16=0: "));
  EXPECT_TRUE(f.trace.Headers[1].starts_with("STNC 64 B size@16=100: "));
  // The second header came without being asked for: a zero size makes the transfer read on, and
  // the first chunk request waits until a real size is known.
  EXPECT_EQ(f.Asked(), (std::vector<std::uint32_t>{0, 60}));
}

TEST(Transfer, SizeZeroTwiceIsAnEmptyFileWithoutChunkRequests) {
  // The 10 held bytes must not leak into the result, which has to be empty because the announced
  // file is.
  Fixture f(pattern(10));
  f.peer->Add(header(0));
  f.peer->Add(header(0));
  auto got = f.Run();
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(f.trace.Headers.size(), 2u);
  EXPECT_EQ(f.peer->sent.size(), 1u);
}

TEST(Transfer, ExcessDataInAFrameIsDropped) {
  Fixture f;
  f.peer->Add(header(100));
  f.peer->Add(data(0, 60));
  // Bytes 60 to 139 arrive for a file of 100, so 40 are kept and 40 dropped. Progress must stop at
  // 100 as well.
  f.peer->Add(data(60, 80));
  auto got = f.Run();
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(*got, pattern(100));
  EXPECT_EQ(f.progress.back(), (std::pair<std::int64_t, std::int64_t>{100, 100}));
  EXPECT_EQ(f.peer->sent.size(), 3u);
}

TEST(Transfer, ResumesFromTheBytesHeld) {
  Fixture f(pattern(60));
  // Brings the capacity down towards the 60 bytes held, so the buffer has to grow for the rest of
  // the file and must keep its contents while doing so.
  f.buffer.shrink_to_fit();
  f.peer->Add(header(100));
  f.peer->Add(data(60, 40));
  CaptureStderr();
  auto got = f.Run();
  std::string log = GetCapturedStderr();
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(*got, pattern(100));
  EXPECT_EQ(f.Asked(), (std::vector<std::uint32_t>{60}));
  EXPECT_NE(log.find("[device] " + file + ": resuming at byte 60 of 100\n"), std::string::npos) << log;
}

TEST(Transfer, HeldBytesAsLongAsTheFileAreDropped) {
  // The filler differs from the file's pattern, so any held byte that survived would fail the
  // comparison. With 100 held of 100 announced there is nothing left to request, so the transfer
  // starts over at 0 and logs no resume.
  Fixture f(Bytes(100, 0xEE));
  f.peer->Add(header(100));
  f.peer->Add(data(0, 100));
  CaptureStderr();
  auto got = f.Run();
  std::string log = GetCapturedStderr();
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(*got, pattern(100));
  EXPECT_EQ(f.Asked(), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(log.find("resuming"), std::string::npos) << log;
}

TEST(Transfer, RestartAtZeroIsToleratedWithAWarning) {
  Fixture f(Bytes(60, 0xEE));
  f.peer->Add(header(100));
  // The request was for byte 60 but the data starts at 0, so it replaces the 60 held bytes. The
  // next request is then for 70, not 130.
  f.peer->Add(data(0, 70));
  f.peer->Add(data(70, 30));
  CaptureStderr();
  auto got = f.Run();
  std::string log = GetCapturedStderr();
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(*got, pattern(100));
  EXPECT_EQ(f.Asked(), (std::vector<std::uint32_t>{60, 70}));
  EXPECT_NE(log.find("WARNING: " + file + ": the MyChron did not resume at byte 60; starting again from 0\n"),
            std::string::npos)
      << log;
}

TEST(Transfer, WrongOffsetFailsAndKeepsTheBuffer) {
  Fixture f(pattern(60));
  f.peer->Add(header(100));
  // Offset 50 is neither the 60 asked for nor a restart at 0, so the frame is refused whole, even
  // though its bytes from 60 onwards would have fitted.
  f.peer->Add(data(50, 50));
  auto got = f.Run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Kind, DeviceErrorKind::UnexpectedReply);
  EXPECT_EQ(got.error().Message, "The MyChron sent data for byte 50 when byte 60 was asked for.");
  EXPECT_EQ(f.buffer, pattern(60));
}

TEST(Transfer, StopBetweenChunksEndsBeforeTheNextRequest) {
  Fixture f;
  f.peer->Add(header(100));
  f.peer->Add(data(0, 60));
  f.peer->Add(data(60, 40));
  auto got = f.conn->Transfer(ReadRequest{file}, f.trace, f.buffer,
                              [&](std::int64_t, std::int64_t) { f.stop->store(true); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Kind, DeviceErrorKind::Cancelled);
  EXPECT_EQ(got.error().Message, "Stopped from the Tarvel Vero menu.");
  EXPECT_EQ(f.Asked(), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(f.buffer, pattern(60));
}

TEST(Transfer, LargestSizeIsReservedAtOnce) {
  Fixture f;
  // This is 512 MiB, the largest size accepted; the ImpossibleSize case below announces one byte
  // more and is refused.
  f.peer->Add(header(536870912));
  auto got = f.Run();
  ASSERT_FALSE(got);
  // Accepted: the first chunk request went out, and the buffer can hold it all.
  EXPECT_EQ(f.Asked(), (std::vector<std::uint32_t>{0}));
  // Capacity, not size: the room is reserved before any data arrives, while the buffer still holds
  // no bytes.
  EXPECT_GE(f.buffer.capacity(), 536870912u);
  EXPECT_EQ(got.error().Message,
            "The MyChron closed the connection while this helper was waiting for data at byte 0 of " + file + ".");
}

// A file large enough for its buffer to be faulted in beside the download:
// a corrupt frame midway leaves exactly the good bytes before it, and a
// second connection resumes from them to the whole file.
TEST(Transfer, LargeFileSurvivesABadFrameAndResumes) {
  // The size is 5243003, which makes 87 full chunks and a last one of 23003 bytes. The bad frame
  // starts at 2400000, a multiple of the chunk length, so the loop below does land on it.
  constexpr std::uint32_t size = 5 * 1024 * 1024 + 123, chunk = 60000, badAt = 40 * chunk;
  auto script = [&](Fixture& f, std::uint32_t from, bool corrupt) {
    // Larger than a whole frame, so one receive can carry the end of a frame together with the
    // start of the next.
    f.peer->piece = 65536;
    f.peer->Add(header(size));
    for (std::uint32_t at = from; at < size; at += chunk) {
      Bytes frame = data(at, std::min(chunk, size - at));
      // Flips one bit of the checksum stored near the end of the frame. The file bytes themselves
      // are intact, but the transfer has to refuse them.
      if (corrupt && at == badAt) frame[frame.size() - 3] ^= 0x01;
      f.peer->Add(frame);
    }
  };
  Fixture first;
  script(first, 0, true);
  auto broken = first.Run();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Kind, DeviceErrorKind::UnexpectedReply);
  ASSERT_EQ(first.buffer.size(), badAt);
  EXPECT_EQ(first.buffer, pattern(badAt));

  // Moves the surviving bytes into a new fixture with its own connection, so nothing but the
  // buffer carries over.
  Fixture second(std::move(first.buffer));
  script(second, badAt, false);
  auto whole = second.Run();
  ASSERT_TRUE(whole) << whole.error().Message;
  EXPECT_EQ(*whole, pattern(size));
  EXPECT_EQ(second.Asked().front(), badAt);
}

// Failures that end the transfer: the kind, the sentence, and how many
// messages went out before it (the read request counts as one).
struct FailureCase {
  // Also becomes the last part of the test's name, so it must be unique and made of letters and
  // digits.
  const char* name;
  std::vector<Bytes> frames;
  DeviceErrorKind kind;
  std::string message;
  std::size_t sent;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of
  // dumping its frames.
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class TransferFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(TransferFailure, EndsWithItsSentence) {
  const FailureCase& c = GetParam();
  Fixture f;
  // Once these frames are used up, the peer reports errPeerClosed. A case that should fail for
  // another reason has to do so before then.
  for (const Bytes& frame : c.frames) f.peer->Add(frame);
  auto got = f.Run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Kind, c.kind);
  EXPECT_EQ(got.error().Message, c.message);
  EXPECT_EQ(f.peer->sent.size(), c.sent);
}

Bytes badChecksum() {
  Bytes frame = data(0, 10);
  // The payload's bytes add up to 7 * (0 + 1 + ... + 9) = 315, or 013b. Inverting the low byte of
  // the stored sum turns 3b into c4, which gives the 01c4 and 013b in the expected sentence.
  frame[frame.size() - 3] ^= 0xff;
  return frame;
}

// The last number shows how far each transfer got. A failure at a header leaves 1, the read
// request alone; a bad first chunk leaves 2; ClosedMidFile reaches 3, having asked for byte 0 and
// then for byte 60.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransferFailure,
    testing::Values(
        FailureCase{"ShortHeader",
                    {header(100, 19)},
                    DeviceErrorKind::UnexpectedReply,
                    "Expected a 64-byte header for " + file +
                        ", got STNC 19 B: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00.",
                    1},
        FailureCase{"ShortSecondHeader",
                    {header(0), header(0, 4)},
                    DeviceErrorKind::UnexpectedReply,
                    "Expected a second 64-byte header for " + file + ", got STNC 4 B: 00 00 00 00.",
                    1},
        FailureCase{"ImpossibleSize",
                    {header(536870913)},
                    DeviceErrorKind::UnexpectedReply,
                    "The MyChron announced 536870913 bytes for " + file + ", which cannot be right.",
                    1},
        FailureCase{"DataWithoutBytes",
                    {header(100), data(0, 0)},
                    DeviceErrorKind::UnexpectedReply,
                    "Expected data for " + file + ", got STCP 4 B: 00 00 00 00.",
                    2},
        FailureCase{"BadChecksum",
                    {header(100), badChecksum()},
                    DeviceErrorKind::UnexpectedReply,
                    "The MyChron's reply could not be read: a STCP frame failed its checksum (sent 01c4, computed "
                    "013b).",
                    2},
        FailureCase{"ClosedBeforeHeader",
                    {},
                    DeviceErrorKind::Dropped,
                    "The MyChron closed the connection while this helper was waiting for the header for " + file + ".",
                    1},
        FailureCase{"ClosedBeforeSize",
                    {header(0)},
                    DeviceErrorKind::Dropped,
                    "The MyChron closed the connection while this helper was waiting for the size of " + file + ".",
                    1},
        FailureCase{
            "ClosedMidFile",
            {header(100), data(0, 60)},
            DeviceErrorKind::Dropped,
            "The MyChron closed the connection while this helper was waiting for data at byte 60 of " + file + ".",
            3}),
    [](const auto& info) { return info.param.name; });

TEST(Transfer, SocketErrorsBecomeSentences) {
  struct {
    SockError err;
    DeviceErrorKind kind;
    std::string message;
  } cases[] = {
      {errTimedOut, DeviceErrorKind::Stalled,
       "The MyChron went quiet while this helper was waiting for the header for session list."},
      {errStalled, DeviceErrorKind::Stalled,
       "The MyChron stopped answering its keepalive while this helper was waiting for the header for session list."},
      {errStopped, DeviceErrorKind::Cancelled, "Stopped from the Tarvel Vero menu."},
      {SockError::IO("receive failed: no buffer space available"), DeviceErrorKind::Dropped,
       "The connection failed while waiting for the header for session list: receive failed: no buffer space "
       "available."},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.peer->whenEmpty = c.err;
    // With an empty path the sentences speak of the session list instead of a file name. No frames
    // are scripted, so each error strikes while the first header is awaited.
    auto got = f.Run("");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Kind, c.kind) << c.message;
    EXPECT_EQ(got.error().Message, c.message);
  }
}

TEST(Transfer, SendFailures) {
  Fixture f;
  f.peer->sendError = errTimedOut;
  auto got = f.Run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Kind, DeviceErrorKind::Stalled);
  EXPECT_EQ(got.error().Message, "The MyChron stopped accepting data.");

  f.peer->sendError = errPeerClosed;
  // Runs on the same connection as above. A failed send doesn't close it, or this run would report
  // that the connection is not open.
  got = f.Run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Kind, DeviceErrorKind::Dropped);
  EXPECT_EQ(got.error().Message, "The MyChron closed the connection (the other side closed the connection).");

  f.conn->Close();
  // Closing twice must do no harm. Afterwards Send and NextFrame both fail with the same sentence
  // instead of reaching the peer.
  f.conn->Close();
  for (auto err : {f.conn->Send(ackMessage(0)).error(), f.conn->NextFrame("x").error()}) {
    EXPECT_EQ(err.Kind, DeviceErrorKind::Dropped);
    EXPECT_EQ(err.Message, "The connection to the MyChron is not open.");
  }
}

TEST(Transfer, LogLines) {
  Fixture f;
  // With no minimum interval every chunk gets its progress line; otherwise a transfer this fast
  // might log none.
  f.conn->progressEvery = Duration::zero();
  f.peer->Add(header(100));
  f.peer->Add(data(0, 60));
  f.peer->Add(data(60, 40));
  bool wasVerbose = std::exchange(Verbose, true);
  CaptureStderr();
  auto got = f.Run();
  std::string log = GetCapturedStderr();
  // Restored before the first ASSERT, which returns from the test on failure and would leave the
  // global flag set for later tests.
  Verbose = wasVerbose;
  ASSERT_TRUE(got);
  for (std::string line : {file + ": 100 bytes announced\n", file + ": chunk at 0, 60 B, 60/100\n",
                           file + ": chunk at 60, 40 B, 100/100\n"}) {
    EXPECT_NE(log.find("[device] " + line), std::string::npos) << line << log;
  }
  // The speed differs from run to run, so only the text before and after it is compared.
  EXPECT_TRUE(hasTimedLine(log, "[device] " + file + ": 60 B of 100 B, ", " KB/s")) << log;
  EXPECT_TRUE(hasTimedLine(log, "[device] " + file + ": 100 B of 100 B, ", " KB/s")) << log;
  EXPECT_TRUE(hasTimedLine(log, "[device] " + file + ": this connection moved at ", " KB/s")) << log;
}

TEST(Transfer, DescribeHeader) {
  Bytes payload(64, 0);
  // 123456 is 0x0001e240, stored low byte first as 40 e2 01 00 in bytes 16 to 19. The dump stops
  // after 24 bytes and marks the rest with dots.
  putLe32(payload.data() + 16, 123456);
  Frame big{.Tag = "STNC", .Payload = payload};
  EXPECT_EQ(describeHeader(big),
            "STNC 64 B size@16=123456: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 40 e2 01 00 00 00 00 00 ...");
  // Too short to reach bytes 16 to 19, so the description leaves the size out and shows all the
  // bytes without dots.
  Frame small{.Tag = "STNC", .Payload = Bytes{1, 2, 3}};
  EXPECT_EQ(describeHeader(small), "STNC 3 B: 01 02 03");
}

}  // namespace
}  // namespace vero
