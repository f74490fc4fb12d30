// Frame codec: the byte vectors of the wire format and the decoder's errors.
#include "link/frame.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/log.h"

namespace vero {
namespace {

// Two hex digits make one byte, so "3C 68" gives 0x3C and 0x68. Spaces may stand between pairs.
// The bound i + 1 drops a lone last digit, and std::stoi throws when a pair does not start with a
// hex digit.
Bytes hexBytes(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(std::uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Hands out a scripted stream in pieces of a chosen size, then a fixed error.
class PieceSource final : public ByteSource {
 public:
  PieceSource(Bytes stream, std::size_t piece) : stream_(std::move(stream)), piece_(piece) {}
  // The timeout and the stop check are ignored, so nothing here waits or cancels. Each call is
  // counted, including those after the end of the stream, which keep failing with errPeerClosed.
  std::expected<std::size_t, SockError> Receive(std::span<std::uint8_t> into, Duration, const StopCheck&) override {
    ++receives;
    if (at_ >= stream_.size()) return std::unexpected(SockError(errPeerClosed));
    // A receive is cut by whichever is smallest: the piece, the caller's room or what is left of
    // the stream.
    std::size_t n = std::min({piece_, into.size(), stream_.size() - at_});
    std::copy_n(stream_.begin() + long(at_), n, into.begin());
    at_ += n;
    return n;
  }
  int receives = 0;

 private:
  Bytes stream_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// The bytes add up to 6 + 8 = 14, the 0E 00 in the trailers of the tests that send it.
const std::uint8_t helloPayload[] = {0, 0, 0, 0, 6, 8, 0, 0};

// Spells out the layout the later offsets rely on: a 12-byte header (3C 68, four tag bytes, length
// in four bytes low byte first, flag, 3E), the payload, then an 8-byte trailer (3C, tag, 16-bit
// sum low byte first, 3E). With 8 payload bytes that makes 28.
TEST(Frame, GreetingBytesAreExact) {
  auto expected = hexBytes("3C 68 53 54 43 50 08 00 00 00 00 3E 00 00 00 00 06 08 00 00 3C 53 54 43 50 0E 00 3E");
  EXPECT_EQ(EncodeFrame("STCP", helloPayload, 0), expected);
  EXPECT_EQ(helloMessage(), expected);
}

TEST(Frame, EmptyPayloadHasLengthAndChecksumZero) {
  EXPECT_EQ(EncodeFrame("STCP", {}, 0), hexBytes("3C 68 53 54 43 50 00 00 00 00 00 3E 3C 53 54 43 50 00 00 3E"));
}

TEST(Frame, SessionListRequestBytesAreExact) {
  Bytes want = hexBytes("3C 68 53 54 4E 43 40 00 00 00 00 3E");
  Bytes payload(64, 0);
  // The three bytes set here add up to 36 + 2 + 1 = 39, the 27 00 in the trailer; the whole
  // message is 12 + 64 + 8 = 84 bytes.
  payload[8] = 0x24;
  payload[10] = 2;
  payload[24] = 1;
  want.insert(want.end(), payload.begin(), payload.end());
  auto trailer = hexBytes("3C 53 54 4E 43 27 00 3E");
  want.insert(want.end(), trailer.begin(), trailer.end());
  EXPECT_EQ(commandMessage(ReadRequest{}), want);
  EXPECT_EQ(want.size(), 84u);
}

TEST(Frame, ChunkRequestBytesAreExact) {
  // 74565 is 0x00012345, sent low byte first as 45 23 01 00, and 0x45 + 0x23 + 0x01 = 0x69 is the
  // checksum.
  EXPECT_EQ(ackMessage(74565), hexBytes("3C 68 53 54 43 50 04 00 00 00 00 3E 45 23 01 00 3C 53 54 43 50 69 00 3E"));
}

TEST(Frame, ChecksumWrapsAtSixteenBits) {
  Bytes ff(300, 0xFF);
  // 300 * 255 = 76500, and 76500 - 65536 = 10964.
  EXPECT_EQ(Checksum(ff), 10964);
  EXPECT_EQ(Checksum({}), 0);
}

// The names become test name suffixes, where gtest accepts only letters, digits and underscores.
// Without a default case, a compiler can warn when an enumerator has no name here.
const char* pathName(SumPath path) {
  switch (path) {
    case SumPath::Plain: return "plain";
    case SumPath::Sse2: return "sse2";
    case SumPath::Avx2: return "avx2";
    case SumPath::Avx512: return "avx512";
  }
  return "?";
}

// Each test runs on one of the byte-sum paths this processor has, forced,
// and goes back to the fastest afterwards.
class SumPaths : public ::testing::TestWithParam<SumPath> {
 protected:
  void SetUp() override { forceSumPath(GetParam()); }
  // Without the reset, the forced path would stay in effect for tests that run later in the same
  // process.
  void TearDown() override { forceSumPath(std::nullopt); }
};

TEST(Frame, PlainSumPathIsAlwaysThereAndTheFastestIsLast) {
  auto paths = supportedSumPaths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), SumPath::Plain);
#if defined(__x86_64__)
  EXPECT_GE(paths.size(), 2u) << "every x86-64 processor has SSE2";
#else
  EXPECT_EQ(paths.size(), 1u);
#endif
}

// The sum and the payload copy run in blocks of 16, 32 or 64 bytes with a
// byte-wise tail: every length around those blocks must give the plain sum
// and the same bytes back, on every path.
TEST_P(SumPaths, ChecksumAndPayloadCopyAgreeWithThePlainSumAtEveryBlockEdge) {
  // A fixed seed gives the same bytes on each run, so a failing length can be repeated. The bytes
  // come from bit 16 upwards because the low bits of such a generator repeat after short cycles.
  std::uint32_t seed = 12345;
  for (std::size_t len : {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 95, 127, 128, 129, 1000, 65537}) {
    Bytes payload(len);
    for (auto& b : payload) {
      seed = seed * 1103515245 + 12345;
      b = std::uint8_t(seed >> 16);
    }
    // 32 bits hold the largest sum here, 65537 * 255, so the only wrap is the cast to 16 bits in
    // the comparison.
    std::uint32_t plain = 0;
    for (auto b : payload) plain += b;
    EXPECT_EQ(Checksum(payload), std::uint16_t(plain)) << len;
    // An odd offset in the reader's buffer, as after a 13-byte frame.
    Bytes stream = EncodeFrame("SHRT", std::vector<std::uint8_t>{1}, 0);
    // The frame before this one takes 12 + 1 + 8 = 21 bytes, so this payload starts at offset 33
    // of the stream, off every block boundary.
    Bytes frame = EncodeFrame("DATA", payload, 0);
    stream.insert(stream.end(), frame.begin(), frame.end());
    PieceSource src(stream, stream.size());
    FrameReader reader(src);
    ASSERT_TRUE(reader.Next(std::chrono::seconds(1), nullptr));
    auto got = reader.Next(std::chrono::seconds(1), nullptr);
    ASSERT_TRUE(got.has_value()) << len << ": " << readErrorText(got.error());
    EXPECT_EQ(got->Payload, payload) << len;
  }
  // The largest payload puts the most load on a path's running totals. For 4,194,304 bytes the sum
  // is 1,069,547,520, a multiple of 65536, so the expected checksum is 0.
  EXPECT_EQ(Checksum(Bytes(maxFramePayload, 0xFF)), std::uint16_t(std::uint64_t(maxFramePayload) * 255));
}

// A bad checksum is caught the same way whichever path added it up.
TEST_P(SumPaths, CorruptedPayloadFailsItsChecksum) {
  Bytes payload(1000, 0x5A);
  Bytes frame = EncodeFrame("DATA", payload, 0);
  // Payload byte 517 lies within the 960 bytes that 64-byte blocks cover, not in the tail.
  // Flipping its lowest bit turns 0x5A into 0x5B and raises the sum by exactly one.
  frame[12 + 517] ^= 0x01;
  for (bool view : {false, true}) {
    PieceSource src(frame, frame.size());
    FrameReader reader(src);
    auto err = view ? reader.NextView(std::chrono::seconds(1), nullptr).error()
                    : reader.Next(std::chrono::seconds(1), nullptr).error();
    ASSERT_TRUE(std::holds_alternative<FrameError>(err)) << view;
    // Got is the sum carried in the trailer, 90000 - 65536 = 24464; Expected is the one computed
    // from the damaged payload, 24465.
    EXPECT_EQ(std::get<FrameError>(err).Got, std::uint16_t(1000 * 0x5A)) << view;
    EXPECT_EQ(std::get<FrameError>(err).Expected, std::uint16_t(1000 * 0x5A + 1)) << view;
  }
}

// The list is read from the running processor, so a path it lacks yields no test rather than a
// failing one.
INSTANTIATE_TEST_SUITE_P(Paths, SumPaths, ::testing::ValuesIn(supportedSumPaths()),
                         [](const auto& info) { return std::string(pathName(info.param)); });

TEST(Frame, LongPathIsCutTo31Bytes) {
  auto msg = commandMessage(ReadRequest{std::string(40, 'p')});
  ASSERT_EQ(msg.size(), 84u);
  EXPECT_EQ(msg[12 + 8], 2);
  EXPECT_EQ(msg[12 + 10], 4);
  // The path field starts at payload byte 32 and ends with the payload at byte 63, which stays
  // zero as a terminator; that leaves 31 bytes for the path.
  for (int i = 0; i < 31; ++i) EXPECT_EQ(msg[12 + 32 + i], 'p');
  EXPECT_EQ(msg[12 + 63], 0);
}

// An empty path selects the session list with opcode 36, and a path selects a file read with
// opcode 2.
TEST(Frame, ReadRequestLabels) {
  EXPECT_EQ(ReadRequest{}.Label(), "session list");
  EXPECT_EQ(ReadRequest{"1:/mem/a_0012.xrz"}.Label(), "1:/mem/a_0012.xrz");
  EXPECT_EQ(ReadRequest{"1:/mem/a.xrz"}.Opcode(), 2);
  EXPECT_EQ(ReadRequest{}.Opcode(), 36);
}

class FramePieces : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FramePieces, DecodesTheSameWhateverThePieceSize) {
  Bytes data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7);
  Bytes stream = EncodeFrame("STCP", helloPayload, 3);
  Bytes second = EncodeFrame("DATA", data, 0);
  stream.insert(stream.end(), second.begin(), second.end());
  PieceSource src(stream, GetParam());
  FrameReader reader(src);
  int bytesCalls = 0;
  reader.onBytes = [&] { ++bytesCalls; };
  auto a = reader.Next(std::chrono::seconds(1), nullptr);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Tag, "STCP");
  EXPECT_EQ(a->Flag, 3);
  EXPECT_EQ(a->Summary(), "STCP 8 B");
  auto b = reader.Next(std::chrono::seconds(1), nullptr);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Payload, data);
  // Compared before the last Next, whose receive only finds the stream closed: up to here each
  // receive has delivered bytes and must have called onBytes once.
  EXPECT_EQ(bytesCalls, src.receives);
  auto c = reader.Next(std::chrono::seconds(1), nullptr);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(std::get<SockError>(c.error()).Is(errPeerClosed));
}

