// A test's own session-bus connection, used from the test's thread: calls
// with a time limit, and signals collected by match rules so that a test can
// wait for one with a deadline.
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <string>
#include <vector>

#include "systray/bus.h"

namespace testsupport {

class BusClient {
 public:
  static std::expected<BusClient, std::string> Open();

  sd_bus* get() const { return bus_.get(); }
  // Collects the signals the rule matches from now on.
  std::expected<void, std::string> Watch(const std::string& rule);
  // The next collected signal with this member, or nothing on time-out.
  systray::Message WaitSignal(const std::string& member, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Handles what has arrived so far without waiting.
  void Pump();

 private:
  BusClient() = default;
  static int collect(sd_bus_message* m, void* self, sd_bus_error*);

  systray::Bus bus_;
  std::vector<systray::Slot> matches_;
  // Heap-held so that the match callbacks' pointer survives a move.
  std::unique_ptr<std::deque<systray::Message>> signals_ = std::make_unique<std::deque<systray::Message>>();
};

}  // namespace testsupport
