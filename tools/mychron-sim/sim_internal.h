// The simulator's insides that its files share: the state both threads see
// (Simulator::Impl), the poll() wait that every blocking step goes through,
// and the entry point of one TCP connection.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "sim.h"

namespace sim {

using Clock = std::chrono::steady_clock;

enum class Wait { Ready, Woken, TimedOut };

// Waits for events on fd (or only for the wake-up when fd < 0) until the
// deadline (none: forever).
Wait waitFor(int fd, short events, int wake, std::optional<Clock::time_point> deadline);

std::string errnoText(int err = errno);

// Which "once" faults have fired.
struct OnceFaults {
  bool drop = false;
  bool stall = false;
  bool badChecksum = false;
  bool wrongOffset = false;
  bool flip = false;
};

struct Simulator::Impl {
  Options opt;
  vero::Bytes list;
  vero::Fd listener;
  vero::Fd udp;
  vero::Fd wake;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  Record rec;                      // guarded by mu
  Faults faults;                   // guarded by mu
  OnceFaults once;                 // guarded by mu
  bool keepaliveAnswering = true;  // guarded by mu
  // How many connections have started playing a captured one (TCP thread only).
  std::size_t replayNext = 0;

  std::mutex stopMu;
  bool stopped = false;  // guarded by stopMu
  std::jthread tcpThread;
  std::jthread udpThread;

  template <typename F>
  void Update(F&& f) {
    {
      std::lock_guard lock(mu);
      f(rec);
    }
    changed.notify_all();
  }

  template <typename... Args>
  void Log(fmt::format_string<Args...> format, Args&&... args) const {
    if (opt.log) opt.log(fmt::format(format, std::forward<Args>(args)...));
  }

  void TCPLoop();
  void UDPLoop();
};

// Serves one accepted TCP connection on the calling thread until either side
// ends it. ownFaults: the faults are this connection's own, with their own
// "once" record.
void serveConnection(Simulator::Impl& sim, vero::Fd fd, int number, Faults faults, bool ownFaults);

}  // namespace sim
