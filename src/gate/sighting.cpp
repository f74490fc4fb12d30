// Whether a logger can be seen, cheaply enough to ask every few seconds: the
// keepalive probe is cached for the caller's maximum age, a greeting (only
// tried when the keepalive is silent, as on a MyChron 5) for 20 seconds or,
// once answered, for as long as this computer keeps its address. A change of
// this computer's network forgets both, so that the first look on a new
// network asks the logger afresh. Nothing is
// sent while the gate is busy with the logger, and a greeting only runs
// when nobody holds the logger token.
#include "base/log.h"
#include "gate/gate.h"
#include "link/keepalive.h"

namespace vero {

DeviceSighting NewSighting(std::string address, std::string keepalive, std::optional<bool> greeted,
                           bool onDeviceNetwork, std::optional<std::string> thisMac) {
  bool found = keepalive == "answering" || keepalive == "in-use" || greeted.value_or(false);
  return DeviceSighting{.Address = std::move(address),
                        .Found = found,
                        .Greeted = greeted,
                        .Keepalive = std::move(keepalive),
                        .OnDeviceNetwork = onDeviceNetwork,
                        .ThisMac = std::move(thisMac)};
}

bool DeviceSighting::Equal(const DeviceSighting& other) const {
  return Address == other.Address && Found == other.Found && Keepalive == other.Keepalive &&
         OnDeviceNetwork == other.OnDeviceNetwork && Greeted == other.Greeted && ThisMac == other.ThisMac;
}

nlohmann::ordered_json toJSON(const DeviceSighting& sighting) {
  nlohmann::ordered_json out;
  out["address"] = sighting.Address;
  out["found"] = sighting.Found;
  if (sighting.Greeted) out["greeted"] = *sighting.Greeted;
  out["keepalive"] = sighting.Keepalive;
  out["onDeviceNetwork"] = sighting.OnDeviceNetwork;
  if (sighting.ThisMac) out["thisMac"] = *sighting.ThisMac;
  return out;
}

DeviceSighting LoggerGate::Sighting(Duration maxAge) {
  auto local = matchDeviceNetwork(Config.DeviceHost, localAddresses ? localAddresses() : localIPv4Addresses());
  if (auto known = sightingWithoutAsking(local)) return std::move(*known);
  std::optional<bool> cached;
  std::uint64_t network;
  {
    std::lock_guard lock(mu_);
    network = network_;
    if (probe_ && std::chrono::steady_clock::now() - probe_->at < maxAge) cached = probe_->answered;
  }
  bool answered;
  if (cached) {
    answered = *cached;
  } else {
    answered = probeKeepalive(Config.DeviceHost, Config.KeepalivePort, 1, probeWait, Config.Capture).ok;
    std::lock_guard lock(mu_);
    // A probe sent before a change of network says nothing about the new one.
    if (network == network_) probe_ = CachedProbe{std::chrono::steady_clock::now(), answered};
  }
  std::optional<bool> greeted;
  if (!answered) greeted = Greet(local.found ? local.Address : "override");
  return NewSighting(Config.DeviceHost, answered ? "answering" : "silent", greeted, local.found,
                     local.found ? std::optional(local.Address) : std::nullopt);
}

std::optional<DeviceSighting> LoggerGate::SightingWithoutAsking() {
  return sightingWithoutAsking(
      matchDeviceNetwork(Config.DeviceHost, localAddresses ? localAddresses() : localIPv4Addresses()));
}

// The sighting of a busy gate, or of a computer on no logger's network with
// the logger not set by hand; nothing when the keepalive must be asked.
std::optional<DeviceSighting> LoggerGate::sightingWithoutAsking(const NetworkMatch& local) {
  bool busy;
  {
    std::lock_guard lock(mu_);
    busy = state_.Busy;
  }
  if (!busy && (local.found || Config.Overridden)) return std::nullopt;
  return NewSighting(Config.DeviceHost, busy ? "in-use" : "not-checked", std::nullopt, local.found,
                     local.found ? std::optional(local.Address) : std::nullopt);
}

bool LoggerGate::SightingAtHand(Duration maxAge) {
  auto local = matchDeviceNetwork(Config.DeviceHost, localAddresses ? localAddresses() : localIPv4Addresses());
  const std::string network = local.found ? local.Address : "override";
  std::lock_guard lock(mu_);
  if (state_.Busy || !(local.found || Config.Overridden)) return true;
  const auto now = std::chrono::steady_clock::now();
  if (!probe_ || now - probe_->at >= maxAge) return false;
  if (probe_->answered) return true;
  // A silent keepalive: the greeting is known, or somebody holds the logger.
  if (greeting_ && greeting_->network == network && (greeting_->ok || now - greeting_->at < greetRetry)) return true;
  return token_.Held();
}

void LoggerGate::NetworkChanged() {
  std::lock_guard lock(mu_);
  ++network_;
  probe_.reset();
  greeting_.reset();
}

void LoggerGate::FollowNetwork(NetworkWatcher& watcher, std::function<void()> then) {
  localAddresses = [&watcher] { return watcher.Addresses(); };
  watcher.OnChange = [this, then = std::move(then)] {
    NetworkChanged();
    if (then) then();
  };
}

bool LoggerGate::Greet(const std::string& network) {
  std::optional<CachedGreeting> cached;
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = network_;
    if (greeting_ && greeting_->network == network) cached = greeting_;
  }
  if (cached && (cached->ok || std::chrono::steady_clock::now() - cached->at < greetRetry)) return cached->ok;
  if (!token_.TryAcquire()) return cached ? cached->ok : false;
  bool ok = Greets(Config, greetLimit);
  if (ok) {
    Infof("serve", "a MyChron answered HELLO at {} (it does not answer the keepalive)", Config.DeviceHost);
  } else {
    Infof("serve", "nothing answered HELLO at {}", Config.DeviceHost);
  }
  {
    std::lock_guard lock(mu_);
    if (generation == network_) greeting_ = CachedGreeting{network, ok, std::chrono::steady_clock::now()};
  }
  token_.release();
  return ok;
}

}  // namespace vero
