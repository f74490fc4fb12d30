// libFuzzer target for the frame decoder: arbitrary bytes, handed to
// FrameReader::Next in pieces whose sizes the input chooses, until it fails.
//
// Input layout: byte 0 picks the piece sizes (its top two bits the largest
// piece, 1, 16, 4096 or 65536 bytes; the rest seed the sequence), and the
// remaining bytes are the stream. Besides the sanitizers, three properties
// are checked: decoding in pieces gives exactly what decoding the stream in
// one piece gives, every decoded frame re-encodes to the very bytes it was
// cut from, and the vectorised Checksum equals a plain byte sum.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link/frame.h"

namespace {

using namespace vero;

class PieceSource final : public ByteSource {
 public:
  PieceSource(ByteView stream, std::size_t maxPiece, std::uint32_t seed)
      : stream_(stream), maxPiece_(maxPiece), state_(seed | 1) {}

  std::expected<std::size_t, SockError> Receive(std::span<std::uint8_t> into, Duration, const StopCheck&) override {
    if (at_ >= stream_.size()) return std::unexpected(SockError(errPeerClosed));
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    std::size_t n = 1 + state_ % maxPiece_;
    n = std::min({n, into.size(), stream_.size() - at_});
    std::memcpy(into.data(), stream_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  ByteView stream_;
  std::size_t maxPiece_;
  std::uint32_t state_;
  std::size_t at_ = 0;
};

// What one pass of the decoder produced, for comparing two passes.
struct outcome {
  std::vector<Frame> frames;
  std::string error;
};

outcome decode(ByteSource& src) {
  FrameReader reader(src);
  outcome out;
  for (;;) {
    auto frame = reader.Next(std::chrono::seconds(1), nullptr);
    if (!frame) {
      out.error = readErrorText(frame.error());
      return out;
    }
    out.frames.push_back(std::move(*frame));
  }
}

bool sameFrames(const outcome& a, const outcome& b) {
  if (a.error != b.error || a.frames.size() != b.frames.size()) return false;
  for (std::size_t i = 0; i < a.frames.size(); ++i) {
    const Frame& x = a.frames[i];
    const Frame& y = b.frames[i];
    if (x.Tag != y.Tag || x.Flag != y.Flag || x.Payload != y.Payload) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::size_t largest[] = {1, 16, 4096, 65536};
  ByteView stream(data + 1, size - 1);

  PieceSource pieces(stream, largest[data[0] >> 6], data[0] & 0x3f);
  outcome inPieces = decode(pieces);
  PieceSource whole(stream, std::size_t(1) << 30, 1);
  outcome inOne = decode(whole);
  if (!sameFrames(inPieces, inOne)) std::abort();

  std::uint32_t plain = 0;
  for (std::uint8_t b : stream) plain += b;
  if (Checksum(stream) != std::uint16_t(plain)) std::abort();

  std::size_t at = 0;
  for (const Frame& f : inOne.frames) {
    Bytes again = EncodeFrame(f.Tag, f.Payload, f.Flag);
    if (at + again.size() > stream.size() || std::memcmp(stream.data() + at, again.data(), again.size()) != 0) {
      std::abort();
    }
    at += again.size();
  }
  return 0;
}
