// Starts dbus-daemon with a minimal configuration: one socket, EXTERNAL
// authentication, everyone may own and call anything, no service folders.
#include "support/private_bus.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

std::string BusConfig(const std::filesystem::path& dir, std::string_view type) {
  return fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{}</type>
  <listen>unix:dir={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                     type, dir.string());
}

std::expected<PrivateBus, std::string> PrivateBus::Start() {
  auto dir = std::make_unique<TempDir>();
  auto file = dir->Write("bus.conf", BusConfig(dir->Path(), "session"));
  auto daemon = Process::Start("dbus-daemon", {"--nofork", "--print-address=1", "--config-file=" + file.string()});
  if (!daemon) return std::unexpected("dbus-daemon did not start: " + daemon.error());
  auto line = daemon->ReadLine(20s);
  if (!line || line->empty()) {
    return std::unexpected("dbus-daemon printed no address: " + daemon->Output(Stream::Err));
  }
  return PrivateBus(std::move(dir), std::move(*daemon), *line);
}

void PrivateBus::ExportAddress() const { ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }

std::expected<SdBus, std::string> connectBus(const std::string& address) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return std::unexpected(std::string("sd_bus_new: ") + std::strerror(-r));
  SdBus bus(raw);
  if ((r = sd_bus_set_address(bus.get(), address.c_str())) < 0 || (r = sd_bus_set_bus_client(bus.get(), 1)) < 0 ||
      (r = sd_bus_start(bus.get())) < 0) {
    return std::unexpected(std::string("cannot connect to the bus: ") + std::strerror(-r));
  }
  const char* unique = nullptr;
  if ((r = sd_bus_get_unique_name(bus.get(), &unique)) < 0) {
    return std::unexpected(std::string("no greeting from the bus: ") + std::strerror(-r));
  }
  return bus;
}

}  // namespace testsupport
