// Fuzz target for the file transfer's frame handling: a fake logger whose
// replies come from the fuzzer's bytes, either as a raw byte stream or as a
// script of well-formed frames (headers, data at the offset asked for or
// elsewhere, bad checksums, garbage) so that the data loop is reached. Each
// input runs two transfers, the second resuming from what the first left,
// as the client's retry does.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>

#include "link/device.h"

namespace {

using namespace vero;

class fakeLogger final : public DeviceTransport {
 public:
  fakeLogger(ByteView input, bool scripted, std::size_t piece) : input_(input), scripted_(scripted), piece_(piece) {}

  std::expected<std::size_t, SockError> Receive(std::span<std::uint8_t> into, Duration, const StopCheck&) override {
    if (pending_.empty() && !refill()) return std::unexpected(SockError(errPeerClosed));
    std::size_t n = std::min({piece_, into.size(), pending_.size()});
    std::copy_n(pending_.begin(), n, into.begin());
    pending_.erase(pending_.begin(), pending_.begin() + long(n));
    return n;
  }

  std::expected<void, SockError> SendAll(ByteView bytes, Duration) override {
    // A chunk request: remember the offset asked for.
    if (bytes.size() == 24) asked_ = le32(bytes, 12);
    return {};
  }

 private:
  ByteView take(std::size_t n) {
    n = std::min(n, input_.size());
    ByteView out = input_.first(n);
    input_ = input_.subspan(n);
    return out;
  }

  void push(const Bytes& bytes) { pending_.insert(pending_.end(), bytes.begin(), bytes.end()); }

  bool refill() {
    if (input_.empty()) return false;
    if (!scripted_) {
      ByteView all = take(input_.size());
      pending_.assign(all.begin(), all.end());
      return true;
    }
    // One record: an op byte, a length byte and that many bytes.
    ByteView head = take(2);
    if (head.size() < 2) return false;
    ByteView body = take(head[1]);
    switch (head[0] % 6) {
      case 0:  // raw bytes
        pending_.assign(body.begin(), body.end());
        break;
      case 1: {  // a header announcing a small size
        Bytes payload(64, 0);
        if (body.size() >= 2) payload[16] = body[0], payload[17] = body[1];
        push(EncodeFrame("STNC", payload, 0));
        break;
      }
      case 2:    // data at the offset asked for
      case 5: {  // ... with a wrong checksum
        Bytes payload(4 + body.size());
        putLe32(payload.data(), asked_);
        std::copy(body.begin(), body.end(), payload.begin() + 4);
        Bytes frame = EncodeFrame("STCP", payload, 0);
        if (head[0] % 6 == 5) frame[frame.size() - 3] ^= 1;
        push(frame);
        break;
      }
      case 3:  // any frame with the bytes as its payload
        push(EncodeFrame("STCP", body, 0));
        break;
      case 4:  // data from the start of the file
        Bytes payload(4 + body.size(), 0);
        std::copy(body.begin(), body.end(), payload.begin() + 4);
        push(EncodeFrame("STCP", payload, 0));
        break;
    }
    return true;
  }

  ByteView input_;
  bool scripted_;
  std::size_t piece_;
  std::deque<std::uint8_t> pending_;
  std::uint32_t asked_ = 0;
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool scripted = data[0] & 1;
  const std::size_t piece = std::size_t(data[0] >> 1) + 1;
  Bytes buffer(data[1], 0xAB);  // bytes held from an earlier attempt
  ByteView input(data + 2, size - 2);

  Config config;
  auto logger = std::make_unique<fakeLogger>(input, scripted, piece);
  DeviceConnection conn(config, std::move(logger), nullptr, nullptr);
  for (int attempt = 0; attempt < 2; ++attempt) {
    TransferTrace trace;
    std::int64_t lastProgress = -1;
    auto got = conn.Transfer(ReadRequest{"1:/mem/a_0001.xrz"}, trace, buffer,
                             [&](std::int64_t received, std::int64_t total) {
                               check(received <= total && received == std::int64_t(buffer.size()));
                               lastProgress = received;
                             });
    if (got) {
      check(buffer.empty());
      check(trace.Bytes == std::int64_t(got->size()));
      check(trace.Chunks == 0 || lastProgress == trace.Bytes);
    } else {
      const std::string& m = got.error().Message;
      check(!m.empty() && m.back() == '.');
    }
  }
  return 0;
}
