// The menu model: the per-phase look of the menu, the status lines with their
// wrapping and 8-line cut, the tooltip's cut, and Wrap's edge cases.
#include "tray/model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "base/text.h"

using app::Phase;
using icon::Kind;

namespace {

// Widths are compared in code points, not bytes, so "é" and "…" count as one where size() would
// say two and three.
std::size_t codePoints(const std::string& s) { return vero::CountCodePoints(s); }

// Fills in the one field that the phase's text is expected to name and leaves the others at their
// defaults. Starting, Waiting and Working need nothing and take the default branch.
app::State inPhase(Phase phase) {
  app::State s;
  s.Phase = phase;
  switch (phase) {
    case Phase::BridgeFailed: s.Why = "Something else on this computer is already using port 47815."; break;
    case Phase::Silent: s.ThisMac = "10.0.0.7"; break;
    case Phase::Found: s.Address = "10.0.0.1"; break;
    // 512 of 2048 bytes is a quarter, which is where the "25%" in the expected headline and
    // tooltip comes from.
    case Phase::Downloading: s.Transfer = {.Name = "a_0012.xrz", .Received = 512, .Total = 2048}; break;
    default: break;
  }
  return s;
}

// Stamped with the current time, so the text of the outcome line differs from run to run. Tests
// must compare it through LastLine(), its shape or its length, not as a literal.
std::shared_ptr<const vero::Outcome> outcome(std::string text) {
  return std::make_shared<const vero::Outcome>(vero::Outcome{std::move(text), false, std::chrono::system_clock::now()});
}

}  // namespace

TEST(Model, FollowsThePhaseTable) {
  struct Row {
    Phase phase;
    Kind icon;
    bool tryAgain, save, stop, check;
    std::string firstLine;
  } rows[] = {
      {Phase::Starting, Kind::Idle, false, false, false, true, "Starting…"},
      {Phase::BridgeFailed, Kind::Failed, true, false, false, false, "Could not start the link for Tarvel"},
      {Phase::Waiting, Kind::Idle, false, false, false, true, "Waiting for a MyChron"},
      {Phase::Silent, Kind::Idle, false, false, false, true, "No MyChron answering"},
      {Phase::Found, Kind::Found, false, true, false, true, "MyChron found at 10.0.0.1"},
      {Phase::Working, Kind::Busy, false, false, true, false, "Talking to the MyChron…"},
      {Phase::Downloading, Kind::Busy, false, false, true, false, "Downloading a_0012.xrz: 25%"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(app::Tag(row.phase)));
    // The bridge runs in every phase but bridge-failed, where it never started.
    bool running = row.phase != Phase::BridgeFailed;
    app::State state = inPhase(row.phase);
    // The arguments are whether the bridge runs, whether start at login is on, and the state. The
    // second is false here, hence the unchecked login entry below.
    tray::Model m = tray::BuildModel(running, false, state);
    EXPECT_EQ(m.IconKind, row.icon);
    EXPECT_EQ(m.ShowTryAgain, row.tryAgain);
    EXPECT_EQ(m.SaveEnabled, row.save);
    EXPECT_EQ(m.ShowStop, row.stop);
    // Title and enabled state of the stop entry are set even in the phases that hide it, because
    // they follow Stopping, which is still unset at this point.
    EXPECT_EQ(m.StopTitle, "Stop Download");
    EXPECT_TRUE(m.StopEnabled);
    EXPECT_EQ(m.CheckEnabled, row.check);
    EXPECT_FALSE(m.LoginChecked);
    // An assertion rather than an expectation, because the next line reads element 0.
    ASSERT_FALSE(m.StatusLines.empty());
    EXPECT_EQ(m.StatusLines[0], row.firstLine);
    // Ties the model to tooltip() for the same state; the wording itself is checked in the tooltip
    // test below.
    EXPECT_EQ(m.Tooltip, tray::tooltip(state));
    // Checking needs a running bridge whatever the phase says.
    EXPECT_FALSE(tray::BuildModel(false, true, state).CheckEnabled);
    EXPECT_TRUE(tray::BuildModel(running, true, state).LoginChecked);
    // Stopping changes the words, never the icon.
    state.Stopping = true;
    EXPECT_EQ(tray::BuildModel(running, false, state).IconKind, row.icon);
  }
}

