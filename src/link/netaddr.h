// This computer's IPv4 addresses, and which of them lies on the logger's
// Wi-Fi network. The bridge's sighting and the connection check both ask.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vero {

struct LocalAddress {
  std::string Interface;
  std::string Address;  // dotted decimal

  bool operator==(const LocalAddress&) const = default;
};

// An interface and its address on the logger's network; found false (and
// empty texts) when there is none.
struct NetworkMatch {
  std::string Interface;
  std::string Address;
  bool found = false;

  bool operator==(const NetworkMatch&) const = default;
};

// The IPv4 addresses (IPv4-mapped IPv6 ones included) of every interface that
// is up and not loopback, interface by interface in the system's order. An
// interface list that cannot be read gives an empty list.
std::vector<LocalAddress> localIPv4Addresses();

// The first local address (not the logger's own) that shares the logger
// address's first three dotted parts; failing that, its first two.
NetworkMatch matchDeviceNetwork(std::string_view device, const std::vector<LocalAddress>& addresses);

// matchDeviceNetwork over localIPv4Addresses().
NetworkMatch addressOnDeviceNetwork(std::string_view device);

}  // namespace vero
