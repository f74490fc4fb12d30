// What the wire capture costs a download: a deflated session fetched by the
// MyChron client from the simulator, twice per iteration, once with a
// capture file open (every frame and keepalive datagram written, a flush
// per packet) and once without, the order taking turns so that both see the
// same load. The goal: the capture adds at most a tenth to the download's
// time. Two paces: loopback at full speed (64 MiB), where the download moves
// bytes about as fast as a file takes them, and a Wi-Fi-like pace, the
// simulator waiting 2 ms before every data frame (256 frames).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "link/capture.h"
#include "link/mychron.h"
#include "sim.h"

namespace {

constexpr std::int64_t fileSize = 64ll * 1024 * 1024;
constexpr std::int64_t chunks[] = {8 * 1024, 60 * 1024};

const sim::SessionFile& session() {
  static const sim::SessionFile s = sim::generateSessions(1, fileSize, sim::SessionKind::Telemetry)[0];
  return s;
}

struct Pairs {
  std::string pace;
  std::vector<double> off, on, added;  // ms
  std::int64_t captureBytes = 0;
};
std::map<std::pair<std::int64_t, bool>, Pairs> results;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Args: chunk size, then 0 for loopback speed, 1 for the Wi-Fi pace.
void BM_Capture(benchmark::State& state) {
  const std::int64_t chunk = state.range(0);
  const bool wifi = state.range(1) == 1;
  const sim::SessionFile file =
      wifi ? sim::SessionFile{.name = "a_0001.xrz", .data = sim::generateTelemetryData(chunk * 256, 2)} : session();
  const auto size = std::int64_t(file.data.size());
  sim::Options options{.sessions = {file}, .chunk = std::size_t(chunk), .keepFrames = false};
  if (wifi) options.faults.chunkDelay = std::chrono::milliseconds(2);
  auto logger = sim::Simulator::Start(std::move(options));
  if (!logger) {
    state.SkipWithError(logger.error().c_str());
    return;
  }
  vero::Config config;
  config.SetDevice((*logger)->Device());
  config.KeepalivePort = (*logger)->UDPPort();
  const vero::SessionInfo info{.Bytes = size, .Name = file.name};
  Pairs& p = results[{chunk, wifi}];
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("capture-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  // Each download on a client of its own, so that the capture's TCP stream
  // opens and closes with it as in a real run.
  // The capture file is made before and removed after the timed part.
  auto download = [&](const std::shared_ptr<vero::PacketCapture>& capture) -> bool {
    vero::Config c = config;
    c.Capture = capture;
    vero::MyChron client(c);
    auto got = client.Download(info);
    client.Finish();
    return got && std::int64_t(got->size()) == size;
  };
  if (!download(nullptr)) {
    state.SkipWithError("the transfer failed");
    return;
  }
  static bool captureFirst = false;
  for (auto _ : state) {
    double ms[2] = {};
    for (bool on : {captureFirst, !captureFirst}) {
      std::shared_ptr<vero::PacketCapture> capture;
      if (on) {
        auto made = vero::PacketCapture::Create(dir / "bench.pcap");
        if (!made) {
          state.SkipWithError("no capture file");
          return;
        }
        capture = *made;
      }
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = download(capture);
      ms[on] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!ok) {
        state.SkipWithError("the transfer failed");
        return;
      }
      if (capture) {
        const std::filesystem::path path = capture->Path();
        capture.reset();
        std::error_code ec;
        p.captureBytes = std::int64_t(std::filesystem::file_size(path, ec));
        std::filesystem::remove(path, ec);
      }
    }
    captureFirst = !captureFirst;
    state.SetIterationTime(ms[1] / 1000);
    p.off.push_back(ms[0]);
    p.on.push_back(ms[1]);
    p.added.push_back(ms[1] - ms[0]);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_Capture)
    ->Args({chunks[0], 0})
    ->Args({chunks[1], 0})
    ->Args({chunks[0], 1})
    ->Args({chunks[1], 1})
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  session();  // generated once, outside the timings
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nthe capture's cost on a download (pairs, medians):\n");
  std::printf("  %-9s %-7s %9s %5s %10s %10s %10s %8s %10s\n", "pace", "chunks", "session", "pairs", "off (ms)",
              "on (ms)", "adds (ms)", "adds", "goal <=10%");
  for (bool wifi : {false, true}) {
    for (std::int64_t chunk : chunks) {
      const Pairs& p = results[{chunk, wifi}];
      if (p.added.empty()) continue;
      const double off = median(p.off), added = median(p.added);
      std::printf("  %-9s %3lld KiB %6.1f MiB %5zu %10.1f %10.1f %+10.1f %+7.1f%% %10s\n",
                  wifi ? "2 ms/frame" : "loopback", (long long)(chunk / 1024),
                  double(wifi ? chunk * 256 : fileSize) / (1024 * 1024), p.added.size(), off, median(p.on), added,
                  100 * added / off, added <= off / 10 ? "met" : "MISSED");
    }
  }
  return 0;
}
