// The desktop services that speak D-Bus on the session bus: the file manager
// and the bus's own name queries (notifications are in notifications.cpp).
// Each call opens its own connection and waits for its reply on the calling
// thread.
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "desktop/bus.h"
#include "desktop/desktop.h"

namespace desktop {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// Asks the file manager to show the file selected; true when it said so.
bool showItems(sd_bus* bus, const std::string& uri) {
  BusError error;
  Message reply;
  sd_bus_message* m = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                             "org.freedesktop.FileManager1", "ShowItems", error.get(), &m, "ass", 1, uri.c_str(), "");
  reply.reset(m);
  return r >= 0;
}

}  // namespace

Bus openSessionBus() {
  sd_bus* b = nullptr;
  if (sd_bus_open_user(&b) < 0) return nullptr;
  Bus bus(b);
  // Opening only connects; the unique name arrives with the bus's greeting,
  // so asking for it proves that the bus answers.
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(bus.get(), &unique) < 0) return nullptr;
  return bus;
}

bool HasSessionBus() { return openSessionBus() != nullptr; }

std::string fileURI(std::string_view path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
  std::string p = ec ? std::string(path) : absolute.string();
  std::string out = "file://";
  for (unsigned char c : p) {
    if (unreserved(c)) out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::expected<void, SystemError> Reveal(std::string_view path) {
  if (Bus bus = openSessionBus()) {
    if (showItems(bus.get(), fileURI(path))) return {};
  }
  std::string folder = std::filesystem::path(path).parent_path().string();
  return startDetached("xdg-open", {folder.empty() ? std::string(".") : folder});
}

bool TrayVisible() {
  Bus bus = openSessionBus();
  if (!bus) return false;
  BusError error;
  sd_bus_message* m = nullptr;
  int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", error.get(), &m, "s", "org.kde.StatusNotifierWatcher");
  Message reply(m);
  if (r < 0) return false;
  int owned = 0;
  if (sd_bus_message_read(reply.get(), "b", &owned) < 0) return false;
  return owned != 0;
}

}  // namespace desktop
