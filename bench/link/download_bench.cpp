// Download speed: a 64 MiB generated session fetched by the MyChron client
// from the simulator on loopback, beside a raw stop-and-wait ping-pong on
// plain sockets (a 24-byte request, a reply of the chunk size) moving the
// same bytes in the same chunks. The ping-pong is the most a stop-and-wait
// protocol can get out of loopback; the client should reach at least 80% of
// it with 60 KiB chunks. Both report MB/s (10^6 bytes) and the process's CPU
// seconds per 100 MB (client and simulator or server together, as both run
// in this process). The same downloads also run through DownloadWhole, whose
// whole-file check reads the bytes beside the transfer as they arrive, for
// the simulator's stored session and for a deflated telemetry one of the
// same size, on loopback and at a Wi-Fi-like pace (2 ms before every data
// frame), with the checking thread's inflate rate beside a plain inflate
// loop over the same bytes. At the end it prints the ratios, the cost of the check
// alone, what the check beside the download adds to the download's time
// (the goal: under a tenth of it), and the peak memory of `tarvel-link get`
// saving the same session from the simulator.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "link/mychron.h"
#include "link/whole_file.h"
#include "sim.h"

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t fileSize = 64ll * 1024 * 1024;
constexpr std::int64_t chunks[] = {1024, 8 * 1024, 60 * 1024};

