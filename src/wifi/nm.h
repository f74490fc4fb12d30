// The application's Networks through NetworkManager's D-Bus API on the
// system bus (DBUS_SYSTEM_BUS_ADDRESS, when set, names it).
//
// It keeps what it needs of NetworkManager's objects (the manager's switches
// and active connections, the Wi-Fi devices and their access points) from
// its signals alone, never polling, and tells the watcher only when the view
// changes. It never sees a Wi-Fi key: a profile that needs one is left to
// NetworkManager and its secret agent, and a user's saved profile is
// activated as it is, never modified or deleted. The profiles it makes itself
// live only while active (or, with an older NetworkManager, are deleted when
// the trip ends).
//
// Threads: one thread ("wifi-bus") owns the bus connection; the public
// methods post to it and return at once, and every callback runs on it.
#pragma once

#include <memory>

#include "app/networks.h"

namespace wifi {

struct Options {
  // How long the logger has to hand out an address before the profile is
  // made again with a fixed one.
  int addressWaitMs = 10'000;
  // How long any activation may take in all.
  int activationWaitMs = 60'000;
};

// A client of NetworkManager. When NetworkManager is absent, not running or
// refuses to answer, one log line says why and the view stays unusable until
// it appears on the bus.
std::unique_ptr<app::Networks> OpenNetworkManager(Options options = {});

// The shown name of an SSID: valid UTF-8 as it is, any other byte (and any
// control character) as \xNN.
std::string ShownSsid(std::string_view ssid);

}  // namespace wifi
