// The sentences, predicates and equality of the application state, and the
// time-left estimate.
#include "app/state.h"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/wording.h"

namespace app {

namespace {

// Received × 100 ÷ Total, truncated and capped at 100; 0 without a total.
int percentOf(const vero::TransferProgress& t) {
  if (t.Total <= 0) return 0;
  return int(std::min<std::int64_t>(100, t.Received * 100 / t.Total));
}

}  // namespace

std::string_view Tag(Phase phase) {
  switch (phase) {
    case Phase::Starting: return "starting";
    case Phase::BridgeFailed: return "bridge-failed";
    case Phase::Waiting: return "waiting";
    case Phase::Silent: return "silent";
    case Phase::Found: return "found";
    case Phase::Working: return "working";
    case Phase::Downloading: return "downloading";
  }
  return "starting";
}

std::string State::Headline() const {
  if (Stopping) return "Stopping…";
  switch (Phase) {
    case Phase::BridgeFailed: return "Could not start the link for Tarvel";
    case Phase::Waiting: return "Waiting for a MyChron";
    case Phase::Silent: return "No MyChron answering";
    case Phase::Found: return "MyChron found at " + Address;
    case Phase::Working: return "Talking to the MyChron…";
    case Phase::Downloading: return fmt::format("Downloading {}: {}%", Transfer.Name, percentOf(Transfer));
    default: return "Starting…";
  }
}

std::string State::Detail() const {
  if (Stopping) return "The MyChron lets go at the end of the piece it is sending.";
  switch (Phase) {
    case Phase::BridgeFailed: return Why;
    case Phase::Waiting: return "Join the MyChron's Wi-Fi (AiM-MYC5- and its serial number) to download.";
    case Phase::Silent:
      return fmt::format(
          "{} is on {}, but nothing answers there as a MyChron. Check the logger is on with Menu > Wi-Fi set to "
          "AUTO or ON, and that Race Studio is closed: the MyChron takes one connection at a time.",
          vero::Capitalize(vero::ActiveWords().Machine), ThisMac);
    case Phase::Found: return "On Tarvel, choose Download from MyChron (WiFi), or save new sessions here.";
    case Phase::Downloading: {
      std::string line = vero::HumanBytes(Transfer.Received) + " of " + vero::HumanBytes(Transfer.Total);
      if (SecondsLeft) line += ", " + TimeLeft(*SecondsLeft);
      return line;
    }
    default: return "";
  }
}

std::string_view State::Tag() const { return app::Tag(Phase); }

std::optional<int> State::Percent() const {
  if (Phase != Phase::Downloading || Transfer.Total <= 0) return std::nullopt;
  return percentOf(Transfer);
}

bool State::Busy() const { return Phase == Phase::Working || Phase == Phase::Downloading; }

bool State::Found() const { return Phase == Phase::Found; }

icon::Kind State::Icon() const {
  switch (Phase) {
    case Phase::BridgeFailed: return icon::Kind::Failed;
    case Phase::Found: return icon::Kind::Found;
    case Phase::Working:
    case Phase::Downloading: return icon::Kind::Busy;
    default: return icon::Kind::Idle;
  }
}

std::string State::LastLine() const {
  if (!Last) return "";
  std::time_t t = std::chrono::system_clock::to_time_t(Last->At);
  struct tm local {};
  localtime_r(&t, &local);
  return fmt::format("{:02}:{:02}: {}", local.tm_hour, local.tm_min, Last->Text);
}

bool State::Equal(const State& o) const {
  return Phase == o.Phase && Why == o.Why && ThisMac == o.ThisMac && Address == o.Address &&
         Transfer.Name == o.Transfer.Name && Transfer.Received == o.Transfer.Received &&
         Transfer.Total == o.Transfer.Total && Stopping == o.Stopping && vero::SameOutcome(Last, o.Last) &&
         SecondsLeft == o.SecondsLeft && Wifi == o.Wifi;
}

std::string TimeLeft(std::int64_t seconds) {
  if (seconds < 60) return "under a minute left";
  std::int64_t minutes = (seconds + 30) / 60;
  if (minutes == 1) return "about a minute left";
  return fmt::format("about {} minutes left", minutes);
}

std::string SavedSentence(std::int64_t saved, std::int64_t skipped, std::string_view folderWords) {
  if (saved == 0 && skipped == 0) return "The MyChron has no sessions.";
  if (saved == 0) return fmt::format("Nothing new: every session is already in {}.", folderWords);
  if (saved == 1) return fmt::format("Saved 1 new session to {}.", folderWords);
  return fmt::format("Saved {} new sessions to {}.", saved, folderWords);
}

std::optional<std::int64_t> RateMeter::SecondsLeft(const vero::TransferProgress* progress, TimePoint now) {
  if (!progress || progress->Total <= 0) {
    *this = RateMeter{};
    return std::nullopt;
  }
  if (progress->Name != name || !started || progress->Received < startReceived) {
    name = progress->Name;
    started = true;
    startAt = now;
    startReceived = progress->Received;
    return std::nullopt;
  }
  double elapsed = std::chrono::duration<double>(now - startAt).count();
  if (elapsed < 10.0) return std::nullopt;
  std::int64_t gained = progress->Received - startReceived;
  if (gained <= 0) return std::nullopt;
  double rate = double(gained) / elapsed;
  return std::int64_t(double(progress->Total - progress->Received) / rate);
}

}  // namespace app
