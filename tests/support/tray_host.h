// Plays the tray host for end-to-end tests of the tray application: reads a
// StatusNotifierItem's tooltip and icon and its com.canonical.dbusmenu menu
// the way a panel does, and clicks entries with Event. One connection of its
// own, used from the test's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/private_bus.h"

namespace testsupport {

struct HostEntry {
  int id = 0;
  std::string type = "standard";
  std::string label;  // as sent, with "__" for an underscore
  bool enabled = true;
  bool visible = true;
  std::string toggleType;
  int toggleState = -1;
};

struct HostIcon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> argb;
};

class TrayHost {
 public:
  // service is the item's bus name, as it registered with the watcher.
  static std::expected<TrayHost, std::string> Connect(const std::string& address, std::string service);

  // The root's children, top to bottom.
  std::expected<std::vector<HostEntry>, std::string> Menu();
  std::expected<std::string, std::string> Tooltip();  // the ToolTip's title
  std::expected<std::vector<HostIcon>, std::string> Icon();
  // Event(id, "clicked", int32 0, 0), as GTK hosts send it.
  std::expected<void, std::string> Click(int id);
  // count clicks of one entry in one EventGroup call, as GTK hosts batch
  // the clicks of a user hammering the entry.
  std::expected<void, std::string> ClickBurst(int id, int count);

  // Re-reads the menu until pred holds for it; the last menu read either way.
  std::pair<bool, std::vector<HostEntry>> WaitMenu(const std::function<bool(const std::vector<HostEntry>&)>& pred,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // From now on, records every label that ItemsPropertiesUpdated announces.
  std::expected<void, std::string> WatchLabels();
  // Waits until a label (as sent) has been announced since watchLabels.
  bool SawLabel(const std::string& label, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The entry with this label (as shown, underscores single), if any.
  static std::optional<HostEntry> find(const std::vector<HostEntry>& menu, const std::string& label);
  // The visible labels of the visible entries, separators as "—".
  static std::vector<std::string> Shown(const std::vector<HostEntry>& menu);

 private:
  struct SlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
  };
  TrayHost(SdBus bus, std::string service) : bus_(std::move(bus)), service_(std::move(service)) {}
  static int onUpdate(sd_bus_message* m, void* labels, sd_bus_error*);
  SdBus bus_;
  std::unique_ptr<sd_bus_slot, SlotUnref> match_;
  // Heap-held so that the match callback's pointer survives a move.
  std::unique_ptr<std::vector<std::string>> labels_ = std::make_unique<std::vector<std::string>>();
  std::string service_;
  std::string menuPath_ = "/MenuBar";
};

// The label a host shows: "__" becomes "_" (a lone "_" marks an access key).
std::string shownLabel(const std::string& label);

}  // namespace testsupport
