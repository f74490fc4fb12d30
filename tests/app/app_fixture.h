// What the controller and job tests share: a stepped clock, a look that
// answers from a script, a window onto the loop thread, and a recorder of the
// states the controller publishes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "app/controller.h"

namespace app {

using namespace std::chrono_literals;

// Runs things on the controller's loop thread, for tests.
struct ControllerTestAccess {
  static void Call(Controller& c, const std::function<void()>& f) { c.call(f); }
  static void Post(Controller& c, std::function<void()> f) { c.post(std::move(f)); }
  static bool Looking(Controller& c) {
    bool v = false;
    c.call([&] { v = c.looking_; });
    return v;
  }
  static std::uint64_t Updates(Controller& c) {
    std::uint64_t v = 0;
    c.call([&] { v = c.updates_; });
    return v;
  }
  static int SilentLooks(Controller& c) {
    int v = 0;
    c.call([&] { v = c.silentLooks_; });
    return v;
  }
};

// A clock that moves only when the test says so.
class SteppedClock {
 public:
  TimePoint now() const { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(10h).count()};
};

// Polls cond until it holds or the time limit passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Every state the controller published, in order.
class StateLog {
 public:
  void Add(const State& s) {
    std::lock_guard lock(mu_);
    states_.push_back(s);
  }
  std::vector<State> All() const {
    std::lock_guard lock(mu_);
    return states_;
  }
  bool Any(const std::function<bool(const State&)>& pred) const {
    std::lock_guard lock(mu_);
    for (const auto& s : states_) {
      if (pred(s)) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<State> states_;
};

inline vero::DeviceSighting silentOn(const std::string& thisMac) {
  return vero::NewSighting("10.0.0.1", "silent", false, true, thisMac);
}
inline vero::DeviceSighting offNetwork() { return vero::NewSighting("10.0.0.1", "not-checked", {}, false, {}); }
inline vero::DeviceSighting found() { return vero::NewSighting("10.0.0.1", "answering", {}, true, "10.0.0.7"); }

}  // namespace app
