// Local IPv4 addresses from getifaddrs, and the match against the logger's
// address by dotted prefix.
#include "link/netaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vero {
namespace {

struct IfaddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// The IPv4 address of an entry, when it is one (or an IPv4-mapped IPv6 one).
bool ipv4Of(const sockaddr* sa, in_addr& out) {
  if (sa->sa_family == AF_INET) {
    out = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) return false;
    std::memcpy(&out, a6.s6_addr + 12, 4);
    return true;
  }
  return false;
}

std::vector<std::string_view> splitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::vector<LocalAddress> localIPv4Addresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return {};
  std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);

  // getifaddrs lists every address as its own entry; group them by interface,
  // in the order in which the interfaces first appear.
  std::vector<std::string> order;
  for (ifaddrs* it = raw; it; it = it->ifa_next) {
    if (it->ifa_name && std::find(order.begin(), order.end(), it->ifa_name) == order.end()) {
      order.emplace_back(it->ifa_name);
    }
  }
  std::vector<LocalAddress> out;
  for (const auto& name : order) {
    for (ifaddrs* it = raw; it; it = it->ifa_next) {
      if (!it->ifa_name || name != it->ifa_name) continue;
      if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
      // Only addresses that come with a mask, as an IP network.
      if (!it->ifa_addr || !it->ifa_netmask) continue;
      in_addr v4{};
      if (!ipv4Of(it->ifa_addr, v4)) continue;
      char text[INET_ADDRSTRLEN] = {};
      if (!inet_ntop(AF_INET, &v4, text, sizeof text)) continue;
      out.push_back({name, text});
    }
  }
  return out;
}

NetworkMatch matchDeviceNetwork(std::string_view device, const std::vector<LocalAddress>& addresses) {
  auto parts = splitDots(device);
  for (std::size_t keep : {3u, 2u}) {
    if (parts.size() < keep) continue;
    std::string prefix;
    for (std::size_t i = 0; i < keep; ++i) {
      prefix += parts[i];
      prefix += '.';
    }
    for (const auto& a : addresses) {
      if (a.Address != device && a.Address.starts_with(prefix)) return {a.Interface, a.Address, true};
    }
  }
  return {};
}

NetworkMatch addressOnDeviceNetwork(std::string_view device) {
  return matchDeviceNetwork(device, localIPv4Addresses());
}

}  // namespace vero
