// Frame encoding and decoding.
#include "vero/frame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vero/log.h"

namespace vero {

// Builds and parses the frames of a byte stream: a 12-byte header, the payload, and an 8-byte
// trailer that repeats the tag and carries a 16-bit sum. EncodeFrame lays a frame out in one
// buffer, and the message builders fill a payload and hand it over. In the other direction next()
// has fill() buffer enough bytes, and take() hands out views into that buffer. Such a view holds
// only until the next fill(), which may move the bytes.
std::string Frame::Summary() const { return fmt::format("{} {} B", Tag, Payload.size()); }

std::string FrameError::Error() const {
  // A filled OutOfStep decides the wording, so a checksum error must leave it empty for Tag, Got
  // and Expected to be reported.
  if (!OutOfStep.empty()) return fmt::format("the byte stream is out of step ({})", OutOfStep);
  return fmt::format("a {} frame failed its checksum (sent {:04x}, computed {:04x})", Tag, Got, Expected);
}

std::string readErrorText(const ReadError& e) {
  return std::visit([](const auto& err) { return std::string(err.Error()); }, e);
}

std::uint16_t Checksum(ByteView payload) {
  // Sixteen-bit wrap-around is the protocol's; a 32-bit sum over at most
  // 4 MiB of bytes cannot overflow, and the loop vectorises.
  std::uint32_t sum = 0;
  for (std::uint8_t b : payload) sum += b;
  // 300 bytes of 255 add up to 76500, which is cut to 10964.
  return std::uint16_t(sum);
}

Bytes EncodeFrame(std::string_view tag, ByteView payload, std::uint8_t flag) {
  if (tag.size() != 4) {
    std::fputs("frame tags are four ASCII characters\n", stderr);
    std::abort();
  }
  // Header 12 and trailer 8 make the 20 extra bytes, so an 8-byte payload gives a 28-byte frame.
  Bytes out(payload.size() + 20);
  std::uint8_t* p = out.data();
  p[0] = '<';
  p[1] = 'h';
  std::memcpy(p + 2, tag.data(), 4);
  putLe32(p + 6, std::uint32_t(payload.size()));
  p[10] = flag;
  p[11] = '>';
  if (!payload.empty()) std::memcpy(p + 12, payload.data(), payload.size());
  std::uint8_t* t = p + 12 + payload.size();
  t[0] = '<';
  std::memcpy(t + 1, tag.data(), 4);
  putLe16(t + 5, Checksum(payload));
  t[7] = '>';
  return out;
}

void frameReader::makeRoom(std::size_t want) {
  // Consumed bytes are reclaimed only once they pass 64 KiB, so small frames do not cost a move
  // each.
  if (start_ > 65536) {
    std::memmove(buf_.get(), buf_.get() + start_, len_ - start_);
    len_ -= start_;
    start_ = 0;
  }
  if (cap_ - len_ >= want) return;
  std::size_t newCap = std::max<std::size_t>(cap_ * 2, len_ + want);
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(newCap);
  if (len_) std::memcpy(grown.get(), buf_.get(), len_);
  buf_ = std::move(grown);
  cap_ = newCap;
}

std::expected<void, SockError> frameReader::fill(std::size_t count, Duration limit, const StopCheck& stop) {
  while (available() < count) {
    constexpr std::size_t chunk = 65536;
    makeRoom(chunk);
    // A whole chunk is offered whatever count is, and the surplus stays buffered for later frames.
    // The limit applies to each receive, not to the fill as a whole.
    auto got = src_->receive(std::span(buf_.get() + len_, chunk), limit, stop);
    if (!got) return std::unexpected(std::move(got).error());
    len_ += *got;
    if (onBytes) onBytes();
  }
  return {};
}

ByteView frameReader::take(std::size_t n) {
  ByteView out(buf_.get() + start_, n);
  start_ += n;
  return out;
}

std::expected<Frame, ReadError> frameReader::next(Duration limit, const StopCheck& stop) {
  if (auto ok = fill(12, limit, stop); !ok) return std::unexpected(ok.error());
  ByteView head = take(12);
  if (head[0] != '<' || head[1] != 'h' || head[11] != '>') {
    return std::unexpected(FrameError{.OutOfStep = "expected a frame header, got " + Hex(head, 32)});
  }
  // Copied out, as the fill() below may move the buffer under head.
  std::string tag(reinterpret_cast<const char*>(head.data() + 2), 4);
  std::uint8_t flag = head[10];
  std::uint32_t n = le32(head, 6);
  // Checked before filling, so a damaged length cannot make the buffer grow to match it.
  if (n > maxFramePayload) {
    return std::unexpected(FrameError{.OutOfStep = fmt::format("{} frame claims {} bytes", tag, n)});
  }
  if (auto ok = fill(std::size_t(n) + 8, limit, stop); !ok) return std::unexpected(ok.error());
  ByteView body = take(n);
  Frame frame{.Tag = std::move(tag), .Flag = flag, .Payload = Bytes(body.begin(), body.end())};
  ByteView trailer = take(8);
  if (trailer[0] != '<' || trailer[7] != '>' || std::memcmp(trailer.data() + 1, frame.Tag.data(), 4) != 0) {
    return std::unexpected(
        FrameError{.OutOfStep = fmt::format("{} frame trailer was {}", frame.Tag, Hex(trailer, 32))});
  }
  std::uint16_t expected = Checksum(frame.Payload);
  std::uint16_t got = le16(trailer, 5);
  // The trailer is already consumed here, so the reader stands at the start of the next frame.
  if (expected != got) {
    return std::unexpected(FrameError{.Tag = frame.Tag, .Expected = expected, .Got = got});
  }
  return frame;
}

const Bytes& helloMessage() {
  static const Bytes hello = [] {
    const std::uint8_t payload[] = {0, 0, 0, 0, 6, 8, 0, 0};
    return EncodeFrame("STCP", payload, 0);
  }();
  return hello;
}

Bytes commandMessage(const readRequest& request) {
  std::uint8_t payload[64] = {};
  putLe16(payload + 8, request.opcode());
  putLe16(payload + 10, request.path.empty() ? 2 : 4);
  payload[24] = 1;
  // At most 31 bytes go in from offset 32, which leaves a zero after the path.
  std::size_t n = std::min<std::size_t>(request.path.size(), 31);
  std::memcpy(payload + 32, request.path.data(), n);
  return EncodeFrame("STNC", payload, 0);
}

Bytes ackMessage(std::uint32_t offset) {
  std::uint8_t payload[4];
  putLe32(payload, offset);
  return EncodeFrame("STCP", payload, 0);
}

}  // namespace vero