const sim::SessionFile& session() {
  static const sim::SessionFile s = sim::generateSessions(1, fileSize)[0];
  return s;
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Megabytes moved and seconds taken over all runs, by kind and chunk size,
// for the summary.
struct Tally {
  double mb = 0, seconds = 0;
  int runs = 0;
  double Rate() const { return seconds > 0 ? mb / seconds : 0; }
  double MsPerRun() const { return runs > 0 ? seconds / runs * 1000 : 0; }
};
std::map<std::pair<std::string, std::int64_t>, Tally> totals;
// Milliseconds the check added, pair by pair, by session and chunk size.
std::map<std::pair<std::string, std::int64_t>, std::vector<double>> added;

// Times the loop body by hand (the work runs on several threads) and sets
// the counters.
template <typename Body>
void measure(benchmark::State& state, const std::string& kind, Body body) {
  double cpu = 0, wall = 0, faults = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    rusage r0{};
    getrusage(RUSAGE_THREAD, &r0);
    double c0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    if (!body()) {
      state.SkipWithError("the transfer failed");
      return;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    wall += seconds;
    cpu += cpuSeconds() - c0;
    bytes += fileSize;
    rusage r1{};
    getrusage(RUSAGE_THREAD, &r1);
    faults += double(r1.ru_minflt - r0.ru_minflt);
  }
  state.SetBytesProcessed(bytes);
  double mb = double(bytes) / 1e6;
  state.counters["MB/s"] = mb / wall;
  state.counters["cpu_s_per_100MB"] = cpu / (mb / 100);
  // Page faults of the timed thread per 64 MiB moved.
  state.counters["faults"] = faults / double(state.iterations());
  Tally& t = totals[{kind, state.range(0)}];
  t.mb += mb;
  t.seconds += wall;
  t.runs += int(state.iterations());
}

// A deflated session of the same size, as a logger's are (the simulator's
// default kind): telemetry deflated at zlib's default level, about 3.4
// times smaller than its content, so it holds about 218 MiB of records.
const vero::Bytes& deflatedSession() {
  static const vero::Bytes stream = sim::generateTelemetryData(fileSize, 1);
  return stream;
}

// A plain zlib inflate loop over bytes through a 64 KiB buffer, the way the
// check inflates: the reference for the checking thread's rate. Seconds.
double plainInflate(vero::ByteView bytes) {
  static std::vector<Bytef> out(64 * 1024);
  const auto t0 = std::chrono::steady_clock::now();
  z_stream z{};
  inflateInit(&z);
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = uInt(bytes.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
  }
  inflateEnd(&z);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Of the checked downloads, by session kind and chunk size (and pace): what
// the checking thread inflated and how fast, what was left for the caller
// after the last byte, and the plain inflate loop over the same bytes timed
// between them.
struct BesideTally {
  double besideMB = 0, besideSeconds = 0, plainMB = 0, plainSeconds = 0;
  std::int64_t maxAfter = 0;
  double afterMs = 0;
  int inPieces = 0;  // runs whose rest was settled in pieces
  int runs = 0;
};
std::map<std::pair<std::string, std::int64_t>, BesideTally> beside;

// The session a download case moves: 0, the simulator's (stored blocks); 1,
// the deflated one.
sim::SessionFile downloadedSession(std::int64_t data) {
  if (data == 0) return session();
  return sim::SessionFile{.name = session().name, .data = deflatedSession()};
}

void BM_Download(benchmark::State& state) {
  sim::Options options{.sessions = {session()}, .chunk = std::size_t(state.range(0)), .keepFrames = false};
  auto logger = sim::Simulator::Start(std::move(options));
  if (!logger) {
    state.SkipWithError(logger.error().c_str());
    return;
  }
  vero::Config config;
  config.SetDevice((*logger)->Device());
  config.KeepalivePort = (*logger)->UDPPort();
  vero::MyChron client(config);
  const vero::SessionInfo info{.Bytes = fileSize, .Name = session().name};
  measure(state, "download", [&] {
    auto file = client.Download(info);
    return file && std::int64_t(file->size()) == fileSize;
  });
  client.Finish();
}

// What the whole-file check beside the download adds to it, of args (chunk
// size, session): every iteration downloads the file twice on one client,
// through DownloadWhole and without any check, the order taking turns, and
// times the two apart. Paired so, both see the same load on the machine.
void BM_DownloadChecked(benchmark::State& state) {
  const sim::SessionFile file = downloadedSession(state.range(1));
  const auto size = std::int64_t(file.data.size());
  sim::Options options{.sessions = {file}, .chunk = std::size_t(state.range(0)), .keepFrames = false};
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
  vero::BesideCheckStats stats;
  auto checked = [&] {
    auto whole = vero::DownloadWhole(
        info, [&](vero::HeldBytesWatch* watch) { return client.Download(info, {}, watch); }, &stats);
    return whole && whole->fault.empty() && std::int64_t(whole->bytes.size()) == size;
  };
  // One download first, untimed: the first on a new client and simulator is
  // the slowest.
  if (!plain()) {
    state.SkipWithError("the transfer failed");
    return;
  }
  const char* data = state.range(1) == 0 ? "stored" : "deflated";
  Tally& without = totals[{fmt::format("plain-{}", data), state.range(0)}];
  Tally& with = totals[{fmt::format("checked-{}", data), state.range(0)}];
  // Which goes first takes turns over all the pairs of all the runs.
  static bool checkedFirst = false;
  for (auto _ : state) {
    double seconds[2] = {};  // without, with
    for (bool check : {checkedFirst, !checkedFirst}) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!(check ? checked() : plain())) {
        state.SkipWithError("the transfer failed");
        return;
      }
      seconds[check] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    checkedFirst = !checkedFirst;
    state.SetIterationTime(seconds[1]);
    without.mb += double(size) / 1e6;
    without.seconds += seconds[0];
    without.runs++;
    with.mb += double(size) / 1e6;
    with.seconds += seconds[1];
    with.runs++;
    added[{data, state.range(0)}].push_back((seconds[1] - seconds[0]) * 1000);
    BesideTally& b = beside[{data, state.range(0)}];
    b.besideMB += double(stats.besideBytes) / 1e6;
    b.besideSeconds += std::chrono::duration<double>(stats.besideBusy).count();
    b.maxAfter = std::max(b.maxAfter, stats.afterBytes);
    b.afterMs += std::chrono::duration<double, std::milli>(stats.afterTime).count();
    b.inPieces += stats.afterPieces > 0;
    b.runs++;
    if (state.range(1) == 1) {
      b.plainSeconds += plainInflate(file.data);
      b.plainMB += double(size) / 1e6;
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * size);
  client.Finish();
}

// The check beside a download at a Wi-Fi-like pace, of args (chunk size):
// the simulator waits 2 ms before every data frame, and the deflated
// session is cut to 256 data frames so that a pair takes about a second.
// Paired as above: what the check adds, and how much was left for the
// caller once the last byte was in.
void BM_DownloadCheckedWifi(benchmark::State& state) {
  const std::int64_t chunk = state.range(0);
  const std::int64_t size = chunk * 256;
  const sim::SessionFile file{.name = session().name, .data = sim::generateTelemetryData(size, 2)};
  sim::Options options{.sessions = {file}, .chunk = std::size_t(chunk), .keepFrames = false};
  options.faults.chunkDelay = 2ms;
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
  vero::BesideCheckStats stats;
  auto plain = [&] { return client.Download(info).has_value(); };
  auto checked = [&] {
    auto whole = vero::DownloadWhole(
        info, [&](vero::HeldBytesWatch* watch) { return client.Download(info, {}, watch); }, &stats);
    return whole && whole->fault.empty();
  };
  if (!plain()) {
    state.SkipWithError("the transfer failed");
    return;
  }
  Tally& without = totals[{"wifi-plain", chunk}];
  Tally& with = totals[{"wifi-checked", chunk}];
  static bool checkedFirst = false;
  for (auto _ : state) {
    double seconds[2] = {};
    for (bool check : {checkedFirst, !checkedFirst}) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!(check ? checked() : plain())) {
        state.SkipWithError("the transfer failed");
        return;
      }
      seconds[check] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    checkedFirst = !checkedFirst;
    state.SetIterationTime(seconds[1]);
    without.mb += double(size) / 1e6, without.seconds += seconds[0], without.runs++;
    with.mb += double(size) / 1e6, with.seconds += seconds[1], with.runs++;
    added[{"wifi", chunk}].push_back((seconds[1] - seconds[0]) * 1000);
    BesideTally& b = beside[{"wifi", chunk}];
    b.besideMB += double(stats.besideBytes) / 1e6;
    b.besideSeconds += std::chrono::duration<double>(stats.besideBusy).count();
    b.maxAfter = std::max(b.maxAfter, stats.afterBytes);
    b.afterMs += std::chrono::duration<double, std::milli>(stats.afterTime).count();
    b.runs++;
  }
  client.Finish();
}

// A loopback listener on a free port; none on failure.
vero::Fd listenLoopback(sockaddr_in& addr) {
  vero::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  addr = {.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return {};
  }
  return fd;
}

bool recvExactly(int fd, std::uint8_t* into, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    ssize_t r = ::recv(fd, into + got, n - got, 0);
    if (r <= 0) return false;
    got += std::size_t(r);
  }
  return true;
}

