// What the whole-file check costs, beside its references in one run:
//  - the checker (ISA-L where the build has it, and zlib) over a deflated
//    16 MiB session, against a plain zlib inflate loop over the same bytes
//    (goal: the checker at least 1.8 times the loop's rate);
//  - a checked download of that session from the simulator on loopback
//    against the same download unchecked, in pairs (goal: the checked one at
//    least 0.4 of the unchecked one's rate);
//  - the get command saving that session as a_0001.xrz (checked) and the
//    same bytes as a_0002.xrk (never checked), in pairs (the same goal);
//  - the same at a Wi-Fi-like pace, the simulator waiting 2 ms before every
//    data frame (256 frames), in pairs (goal: the check adds at most 1%).
// The two paced and loopback cases run with the checking thread at nice 19
// and at the process's own priority, to show which helps. The machine's load
// is printed before and after.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "link/mychron.h"
#include "link/whole_file.h"
#include "sim.h"

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t sessionSize = 16ll * 1024 * 1024;
constexpr std::int64_t chunks[] = {8 * 1024, 60 * 1024};

const vero::Bytes& deflated() {
  static const vero::Bytes d = sim::generateTelemetryData(sessionSize, 7);
  return d;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

template <typename F>
double msOf(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A plain inflate loop: the whole stream through a 64 KiB buffer.
bool zlibLoop(vero::ByteView in) {
  static std::vector<Bytef> out(64 * 1024);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

// Milliseconds per pass, by what ran.
std::map<std::string, std::vector<double>> inflateMs;

// Each iteration runs the loop and the checkers in turn over the same bytes.
void BM_Inflate(benchmark::State& state) {
  const vero::Bytes& bytes = deflated();
  std::vector<vero::Inflater> checkers{vero::Inflater::Zlib};
  if (vero::HaveInflater(vero::Inflater::IsaL)) checkers.push_back(vero::Inflater::IsaL);
  for (auto _ : state) {
    bool ok = true;
    const double loop = msOf([&] { ok &= zlibLoop(bytes); });
    inflateMs["loop"].push_back(loop);
    for (vero::Inflater with : checkers) {
      inflateMs[with == vero::Inflater::Zlib ? "zlib" : "isal"].push_back(
          msOf([&] { ok &= vero::CheckZlibStream(bytes, with).Whole(); }));
    }
    if (!ok) {
      state.SkipWithError("the stream is not whole");
      return;
    }
    state.SetIterationTime(loop / 1000);
  }
}

struct Pairs {
  std::vector<double> plain, checked;  // ms
};
// By (pace, chunk, priority).
std::map<std::tuple<bool, std::int64_t, int>, Pairs> downloads;

// Args: chunk size, pace (0 loopback, 1 Wi-Fi), priority (0 low, 1 same).
void BM_Download(benchmark::State& state) {
  const std::int64_t chunk = state.range(0);
  const bool wifi = state.range(1) == 1;
  const int priority = int(state.range(2));
  vero::SetCheckPriority(priority == 0 ? vero::CheckPriority::Low : vero::CheckPriority::Same);
  sim::SessionFile file{.name = "a_0001.xrz", .data = wifi ? sim::generateTelemetryData(chunk * 256, 2) : deflated()};
  const auto size = std::int64_t(file.data.size());
  sim::Options options{.sessions = {file}, .chunk = std::size_t(chunk), .keepFrames = false};
  if (wifi) options.faults.chunkDelay = 2ms;
  auto logger = sim::Simulator::Start(std::move(options));
  if (!logger) {
    state.SkipWithError(logger.error().c_str());
    return;
  }
  vero::Config config;
  config.SetDevice((*logger)->Device());
  config.KeepalivePort = (*logger)->UDPPort();
  vero::MyChron client(config);
  const vero::SessionInfo info{.Bytes = size, .Name = file.name};
  auto plain = [&] {
    auto got = client.Download(info);
    return got && std::int64_t(got->size()) == size;
  };
  auto checked = [&] {
    auto whole = vero::DownloadWhole(info,
                                     [&](vero::HeldBytesWatch* watch) { return client.Download(info, {}, watch); });
    return whole && whole->fault.empty() && std::int64_t(whole->bytes.size()) == size;
  };
  if (!plain()) {
    state.SkipWithError("the transfer failed");
    return;
  }
  Pairs& p = downloads[{wifi, chunk, priority}];
  static bool checkedFirst = false;
  for (auto _ : state) {
    double ms[2] = {};
    for (bool check : {checkedFirst, !checkedFirst}) {
      bool ok = false;
      ms[check] = msOf([&] { ok = check ? checked() : plain(); });
      if (!ok) {
        state.SkipWithError("the transfer failed");
        return;
      }
    }
    checkedFirst = !checkedFirst;
    state.SetIterationTime(ms[1] / 1000);
    p.plain.push_back(ms[0]);
    p.checked.push_back(ms[1]);
  }
  client.Finish();
  vero::SetCheckPriority(vero::CheckPriority::Same);
}

// Runs tarvel-link with args; true when it exits 0.
bool runLink(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv{const_cast<char*>(TARVEL_LINK_BIN)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, TARVEL_LINK_BIN, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// By chunk.
std::map<std::int64_t, Pairs> gets;

// Args: chunk size. The get command saves the checked .xrz and the
// unchecked .xrk of the same bytes in turn.
void BM_Get(benchmark::State& state) {
  const std::int64_t chunk = state.range(0);
  sim::Options options{
      .sessions = {{.name = "a_0001.xrz", .data = deflated()}, {.name = "a_0002.xrk", .data = deflated()}},
      .chunk = std::size_t(chunk),
      .keepFrames = false};
  auto logger = sim::Simulator::Start(std::move(options));
  if (!logger) {
    state.SkipWithError(logger.error().c_str());
    return;
  }
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("whole-file-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string device = (*logger)->Device();
  const std::vector<std::string> env = {"DUZIROR_EVED_DEVICE=" + device,
                                        fmt::format("DUZIROR_EVED_KEEPALIVE_PORT={}", (*logger)->UDPPort()),
                                        "HOME=" + dir.string(), "PATH=/usr/bin:/bin"};
  auto get = [&](const char* name) {
    const bool ok = runLink({"--device", device, "get", name, "-o", dir.string()}, env);
    std::error_code ec;
    std::filesystem::remove(dir / name, ec);
    return ok;
  };
  if (!get("a_0002.xrk")) {
    state.SkipWithError("get failed");
    return;
  }
  Pairs& p = gets[chunk];
  static bool checkedFirst = false;
  for (auto _ : state) {
    double ms[2] = {};
    for (bool check : {checkedFirst, !checkedFirst}) {
      bool ok = false;
      ms[check] = msOf([&] { ok = get(check ? "a_0001.xrz" : "a_0002.xrk"); });
      if (!ok) {
        state.SkipWithError("get failed");
        return;
      }
    }
    checkedFirst = !checkedFirst;
    state.SetIterationTime(ms[1] / 1000);
    p.plain.push_back(ms[0]);
    p.checked.push_back(ms[1]);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_Get)->Arg(chunks[0])->Arg(chunks[1])->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inflate)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download)
    ->ArgsProduct({{chunks[0], chunks[1]}, {0}, {0, 1}})
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download)
    ->ArgsProduct({{chunks[0], chunks[1]}, {1}, {0, 1}})
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  deflated();  // generated once, outside the timings
  const std::string loadBefore = loadAverage();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nload average before: %s\nload average after:  %s\n", loadBefore.c_str(), loadAverage().c_str());

  const double mb = double(deflated().size()) / 1e6;
  const double loop = median(inflateMs["loop"]);
  std::printf("\ninflating the deflated 16 MiB session (%.1f MB), medians of %zu passes:\n", mb,
              inflateMs["loop"].size());
  std::printf("  plain zlib inflate loop: %7.1f ms, %7.1f MB/s of input\n", loop, mb / loop * 1000);
  for (const auto& [key, name] : {std::pair{"zlib", "checker, zlib"}, std::pair{"isal", "checker, ISA-L"}}) {
    if (inflateMs[key].empty()) continue;
    const double ms = median(inflateMs[key]);
    const bool goal = std::string_view(key) == "isal";
    std::printf("  %-23s %7.1f ms, %7.1f MB/s: %.2fx the loop%s\n", name, ms, mb / ms * 1000, loop / ms,
                goal ? (loop / ms >= 1.8 ? " (goal 1.8x: met)" : " (goal 1.8x: MISSED)") : "");
  }

  std::printf("\nget of the session as .xrz (checked) against the same bytes as .xrk (pairs, medians):\n");
  for (std::int64_t chunk : chunks) {
    const Pairs& p = gets[chunk];
    if (p.plain.empty()) continue;
    const double plain = median(p.plain), checked = median(p.checked);
    std::printf(
        "  %3lld KiB chunks, %zu pairs: unchecked %7.1f ms, checked %7.1f ms: rate %.2f of the unchecked "
        "(goal 0.4: %s)\n",
        (long long)(chunk / 1024), p.plain.size(), plain, checked, plain / checked,
        plain / checked >= 0.4 ? "met" : "MISSED");
  }
  std::printf("\nchecked against unchecked downloads by the client itself (pairs, medians):\n");
  std::printf("  %-10s %-7s %-16s %5s %11s %11s %12s %s\n", "pace", "chunks", "check thread", "pairs", "plain (ms)",
              "checked", "ratio", "goal");
  for (bool wifi : {false, true}) {
    for (std::int64_t chunk : chunks) {
      for (int priority : {0, 1}) {
        const Pairs& p = downloads[{wifi, chunk, priority}];
        if (p.plain.empty()) continue;
        const double plain = median(p.plain), checked = median(p.checked);
        std::vector<double> added;
        for (std::size_t i = 0; i < p.plain.size(); ++i) added.push_back(p.checked[i] - p.plain[i]);
        const double add = median(added);
        std::string ratio, goal;
        if (wifi) {
          ratio = fmt::format("{:+.2f}%", 100 * add / plain);
          goal = add <= plain / 100 ? "adds <= 1%: met" : "adds <= 1%: MISSED";
        } else {
          ratio = fmt::format("{:.2f}", plain / checked);
          goal = plain / checked >= 0.4 ? "rate >= 0.4: met" : "rate >= 0.4: MISSED";
        }
        std::printf("  %-10s %3lld KiB %-16s %5zu %11.1f %11.1f %12s %s\n", wifi ? "2 ms/frame" : "loopback",
                    (long long)(chunk / 1024), priority == 0 ? "nice 19" : "same priority", p.plain.size(), plain,
                    checked, ratio.c_str(), goal.c_str());
      }
    }
  }
  return 0;
}
