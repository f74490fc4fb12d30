// Stop-and-wait round trips over loopback TCP, the logger's pattern of one
// chunk request and one data frame: the TCPSocket's sendAll and receive next
// to the same exchange with plain blocking send and recv, in the same run.
// After the runs it prints both rates and their ratio.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "base/fd.h"
#include "link/frame.h"
#include "link/socket.h"
#include "summary_reporter.h"

namespace {

using namespace vero;

// Answers every 24-byte request with a reply of the benchmark's size until
// the connection closes.
class EchoPeer {
 public:
  explicit EchoPeer(std::size_t reply) : reply_(reply, 0x5A) {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_.get(), 1);
    socklen_t len = sizeof sa;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  // The listener goes before the serving thread is joined.
  ~EchoPeer() { listener_.reset(); }
  int Port() const { return port_; }

 private:
  void serve() {
    Fd fd(::accept(listener_.get(), nullptr, nullptr));
    if (!fd) return;
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::uint8_t req[24];
    while (::recv(fd.get(), req, sizeof req, MSG_WAITALL) == ssize_t(sizeof req)) {
      if (::send(fd.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL) != ssize_t(reply_.size())) break;
    }
  }

  Bytes reply_;
  Fd listener_;
  int port_ = 0;
  std::jthread thread_;
};

const Bytes request = ackMessage(74565);

void BM_TcpSocket(benchmark::State& state) {
  std::size_t size = std::size_t(state.range(0));
  EchoPeer peer(size);
  auto sock = dialTCP("127.0.0.1", peer.Port(), std::chrono::seconds(2));
  if (!sock) {
    state.SkipWithError("connect failed");
    return;
  }
  Bytes buf(65536);
  StopCheck stop = [] { return static_cast<const FixedError*>(nullptr); };
  for (auto _ : state) {
    if (!sock->SendAll(request, std::chrono::seconds(5))) break;
    for (std::size_t got = 0; got < size;) {
      auto n = sock->Receive(buf, std::chrono::seconds(5), stop);
      if (!n) return state.SkipWithError("receive failed");
      got += *n;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawBlocking(benchmark::State& state) {
  std::size_t size = std::size_t(state.range(0));
  EchoPeer peer(size);
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(std::uint16_t(peer.Port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Bytes buf(65536);
  for (auto _ : state) {
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) break;
    for (std::size_t got = 0; got < size;) {
      ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (n <= 0) return state.SkipWithError("recv failed");
      got += std::size_t(n);
    }
  }
  fd.reset();
  state.SetItemsProcessed(state.iterations());
}

// A HELLO-sized reply and a data frame of 60 KiB.
BENCHMARK(BM_TcpSocket)->Arg(28)->Arg(61460)->UseRealTime();
BENCHMARK(BM_RawBlocking)->Arg(28)->Arg(61460)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* size : {"28", "61460"}) {
    auto ours = reporter.rates.find(std::string("BM_TcpSocket/") + size + "/real_time");
    auto raw = reporter.rates.find(std::string("BM_RawBlocking/") + size + "/real_time");
    if (ours == reporter.rates.end() || raw == reporter.rates.end()) continue;
    std::printf("reply %5s B: tcpSocket %.0f round trips/s, blocking send/recv %.0f/s, ratio %.2f\n", size,
                ours->second, raw->second, ours->second / raw->second);
  }
  benchmark::Shutdown();
  return 0;
}
