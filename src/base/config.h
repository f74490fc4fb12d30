// How the program reaches the MyChron: address, ports, time limits, retry
// policy and keepalive timing. A plain value: built from the defaults, then
// the DUZIROR_EVED_* environment, then the --device option.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vero {

class PacketCapture;

using Duration = std::chrono::nanoseconds;

struct Config {
  std::string DeviceHost = "10.0.0.1";
  int TCPPort = 2000;
  int KeepalivePort = 36002;
  Duration FrameTimeout = std::chrono::seconds(15);
  Duration ConnectTimeout = std::chrono::seconds(5);
  Duration RetryDelay = std::chrono::seconds(1);
  int Attempts = 8;
  Duration KeepaliveInterval = std::chrono::milliseconds(1100);
  Duration KeepaliveStall = std::chrono::seconds(4);
  bool Overridden = false;
  // When set, every byte exchanged with the logger is also written here.
  std::shared_ptr<PacketCapture> Capture;

  // Applies host[:port]; "localhost" becomes 127.0.0.1.
  void SetDevice(std::string_view address);

  bool operator==(const Config&) const = default;
};

// The value of an environment variable by name, or empty text when unset.
using EnvLookup = std::function<std::string(std::string_view)>;

Config DefaultConfig();
Config ConfigFromEnv(const EnvLookup& lookup);
// The process environment as an EnvLookup.
std::string processEnv(std::string_view name);

// Milliseconds as text (trimmed, decimal floating point) to a time span;
// values beyond the span type are clamped to its range.
std::optional<Duration> millis(std::string_view text);
// A port number 0..65535, parsed without trimming.
std::optional<int> port(std::string_view text);
// A whole decimal number with optional sign and nothing around it.
std::optional<long long> wholeNumber(std::string_view text);

}  // namespace vero
