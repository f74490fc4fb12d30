// The application state as tables: headline, detail and tag of every
// phase, stopping in every phase, percentages, the time-left and saved
// sentences, the rate meter's resets, and equality of outcomes by contents.
#include "app/state.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/wording.h"

using app::Phase;
using app::State;
using namespace std::chrono_literals;

namespace {

// Checks the state's words, predicates and comparison, and the rate meter, as plain values without
// a controller. inPhase fills in the fields that the words of a phase draw on, and the phases
// table holds what each phase should then say; two tests walk that table, once as it is and once
// with Stopping set. The meter remembers where its measurement began, so its tests are sequences
// whose order matters, with time passed in as offsets from t0 instead of being waited for.
State inPhase(Phase phase) {
  State s;
  s.Phase = phase;
  if (phase == Phase::BridgeFailed) s.Why = "port in use.";
  if (phase == Phase::Silent) s.ThisMac = "10.0.0.7";
  if (phase == Phase::Found) s.Address = "10.0.0.1";
  // 1258291 of 3670016 is 34.28 percent, shown as 34%. At 1048576 bytes to the MB the two sizes
  // read 1.2 MB and 3.5 MB.
  if (phase == Phase::Downloading) s.Transfer = {"a_0012.xrz", 1258291, 3670016};
  return s;
}

// The expected words and predicate for the state that inPhase builds from the same phase.
struct PhaseCase {
  Phase phase;
  std::string_view tag;
  std::string headline;
  std::string detail;
  bool busy;
};

// A new phase needs a row here, and a line in inPhase if its words use a field. The texts are the
// Linux wording that StateTest sets up.
const std::vector<PhaseCase> phases = {
    {Phase::Starting, "starting", "Starting…", "", false},
    {Phase::BridgeFailed, "bridge-failed", "Could not start the link for Tarvel", "port in use.", false},
    {Phase::Waiting, "waiting", "Waiting for a MyChron",
     "Join the MyChron's Wi-Fi (AiM-MYC5- and its serial number) to download.", false},
    {Phase::Silent, "silent", "No MyChron answering",
     "This computer is on 10.0.0.7, but nothing answers there as a MyChron. Check the logger is on with Menu > "
     "Wi-Fi set to AUTO or ON, and that Race Studio is closed: the MyChron takes one connection at a time.",
     false},
    {Phase::Found, "found", "MyChron found at 10.0.0.1",
     "On Tarvel, choose Download from MyChron (WiFi), or save new sessions here.", false},
    {Phase::Working, "working", "Talking to the MyChron…", "", true},
    {Phase::Downloading, "downloading", "Downloading a_0012.xrz: 34%", "1.2 MB of 3.5 MB", true},
};

class StateTest : public ::testing::Test {
 protected:
  // Needed before any headline or detail is compared, since the table holds one platform's words.
  void SetUp() override { vero::SetWording(vero::WordsFor("linux", true)); }
};

TEST_F(StateTest, EveryPhaseDescribesItself) {
  for (const auto& c : phases) {
    SCOPED_TRACE(std::string(c.tag));
    State s = inPhase(c.phase);
    EXPECT_EQ(s.Tag(), c.tag);
    EXPECT_EQ(s.Headline(), c.headline);
    EXPECT_EQ(s.Detail(), c.detail);
    EXPECT_EQ(s.Busy(), c.busy);
    EXPECT_EQ(s.Found(), c.phase == Phase::Found);
    // A percentage exists in Downloading alone; Working is busy too but has none.
    EXPECT_EQ(s.Percent().has_value(), c.phase == Phase::Downloading);
  }
}

TEST_F(StateTest, StoppingChangesTheWordsButNotTheTagOrPredicates) {
  for (const auto& c : phases) {
    SCOPED_TRACE(std::string(c.tag));
    State s = inPhase(c.phase);
    // Stopping replaces both texts even in phases that are not busy. Tag, Busy and Found still
    // follow the phase, so code that depends on them sees no change.
    s.Stopping = true;
    EXPECT_EQ(s.Headline(), "Stopping…");
    EXPECT_EQ(s.Detail(), "The MyChron lets go at the end of the piece it is sending.");
    EXPECT_EQ(s.Tag(), c.tag);
    EXPECT_EQ(s.Busy(), c.busy);
    EXPECT_EQ(s.Found(), c.phase == Phase::Found);
  }
}

TEST_F(StateTest, PercentTruncatesAndNeverExceedsAHundred) {
  // 419 of 1000 is 41.9 percent and gives 41; 5000 of 1000 would be 500 and is held at 100. With a
  // total of 0 there is no percentage at all, yet the headline still prints 0%.
  struct {
    std::int64_t received, total;
    std::optional<int> percent;
    std::string headline;
  } cases[] = {
      {0, 1000, 0, "Downloading a.xrz: 0%"},        {419, 1000, 41, "Downloading a.xrz: 41%"},
      {999, 1000, 99, "Downloading a.xrz: 99%"},    {1000, 1000, 100, "Downloading a.xrz: 100%"},
      {5000, 1000, 100, "Downloading a.xrz: 100%"}, {500, 0, std::nullopt, "Downloading a.xrz: 0%"},
  };
  for (const auto& c : cases) {
    State s;
    s.Phase = Phase::Downloading;
    s.Transfer = {"a.xrz", c.received, c.total};
    EXPECT_EQ(s.Percent(), c.percent) << c.received << "/" << c.total;
    EXPECT_EQ(s.Headline(), c.headline);
  }
}

TEST_F(StateTest, DownloadingDetailAddsTheTimeLeftOnlyWhenKnown) {
  State s = inPhase(Phase::Downloading);
  EXPECT_EQ(s.Detail(), "1.2 MB of 3.5 MB");
  // 125 seconds is nearer to 2 minutes than to 3.
  s.SecondsLeft = 125;
  EXPECT_EQ(s.Detail(), "1.2 MB of 3.5 MB, about 2 minutes left");
}

TEST(TimeLeftTest, RoundsToTheNearestMinute) {
  // From 60 seconds on the value is rounded with halves going up: 89 gives 1, 90 gives 2, 149
  // gives 2 and 150 gives 3. Below 60 nothing is rounded, so 59 stays "under a minute" and does
  // not become 1.
  struct {
    std::int64_t seconds;
    std::string text;
  } cases[] = {
      {0, "under a minute left"},    {59, "under a minute left"},     {60, "about a minute left"},
      {89, "about a minute left"},   {90, "about 2 minutes left"},    {149, "about 2 minutes left"},
      {150, "about 3 minutes left"}, {3600, "about 60 minutes left"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::TimeLeft(c.seconds), c.text) << c.seconds;
}

TEST(SavedSentenceTest, EveryFormNamesTheFolder) {
  // The arguments are the number saved, the number skipped and the folder. The skipped count
  // matters when nothing was saved, where it chooses between "no sessions" and "Nothing new";
  // beside a saved file it changes nothing.
  const std::string standard = "Downloads > MyChron";
  EXPECT_EQ(app::SavedSentence(0, 0, standard), "The MyChron has no sessions.");
  EXPECT_EQ(app::SavedSentence(0, 3, standard), "Nothing new: every session is already in Downloads > MyChron.");
  EXPECT_EQ(app::SavedSentence(1, 0, standard), "Saved 1 new session to Downloads > MyChron.");
  EXPECT_EQ(app::SavedSentence(1, 4, standard), "Saved 1 new session to Downloads > MyChron.");
  EXPECT_EQ(app::SavedSentence(2, 5, standard), "Saved 2 new sessions to Downloads > MyChron.");
  EXPECT_EQ(app::SavedSentence(2, 0, "/srv/karts"), "Saved 2 new sessions to /srv/karts.");
}

TEST(LastLineTest, LocalHoursAndMinutesThenTheText) {
  State s;
  // Without an outcome the line is empty, with no time either.
  EXPECT_EQ(s.LastLine(), "");
  struct tm local {};
  // tm_year counts from 1900 and tm_mon from 0, so 11 is December.
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 21;
  local.tm_hour = 9;
  local.tm_min = 7;
  // Seconds are dropped, not rounded: 09:07:59 still reads 09:07.
  local.tm_sec = 59;
  // -1 lets mktime work out daylight saving itself. The time is built as local time and printed as
  // local time, so the test holds in any time zone.
  local.tm_isdst = -1;
  auto at = std::chrono::system_clock::from_time_t(std::mktime(&local));
  s.Last = std::make_shared<vero::Outcome>(vero::Outcome{"Sent a.xrz (2 KB) to Tarvel.", false, at});
  EXPECT_EQ(s.LastLine(), "09:07: Sent a.xrz (2 KB) to Tarvel.");
}

TEST(EqualTest, ComparesOutcomesByContentsAndEveryField) {
  auto at = std::chrono::system_clock::now();
  State a = inPhase(Phase::Downloading);
  a.Last = std::make_shared<vero::Outcome>(vero::Outcome{"Saved 2 new sessions.", false, at});
  State b = a;
  // A second object with the same contents. The copy above shares a's pointer, which would be
  // equal even if just the pointers were compared.
  b.Last = std::make_shared<vero::Outcome>(vero::Outcome{"Saved 2 new sessions.", false, at});
  EXPECT_TRUE(a.Equal(b));

  // Each entry changes one thing in a Downloading state, so a comparison that ignores that field
  // fails at its index. A new field in State needs an entry here.
  std::vector<std::function<void(State&)>> changes = {
      [](State& s) { s.Phase = Phase::Working; },
      [](State& s) { s.Why = "x"; },
      [](State& s) { s.ThisMac = "10.0.0.9"; },
      [](State& s) { s.Address = "10.0.0.1"; },
      [](State& s) { s.Transfer.Name = "b.xrz"; },
      [](State& s) { s.Transfer.Received += 1; },
      [](State& s) { s.Transfer.Total += 1; },
      [](State& s) { s.Stopping = true; },
      [](State& s) { s.SecondsLeft = 12; },
      [](State& s) { s.Last.reset(); },
      [&](State& s) {
        s.Last = std::make_shared<vero::Outcome>(vero::Outcome{"Other.", false, at});
      },
      [&](State& s) {
        s.Last = std::make_shared<vero::Outcome>(vero::Outcome{"Saved 2 new sessions.", true, at});
      },
      [&](State& s) {
        // One millisecond is enough to make two outcomes differ, even though LastLine would print
        // them alike.
        s.Last = std::make_shared<vero::Outcome>(vero::Outcome{"Saved 2 new sessions.", false, at + 1ms});
      },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy for each change, so none can hide another. The copy shares a's outcome, which
    // is why the changes replace the pointer and do not write through it.
    State c = a;
    changes[i](c);
    EXPECT_FALSE(a.Equal(c)) << "change " << i;
    // Compared from both sides, so Equal has to be symmetric.
    EXPECT_FALSE(c.Equal(a)) << "change " << i;
  }
  // The list above covers set against unset; this covers two set values that differ.
  State withSeconds = a, withOtherSeconds = a;
  withSeconds.SecondsLeft = 10;
  withOtherSeconds.SecondsLeft = 11;
  EXPECT_FALSE(withSeconds.Equal(withOtherSeconds));
}

TEST(RateMeterTest, EstimatesFromTheAverageRateAfterTenSeconds) {
  app::RateMeter meter;
  app::RateMeter::TimePoint t0{std::chrono::hours(5)};
  // 1000 bytes are already there at the first call. They count as the starting point, not as
  // progress, so 11000 later means 10000 gained.
  vero::TransferProgress p{"a.xrz", 1000, 101000};
  // The first call just records the start and has no rate to offer.
  EXPECT_EQ(meter.SecondsLeft(&p, t0), std::nullopt);
  p.Received = 5000;
  EXPECT_EQ(meter.SecondsLeft(&p, t0 + 9999ms), std::nullopt);
  p.Received = 11000;  // 10000 bytes in 10 s: 1000 B/s, 90000 left
  EXPECT_EQ(meter.SecondsLeft(&p, t0 + 10s), 90);
  p.Received = 21000;  // 20000 in 20 s: the whole measurement's average
  // 80000 bytes are left at 1000 a second, which gives 80.
  EXPECT_EQ(meter.SecondsLeft(&p, t0 + 20s), 80);
  p.Received = 21001;  // 20001 in 40 s: 80000 / 500.025 truncates to 159
  EXPECT_EQ(meter.SecondsLeft(&p, t0 + 40s), 159);
}

TEST(RateMeterTest, RestartsOnANewFileAGoingBackOrNoProgress) {
  app::RateMeter::TimePoint t0{std::chrono::hours(5)};
  // Gives a meter whose measurement began at t0 with 1000 bytes of a.xrz.
  auto warmed = [&] {
    app::RateMeter meter;
    vero::TransferProgress p{"a.xrz", 1000, 101000};
    meter.SecondsLeft(&p, t0);
    return meter;
  };
  // b.xrz comes with a higher count, so the name alone must cause the restart; a.xrz at 500 is
  // below the 1000 it began with.
  struct {
    const char* what;
    vero::TransferProgress next;
  } restarts[] = {
      {"new name", {"b.xrz", 30000, 101000}},
      {"count went back", {"a.xrz", 500, 101000}},
  };
  for (const auto& r : restarts) {
    SCOPED_TRACE(r.what);
    auto meter = warmed();
    // 15 seconds after t0 a measurement that went on would already give an estimate, so no value
    // here means it began again.
    EXPECT_EQ(meter.SecondsLeft(&r.next, t0 + 15s), std::nullopt);
    EXPECT_EQ(meter.startAt, t0 + 15s);
    auto later = r.next;
    later.Received += 10000;
    EXPECT_EQ(meter.SecondsLeft(&later, t0 + 24s), std::nullopt);  // 9 s into the new measurement
    // Ten seconds after the restart at t0 + 15s, and with 10000 bytes gained, the estimate is
    // back.
    EXPECT_TRUE(meter.SecondsLeft(&later, t0 + 25s).has_value());
  }

  auto meter = warmed();
  vero::TransferProgress same{"a.xrz", 1000, 101000};
  // Long past ten seconds, but with no bytes gained the rate is zero and there is nothing to
  // divide by.
  EXPECT_EQ(meter.SecondsLeft(&same, t0 + 30s), std::nullopt);  // nothing gained

  // A null progress means no transfer, and it clears the meter.
  EXPECT_EQ(meter.SecondsLeft(nullptr, t0 + 31s), std::nullopt);
  EXPECT_FALSE(meter.started);
  EXPECT_EQ(meter.name, "");
  meter = warmed();
  vero::TransferProgress noTotal{"a.xrz", 5000, 0};
  // A total of 0 leaves no remainder to estimate. It clears the meter too, although name and count
  // would have let the measurement go on.
  EXPECT_EQ(meter.SecondsLeft(&noTotal, t0 + 31s), std::nullopt);
  EXPECT_FALSE(meter.started);
}

}  // namespace