TEST(Model, StoppingRetitlesAndDisablesTheStopEntry) {
  for (Phase phase : {Phase::Working, Phase::Downloading}) {
    app::State state = inPhase(phase);
    state.Stopping = true;
    tray::Model m = tray::BuildModel(true, false, state);
    EXPECT_TRUE(m.ShowStop);
    EXPECT_EQ(m.StopTitle, "Stopping…");
    EXPECT_FALSE(m.StopEnabled);
    EXPECT_EQ(m.IconKind, Kind::Busy);
    // "Stopping…" takes the headline's place and a fixed explanation becomes the detail. Its first
    // line has 49 code points; adding " sending." would make 58, over the width of 52, so the last
    // word wraps.
    EXPECT_EQ(m.StatusLines,
              (std::vector<std::string>{"Stopping…", "The MyChron lets go at the end of the piece it is", "sending."}));
  }
}

TEST(Model, StatusLinesAreHeadlineThenWrappedDetailThenLastOutcome) {
  app::State state = inPhase(Phase::Found);
  state.Last = outcome("Saved 2 new sessions to Downloads > MyChron.");
  tray::Model m = tray::BuildModel(true, false, state);
  // The detail breaks after "or": the line has 50 code points, and " save" would take it to 55.
  std::vector<std::string> want{"MyChron found at 10.0.0.1",
                                "On Tarvel, choose Download from MyChron (WiFi), or",  // 50 code points
                                "save new sessions here."};
  // The expected outcome is wrapped from LastLine() because it carries the time of this run.
  for (auto& line : tray::Wrap(state.LastLine(), 52)) want.push_back(line);
  EXPECT_EQ(m.StatusLines, want);
  for (const auto& line : m.StatusLines) EXPECT_LE(codePoints(line), 52u) << line;
  // The outcome line starts with the local time as HH:MM.
  const std::string& last = m.StatusLines[3];
  // Guards the indexing and the substr below, which read the first seven characters: five for
  // HH:MM and two for ": ". Index 3 is the outcome's first line, after the headline and two lines
  // of detail.
  ASSERT_GE(last.size(), 7u);
  EXPECT_TRUE(std::isdigit(last[0]) && std::isdigit(last[1]) && last[2] == ':' && std::isdigit(last[3]) &&
              std::isdigit(last[4]) && last.substr(5, 2) == ": ")
      << last;
}

TEST(Model, MoreThanEightLinesKeepEightAndMarkTheCut) {
  app::State state = inPhase(Phase::BridgeFailed);
  state.Why = std::string(40, 'w');
  // Each of these words has at least 47 characters, so no two fit in 52 and each takes a line of
  // its own. With the headline and the w's that gives 14 lines before the outcome is even added.
  for (int i = 0; i < 12; ++i) state.Why += " reason" + std::to_string(i) + std::string(40, 'x');
  state.Last = outcome("Save stopped: the MyChron stopped answering in the middle of a_0003.xrz.");
  tray::Model m = tray::BuildModel(false, false, state);
  ASSERT_EQ(m.StatusLines.size(), 8u);
  EXPECT_EQ(m.StatusLines[0], "Could not start the link for Tarvel");
  EXPECT_EQ(m.StatusLines[1], std::string(40, 'w'));
  // Index 0 is the headline and 1 the w's, so reason0 to reason5 fill 2 to 7. The mark is joined
  // to the last line kept instead of taking a ninth, and the outcome, being last, is lost in the
  // cut.
  EXPECT_EQ(m.StatusLines[7], "reason5" + std::string(40, 'x') + "…");

  // Exactly eight lines stand as they are.
  state.Why = "a";
  // "a", a space and 51 b's make 53, one over the width, so "a" stands alone and each run of b's
  // gets its own line. Headline, six lines of detail and a short outcome come to exactly eight.
  for (int i = 0; i < 5; ++i) state.Why += " " + std::string(51, 'b');
  state.Last = outcome("Connection check passed.");
  tray::Model eight = tray::BuildModel(false, false, state);
  ASSERT_EQ(eight.StatusLines.size(), 8u);
  EXPECT_FALSE(eight.StatusLines[7].ends_with("…")) << eight.StatusLines[7];
}

