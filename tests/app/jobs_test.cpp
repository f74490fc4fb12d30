// ctest-labels: threads
// The save and check jobs of the controller against the in-process simulator:
// what each saves, skips and notes, the order of saving, the failures of the
// folder, a write, the connection and single files, a logger held by someone
// else, and the look that follows every job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/app_fixture.h"
#include "base/log.h"
#include "base/wording.h"
#include "check/diagnose.h"
#include "link/mychron.h"
#include "sim.h"
#include "support/process.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

// Drives the controller's save and check jobs and reads their outcome from the returned result,
// the last note in the gate, the files on disk and the recorded states. A test calls start, then
// save or check, which block until the job's callback has run and the look after it has been
// counted. The looks counter ties these steps together: start expects it to reach exactly 1, and
// each job expects one more. A test that starts a second controller must therefore set it back to
// 0 first.
std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The generated bytes stay in the returned struct, so a test can compare a saved file with them
// afterwards without generating them again.
sim::SessionFile session(std::string name, std::int64_t size, std::uint32_t seed) {
  sim::SessionFile f;
  f.name = std::move(name);
  f.data = sim::generateSessionData(size, seed);
  return f;
}

class Jobs : public ::testing::Test {
 protected:
  // The tests spell out whole sentences, so the wording is pinned to the Linux words whatever
  // platform runs them.
  void SetUp() override { vero::SetWording(vero::WordsFor("linux", true)); }
  // The hooks capture this, and looks and states are declared after controller, so they are
  // destroyed before it. Shutting down here comes before any of that. controller is null when
  // start stopped at its first ASSERT.
  void TearDown() override {
    if (controller) controller->Shutdown();
  }

  // checked: runs with each check once it has run (see Hooks::checked).
  void start(sim::Options options, int attempts = 2, std::function<void(vero::Diagnose&)> checked = {}) {
    auto started = sim::Simulator::Start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    sim_ = std::move(*started);
    vero::Config config;
    config.SetDevice(sim_->Device());
    config.KeepalivePort = sim_->UDPPort();
    config.Overridden = true;
    config.FrameTimeout = 2s;
    config.ConnectTimeout = 1s;
    config.RetryDelay = 20ms;
    config.Attempts = attempts;
    controller = NewController(0, config,
                               Hooks{.manualTicks = true,
                                     .look =
                                         [this] {
                                           ++looks;
                                           return found();
                                         },
                                     .jobWait = 500ms,
                                     .checked = std::move(checked)});
    controller->OnState = [this](const State& s) { states.Add(s); };
    controller->Start();
    ASSERT_TRUE(eventually([&] { return looks == 1 && !ControllerTestAccess::Looking(*controller); }));
  }

  // Runs a save into dir and waits for its result, then for the look that follows.
  SaveResult save(const fs::path& dir) {
    std::promise<SaveResult> got;
    // Read before the job is started; afterwards the look that follows could already be in the
    // count.
    int before = looks;
    controller->SaveNewSessions(dir.string(), [&](const SaveResult& r) { got.set_value(r); });
    // The callback may have run by now. The promise keeps the value, so taking the future late
    // loses nothing.
    auto result = got.get_future();
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(result.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return looks == before + 1; })) << "no look after the save";
    return result.get();
  }
  // Works as save does, with a longer limit for the job.
  CheckResult check(const fs::path& dir) {
    std::promise<CheckResult> got;
    int before = looks;
    controller->CheckConnection(dir.string(), [&](const CheckResult& r) { got.set_value(r); });
    auto result = got.get_future();
    EXPECT_EQ(result.wait_for(90s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return looks == before + 1; })) << "no look after the check";
    return result.get();
  }
  std::string lastNote() {
    auto last = controller->Gate->Snapshot().Last;
    return last ? last->Text : "";
  }
  // No note at all also gives false, so a test that expects false checks the text of the note as
  // well.
  bool lastNoteFailed() {
    auto last = controller->Gate->Snapshot().Last;
    return last && last->Failed;
  }

  testsupport::TempDir tmp;
  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<Controller> controller;
  // Atomic, since the look hook need not run on the thread that waits for the count.
  std::atomic<int> looks{0};
  StateLog states;
};

