// The gate's shared state and its one way of changing, the records it
// publishes, the logger token and the uses of the logger. The sighting is in
// sighting.cpp.
#include "gate/gate.h"

#include "base/log.h"
#include "link/mychron.h"

namespace vero {
namespace {

// Compares contents because Download puts in a new record for every progress report: two reports
// with the same name and byte counts count as no change, and OnChange stays quiet.
bool sameTransfer(const std::shared_ptr<const TransferProgress>& a, const std::shared_ptr<const TransferProgress>& b) {
  if (!a || !b) return !a && !b;
  return a->Name == b->Name && a->Received == b->Received && a->Total == b->Total;
}

}  // namespace

bool SameOutcome(const std::shared_ptr<const Outcome>& a, const std::shared_ptr<const Outcome>& b) {
  if (!a || !b) return !a && !b;
  return a->Text == b->Text && a->Failed == b->Failed && a->At == b->At;
}

// ---- records ----

nlohmann::ordered_json toJSON(const TransferProgress& transfer) {
  nlohmann::ordered_json out;
  out["name"] = transfer.Name;
  out["received"] = transfer.Received;
  out["total"] = transfer.Total;
  return out;
}

bool GateSnapshot::Equal(const GateSnapshot& other) const {
  // Update relies on this to decide whether OnChange runs, so a field left out here could change
  // without being announced.
  return Busy == other.Busy && Stopping == other.Stopping && sameTransfer(Transfer, other.Transfer) &&
         SameOutcome(Last, other.Last);
}

// ---- logger token ----

bool LoggerToken::TryAcquire() {
  std::lock_guard lock(mu_);
  if (held_ || closed_) return false;
  held_ = true;
  return true;
}

bool LoggerToken::Held() const {
  std::lock_guard lock(mu_);
  // A closed token counts as held because TryAcquire fails on it just the same.
  return held_ || closed_;
}

bool LoggerToken::Acquire(Duration wait, LoggerTurn turn) {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + wait;
  bool inTurn = turn == LoggerTurn::InTurn;
  if (inTurn) ++waitingInTurn_;
  // The condition is tested before the first sleep, so a wait of zero still gets a free token.
  // With the token free and waitingInTurn_ at 1, an AfterOthers caller sleeps on while the InTurn
  // one goes ahead.
  bool got = changed_.wait_until(lock, deadline,
                                 [&] { return closed_ || (!held_ && (inTurn || waitingInTurn_ == 0)); });
  if (inTurn) --waitingInTurn_;
  if (!got || closed_) {
    // One fewer waiting in turn may let a waiter after others go.
    if (inTurn) changed_.notify_all();
    return false;
  }
  held_ = true;
  return true;
}

void LoggerToken::release() {
  {
    std::lock_guard lock(mu_);
    // Ownership is not checked here: only a caller whose TryAcquire or Acquire returned true may
    // release, and only once.
    held_ = false;
  }
  // Every waiter looks: the one in turn goes first, whoever waits after
  // others waits on.
  changed_.notify_all();
}

int LoggerToken::WaitingInTurn() {
  std::lock_guard lock(mu_);
  return waitingInTurn_;
}

void LoggerToken::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

// ---- state ----

LoggerGate::LoggerGate(vero::Config config) : Config(std::move(config)), localAddresses(localIPv4Addresses) {}

GateSnapshot LoggerGate::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

void LoggerGate::Update(const std::function<void(GateSnapshot&)>& change) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    GateSnapshot before = state_;
    // The callback runs with mu_ held, and the mutex is not recursive, so it must not call
    // Snapshot, Update or anything else that locks the gate.
    change(state_);
    changed = !state_.Equal(before);
  }
  if (changed && OnChange) OnChange();
}

void LoggerGate::Note(std::string text, bool failed) {
  auto at = std::chrono::system_clock::now();
  // If the last outcome is stamped 100 ticks and the clock reads 100, or 98 after being set back,
  // the new one gets 101.
  Update([&](GateSnapshot& s) {
    // Two notes must differ even on a coarse clock, so that each is announced.
    if (s.Last && at <= s.Last->At) at = s.Last->At + std::chrono::system_clock::duration(1);
    s.Last = std::make_shared<const Outcome>(Outcome{std::move(text), failed, at});
  });
}

void LoggerGate::StopCurrent() {
  std::shared_ptr<MyChron> client;
  {
    std::lock_guard lock(mu_);
    // The copied pointer keeps the client alive if WithLogger drops its own before Cancel is
    // called.
    client = current_;
  }
  if (!client) return;
  Infof("serve", "stop asked for");
  client->Cancel();
  Update([](GateSnapshot& s) {
    // The use may have ended since the client was read; setting Stopping then would leave it
    // showing on an idle gate.
    if (s.Busy) s.Stopping = true;
  });
}

void LoggerGate::Close() {
  // Set before current_ is read, while WithLogger stores current_ before reading closed_:
  // whichever thread comes first, at least one of them cancels the client.
  closed_ = true;
  token_.Close();
  std::lock_guard lock(mu_);
  if (current_) current_->Cancel();
}

// ---- uses of the logger ----

LoggerRun LoggerGate::WithLogger(Duration wait, const LoggerUse& use, LoggerTurn turn) {
  if (!token_.Acquire(wait, turn)) return {.ran = false, .result = {}};
  auto client = std::make_shared<MyChron>(Config);
  {
    std::lock_guard lock(mu_);
    current_ = client;
  }
  if (closed_) client->Cancel();
  Update([](GateSnapshot& s) { s.Busy = true; });
  auto result = use(*client);
  client->Finish();
  {
    std::lock_guard lock(mu_);
    current_.reset();
  }
  Update([](GateSnapshot& s) {
    s.Busy = false;
    s.Transfer.reset();
    s.Stopping = false;
  });
  // Released last, since the next user sets current_ and Busy at once and the clean-up above would
  // otherwise wipe them.
  token_.release();
  return {.ran = true, .result = std::move(result)};
}

DeviceResult<Bytes> LoggerGate::Download(MyChron& client, const SessionInfo& session, HeldBytesWatch* watch) {
  const std::string& name = session.Name;
  auto total = session.Bytes.value_or(0);
  Update([&](GateSnapshot& s) {
    s.Transfer = std::make_shared<const TransferProgress>(TransferProgress{name, 0, total});
  });
  return client.Download(
      session,
      [&](std::int64_t received, std::int64_t expected) {
        Update([&](GateSnapshot& s) {
          s.Transfer = std::make_shared<const TransferProgress>(TransferProgress{name, received, expected});
        });
      },
      watch);
}

DeviceResult<WholeFile> LoggerGate::DownloadWhole(MyChron& client, const SessionInfo& session) {
  // Each fetch passes through Download, so a repeated one shows progress from 0 again. The vero::
  // prefix is needed because the member's name hides the free function.
  return vero::DownloadWhole(session, [&](HeldBytesWatch* watch) { return Download(client, session, watch); });
}

}  // namespace vero
