// The MyChron's wire format: frames of "<h" tag length flag ">" payload
// "<" tag checksum ">", the decoder that cuts them out of a byte stream, and
// the three messages this program ever sends.
//
// The decoder never resynchronises: a malformed frame is consumed, reported,
// and the exchange is over. It asks its source for up to 64 KiB per receive
// and compacts its buffer only after more than 64 KiB have been consumed, so
// a stream of large data frames costs one copy in and one copy out.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/config.h"
#include "link/neterr.h"

namespace vero {

inline constexpr std::size_t maxFramePayload = 4 * 1024 * 1024;

struct Frame {
  std::string Tag;
  std::uint8_t Flag = 0;
  Bytes Payload;

  // "%s %d B": tag and payload length.
  std::string Summary() const;
};

struct FrameError {
  std::string OutOfStep;
  std::string Tag;
  std::uint16_t Expected = 0;
  std::uint16_t Got = 0;

  std::string Error() const;
};

// Sum of the payload bytes modulo 65,536.
std::uint16_t Checksum(ByteView payload);

// The ways the byte sum of Checksum and of the frame copies is computed:
// the plain loop that every processor runs, and the x86-64 vector paths, in
// order of speed. The fastest one the processor has is used unless a test
// forces another, so that every path can be checked on one machine.
enum class SumPath { Plain, Sse2, Avx2, Avx512 };
// The paths this processor can run, plain first and the default last.
std::vector<SumPath> supportedSumPaths();
// Makes every thread use path (one of the supported ones) from now on;
// std::nullopt goes back to the fastest.
void forceSumPath(std::optional<SumPath> path);
// Encodes one frame; the tag must be exactly four characters.
Bytes EncodeFrame(std::string_view tag, ByteView payload, std::uint8_t flag);

// Where the frame reader gets its bytes (the TCP socket, or a test's fake).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one and at most into.size() bytes, waiting at most limit
  // for the first of them; calls stop about every 200 ms of silence.
  virtual std::expected<std::size_t, SockError> Receive(std::span<std::uint8_t> into, Duration limit,
                                                        const StopCheck& stop) = 0;
};

// A frame that points into the reader's buffer: valid until the reader's
// next call, for callers that copy the payload elsewhere at once.
struct FrameView {
  std::string_view Tag;
  std::uint8_t Flag = 0;
  ByteView Payload;
};

// Either a socket error passed through unchanged, or a malformed frame.
using ReadError = std::variant<SockError, FrameError>;
std::string readErrorText(const ReadError& e);

class FrameReader {
 public:
  explicit FrameReader(ByteSource& src) : src_(&src) {}

  std::expected<Frame, ReadError> Next(Duration limit, const StopCheck& stop);
  // The same checks as Next() without the copy: the checksum is verified on
  // the reader's own buffer, and the view lasts until the next call.
  std::expected<FrameView, ReadError> NextView(Duration limit, const StopCheck& stop);
  // Makes at least count bytes available.
  std::expected<void, SockError> Fill(std::size_t count, Duration limit, const StopCheck& stop);
  std::size_t Available() const { return len_ - start_; }
  // The next n unconsumed bytes (n <= Available()); consumes them.
  ByteView Take(std::size_t n);

  // Called after every successful receive.
  std::function<void()> onBytes;

 private:
  void makeRoom(std::size_t want);
  // Cuts out the next frame and checks everything but its checksum.
  std::expected<FrameView, ReadError> cut(Duration limit, const StopCheck& stop);
  // Compares the sum of the frame just cut with its trailer's.
  std::expected<void, ReadError> checkSum(std::uint16_t expected) const;

  ByteSource* src_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t len_ = 0;
  std::size_t start_ = 0;
  char tag_[4] = {};  // the tag of the frame last read, for FrameView::Tag
  ByteView trailer_;  // and its trailer
};

// The longest path a read request carries; a longer one is cut to this.
inline constexpr std::size_t maxReadPath = 31;

// What the logger is asked to send: the session list (empty path) or a file.
struct ReadRequest {
  std::string path;
  std::uint16_t Opcode() const { return path.empty() ? 36 : 2; }
  std::string Label() const { return path.empty() ? "session list" : path; }
};

// The 28-byte greeting: STCP with payload 00 00 00 00 06 08 00 00.
const Bytes& helloMessage();
// The 84-byte STNC read request.
Bytes commandMessage(const ReadRequest& request);
// The 24-byte STCP chunk request for the data at offset.
Bytes ackMessage(std::uint32_t offset);

}  // namespace vero