bool sendAll(int fd, vero::ByteView bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// The client against the least a logger can do: every data frame encoded in
// advance, sent from memory on each chunk request. Shows the client's own
// cost apart from the simulator's.
void BM_DownloadBarePeer(benchmark::State& state) {
  const std::size_t chunk = std::size_t(state.range(0));
  const vero::Bytes& file = session().data;
  std::vector<vero::Bytes> frames;
  for (std::size_t at = 0; at < file.size(); at += chunk) {
    std::size_t n = std::min(chunk, file.size() - at);
    vero::Bytes payload(4 + n);
    vero::putLe32(payload.data(), std::uint32_t(at));
    std::copy_n(file.begin() + std::ptrdiff_t(at), n, payload.begin() + 4);
    frames.push_back(vero::EncodeFrame("STCP", payload, 0));
  }
  vero::Bytes headerPayload(64, 0);
  vero::putLe32(headerPayload.data() + 16, std::uint32_t(file.size()));
  const vero::Bytes header = vero::EncodeFrame("STNC", headerPayload, 0);
  const std::uint8_t helloPayload[] = {0, 0, 0, 0, 6, 9, 0, 0};
  const vero::Bytes hello = vero::EncodeFrame("STCP", helloPayload, 0);

  sockaddr_in addr{};
  vero::Fd listener = listenLoopback(addr);
  if (!listener) {
    state.SkipWithError("no loopback listener");
    return;
  }
  std::jthread peer([&] {
    vero::Fd conn(::accept(listener.get(), nullptr, nullptr));
    if (!conn) return;
    const int fd = conn.get();
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::uint8_t in[84];
    bool ok = recvExactly(fd, in, 28) && sendAll(fd, hello);
    while (ok && recvExactly(fd, in, 24)) {
      if (vero::asText(vero::ByteView(in, 6)) == "<hSTNC") {  // a read request: 84 bytes
        ok = recvExactly(fd, in + 24, 60) && sendAll(fd, header);
        continue;
      }
      ok = sendAll(fd, frames[vero::le32(vero::ByteView(in, 24), 12) / chunk]);
    }
  });
  vero::Config config;
  config.DeviceHost = "127.0.0.1";
  config.TCPPort = ntohs(addr.sin_port);
  config.KeepalivePort = 9;  // nothing answers; the keepalive only sends
  {
    vero::MyChron client(config);
    const vero::SessionInfo info{.Bytes = fileSize, .Name = session().name};
    measure(state, "bare-peer", [&] {
      auto got = client.Download(info);
      return got && std::int64_t(got->size()) == fileSize;
    });
  }
  peer.join();
}

// The plain-socket baseline: one connection, a 24-byte request answered by
// chunk bytes, until the file's length has moved.
void BM_PingPong(benchmark::State& state) {
  const std::size_t chunk = std::size_t(state.range(0));
  sockaddr_in addr{};
  vero::Fd listener = listenLoopback(addr);
  if (!listener) {
    state.SkipWithError("no loopback listener");
    return;
  }
  const int one = 1;
  std::jthread server([&] {
    vero::Fd conn(::accept(listener.get(), nullptr, nullptr));
    if (!conn) return;
    const int fd = conn.get();
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<std::uint8_t> reply(chunk, 0x5A);
    std::uint8_t request[24];
    for (;;) {
      std::size_t got = 0;
      while (got < sizeof request) {
        ssize_t n = ::recv(fd, request + got, sizeof request - got, 0);
        if (n <= 0) return;
        got += std::size_t(n);
      }
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != ssize_t(reply.size())) break;
    }
  });
  vero::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = client.get();
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<std::uint8_t> in(65536);
  const std::uint8_t request[24] = {};
  measure(state, "ping-pong", [&] {
    for (std::int64_t moved = 0; moved < fileSize;) {
      if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != ssize_t(sizeof request)) return false;
      std::size_t want = std::size_t(std::min<std::int64_t>(std::int64_t(chunk), fileSize - moved)), got = 0;
      // The server always sends a whole chunk; take all of it.
      while (got < chunk) {
        ssize_t n = ::recv(fd, in.data(), std::min(in.size(), chunk - got), 0);
        if (n <= 0) return false;
        got += std::size_t(n);
      }
      moved += std::int64_t(want);
    }
    return true;
  });
  client.reset();  // the server's receive ends, and so does its thread
  server.join();
}