TEST_F(Jobs, ALoggerWithoutSessions) {
  start({});
  auto r = save(tmp.Path() / "out");
  EXPECT_EQ(r.Kind, JobOutcome::Done);
  EXPECT_EQ(r.Folder, (tmp.Path() / "out").string());
  EXPECT_TRUE(r.Files.empty());
  EXPECT_EQ(r.Skipped, 0);
  EXPECT_EQ(lastNote(), "The MyChron has no sessions.");
  EXPECT_FALSE(lastNoteFailed());
}

TEST_F(Jobs, SavesInSequenceOrderThenSkipsWhatIsThere) {
  sim::Options o;
  o.chunk = 1000;  // slow enough for the loop to see every file moving,
  o.faults.chunkDelay = 20ms;
  o.faults.faultsOnList = true;  // and the list too, while the job is only working
  o.sessions = {session("a_0003.xrz", 3000, 3), session("a_0001.xrz", 5000, 1), session("best.xrz", 2000, 9),
                session("a_0002.xrz", 4000, 2)};
  start(o);
  fs::path dir = tmp.Path() / "MyChron";
  testing::internal::CaptureStderr();
  auto r = save(dir);
  auto log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.Kind, JobOutcome::Done) << r.Message;
  EXPECT_THAT(r.Files, ElementsAre((dir / "best.xrz").string(), (dir / "a_0001.xrz").string(),
                                   (dir / "a_0002.xrz").string(), (dir / "a_0003.xrz").string()));
  EXPECT_EQ(r.Skipped, 0);
  for (const auto& f : o.sessions) EXPECT_EQ(fileText(dir / f.name), vero::asText(f.data)) << f.name;
  EXPECT_THAT(log, HasSubstr(fmt::format("[app] saved a_0001.xrz ({}) to {}\n", vero::HumanBytes(5000), dir.string())));
  EXPECT_EQ(lastNote(), "Saved 4 new sessions to " + dir.string() + ".");
  EXPECT_TRUE(states.Any([](const State& s) { return s.Phase == Phase::Working; }));
  EXPECT_TRUE(states.Any([](const State& s) {
    return s.Phase == Phase::Downloading && s.Transfer.Name == "a_0002.xrz" && s.Transfer.Total == 4000;
  }));
  EXPECT_TRUE(eventually([&] { return controller->State().Phase == Phase::Found; }));

  auto again = save(dir);
  EXPECT_EQ(again.Kind, JobOutcome::Done);
  EXPECT_TRUE(again.Files.empty());
  EXPECT_EQ(again.Skipped, 4);
  EXPECT_EQ(lastNote(), "Nothing new: every session is already in " + dir.string() + ".");
}

TEST_F(Jobs, AWriteErrorKeepsTheFilesSavedBeforeIt) {
  sim::Options o;
  o.sessions = sim::generateSessions(3, 3000);
  start(o);
  fs::path dir = tmp.Path() / "out";
  fs::create_directories(dir / "a_0003.xrz.part");  // the third file cannot be written
  auto r = save(dir);
  ASSERT_EQ(r.Kind, JobOutcome::Failed);
  EXPECT_THAT(r.Files, ElementsAre((dir / "a_0001.xrz").string(), (dir / "a_0002.xrz").string()));
  EXPECT_EQ(r.Skipped, 0);
  // Whole sentences, naming the file and the folder it was meant for.
  EXPECT_THAT(r.Message, StartsWith("Could not save a_0003.xrz to " + dir.string() + ": "));
  EXPECT_THAT(r.Message, EndsWith("."));
  EXPECT_EQ(lastNote(), "Save stopped: " + r.Message + " Saved 2 new sessions to " + dir.string() + ".");
  EXPECT_TRUE(lastNoteFailed());
  EXPECT_TRUE(fs::exists(dir / "a_0002.xrz"));
}

