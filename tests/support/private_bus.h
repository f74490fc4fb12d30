// A private D-Bus session bus for one test: a dbus-daemon of its own on a
// socket in a temporary folder, with no service activation (nothing on the
// machine is started behind the test's back). It is killed when the handle
// goes away. Tests point DBUS_SESSION_BUS_ADDRESS at Address() and connect
// their own test services with connectBus().
#pragma once

#include <systemd/sd-bus.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/process.h"

namespace testsupport {

struct SdBusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using SdBus = std::unique_ptr<sd_bus, SdBusUnref>;

// The configuration of a private bus of the given type ("session" or
// "system") listening in dir, open to every sender and owner.
std::string BusConfig(const std::filesystem::path& dir, std::string_view type);

class PrivateBus {
 public:
  static std::expected<PrivateBus, std::string> Start();

  const std::string& Address() const { return address_; }

  // Sets DBUS_SESSION_BUS_ADDRESS of this process to the bus.
  void ExportAddress() const;

 private:
  PrivateBus(std::unique_ptr<TempDir> dir, Process daemon, std::string address)
      : dir_(std::move(dir)), daemon_(std::move(daemon)), address_(std::move(address)) {}
  std::unique_ptr<TempDir> dir_;
  Process daemon_;
  std::string address_;
};

// A client connection to the bus at address that has finished its greeting.
std::expected<SdBus, std::string> connectBus(const std::string& address);

}  // namespace testsupport