// The whole-file check that get, the bridge and the save job run on every
// session before keeping it: 0, the simulator's 64 MiB session; 1, a
// deflated one of about the same size.
void BM_WholeFileCheck(benchmark::State& state) {
  const vero::Bytes& file = state.range(0) == 0 ? session().data : deflatedSession();
  double wall = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto check = vero::CheckZlibStream(file);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!check.Whole()) {
      state.SkipWithError("the stream is not whole");
      return;
    }
    state.SetIterationTime(seconds);
    wall += seconds;
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file.size()));
  Tally& t = totals[{state.range(0) == 0 ? "check-stored" : "check-deflated", 0}];
  t.mb += double(file.size()) / 1e6 * double(state.iterations());
  t.seconds += wall;
  t.runs += int(state.iterations());
}

BENCHMARK(BM_PingPong)->Arg(chunks[0])->Arg(chunks[1])->Arg(chunks[2])->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download)->Arg(chunks[0])->Arg(chunks[1])->Arg(chunks[2])->UseManualTime()->Unit(benchmark::kMillisecond);
// Args: chunk size, then 0 for the simulator's session, 1 for the deflated
// one; a fixed count of pairs, about a second of them, for every case.
BENCHMARK(BM_DownloadChecked)
    ->Args({chunks[0], 0})
    ->Args({chunks[0], 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadChecked)
    ->Args({chunks[1], 0})
    ->Args({chunks[1], 1})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadChecked)
    ->Args({chunks[2], 0})
    ->Args({chunks[2], 1})
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadCheckedWifi)
    ->Arg(chunks[1])
    ->Arg(chunks[2])
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadBarePeer)
    ->Arg(chunks[0])
    ->Arg(chunks[1])
    ->Arg(chunks[2])
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeFileCheck)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Peak resident memory of `tarvel-link get` saving the 64 MiB session.
//
// A child's ru_maxrss counts the memory of the process it was forked or
// spawned from (Linux carries the old address space's peak across exec), and
// this process holds the session several times over. So a small helper is
// forked at the very start, before anything big exists; it later starts
// `get` from its own small address space and reports the peak through a pipe.
struct GetProbe {
  pid_t pid = -1;
  int ask = -1;     // we write "TCP UDP DIR\n"
  int answer = -1;  // it writes the peak in bytes, or -1
};