TEST_F(Jobs, AFolderThatCannotBeMadeNeverReservesTheLogger) {
  start({.sessions = sim::generateSessions(1, 3000)});
  auto blocker = tmp.Write("file", "x");
  testing::internal::CaptureStderr();
  auto r = save(blocker / "MyChron");
  auto log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.Kind, JobOutcome::Failed);
  EXPECT_TRUE(r.Files.empty());
  EXPECT_THAT(r.Message, StartsWith("Could not create the folder " + (blocker / "MyChron").string() + ": "));
  EXPECT_THAT(r.Message, EndsWith("."));
  EXPECT_EQ(lastNote(), "Save stopped: " + r.Message);
  EXPECT_THAT(log, HasSubstr("[app] WARNING: save new sessions: " + r.Message + "\n"));
  EXPECT_EQ(sim_->Recorded().accepted, 0);
  EXPECT_FALSE(states.Any([](const State& s) { return s.Busy(); }));
}

TEST_F(Jobs, ADroppedOrStalledLoggerEndsTheSaveAndTheNextSaveSkipsWhatArrived) {
  struct {
    const char* what;
    sim::Faults faults;
  } cases[] = {{"drop", {.dropAfter = 4000}}, {"stall", {.stallAfter = 4000}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    sim::Options o;
    o.sessions = sim::generateSessions(3, 3000);
    o.chunk = 1000;
    o.faults = k.faults;
    start(o, 1);
    fs::path dir = tmp.Path() / k.what;
    auto r = save(dir);
    ASSERT_EQ(r.Kind, JobOutcome::Failed);
    EXPECT_THAT(r.Files, ElementsAre((dir / "a_0001.xrz").string()));
    EXPECT_THAT(r.Message, StartsWith("The "));
    EXPECT_EQ(lastNote(), "Save stopped: " + r.Message + " Saved 1 new session to " + dir.string() + ".");
    EXPECT_FALSE(fs::exists(dir / "a_0002.xrz"));

    // The logger listens again once it has seen the first connection end.
    ASSERT_TRUE(sim_->WaitUntil([](const sim::Record& r) { return !r.connectionOpen; }, 10s));
    auto again = save(dir);  // the fault fired once
    ASSERT_EQ(again.Kind, JobOutcome::Done) << again.Message;
    EXPECT_THAT(again.Files, ElementsAre((dir / "a_0002.xrz").string(), (dir / "a_0003.xrz").string()));
    EXPECT_EQ(again.Skipped, 1);
    controller->Shutdown();
    controller.reset();
    looks = 0;
  }
}

TEST_F(Jobs, AFileTheLoggerSendsEmptyIsNamedAndTheSaveGoesOn) {
  sim::Options o;
  o.sessions = sim::generateSessions(3, 3000);
  o.sessions[1].name = "a_0004.xrz";
  o.extraRows = {"a_0002.xrz,3000"};  // listed, but the logger reads it as an empty file
  start(o);
  fs::path dir = tmp.Path() / "out";
  auto r = save(dir);
  ASSERT_EQ(r.Kind, JobOutcome::Failed);
  EXPECT_THAT(r.Files,
              ElementsAre((dir / "a_0001.xrz").string(), (dir / "a_0003.xrz").string(), (dir / "a_0004.xrz").string()));
  EXPECT_EQ(r.Message, "The MyChron sent an empty file for a_0002.xrz.");
  EXPECT_EQ(lastNote(),
            "Not every session was saved: The MyChron sent an empty file for a_0002.xrz. Saved 3 new sessions to " +
                dir.string() + ".");
  EXPECT_TRUE(lastNoteFailed());
  EXPECT_FALSE(fs::exists(dir / "a_0002.xrz"));
}

TEST_F(Jobs, ALoggerHeldByTheWebPageMakesBothJobsBusy) {
  EXPECT_EQ(Hooks{}.jobWait, 5s);  // the product's wait; these tests shorten it
  start({.sessions = sim::generateSessions(1, 3000)});
  controller->Gate->Note("earlier", false);
  std::promise<void> release;
  std::atomic<bool> holding{false};
  std::jthread page([&, gate = release.get_future().share()] {
    controller->Gate->WithLogger(5s, [&](vero::MyChron&) -> std::expected<void, vero::LoggerError> {
      holding = true;
      gate.wait();
      return {};
    });
  });
  ASSERT_TRUE(eventually([&] { return holding.load(); }));

  auto checked = check(tmp.Path());
  EXPECT_EQ(checked.Kind, JobOutcome::Busy);
  EXPECT_EQ(lastNote(), "earlier");

  auto saved = save(tmp.Path() / "out");
  EXPECT_EQ(saved.Kind, JobOutcome::Busy);
  EXPECT_TRUE(saved.Files.empty());
  EXPECT_EQ(saved.Folder, (tmp.Path() / "out").string());
  EXPECT_EQ(lastNote(), "The MyChron was busy with a download for Tarvel. Try again when it finishes.");
  EXPECT_TRUE(lastNoteFailed());
  release.set_value();
}

TEST_F(Jobs, ACheckThatPassesSavesItsReport) {
  start({.sessions = sim::generateSessions(2, 3000)});
  auto r = check(tmp.Path() / "reports");
  ASSERT_EQ(r.Kind, JobOutcome::Done) << r.Message;
  EXPECT_TRUE(r.Passed) << r.Verdict;
  EXPECT_EQ(r.Verdict, "Result: everything Tarvel Vero needs works with this MyChron.");
  EXPECT_TRUE(fs::exists(r.Path));
  EXPECT_THAT(fileText(r.Path), HasSubstr(r.Verdict));
  EXPECT_EQ(lastNote(), "Connection check passed.");
  EXPECT_FALSE(lastNoteFailed());
  // The dialog shows the finding as a sentence of its own.
  EXPECT_EQ(r.Sentence(), "Everything Tarvel Vero needs works with this MyChron.");
}

TEST_F(Jobs, ACheckThatStopsIsDoneButNotPassed) {
  start({});
  sim_->Stop();  // nothing listens any more: the check stops at the connection
  auto r = check(tmp.Path());
  ASSERT_EQ(r.Kind, JobOutcome::Done) << r.Message;
  EXPECT_FALSE(r.Passed);
  ASSERT_THAT(r.Verdict, StartsWith("Result: "));
  EXPECT_EQ(lastNote(), "Connection check: " + r.Verdict.substr(8));
  EXPECT_TRUE(lastNoteFailed());
  EXPECT_THAT(r.Verdict, StartsWith("Result: stopped at step "));
  EXPECT_EQ(r.Sentence(), "S" + r.Verdict.substr(9));
}

// The tray's verdict is the check's own result: a report whose last sentence
// is worded otherwise (here after the check has run) keeps it either way.
TEST_F(Jobs, TheVerdictComesFromTheCheckNotFromItsWords) {
  struct Case {
    bool listening;
    std::string reworded;
  };
  for (const auto& row : {Case{true, "Result: all fine."},
                          Case{false, "Result: not everything Tarvel Vero needs works with this MyChron."}}) {
    SCOPED_TRACE(row.reworded);
    start({.sessions = sim::generateSessions(1, 3000)}, 2, [&](vero::Diagnose& d) {
      for (auto& line : d.Lines) {
        if (line.starts_with("Result:")) line = row.reworded;
      }
    });
    if (!row.listening) sim_->Stop();
    auto r = check(tmp.Path() / (row.listening ? "passed" : "stopped"));
    ASSERT_EQ(r.Kind, JobOutcome::Done) << r.Message;
    EXPECT_EQ(r.Passed, row.listening);
    EXPECT_EQ(r.Verdict, row.reworded);
    EXPECT_THAT(fileText(r.Path), HasSubstr(row.reworded));
    EXPECT_EQ(lastNoteFailed(), !row.listening) << lastNote();
    controller->Shutdown();
    controller.reset();
    looks = 0;
  }
}

TEST_F(Jobs, AReportThatCannotBeSavedFailsTheCheck) {
  start({.sessions = sim::generateSessions(1, 3000)});
  controller->Gate->Note("earlier", false);
  auto blocker = tmp.Write("file", "x");
  auto r = check(blocker / "reports");
  EXPECT_EQ(r.Kind, JobOutcome::Failed);
  EXPECT_FALSE(r.Message.empty());
  EXPECT_TRUE(r.Verdict.empty());
  EXPECT_EQ(lastNote(), "earlier");
}

}  // namespace
}  // namespace app
