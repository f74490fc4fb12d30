// What the application is doing right now, as one plain value: its phase,
// the sentences that describe it, the small predicates the tray enables menu
// items with, and the equality that decides when listeners are told. Also the
// time-left estimate of a transfer and the sentence that sums up a save.
//
// Everything here is a pure function of its inputs except RateMeter, which
// belongs to the controller's loop thread. A State refers only to records
// nobody changes once published, so copies may cross threads freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gate/gate.h"

namespace app {

enum class Phase : int {
  Starting = 0,
  BridgeFailed = 1,
  Waiting = 2,
  Silent = 3,
  Found = 4,
  Working = 5,
  Downloading = 6,
};

// The lower-case tag word of a phase ("starting", "bridge-failed", ...).
std::string_view Tag(Phase phase);

// What the tray shows of this computer's Wi-Fi.
struct WifiState {
  bool Usable = false;  // the network service answers and Wi-Fi is on
  // The loggers' networks in reach that this computer is not on, at most three.
  std::vector<std::string> Joinable;
  std::string Joined;  // the logger's network the program joined, or empty
  std::string Left;    // the connection it left for it, or empty (it left none)

  bool operator==(const WifiState&) const = default;
};

struct State {
  app::Phase Phase = app::Phase::Starting;
  std::string Why;                            // bridge-failed only: why the bridge did not start
  std::string ThisMac;                        // silent only: this computer's address on the logger's network
  std::string Address;                        // found only: the logger's address
  vero::TransferProgress Transfer;            // downloading only; all zero otherwise
  std::shared_ptr<const vero::Outcome> Last;  // the gate's last outcome, in every phase
  bool Stopping = false;
  std::optional<std::int64_t> SecondsLeft;  // downloading, once there is an estimate
  WifiState Wifi;

  // Never empty.
  std::string Headline() const;
  std::string Detail() const;
  std::string_view Tag() const;
  // Only while downloading a file of known size; at most 100.
  std::optional<int> Percent() const;
  bool Busy() const;
  bool Found() const;
  // "HH:MM: text" of the last outcome in local time, or empty.
  std::string LastLine() const;
  // Outcomes compare by contents, not by identity.
  bool Equal(const State& other) const;
};

// "under a minute left", "about a minute left", "about N minutes left".
std::string TimeLeft(std::int64_t seconds);

// The one-sentence summary of a save job into the folder people know as
// folderWords ("Downloads > MyChron" for the standard one).
std::string SavedSentence(std::int64_t saved, std::int64_t skipped, std::string_view folderWords);

// Estimates the time left of a transfer from its average rate since the
// meter started on that file. Its zero value is the reset state.
struct RateMeter {
  using TimePoint = std::chrono::steady_clock::time_point;

  std::string name;
  bool started = false;
  TimePoint startAt{};
  std::int64_t startReceived = 0;

  // progress is null when the gate is not busy, which resets the meter.
  std::optional<std::int64_t> SecondsLeft(const vero::TransferProgress* progress, TimePoint now);
};

}  // namespace app
