// Which local address lies on the logger's network: prefix rules by table, and
// the real interface list's shape.
#include "link/netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace vero {
namespace {

struct MatchCase {
  const char* what;
  std::string device;
  // The order matters: among equally good matches the first one wins.
  std::vector<LocalAddress> local;
  // An empty value stands for no match; a match has its last field set to true.
  NetworkMatch want;
};

TEST(MatchDeviceNetwork, PrefixRules) {
  const MatchCase cases[] = {
      {"three-part prefix", "10.0.0.1", {{"wlan0", "10.0.0.5"}, {"eth0", "192.168.1.4"}}, {"wlan0", "10.0.0.5", true}},
      {"two-part prefix when three fail", "10.0.0.1", {{"wlan0", "10.0.7.9"}}, {"wlan0", "10.0.7.9", true}},
      {"three parts anywhere beat two parts earlier",
       "10.0.0.1",
       {{"eth0", "10.0.7.9"}, {"wlan0", "10.0.0.5"}},
       {"wlan0", "10.0.0.5", true}},
      {"first of several three-part matches",
       "10.0.0.1",
       {{"a", "10.0.0.7"}, {"b", "10.0.0.8"}},
       {"a", "10.0.0.7", true}},
      {"the logger's own address is skipped",
       "10.0.0.1",
       {{"a", "10.0.0.1"}, {"b", "10.0.0.9"}},
       {"b", "10.0.0.9", true}},
      {"no match", "10.0.0.1", {{"eth0", "192.168.1.4"}}, {}},
      {"empty list", "10.0.0.1", {}, {}},
      {"prefixes end at a dot: 10.00.0.3 is not on 10.0.", "10.0.0.1", {{"a", "10.00.0.3"}}, {}},
      {"host name never matches", "mychron.local", {{"a", "10.0.0.5"}}, {}},
      {"single-part address tries no prefix", "localhost", {{"a", "localhost.x"}}, {}},
      {"other network", "192.168.4.1", {{"a", "10.0.0.5"}, {"b", "192.168.9.2"}}, {"b", "192.168.9.2", true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchDeviceNetwork(c.device, c.local), c.want) << c.what;
  }
}

// Runs on whatever interfaces the computer has, so it checks each address's form and passes when
// there are none.
TEST(LocalIPv4Addresses, OnlyIPv4AndNoLoopback) {
  for (const auto& a : localIPv4Addresses()) {
    EXPECT_FALSE(a.Interface.empty());
    in_addr parsed{};
    // inet_pton returns 1 only for a complete dotted IPv4 address; an IPv6 address gives 0.
    EXPECT_EQ(inet_pton(AF_INET, a.Address.c_str(), &parsed), 1) << a.Address;
    EXPECT_FALSE(a.Address.starts_with("127.")) << a.Interface;
  }
}

}  // namespace
}  // namespace vero