// The stream is 28 + 1020 = 1048 bytes. Pieces of 1 and 3 split headers and trailers, 12 is
// exactly a header, 20 ends the first piece between payload and trailer, and the last size
// delivers both frames together.
INSTANTIATE_TEST_SUITE_P(Pieces, FramePieces, ::testing::Values(1, 3, 12, 20, 1 << 20));

TEST(Frame, TwoFramesInOnePieceNeedOneReceive) {
  Bytes stream = EncodeFrame("STCP", helloPayload, 0);
  Bytes again = stream;
  stream.insert(stream.end(), again.begin(), again.end());
  PieceSource src(stream, stream.size());
  FrameReader reader(src);
  ASSERT_TRUE(reader.Next(std::chrono::seconds(1), nullptr));
  ASSERT_TRUE(reader.Next(std::chrono::seconds(1), nullptr));
  EXPECT_EQ(src.receives, 1);
}

// The view of a frame whose body needs a receive after its header was taken:
// the buffer is compacted then, header and all, yet tag and payload must hold.
TEST(Frame, ViewKeepsTagAndPayloadAcrossACompaction) {
  // The first frame takes 65620 bytes. Two full pieces hold 131072, which leaves 65452 for the
  // second frame: its header and part of its body, 4568 bytes short of the whole.
  Bytes first(65600, 1), second(70000);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = std::uint8_t(i * 13);
  Bytes stream = EncodeFrame("DATA", first, 0);
  Bytes more = EncodeFrame("DATB", second, 7);
  stream.insert(stream.end(), more.begin(), more.end());
  PieceSource src(stream, 65536);
  FrameReader reader(src);
  auto a = reader.NextView(std::chrono::seconds(1), nullptr);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Tag, "DATA");
  auto b = reader.NextView(std::chrono::seconds(1), nullptr);
  ASSERT_TRUE(b.has_value()) << readErrorText(b.error());
  EXPECT_EQ(b->Tag, "DATB");
  EXPECT_EQ(b->Flag, 7);
  EXPECT_TRUE(std::ranges::equal(b->Payload, second));
}

