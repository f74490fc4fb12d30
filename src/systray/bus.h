// Owning handles for the sd-bus and sd-event objects and the error a call
// fills in: each releases its object on every way out of its owner.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <memory>

namespace systray {

struct BusUnref {
  // Flushes what is queued (a last signal, a reply) before the connection goes.
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct EventUnref {
  void operator()(sd_event* e) const { sd_event_unref(e); }
};
struct SourceUnref {
  void operator()(sd_event_source* s) const { sd_event_source_disable_unref(s); }
};

using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Event = std::unique_ptr<sd_event, EventUnref>;
using Source = std::unique_ptr<sd_event_source, SourceUnref>;

// An error filled in by a call, freed when it goes out of scope.
class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e_); }
  sd_bus_error* get() { return &e_; }
  bool IsSet() const { return sd_bus_error_is_set(&e_); }
  const char* Description() const { return e_.message ? e_.message : (e_.name ? e_.name : "unknown error"); }
  const char* Name() const { return e_.name ? e_.name : ""; }

 private:
  sd_bus_error e_ = SD_BUS_ERROR_NULL;
};

}  // namespace systray
