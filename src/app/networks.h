// What the application knows of this computer's Wi-Fi, and the two things it
// may ask of it: join a logger's network, and go back to where it was. The
// core knows nothing of how: the tray and the headless mode hand in an
// implementation (NetworkManager's, in src/wifi), or none, which hides the
// feature.
//
// Every callback runs on the implementation's own thread; a receiver that
// keeps state posts it on to its own thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// The name prefixes of the loggers' own networks: the MyChron 5's and the 5S's.
constexpr std::string_view loggerNetworkPrefixes[] = {"AiM-MYC5-", "MyChron5 ID"};
bool IsLoggerNetwork(std::string_view name);

struct NetworkView {
  bool Usable = false;        // the network service answers
  bool WifiOn = false;        // Wi-Fi is switched on
  bool NetworkingOn = false;  // networking is enabled at all
  bool VpnActive = false;     // a VPN connection is active
  // The logger networks in reach, by their shown name (an SSID that is not
  // valid UTF-8 shows escaped), sorted, each once.
  std::vector<std::string> Loggers;
  // The shown name of the Wi-Fi network this computer is on, or empty.
  std::string Current;

  bool operator==(const NetworkView&) const = default;
};

enum class JoinKind : int { Joined = 0, NeedsKey = 1, Refused = 2, Failed = 3 };

struct JoinResult {
  JoinKind Kind = JoinKind::Failed;
  std::string Network;
  // The name of the connection that was left for it, or empty when none was.
  std::string Left;
  bool FixedAddress = false;  // the logger handed out no address
  std::string Reason;         // not joined: why, as a sentence
};

struct BackResult {
  bool Ok = false;
  std::string Network;  // the logger's network that was left
  std::string Back;     // the connection active again, or empty when none was left
  std::string Reason;   // not Ok: why, as a sentence
};

class Networks {
 public:
  virtual ~Networks() = default;
  // changed gets the present view at once and then each different one. Once.
  virtual void Watch(std::function<void(const NetworkView&)> changed) = 0;
  // Asks the Wi-Fi devices to look for networks now.
  virtual void Scan() = 0;
  // Joins the logger's network of that shown name. One trip at a time: a
  // join while one is on fails.
  virtual void Join(const std::string& network, std::function<void(const JoinResult&)> done) = 0;
  // Undoes the last join: the connection it left is activated again, or the
  // logger's is ended when none was left, and a profile made for the trip
  // goes. Nothing is changed when the computer is no longer on the logger's
  // network by that join.
  virtual void Back(std::function<void(const BackResult&)> done) = 0;
};

}  // namespace app
