// Throughput of the frame decoder on streams of 1 KiB and 60 KiB data frames
// from memory, next to a plain memcpy of the same bytes in the same run.
// After the runs it prints each pair of figures and the decoder's share of
// memcpy's rate; the decoder is meant to reach at least half of it.
//
// The source copies every byte into the reader's buffer, as a socket's
// receive does, and the decoder copies each payload out into a buffer of its
// own: two copies and an allocation per frame against memcpy's one copy. The
// stream (about 4 MiB) stays in the processor's caches, the hardest case for
// the decoder, since memcpy then runs at cache speed as well.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "vero/frame.h"

namespace {

using namespace vero;

constexpr std::size_t streamTarget = 4 << 20;  // about 4 MiB per pass

// A stream of data frames as the logger sends them: a 4-byte offset, then data.
Bytes frameStream(std::size_t payload) {
  Bytes stream;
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
class memorySource final : public byteSource {
 public:
  explicit memorySource(const Bytes& stream) : stream_(stream) {}
  std::expected<std::size_t, SockError> receive(std::span<std::uint8_t> into, Duration,
                                                const StopCheck&) override {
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
  const Bytes stream = frameStream(std::size_t(state.range(0)));
  for (auto _ : state) {
    memorySource src(stream);
    frameReader reader(src);
    for (;;) {
      auto frame = reader.next(std::chrono::seconds(1), nullptr);
      if (!frame) break;
      benchmark::DoNotOptimize(frame->Payload.data());
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * stream.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const Bytes stream = frameStream(std::size_t(state.range(0)));
  Bytes copy(stream.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), stream.data(), stream.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * stream.size()));
}

BENCHMARK(BM_Decode)->Arg(1024)->Arg(60 * 1024);
BENCHMARK(BM_Memcpy)->Arg(1024)->Arg(60 * 1024);

// Shows the runs as usual and keeps each rate for the summary.
class summaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) rates[run.benchmark_name()] = rate->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  summaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](const char* name, const char* size) {
    auto it = reporter.rates.find(std::string(name) + "/" + size);
    return it == reporter.rates.end() ? 0.0 : it->second;
  };
  for (const char* size : {"1024", "61440"}) {
    double decode = rate("BM_Decode", size);
    double copy = rate("BM_Memcpy", size);
    if (decode == 0 || copy == 0) continue;
    std::printf("payload %5s B: decode %.2f GB/s, memcpy %.2f GB/s, ratio %.2f\n", size, decode / 1e9,
                copy / 1e9, decode / copy);
  }
  benchmark::Shutdown();
  return 0;
}
