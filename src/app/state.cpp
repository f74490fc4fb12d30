// The sentences, predicates and equality of the application state, and the
// time-left estimate.
#include "app/state.h"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/language.h"
#include "base/log.h"
#include "base/wording.h"

namespace app {

namespace {

// Received × 100 ÷ Total, truncated and capped at 100; 0 without a total.
int percentOf(const vero::TransferProgress& t) {
  // An unknown size counts as 0, which also keeps the division below from dividing by zero.
  if (t.Total <= 0) return 0;
  // Multiplying before dividing keeps the integer result useful: 1 of 3 gives 100 / 3 = 33, where
  // dividing first would give 0. The cap covers a count that runs past the announced total.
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
  // Reached only by a value outside the enumerators.
  return "starting";
}

std::string State::Headline() const {
  // A requested stop overrides the phase, here and in Detail, so the two texts stay in step while
  // the transfer winds down.
  if (Stopping) return _("Stopping…");
  switch (Phase) {
    case Phase::BridgeFailed: return _("Could not start the link for Tarvel");
    case Phase::Waiting: return _("Waiting for a MyChron");
    case Phase::Silent: return _("No MyChron answering");
    case Phase::Found: return vero::Tr("MyChron found at {}", Address);
    case Phase::Working: return _("Talking to the MyChron…");
    case Phase::Downloading: return vero::Tr("Downloading {}: {}%", Transfer.Name, percentOf(Transfer));
    default: return _("Starting…");
  }
}

std::string State::Detail() const {
  if (Stopping) return _("The MyChron lets go at the end of the piece it is sending.");
  switch (Phase) {
    case Phase::BridgeFailed: return Why;
    case Phase::Waiting: return _("Join the MyChron's Wi-Fi (AiM-MYC5- and its serial number) to download.");
    case Phase::Silent:
      return vero::Tr(
          "{} is on {}, but nothing answers there as a MyChron. Check the logger is on with Menu > Wi-Fi set to "
          "AUTO or ON, and that Race Studio is closed: the MyChron takes one connection at a time.",
          vero::Capitalize(_(vero::ActiveWords().Machine.c_str())), ThisMac);
    case Phase::Found: return _("On Tarvel, choose Download from MyChron (WiFi), or save new sessions here.");
    case Phase::Downloading: {
      std::string line = vero::Tr("{} of {}", vero::HumanBytes(Transfer.Received), vero::HumanBytes(Transfer.Total));
      // Without an estimate the line ends after the two sizes.
      if (SecondsLeft) line += ", " + TimeLeft(*SecondsLeft);
      return line;
    }
    default: return "";
  }
}

std::string_view State::Tag() const { return app::Tag(Phase); }

std::optional<int> State::Percent() const {
  // An unknown size gives no value here rather than the 0 of percentOf, so that it can be told
  // from a transfer that has just begun.
  if (Phase != Phase::Downloading || Transfer.Total <= 0) return std::nullopt;
  return percentOf(Transfer);
}

bool State::Busy() const { return Phase == Phase::Working || Phase == Phase::Downloading; }

bool State::Found() const { return Phase == Phase::Found; }

std::string State::LastLine() const {
  if (!Last) return "";
  std::time_t t = std::chrono::system_clock::to_time_t(Last->At);
  struct tm local {};
  // localtime_r fills the caller's own struct, while localtime shares one between threads.
  localtime_r(&t, &local);
  return fmt::format("{:02}:{:02}: {}", local.tm_hour, local.tm_min, Last->Text);
}

bool State::Equal(const State& o) const {
  // Written out field by field: a field added to State must be added here too, or a change in it
  // alone passes as no change.
  return Phase == o.Phase && Why == o.Why && ThisMac == o.ThisMac && Address == o.Address &&
         Transfer.Name == o.Transfer.Name && Transfer.Received == o.Transfer.Received &&
         Transfer.Total == o.Transfer.Total && Stopping == o.Stopping && vero::SameOutcome(Last, o.Last) &&
         SecondsLeft == o.SecondsLeft && Wifi == o.Wifi;
}

std::string TimeLeft(std::int64_t seconds) {
  if (seconds < 60) return _("under a minute left");
  // Rounds to the nearest minute: 89 seconds give 119 / 60 = 1, and 90 give 120 / 60 = 2.
  std::int64_t minutes = (seconds + 30) / 60;
  if (minutes == 1) return _("about a minute left");
  return vero::TrN("about {} minute left", "about {} minutes left", static_cast<unsigned long>(minutes), minutes);
}

std::string SavedSentence(std::int64_t saved, std::int64_t skipped, std::string_view folderWords) {
  // Both counts must be zero for this sentence; with nothing saved but some skipped, the next one
  // applies. Once something was saved, the skipped count is not mentioned.
  if (saved == 0 && skipped == 0) return _("The MyChron has no sessions.");
  if (saved == 0) return vero::Tr("Nothing new: every session is already in {}.", folderWords);
  return vero::TrN("Saved {} new session to {}.", "Saved {} new sessions to {}.", static_cast<unsigned long>(saved),
                   saved, folderWords);
}

std::optional<std::int64_t> RateMeter::SecondsLeft(const vero::TransferProgress* progress, TimePoint now) {
  if (!progress || progress->Total <= 0) {
    *this = RateMeter{};
    return std::nullopt;
  }
  // A new name, a reset meter or a count that went backwards starts a new measurement. That call
  // only records the starting point, so bytes received before it never count towards the rate.
  if (progress->Name != name || !started || progress->Received < startReceived) {
    name = progress->Name;
    started = true;
    startAt = now;
    startReceived = progress->Received;
    return std::nullopt;
  }
  double elapsed = std::chrono::duration<double>(now - startAt).count();
  // A short sample would make the estimate jump; the limit also keeps elapsed well above zero for
  // the division.
  if (elapsed < 10.0) return std::nullopt;
  std::int64_t gained = progress->Received - startReceived;
  // With no gain the rate would be zero and the division below meaningless.
  if (gained <= 0) return std::nullopt;
  double rate = double(gained) / elapsed;
  // Started at 1000 bytes and now, 10 seconds later, at 6000 of 21000: the rate is 500 a second,
  // and the 15000 left take 30 seconds.
  return std::int64_t(double(progress->Total - progress->Received) / rate);
}

}  // namespace app
