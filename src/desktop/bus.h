// Owning handles for sd-bus objects, and the connection to the session bus
// that each D-Bus call of the desktop services opens for itself: sd-bus
// connections belong to one thread, and these calls come from many.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>

namespace desktop {

struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// An error filled in by a call, freed on every way out.
class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e_); }
  sd_bus_error* get() { return &e_; }
  bool isSet() const { return sd_bus_error_is_set(&e_); }
  const char* message() const { return e_.message ? e_.message : (e_.name ? e_.name : ""); }

 private:
  sd_bus_error e_ = SD_BUS_ERROR_NULL;
};

// A new connection to the user's session bus that has completed its greeting,
// or null when the bus cannot be reached.
Bus openSessionBus();

}  // namespace desktop
