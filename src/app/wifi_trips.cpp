// The controller's trips to a logger's network: when to join by itself, the
// save a visit makes, and when to come back. All of it runs on the loop;
// the networks' callbacks are posted to it.
#include <algorithm>

#include <fmt/format.h>

#include "app/controller.h"
#include "base/language.h"
#include "base/log.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// No automatic join this soon after the user left a logger's network by hand.
constexpr auto leftByHandPause = 5min;
// Coming back waits until the page has asked for nothing this long.
constexpr auto pageQuiet = 20s;
// A logger that never answers on its own network ends the visit.
constexpr auto foundWait = 60s;
// At most one scan a minute while joining by itself and no logger is in reach.
constexpr auto scanPeriod = 1min;

}  // namespace

void Controller::UseNetworks(Networks& networks) {
  networks_ = &networks;
  networks.Watch(
      [this, door = door_](const NetworkView& view) { postThrough(door, [this, view] { sawNetworks(view); }); });
}

void Controller::JoinByItself(bool on, std::function<std::string(const std::string&)> folderFor) {
  post([this, on, folderFor = std::move(folderFor)]() mutable {
    joinByItself_ = on;
    folderFor_ = std::move(folderFor);
    // The networks in reach now count as appearing now.
    tried_.clear();
    maybeJoin();
  });
}

void Controller::JoinNetwork(std::string network) {
  post([this, network = std::move(network)] {
    if (!networks_ || trip_) return;
    networks_->Scan();  // the user asked: the list is made fresh as the join begins
    startJoin(network, false);
  });
}

void Controller::GoBack() {
  post([this] {
    if (!trip_ || !trip_->joined) return;
    trip_->backWanted = true;
    maybeGoBack();
  });
}

void Controller::tell(WifiEvent event) {
  if (OnWifi) OnWifi(event);
}

WifiState Controller::wifiState() const {
  WifiState w;
  w.Usable = networks_ && view_.Usable && view_.WifiOn && view_.NetworkingOn;
  if (!w.Usable) return w;
  if (trip_ && trip_->joined) {
    w.Joined = trip_->network;
    w.Left = trip_->left;
  }
  if (!trip_) {
    for (const auto& name : view_.Loggers) {
      if (name != view_.Current && w.Joinable.size() < 3) w.Joinable.push_back(name);
    }
  }
  return w;
}

void Controller::sawNetworks(NetworkView view) {
  // Off a logger's network without the program taking it there: by hand.
  // (NetworkManager may tell of the program's own way back after it ended.)
  bool ours = goingBack_ || view_.Current == cameBackFrom_;
  if (view.Current != view_.Current) cameBackFrom_.clear();
  if (!view_.Current.empty() && IsLoggerNetwork(view_.Current) && view.Current != view_.Current && !ours) {
    leftByHand_ = now();
    if (trip_ && trip_->joined && trip_->network == view_.Current) {
      vero::Infof("wifi", "{} was left by hand; the program changes nothing more", trip_->network);
      trip_.reset();
    }
  }
  // A network out of reach ends its appearance.
  std::erase_if(tried_, [&](const std::string& name) {
    return std::find(view.Loggers.begin(), view.Loggers.end(), name) == view.Loggers.end();
  });
  view_ = std::move(view);
  update();
  maybeJoin();
}

void Controller::maybeJoin() {
  // NetworkManager's refusal (polkit) does not change while the program runs.
  if (!networks_ || !joinByItself_ || trip_ || refusedOnce_) return;
  const auto& v = view_;
  if (!v.Usable || !v.WifiOn || !v.NetworkingOn || v.VpnActive) return;
  if (IsLoggerNetwork(v.Current)) return;  // on one already: the user's own visit
  if (leftByHand_ && now() - *leftByHand_ < leftByHandPause) return;
  if (eachTimeSaving_ || Gate->Snapshot().Busy) return;  // a save or a page download runs
  for (const auto& name : v.Loggers) {
    if (tried_.contains(name)) continue;
    tried_.insert(name);
    startJoin(name, true);
    return;
  }
}

