// tarvel-status-load: GET /status against a bridge on 127.0.0.1 from N
// clients at once for a while, each a new connection per request as the web
// page makes them, and one line of figures: requests per second and the
// 50th and 99th percentile of the time from connect to the end of the reply.
//
// usage: tarvel-status-load PORT CLIENTS SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using ClockType = std::chrono::steady_clock;

// One request on a new connection; false when it did not end in a 200.
bool oneStatus(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string reply;
  char buffer[4096];
  while (ok) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok && reply.starts_with("HTTP/1.1 200");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tarvel-status-load PORT CLIENTS SECONDS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int clients = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nOrigin: http://localhost\r\nConnection: close\r\n\r\n";

  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  const auto start = ClockType::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto& mine = times[static_cast<std::size_t>(i)];
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = ClockType::now();
        if (!oneStatus(port, request)) ++failures;
        mine.push_back(std::chrono::duration<double, std::milli>(ClockType::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(ClockType::now() - start).count();

  std::vector<double> all;
  for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(p * all.size()))]; };
  std::printf("clients=%d requests=%zu failed=%ld rps=%.0f p50_ms=%.3f p99_ms=%.3f\n", clients, all.size(),
              failures.load(), double(all.size()) / wall, pct(0.50), pct(0.99));
  return failures.load() == 0 ? 0 : 1;
}
