// A stand-in tray host for tests: org.kde.StatusNotifierWatcher on the
// session bus, served by its own thread and connection, recording every item
// that registers. It can go away (drop its name and connection) and come
// back, as a restarted panel does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FakeWatcher {
 public:
  FakeWatcher() = default;
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;
  ~FakeWatcher() { Stop(); }

  // Connects and owns the watcher's name; returns once the name is ours.
  std::expected<void, std::string> Start();
  // Drops the name and the connection; a no-op when not started.
  void Stop();

  // The bus names items registered with, in order, over every start.
  std::vector<std::string> Registrations() const;
  // Waits until at least count registrations have come in and returns the
  // last one, or nothing on time-out.
  std::optional<std::string> WaitForRegistrations(std::size_t count,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  friend struct WatcherCalls;
  void record(std::string service);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> registrations_;
  int stopFd_ = -1;
  std::jthread thread_;
};

}  // namespace testsupport
