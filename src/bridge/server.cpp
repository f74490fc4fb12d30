// The bridge server's shared state and its one way of changing, the records
// it publishes, and the logger token. The listener and its connections are in
// listener.cpp, the request policy and routing in policy.cpp, the session
// routes in session_routes.cpp and the sighting in sighting.cpp.
#include "bridge/server.h"

#include "base/log.h"
#include "link/mychron.h"

namespace vero {
namespace {

bool sameTransfer(const std::shared_ptr<const TransferProgress>& a,
                  const std::shared_ptr<const TransferProgress>& b) {
  if (!a || !b) return !a && !b;
  return a->Name == b->Name && a->Received == b->Received && a->Total == b->Total;
}

bool sameOutcome(const std::shared_ptr<const Outcome>& a, const std::shared_ptr<const Outcome>& b) {
  if (!a || !b) return !a && !b;
  return a->Text == b->Text && a->Failed == b->Failed && a->At == b->At;
}

}  // namespace

// ---- records ----

nlohmann::ordered_json toJSON(const TransferProgress& transfer) {
  nlohmann::ordered_json out;
  out["name"] = transfer.Name;
  out["received"] = transfer.Received;
  out["total"] = transfer.Total;
  return out;
}

bool BridgeSnapshot::Equal(const BridgeSnapshot& other) const {
  return Busy == other.Busy && Stopping == other.Stopping && sameTransfer(Transfer, other.Transfer) &&
         sameOutcome(Last, other.Last);
}

const std::string& errorText(const LoggerError& err) {
  return std::visit([](const auto& e) -> const std::string& { return e.Error(); }, err);
}

nlohmann::ordered_json statusBody(const BridgeSnapshot& snapshot, const DeviceSighting& device,
                                  std::string_view kind) {
  nlohmann::ordered_json out;
  out["api"] = 1;
  out["app"] = "duziror-eved";
  out["busy"] = snapshot.Busy;
  out["device"] = toJSON(device);
  out["kind"] = kind;
  if (snapshot.Transfer) out["transfer"] = toJSON(*snapshot.Transfer);
  out["version"] = TARVEL_VERSION;
  return out;
}

// ---- logger token ----

bool loggerToken::tryAcquire() {
  std::lock_guard lock(mu_);
  if (held_ || closed_) return false;
  held_ = true;
  return true;
}

bool loggerToken::acquire(Duration wait) {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + wait;
  if (!freed_.wait_until(lock, deadline, [&] { return !held_ || closed_; }) || closed_) return false;
  held_ = true;
  return true;
}

void loggerToken::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  freed_.notify_one();
}

void loggerToken::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  freed_.notify_all();
}

// ---- server state ----

BridgeServer::BridgeServer(int port, vero::Config config)
    : Port(port), Config(std::move(config)), localAddresses(localIPv4Addresses) {}

BridgeServer::~BridgeServer() { Shutdown(); }

BridgeSnapshot BridgeServer::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

void BridgeServer::update(const std::function<void(BridgeSnapshot&)>& change) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    BridgeSnapshot before = state_;
    change(state_);
    changed = !state_.Equal(before);
  }
  if (changed && OnChange) OnChange();
}

void BridgeServer::Note(std::string text, bool failed) {
  auto at = std::chrono::system_clock::now();
  update([&](BridgeSnapshot& s) {
    // Two notes must differ even on a coarse clock, so that each is announced.
    if (s.Last && at <= s.Last->At) at = s.Last->At + std::chrono::system_clock::duration(1);
    s.Last = std::make_shared<const Outcome>(Outcome{std::move(text), failed, at});
  });
}

void BridgeServer::StopCurrent() {
  std::shared_ptr<MyChron> client;
  {
    std::lock_guard lock(mu_);
    client = current_;
  }
  if (!client) return;
  Infof("serve", "stop asked for");
  client->Cancel();
  update([](BridgeSnapshot& s) {
    if (s.Busy) s.Stopping = true;
  });
}

}  // namespace vero