// A SockError in the result makes std::get throw, so a test expecting a frame error cannot pass on
// a socket error.
FrameError frameErrorOf(const std::expected<Frame, ReadError>& r) {
  EXPECT_FALSE(r.has_value());
  return std::get<FrameError>(r.error());
}

TEST(Frame, BadHeaderIsOutOfStepAndConsumesTwelveBytes) {
  Bytes stream = EncodeFrame("STCP", helloPayload, 0);
  stream[0] = 'X';
  Bytes good = EncodeFrame("STCP", helloPayload, 0);
  stream.insert(stream.begin() + 12, good.begin(), good.end());  // a good frame after the bad header
  // Pieces of 5 bring 15 bytes before the header is complete, so 3 bytes of the good frame are
  // already buffered when the error is reported and must be kept.
  PieceSource src(stream, 5);
  FrameReader reader(src);
  auto err = frameErrorOf(reader.Next(std::chrono::seconds(1), nullptr));
  EXPECT_EQ(err.Error(),
            "the byte stream is out of step (expected a frame header, got 58 68 53 54 43 50 08 00 00 00 00 3e)");
  auto next = reader.Next(std::chrono::seconds(1), nullptr);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Tag, "STCP");
}

TEST(Frame, SizeLimitIsFourMebibytes) {
  Bytes big(maxFramePayload, 1);
  PieceSource ok(EncodeFrame("DATA", big, 0), 1 << 20);
  FrameReader reader(ok);
  auto f = reader.Next(std::chrono::seconds(1), nullptr);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Payload.size(), maxFramePayload);

  // The length field 01 00 40 00 is 0x00400001, one byte over the limit.
  Bytes head = hexBytes("3C 68 44 41 54 41 01 00 40 00 00 3E");  // claims 4,194,305 bytes
  PieceSource tooBig(head, 12);
  FrameReader r2(tooBig);
  EXPECT_EQ(frameErrorOf(r2.Next(std::chrono::seconds(1), nullptr)).Error(),
            "the byte stream is out of step (DATA frame claims 4194305 bytes)");
  // The claim is refused from the header alone; waiting for the body would have cost a second
  // receive.
  EXPECT_EQ(tooBig.receives, 1);
}

TEST(Frame, TrailerWithAnotherTagIsOutOfStep) {
  Bytes stream = EncodeFrame("STCP", helloPayload, 0);
  // Index 21 is the first tag letter in the trailer. The checksum stays right, so the tag alone
  // causes the error.
  stream[12 + 8 + 1] = 'X';
  PieceSource src(stream, stream.size());
  FrameReader reader(src);
  EXPECT_EQ(frameErrorOf(reader.Next(std::chrono::seconds(1), nullptr)).Error(),
            "the byte stream is out of step (STCP frame trailer was 3c 58 54 43 50 0e 00 3e)");
}

TEST(Frame, ZeroedChecksumReportsBothSums) {
  Bytes stream = helloMessage();
  // The trailer starts at index 20, which puts the low byte of its sum at 25; the high byte is
  // already zero.
  stream[25] = 0;
  PieceSource src(stream, stream.size());
  FrameReader reader(src);
  auto err = frameErrorOf(reader.Next(std::chrono::seconds(1), nullptr));
  EXPECT_EQ(err.Error(), "a STCP frame failed its checksum (sent 0000, computed 000e)");
  EXPECT_EQ(err.Tag, "STCP");
}

}  // namespace
}  // namespace vero
