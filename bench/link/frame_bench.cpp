// Throughput of the frame decoder on streams of 1 KiB and 60 KiB data frames
// from memory, next to a plain memcpy of the same bytes in the same run.
// After the runs it prints each pair of figures and the decoder's share of
// memcpy's rate; the decoder is meant to reach at least half of it.
//
// The source copies every byte into the reader's buffer, as a socket's
// receive does, and the decoder copies each payload out into a buffer of its
// own and adds it up: two copies, a checksum pass and an allocation per frame
// against memcpy's one copy.
//
// Each runs on two streams. One of about 4 MiB stays in the processor's
// caches, the hardest case for the decoder, since memcpy then runs at cache
// speed as well: there the decoder's own copy of every byte into the reader's
// buffer already costs as much as all of memcpy, so half of memcpy's rate
// is out of reach by construction, and the figure shows the decoder's
// per-frame and checksum overheads. The other is session-sized (64 MiB), as
// the data of a download is: it streams from memory, as a download's bytes
// do, and the goal of half of memcpy's rate is judged on it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "link/frame.h"
#include "summary_reporter.h"

namespace {

using namespace vero;

// A stream of data frames as the logger sends them, of about mib MiB: a
// 4-byte offset, then data.
Bytes frameStream(std::size_t payload, std::size_t mib) {
  const std::size_t streamTarget = mib << 20;
  Bytes stream;
  stream.reserve(streamTarget + payload + 20);
  Bytes body(payload);
  std::uint32_t offset = 0;
  while (stream.size() < streamTarget) {
    putLe32(body.data(), offset);
    for (std::size_t i = 4; i < payload; ++i) body[i] = std::uint8_t(i * 131 + offset);
    Bytes frame = EncodeFrame("STCP", body, 0);
    stream.insert(stream.end(), frame.begin(), frame.end());
    offset += std::uint32_t(payload - 4);
  }
  return stream;
}

// Hands out the stream as a socket would, up to what the reader asks for.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(const Bytes& stream) : stream_(stream) {}
  std::expected<std::size_t, SockError> Receive(std::span<std::uint8_t> into, Duration, const StopCheck&) override {
    if (at_ == stream_.size()) return std::unexpected(SockError(errPeerClosed));
    std::size_t n = std::min(into.size(), stream_.size() - at_);
    std::memcpy(into.data(), stream_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  const Bytes& stream_;
  std::size_t at_ = 0;
};

void BM_Decode(benchmark::State& state) {
  const Bytes stream = frameStream(std::size_t(state.range(0)), std::size_t(state.range(1)));
  for (auto _ : state) {
    MemorySource src(stream);
    FrameReader reader(src);
    for (;;) {
      auto frame = reader.Next(std::chrono::seconds(1), nullptr);
      if (!frame) break;
      benchmark::DoNotOptimize(frame->Payload.data());
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * stream.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const Bytes stream = frameStream(std::size_t(state.range(0)), std::size_t(state.range(1)));
  Bytes copy(stream.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), stream.data(), stream.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * stream.size()));
}

// Payload bytes, stream MiB.
BENCHMARK(BM_Decode)->ArgsProduct({{1024, 60 * 1024}, {4, 64}});
BENCHMARK(BM_Memcpy)->ArgsProduct({{1024, 60 * 1024}, {4, 64}});

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter("bytes_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](const char* name, const std::string& args) {
    auto it = reporter.rates.find(std::string(name) + "/" + args);
    return it == reporter.rates.end() ? 0.0 : it->second;
  };
  for (const char* mib : {"4", "64"}) {
    for (const char* size : {"1024", "61440"}) {
      const std::string args = std::string(size) + "/" + mib;
      double decode = rate("BM_Decode", args);
      double copy = rate("BM_Memcpy", args);
      if (decode == 0 || copy == 0) continue;
      std::printf("%2s MiB stream, payload %5s B: decode %.2f GB/s, memcpy %.2f GB/s, ratio %.2f\n", mib, size,
                  decode / 1e9, copy / 1e9, decode / copy);
    }
  }
  benchmark::Shutdown();
  return 0;
}
