// Defaults, environment and the --device address, in that order.
#include "base/config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace vero {

Config DefaultConfig() { return Config{}; }

std::string processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  // An unset variable and an empty one look the same to the caller.
  return v ? v : "";
}

namespace {

// from_chars takes a leading '-' but not '+'; one sign of either kind is
// allowed, so a '+' is dropped here and a second sign refused.
bool dropPlus(std::string_view& text) {
  // "+5" becomes "5" and passes, "+-5" is refused here, and "++5" is refused by the last line, as
  // are "" and a lone "+".
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  return !text.empty() && text.front() != '+';
}

}  // namespace

std::optional<long long> wholeNumber(std::string_view text) {
  if (!dropPlus(text)) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must use up the whole text, so "12x" is refused, and so is a value too large for
  // long long.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<int> port(std::string_view text) {
  auto v = wholeNumber(text);
  if (!v || *v < 0 || *v > 65535) return std::nullopt;
  return int(*v);
}

std::optional<Duration> millis(std::string_view text) {
  text = Trim(text);
  if (!dropPlus(text)) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan", which no time span can hold.
  if (std::isnan(v) || std::isinf(v)) return std::nullopt;
  // Milliseconds to whole nanoseconds, the rest cut off: "1.5" gives 1500000.
  double ns = std::trunc(v * 1e6);
  constexpr auto maxNs = std::numeric_limits<Duration::rep>::max();
  constexpr auto minNs = std::numeric_limits<Duration::rep>::min();
  // As a double the maximum rounds up to 2^63, so equality must clamp too; converting such a value
  // to the integer would be undefined.
  if (ns >= double(maxNs)) return Duration(maxNs);
  if (ns <= double(minNs)) return Duration(minNs);
  return Duration(Duration::rep(ns));
}

void Config::SetDevice(std::string_view address) {
  auto colon = address.find(':');
  // Without a colon, find returns npos and substr takes the whole address.
  std::string_view host = address.substr(0, colon);
  DeviceHost = host == "localhost" ? std::string("127.0.0.1") : std::string(host);
  if (colon != std::string_view::npos) {
    // A port that does not parse leaves TCPPort as it was.
    if (auto p = port(address.substr(colon + 1))) TCPPort = *p;
  }
  // Naming the default address and port explicitly does not count as an override.
  Overridden = !(DeviceHost == "10.0.0.1" && TCPPort == 2000);
}

Config ConfigFromEnv(const EnvLookup& lookup) {
  Config c = DefaultConfig();
  if (auto device = lookup("DUZIROR_EVED_DEVICE"); !device.empty()) c.SetDevice(device);
  if (auto p = port(lookup("DUZIROR_EVED_KEEPALIVE_PORT"))) {
    c.KeepalivePort = *p;
    // Set after SetDevice, which assigns this flag anew.
    c.Overridden = true;
  }
  if (auto t = millis(lookup("DUZIROR_EVED_TIMEOUT_MS"))) {
    c.FrameTimeout = *t;
    // The connect limit can only shrink: 2000 ms lowers both limits to 2 seconds, while 20000 ms
    // leaves connecting at its default 5.
    c.ConnectTimeout = std::min(*t, c.ConnectTimeout);
  }
  if (auto t = millis(lookup("DUZIROR_EVED_RETRY_DELAY_MS"))) c.RetryDelay = *t;
  if (auto t = millis(lookup("DUZIROR_EVED_KEEPALIVE_STALL_MS"))) c.KeepaliveStall = *t;
  // Zero and negative counts are ignored, keeping the default; huge ones are clamped to fit int.
  if (auto n = wholeNumber(lookup("DUZIROR_EVED_ATTEMPTS")); n && *n > 0) {
    c.Attempts = int(std::min<long long>(*n, std::numeric_limits<int>::max()));
  }
  return c;
}

}  // namespace vero
