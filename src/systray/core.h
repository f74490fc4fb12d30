// What the tray's threads share: the queue of changes posted to the loop
// thread, woken through an eventfd, and the queue of clicks the loop hands
// back. Everything else belongs to the loop thread alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "base/fd.h"
#include "bus/bus.h"
#include "systray/systray.h"

namespace systray::detail {

using bus::Bus;
using bus::BusError;
using bus::Event;
using bus::Message;
using bus::Slot;
using bus::Source;

class Service;
using Command = std::function<void(Service&)>;

struct Core {
  explicit Core(Options o);

  // Queues a change for the loop; dropped once the loop has ended.
  void Post(Command command);
  // Everything queued so far, in order (loop thread); nothing while a batch
  // holds the queue.
  std::vector<Command> Take();
  // A batch holds the queue from Hold to its Release, which wakes the loop.
  void Hold();
  void Release();
  // The loop has ended: later posts are dropped and click waiters return.
  void end();

  void PushClick(int id);
  std::optional<int> WaitClick(std::span<const int> ids, std::stop_token stop);

  const Options options;
  vero::Fd wake;  // eventfd the loop watches
  std::atomic<int> nextId{1};
  std::atomic<bool> running{false};

 private:
  void wakeLoop();

  // Clicks nobody takes are not kept without bound.
  static constexpr std::size_t maxPendingClicks = 4096;

  std::mutex mu_;
  std::deque<Command> posted_;
  int held_ = 0;
  bool ended_ = false;

  std::mutex clickMu_;
  std::condition_variable_any clickCv_;
  std::deque<int> clicks_;
  bool closed_ = false;
};

}  // namespace systray::detail