TEST(Model, TooltipAddsTheProgressWhileDownloadingAndIsCut) {
  app::State state = inPhase(Phase::Downloading);
  // The detail goes on a second line of the tooltip while downloading; the two phases below show
  // the headline alone.
  EXPECT_EQ(tray::tooltip(state), "Tarvel Vero: Downloading a_0012.xrz: 25%\n" + state.Detail());
  EXPECT_EQ(tray::tooltip(inPhase(Phase::Waiting)), "Tarvel Vero: Waiting for a MyChron");
  EXPECT_EQ(tray::tooltip(inPhase(Phase::Silent)), "Tarvel Vero: No MyChron answering");

  // Lengths are code points: "é" is two bytes but one character.
  const std::string prefix = "Tarvel Vero: MyChron found at ";  // 30 code points
  struct Case {
    std::size_t addressLength;
    std::size_t want;  // code points in the tooltip
    // The limit is 127 with the mark included: 30 + 97 = 127 stands whole, while 30 + 98 = 128 is
    // cut to 126 and "…".
    bool cut;
  } cases[] = {{97, 127, false}, {98, 127, true}, {170, 127, true}};
  for (const Case& c : cases) {
    app::State found = inPhase(Phase::Found);
    found.Address.clear();
    // Two-byte characters catch a limit counted in bytes: 97 of them make 224 bytes with the
    // prefix, yet the tooltip must stay uncut.
    for (std::size_t i = 0; i < c.addressLength; ++i) found.Address += "é";
    std::string tip = tray::tooltip(found);
    SCOPED_TRACE(c.addressLength);
    EXPECT_EQ(codePoints(tip), c.want);
    EXPECT_EQ(tip.ends_with("…"), c.cut);
    EXPECT_TRUE(tip.starts_with(prefix));
  }
  // 200 characters become 126 and "…".
  app::State longer = inPhase(Phase::Found);
  longer.Address = std::string(200 - prefix.size(), 'a');
  EXPECT_EQ(tray::tooltip(longer), prefix + std::string(126 - prefix.size(), 'a') + "…");
}