void Controller::startJoin(const std::string& network, bool byItself) {
  trip_ = Trip{.network = network, .byItself = byItself, .saves = byItself};
  tell({.Kind = WifiStep::Joining, .Network = network, .ByItself = byItself});
  networks_->Join(network, [this, door = door_](const JoinResult& r) { postThrough(door, [this, r] { joined(r); }); });
}

void Controller::joined(const JoinResult& result) {
  if (!trip_ || trip_->network != result.Network) return;
  if (result.Kind != JoinKind::Joined) {
    bool byItself = trip_->byItself;
    trip_.reset();
    bool first = result.Kind == JoinKind::Refused && !std::exchange(refusedOnce_, true);
    tell({.Kind = WifiStep::CouldNotJoin,
          .Network = result.Network,
          .Left = result.Left,
          .Join = result.Kind,
          .FirstRefusal = first,
          .Reason = result.Reason,
          .ByItself = byItself});
    update();
    return;
  }
  trip_->joined = true;
  trip_->left = result.Left;
  trip_->joinedAt = now();
  tell({.Kind = WifiStep::Joined, .Network = result.Network, .Left = result.Left, .ByItself = trip_->byItself});
  update();
  // The logger may have been found before the join was reported.
  if (state_.Phase == Phase::Found && !eachTimeSaving_ && !trip_->saving && !trip_->saved) appeared();
  maybeGoBack();
}

void Controller::tripSaveEnded(const SaveResult& result) {
  trip_->saving = false;
  trip_->saved = result;
  tell({.Kind = WifiStep::Saved,
        .Network = trip_->network,
        .Left = trip_->left,
        .ByItself = trip_->byItself,
        .Save = result});
  maybeGoBack();
}

void Controller::tripTick() {
  if (trip_ && trip_->joined) {
    // A logger that never answers on its own network: the visit ends.
    if (!trip_->saved && !trip_->saving && (trip_->saves || !eachTimeFolder_.empty()) &&
        now() - trip_->joinedAt >= foundWait) {
      vero::Infof("wifi", "the MyChron did not answer on {}", trip_->network);
      trip_->saved = SaveResult{.Kind = JobOutcome::Failed,
                                .Message = vero::Tr("The MyChron did not answer on {}.", trip_->network)};
    }
    maybeGoBack();
    return;
  }
  if (networks_ && joinByItself_ && !trip_ && view_.Usable && view_.WifiOn && view_.Loggers.empty()) {
    if (!lastScan_ || now() - *lastScan_ >= scanPeriod) {
      lastScan_ = now();
      networks_->Scan();
    }
  }
  maybeJoin();
}

void Controller::maybeGoBack() {
  if (!trip_ || !trip_->joined || goingBack_) return;
  // Never cut a save or a page download.
  if (trip_->saving || eachTimeSaving_ || Gate->Snapshot().Busy) return;
  bool afterSave = trip_->saves || !eachTimeFolder_.empty();
  bool ready = trip_->backWanted || (afterSave && trip_->saved);
  if (!ready) return;
  if (!trip_->backWanted && std::chrono::steady_clock::now() - Gate->LastPageRequest() < pageQuiet) return;
  goingBack_ = true;
  networks_->Back([this, door = door_](const BackResult& r) { postThrough(door, [this, r] { wentBack(r); }); });
}

void Controller::wentBack(const BackResult& result) {
  goingBack_ = false;
  if (!trip_) return;
  if (view_.Current == trip_->network) cameBackFrom_ = trip_->network;
  auto trip = std::move(*trip_);
  trip_.reset();
  WifiEvent event{.Network = trip.network, .Left = result.Back, .ByItself = trip.byItself, .Save = trip.saved};
  if (!result.Ok) {
    event.Kind = WifiStep::BackFailed;
    event.Reason = result.Reason;
  } else {
    event.Kind = result.Back.empty() ? WifiStep::Left : WifiStep::Back;
  }
  update();
  tell(std::move(event));
}

}  // namespace app