[[noreturn]] void runGetProbe(int ask, int answer) {
  char line[4096] = {};
  std::size_t got = 0;
  while (got + 1 < sizeof line) {
    ssize_t n = ::read(ask, line + got, sizeof line - 1 - got);
    if (n <= 0) break;
    got += std::size_t(n);
    if (std::memchr(line, '\n', got)) break;
  }
  int tcp = 0, udp = 0;
  char dir[4000] = {};
  long long peak = -1;
  if (std::sscanf(line, "%d %d %3999s", &tcp, &udp, dir) == 3) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string device = "127.0.0.1:" + std::to_string(tcp);
      ::setenv("DUZIROR_EVED_KEEPALIVE_PORT", std::to_string(udp).c_str(), 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(TARVEL_LINK_BIN, TARVEL_LINK_BIN, "--device", device.c_str(), "get", "a_0001.xrz", "-o", dir,
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      peak = usage.ru_maxrss * 1024ll;
    }
  }
  std::string text = std::to_string(peak) + "\n";
  (void)!::write(answer, text.data(), text.size());
  ::_exit(0);
}

// Called first thing in main, while this process is small and has one thread.
GetProbe startGetProbe() {
  int ask[2], answer[2];
  if (::pipe(ask) != 0) return {};
  if (::pipe(answer) != 0) {
    ::close(ask[0]);
    ::close(ask[1]);
    return {};
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ask[1]);
    ::close(answer[0]);
    runGetProbe(ask[0], answer[1]);
  }
  ::close(ask[0]);
  ::close(answer[1]);
  if (pid < 0) {
    ::close(ask[1]);
    ::close(answer[0]);
    return {};
  }
  return {pid, ask[1], answer[0]};
}

