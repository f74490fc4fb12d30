// A test's bus connection; see bus_client.h.
#include "support/bus_client.h"

#include <cstring>

namespace testsupport {

// Opens a user-bus connection whose match rules feed one queue of signals, which WaitSignal
// searches. Messages are handled only while Pump runs, directly or from WaitSignal, so a signal
// must be watched before it is sent.
std::expected<BusClient, std::string> BusClient::Open() {
  sd_bus* raw = nullptr;
  if (int r = sd_bus_open_user(&raw); r < 0)
    return std::unexpected(std::string("sd_bus_open_user: ") + std::strerror(-r));
  BusClient c;
  c.bus_.reset(raw);
  return c;
}

int BusClient::collect(sd_bus_message* m, void* self, sd_bus_error*) {
  // The extra reference keeps the message alive after sd-bus drops its own.
  static_cast<std::deque<systray::Message>*>(self)->emplace_back(sd_bus_message_ref(m));
  return 0;
}

std::expected<void, std::string> BusClient::Watch(const std::string& rule) {
  sd_bus_slot* s = nullptr;
  if (int r = sd_bus_add_match(bus_.get(), &s, rule.c_str(), collect, signals_.get()); r < 0)
    return std::unexpected(std::string("sd_bus_add_match: ") + std::strerror(-r));
  // The match lasts as long as its slot, so the slot is kept.
  matches_.emplace_back(s);
  return {};
}

void BusClient::Pump() {
  while (sd_bus_process(bus_.get(), nullptr) > 0) {
  }
}

systray::Message BusClient::WaitSignal(const std::string& member, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Pump();
    for (auto it = signals_->begin(); it != signals_->end(); ++it) {
      if (member == sd_bus_message_get_member(it->get())) {
        // Moved out before erase destroys the element; signals with other members stay queued for
        // later waits.
        systray::Message m = std::move(*it);
        signals_->erase(it);
        return m;
      }
    }
    auto left = deadline - std::chrono::steady_clock::now();
    // Checked after the queue, so even a zero timeout finds what has already arrived.
    if (left <= std::chrono::steady_clock::duration::zero()) return nullptr;
    sd_bus_wait(bus_.get(), std::chrono::duration_cast<std::chrono::microseconds>(left).count());
  }
}

}  // namespace testsupport
