// NetworkManager for tests: python-dbusmock's NetworkManager template (with
// tests/wifi/nm_template.py's additions) on a system bus of the test's own,
// a dbus-daemon on a socket in a temporary folder. Never the machine's bus:
// DBUS_SYSTEM_BUS_ADDRESS of this process (and of the programs the test
// starts, through Env()) names the private one.
//
// When the mock is asked to activate a logger's network, a thread of this
// class adds 192.0.2.2/24 on this computer's end of the namespace pair (when
// the test has one), so the kernel's change reaches the program's network
// watcher, and then lets the activation complete; ending it removes the
// address again.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/netns.h"
#include "support/private_bus.h"
#include "support/process.h"

namespace testsupport {

class NetworkManagerMock {
 public:
  struct Options {
    bool old = false;          // no AddAndActivateConnection2
    NetnsPair* net = nullptr;  // the namespace pair whose host side joins
    bool homeWifi = true;      // start on a saved "Home-WiFi" over wlan0
  };

  // The mock on a bus of its own, or why it cannot run here (the test skips).
  static std::expected<std::unique_ptr<NetworkManagerMock>, std::string> Start(Options options);
  ~NetworkManagerMock();

  const std::string& Address() const { return address_; }
  // DBUS_SYSTEM_BUS_ADDRESS for a program the test starts.
  std::pair<std::string, std::string> Env() const { return {"DBUS_SYSTEM_BUS_ADDRESS", address_}; }

  static constexpr const char* device = "/org/freedesktop/NetworkManager/Devices/wlan0";

  // An access point on wlan0; its object path.
  std::string AddAccessPoint(const std::string& name, const std::string& ssid, bool secured = false);
  void RemoveAccessPoint(const std::string& path);
  // A saved profile of the user's for ssid (with a key when given, which the
  // mock keeps as a secret); its path.
  std::string AddProfile(const std::string& id, const std::string& ssid, const std::string& key = "");
  // An active VPN, as the user's VPN menu would start it.
  void AddVpn();
  // The user activates one of the profiles.
  void ActivateAsUser(const std::string& profile);
  void SetWireless(bool on);
  void SetNetworking(bool on);
  void Refuse(bool on);
  void FailProfile(const std::string& profile);
  void NoAddress(const std::string& ssid);
  // Every profile with its settings and secrets, as sorted JSON.
  std::string Dump();
  // Waits until the mock's log of calls holds text ("GetAll PATH IFACE", say).
  bool WaitLogged(const std::string& text, std::chrono::milliseconds timeout = 10s);
  // How often a method of the device was called (RequestScan, say).
  int Calls(const std::string& path, const std::string& method);
  // The connection's id active on wlan0, or empty.
  std::string ActiveOnWlan();
  // The ipv4 method of the profile in use on wlan0 and its first address.
  std::pair<std::string, std::string> ActiveIpv4();
  // Waits until ActiveOnWlan() is id.
  bool WaitActive(const std::string& id, std::chrono::milliseconds timeout = 10s);

  std::string homeProfile;  // the saved Home-WiFi's path, when started with it

 private:
  NetworkManagerMock() = default;
  void links(std::stop_token stop);
  std::expected<void, std::string> mockCall(const char* member, const char* types, ...);

  std::unique_ptr<TempDir> dir_;
  std::optional<Process> daemon_, mock_;
  std::string address_;
  SdBus bus_;
  NetnsPair* net_ = nullptr;
  std::jthread links_;
  int aps_ = 0;
};

}  // namespace testsupport