long long getPeakMemory(GetProbe& probe) {
  if (probe.pid < 0) return -1;
  sim::Options options{.sessions = {session()}, .chunk = 60 * 1024, .keepFrames = false};
  auto logger = sim::Simulator::Start(std::move(options));
  long long peak = -1;
  auto dir = std::filesystem::temp_directory_path() / ("download-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  if (logger) {
    std::string line = fmt::format("{} {} {}\n", (*logger)->TCPPort(), (*logger)->UDPPort(), dir.string());
    if (::write(probe.ask, line.data(), line.size()) == ssize_t(line.size())) {
      char text[64] = {};
      std::size_t got = 0;
      for (ssize_t n; got + 1 < sizeof text && (n = ::read(probe.answer, text + got, sizeof text - 1 - got)) > 0;) {
        got += std::size_t(n);
      }
      peak = std::atoll(text);
    }
  }
  ::close(probe.ask);
  ::close(probe.answer);
  ::waitpid(probe.pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  GetProbe probe = startGetProbe();
  // The machine's load changes from second to second: unless told otherwise,
  // run each case several times in random order so that the download and
  // the ping-pong see the same conditions, and compare their means.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5", shuffle = "--benchmark_enable_random_interleaving=true";
  bool chosen = false;
  for (int i = 1; i < argc; ++i) chosen |= std::string_view(argv[i]).starts_with("--benchmark_repetitions");
  if (!chosen) {
    args.push_back(reps.data());
    args.push_back(shuffle.data());
  }
  argc = int(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  session();  // generated once, outside the timings
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\ndownload rates over all runs beside the ping-pong's:\n");
  for (std::int64_t chunk : chunks) {
    double p = totals[{"ping-pong", chunk}].Rate();
    if (p <= 0) continue;
    for (const char* kind : {"download", "bare-peer"}) {
      double d = totals[{kind, chunk}].Rate();
      if (d <= 0) continue;
      bool goal = chunk == 60 * 1024 && std::string_view(kind) == "download";
      std::printf("  %2lld KiB chunks, %-9s %7.1f MB/s vs %7.1f MB/s = %5.1f%%%s\n", (long long)(chunk / 1024), kind, d,
                  p, 100 * d / p, goal ? (d >= 0.8 * p ? "  (goal 80%: met)" : "  (goal 80%: MISSED)") : "");
    }
  }
  // The check alone, as it would cost after the download.
  for (const char* data : {"stored", "deflated"}) {
    const Tally& check = totals[{fmt::format("check-{}", data), 0}];
    if (check.runs == 0) continue;
    std::printf("whole-file check alone of a 64 MiB session (%s): %.1f ms\n",
                std::string_view(data) == "stored" ? "stored blocks" : "deflated", check.MsPerRun());
    for (std::int64_t chunk : chunks) {
      const Tally& plain = totals[{fmt::format("plain-{}", data), chunk}];
      if (plain.runs == 0) continue;
      std::printf("  after its download at %2lld KiB chunks, %.1f ms, it would add %.1f%%\n", (long long)(chunk / 1024),
                  plain.MsPerRun(), 100 * check.MsPerRun() / plain.MsPerRun());
    }
  }
  // The check beside the download should add less than a tenth of the
  // download's own time. The machine's load swings the times of single
  // downloads by more than that, so the verdict is on the median of what it
  // added pair by pair; the means are shown too.
  std::printf("what the check beside the download adds to a 64 MiB download (pairs of downloads):\n");
  for (const char* data : {"stored", "deflated"}) {
    for (std::int64_t chunk : chunks) {
      const Tally& plain = totals[{fmt::format("plain-{}", data), chunk}];
      const Tally& checked = totals[{fmt::format("checked-{}", data), chunk}];
      std::vector<double> diffs = added[{data, chunk}];
      if (plain.runs == 0 || checked.runs == 0 || diffs.empty()) continue;
      std::ranges::sort(diffs);
      const std::size_t n = diffs.size();
      const double median = n % 2 ? diffs[n / 2] : (diffs[n / 2 - 1] + diffs[n / 2]) / 2;
      std::printf(
          "  %-14s %2lld KiB chunks, %2zu pairs: mean %7.1f ms without the check, %7.1f ms with it; "
          "it adds %+7.1f ms = %+6.1f%% (median), %+7.1f ms (mean) (goal under 10%%: %s)\n",
          std::string_view(data) == "stored" ? "stored blocks," : "deflated,", (long long)(chunk / 1024), n,
          plain.MsPerRun(), checked.MsPerRun(), median, 100 * median / plain.MsPerRun(),
          checked.MsPerRun() - plain.MsPerRun(), median < plain.MsPerRun() / 10 ? "met" : "MISSED");
    }
  }
  // The checking thread against a plain inflate loop over the same bytes,
  // timed in the same run between the downloads; and what was left for the
  // caller after the last byte.
  std::printf("the checking thread beside a download of the 64 MiB deflated session (loopback):\n");
  for (std::int64_t chunk : chunks) {
    const BesideTally& b = beside[{"deflated", chunk}];
    if (b.runs == 0 || b.besideSeconds <= 0 || b.plainSeconds <= 0) continue;
    const double thread = b.besideMB / b.besideSeconds, loop = b.plainMB / b.plainSeconds;
    std::printf(
        "  %2lld KiB chunks: inflates %6.1f MB/s, a plain inflate loop %6.1f MB/s: %.2f of it (goal at "
        "least 0.9: %s); left after the last byte: %.1f MiB at most, %.1f ms on average, settled in pieces in "
        "%d of %d runs\n",
        (long long)(chunk / 1024), thread, loop, thread / loop, thread >= 0.9 * loop ? "met" : "MISSED",
        double(b.maxAfter) / (1024 * 1024), b.afterMs / b.runs, b.inPieces, b.runs);
  }
  std::printf("the check beside a download at Wi-Fi pace (2 ms before every data frame, 256 frames):\n");
  for (std::int64_t chunk : chunks) {
    std::vector<double> diffs = added[{"wifi", chunk}];
    const Tally& plain = totals[{"wifi-plain", chunk}];
    const Tally& checked = totals[{"wifi-checked", chunk}];
    const BesideTally& b = beside[{"wifi", chunk}];
    if (diffs.empty() || plain.runs == 0) continue;
    std::ranges::sort(diffs);
    const std::size_t n = diffs.size();
    const double median = n % 2 ? diffs[n / 2] : (diffs[n / 2 - 1] + diffs[n / 2]) / 2;
    std::printf(
        "  %2lld KiB chunks, %zu pairs: %7.1f ms without the check, %7.1f ms with it; it adds %+6.1f ms = "
        "%+5.2f%% (median) (goal at most 1%%: %s); left after the last byte: %lld KiB at most (one wake-up is "
        "256 KiB: %s), %.2f ms on average\n",
        (long long)(chunk / 1024), n, plain.MsPerRun(), checked.MsPerRun(), median, 100 * median / plain.MsPerRun(),
        median <= plain.MsPerRun() / 100 ? "met" : "MISSED", (long long)(b.maxAfter / 1024),
        b.maxAfter <= 256 * 1024 + chunk ? "met" : "MISSED", b.runs ? b.afterMs / b.runs : 0.0);
  }
  long long peak = getPeakMemory(probe);
  if (peak < 0) {
    std::printf("peak memory of tarvel-link get: not measured (the get command failed)\n");
  } else {
    const long long limit = fileSize + 16ll * 1024 * 1024;
    std::printf("peak memory of tarvel-link get for a 64 MiB session: %.1f MiB (limit %.1f MiB: %s)\n",
                double(peak) / (1024 * 1024), double(limit) / (1024 * 1024), peak < limit ? "met" : "MISSED");
  }
  return 0;
}