TEST(Model, Wrap) {
  struct Case {
    std::string text;
    // A line may fill the width exactly: "aaa bbb" fits in 7 but not in 6. A word longer than the
    // width is kept whole on its own line, never split. Runs of white space, Unicode spaces
    // included, become one plain space, and text of nothing else gives no lines. In the last case
    // the broken bytes count singly, so 2 + 1 + 2 = 5 exceeds 4 and the words part.
    std::size_t width;
    std::vector<std::string> lines;
  } cases[] = {
      {"", 52, {}},
      {" \t\n  ", 52, {}},
      {std::string(60, 'x'), 52, {std::string(60, 'x')}},
      {"  one   two\tthree\n", 52, {"one two three"}},
      {"aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
      {"aaa bbb ccc", 6, {"aaa", "bbb", "ccc"}},
      {"a " + std::string(10, 'l') + " b", 4, {"a", std::string(10, 'l'), "b"}},
      {"éééé ééé", 8, {"éééé ééé"}},
      {"éééé ééé", 7, {"éééé", "ééé"}},
      {"a\u00a0b\u2003c", 52, {"a b c"}},
      // Stray bytes 0xA0 and 0x85 are not the spaces U+00A0 and U+0085, and
      // each counts as one code point.
      {"a\xA0"
       "b\x85"
       "c",
       52,
       {"a\xA0"
        "b\x85"
        "c"}},
      {"\xE2\x80 \xE2\x80", 4, {"\xE2\x80", "\xE2\x80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.width));
    EXPECT_EQ(tray::Wrap(c.text, c.width), c.lines);
  }
  // Every line of a 53-character or longer text stays within 52.
  std::string text;
  // The text ends in a space that wrapping drops, which is why the comparison at the end adds one
  // back. Joining the lines with single spaces must give the whole text again, so no word may be
  // lost, doubled or moved.
  for (int i = 0; i < 30; ++i) text += "word" + std::to_string(i) + " ";
  auto lines = tray::Wrap(text, 52);
  EXPECT_GT(lines.size(), 1u);
  std::string joined;
  for (const auto& line : lines) {
    EXPECT_LE(codePoints(line), 52u);
    joined += (joined.empty() ? "" : " ") + line;
  }
  EXPECT_EQ(joined + " ", text);
}

// The block at the top of the menu keeps a line for the outcome before there
// is one, and counts Try Again or Stop below the lines: a found logger is
// as tall before a save as after it.
TEST(Model, BlockHeightKeepsTheOutcomesLineAndTheActionsPlace) {
  struct Row {
    const char* name;
    Phase phase;
    bool outcome;
    // 1 where the phase shows Try Again or Stop, which take a row below the status lines,
    // otherwise 0.
    std::size_t action;
  } rows[] = {
      {"found", Phase::Found, false, 0},
      {"found after a save", Phase::Found, true, 0},
      {"downloading", Phase::Downloading, false, 1},
      {"bridge failed", Phase::BridgeFailed, false, 1},
      {"silent with an outcome", Phase::Silent, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app::State state = inPhase(row.phase);
    if (row.outcome) state.Last = outcome("Saved 3 new sessions to Downloads > MyChron.");
    tray::Model m = tray::BuildModel(row.phase != Phase::BridgeFailed, false, state);
    // A found logger without an outcome has three status lines plus the one held free, 4 in all.
    // With a one-line outcome it has four lines and nothing held free, again 4, so the menu does
    // not jump when a save ends.
    EXPECT_EQ(m.BlockHeight, m.StatusLines.size() + (row.outcome ? 0 : 1) + row.action);
  }
  app::State before = inPhase(Phase::Found), after = before;
  after.Last = outcome("Saved 3 new sessions to Downloads > MyChron.");
  EXPECT_EQ(tray::BuildModel(true, false, before).BlockHeight, tray::BuildModel(true, false, after).BlockHeight);
}

TEST(Model, WifiEntries) {
  struct Row {
    const char* what;
    app::WifiState wifi;
    std::vector<std::string> joins;
    // The way back is named after the network that was left. When none was left, the entry offers
    // to leave the logger's network by its own name.
    std::string back;
    bool shown;
  } rows[] = {
      {"no network service", {}, {}, "", false},
      {"nothing in reach", {.Usable = true}, {}, "", true},
      {"one logger in reach", {.Usable = true, .Joinable = {"AiM-MYC5-12345"}}, {"Join AiM-MYC5-12345"}, "", true},
      {"joined, Home-WiFi left",
       {.Usable = true, .Joined = "AiM-MYC5-12345", .Left = "Home-WiFi"},
       {},
       "Back to Home-WiFi",
       true},
      {"joined, nothing left", {.Usable = true, .Joined = "MyChron5 ID 4711"}, {}, "Leave MyChron5 ID 4711", true},
  };
  // The phase stays at its default, so the entries tested here depend on the Wi-Fi state alone.
  for (const Row& row : rows) {
    app::State state;
    state.Wifi = row.wifi;
    tray::Model m = tray::BuildModel(true, false, state);
    EXPECT_EQ(m.JoinTitles, row.joins) << row.what;
    EXPECT_EQ(m.BackTitle, row.back) << row.what;
    EXPECT_EQ(m.ShowWifi, row.shown) << row.what;
  }
}
