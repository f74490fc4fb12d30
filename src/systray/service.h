// The loop thread's side of the tray: the bus connection and event loop, the
// exported item (/StatusNotifierItem) and menu (/MenuBar), registration with
// the watcher, and the signals that announce changes. Every member is used
// on the loop thread only; other threads reach it through Core's commands.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "systray/bus.h"
#include "systray/core.h"
#include "systray/model.h"

namespace systray::detail {

inline constexpr const char* itemPath = "/StatusNotifierItem";
inline constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* menuPath = "/MenuBar";
inline constexpr const char* menuInterface = "com.canonical.dbusmenu";
inline constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";

class Service {
 public:
  explicit Service(Core& core) : core_(core) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Makes the loop, connects and exports everything (on the loop thread).
  std::expected<void, std::string> SetUp();
  // Runs the loop until quit or the loss of the bus.
  void Loop();
  void Quit();

  Model& ModelState() { return model_; }
  Core& CoreState() { return core_; }
  sd_bus* RawBus() { return bus_.get(); }
  void Log(const std::string& text) const;

  // A menu entry was clicked (or got another event) by the host.
  void HandleEvent(int id, const char* eventId);

 private:
  std::expected<void, std::string> connect();
  std::expected<void, std::string> exportObjects();
  std::expected<void, std::string> watchWatcher();
  void registerItem();
  void runPosted();
  void flush();
  void emitMenuProperties();

  static int onWake(sd_event_source*, int fd, uint32_t, void* self);
  static int onOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*);
  static int onRegistered(sd_bus_message* m, void* self, sd_bus_error*);

  Core& core_;
  Model model_;
  std::string name_;
  bool quitting_ = false;
  // Declared so that the slots and the source go before the bus and the loop.
  Event event_;
  Bus bus_;
  Source wakeSource_;
  Slot itemSlot_, menuSlot_, ownerSlot_, registerCall_;
};

// The vtables of the two exported interfaces (item.cpp, menu.cpp); their
// userdata is the Service.
extern const sd_bus_vtable itemVtable[];
extern const sd_bus_vtable menuVtable[];

// Writes the changed entries' properties as ItemsPropertiesUpdated wants them.
int appendUpdatedProperties(sd_bus_message* m, const Model& model, const std::vector<int>& ids);

}  // namespace systray::detail
