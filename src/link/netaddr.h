// This computer's IPv4 addresses, and which of them lies on the logger's
// Wi-Fi network. The bridge's sighting and the connection check both ask.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vero {

struct localAddress {
  std::string Interface;
  std::string Address;  // dotted decimal

  bool operator==(const localAddress&) const = default;
};

// An interface and its address on the logger's network; found false (and
// empty texts) when there is none.
struct networkMatch {
  std::string Interface;
  std::string Address;
  bool found = false;

  bool operator==(const networkMatch&) const = default;
};

// The IPv4 addresses (IPv4-mapped IPv6 ones included) of every interface that
// is up and not loopback, interface by interface in the system's order. An
// interface list that cannot be read gives an empty list.
std::vector<localAddress> localIPv4Addresses();

// The first local address (not the logger's own) that shares the logger
// address's first three dotted parts; failing that, its first two.
networkMatch matchDeviceNetwork(std::string_view device, const std::vector<localAddress>& addresses);

// matchDeviceNetwork over localIPv4Addresses().
networkMatch addressOnDeviceNetwork(std::string_view device);

}  // namespace vero
