// ctest-labels: threads
// The desktop services that reach the session: notifications, the file
// manager and the tray host's name on a private bus with a fake desktop
// playing the notification server and the file manager; dialogs and openers
// as stub programs on PATH that record their arguments; and what each
// service falls back to without a bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "desktop/desktop.h"
#include "desktop/env_guard.h"
#include "support/fake_desktop.h"
#include "support/private_bus.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeDesktop;

// A file that is missing or cannot be opened reads as an empty string, so a check for text that
// must be absent also passes on a log that was never written.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls for a condition that another process brings about.
template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds timeout = 10s) {
  // The clock is the steady one, so a change of the system time cannot stretch or cut the wait.
  // The condition is tested before the deadline, so one that already holds succeeds without a
  // sleep.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Stub programs in a folder of their own, which is all of PATH: each writes
// its process id to NAME.pid and its arguments, one a line, to NAME.args
// (each whole, by renaming), and exits with the given status.
class Stubs {
 public:
  // Nothing installed on the machine can be found through PATH from here on, so a program with no
  // stub counts as not installed.
  Stubs() { env_.Set("PATH", dir_.Path().string()); }
  void Add(const std::string& name, int status = 0) {
    // The script sets its own PATH first, since the one it inherits holds just the stubs and mv
    // would not be found. The pid file is renamed into place before the args file, so whoever sees
    // NAME.args can also read NAME.pid. Adding a name again replaces the script and its status,
    // but the args of an earlier run stay until the next one.
    auto script = dir_.Write(name, fmt::format(R"(#!/bin/sh
PATH=/usr/bin:/bin
echo $$ > "{0}/{1}.tmp.$$" && mv "{0}/{1}.tmp.$$" "{0}/{1}.pid"
for a in "$@"; do printf '%s\n' "$a"; done > "{0}/{1}.tmp.$$"
mv "{0}/{1}.tmp.$$" "{0}/{1}.args"
exit {2}
)",
                                               dir_.Path().string(), name, status));
    // Without the execute bit the stub could not be started and would look like a missing program.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  std::filesystem::path ArgsPath(const std::string& name) const { return dir_.Path() / (name + ".args"); }
  // Call this after WaitForArgs: std::stoi throws when the pid file is not there yet and reads as
  // empty.
  int Pid(const std::string& name) const { return std::stoi(readAll(dir_.Path() / (name + ".pid"))); }
  bool Called(const std::string& name) const { return std::filesystem::exists(ArgsPath(name)); }
  // The recorded arguments, waiting for the program to have run.
  std::string WaitForArgs(const std::string& name) const {
    // The placeholder is returned instead of failing here, so the caller's comparison fails and
    // prints what happened.
    if (!eventually([&] { return Called(name); })) return "(never called)";
    return readAll(ArgsPath(name));
  }

 private:
  testsupport::TempDir dir_;
  EnvGuard env_;
};

// The members are destroyed in reverse order: the fake desktop goes before the bus it is connected
// to, and the folder goes last, after everything that uses a path in it. logFile is built from
// dir, so it has to be declared after it.
class DesktopSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testsupport::PrivateBus::Start();
    ASSERT_TRUE(started) << started.error();
    bus.emplace(std::move(*started));
    // The services find the session through this variable, so it must be set before the first call
    // to one of them. Otherwise they would talk to the real desktop of whoever runs the tests.
    env.Set("DBUS_SESSION_BUS_ADDRESS", bus->Address());
    ASSERT_TRUE(vero::LogToFile(logFile, 1 << 20));
  }
  // The new fake is started before the old one in desk is replaced. A test that changes servers
  // therefore calls desk.reset() first, or two would be on the bus at once.
  void startDesktop(FakeDesktop::Options options = {}) {
    auto fake = FakeDesktop::Start(bus->Address(), options);
    ASSERT_TRUE(fake) << fake.error();
    desk = std::move(*fake);
  }
  std::string log() const { return readAll(logFile); }

  testsupport::TempDir dir;
  std::filesystem::path logFile = dir.Path() / "test.log";
  EnvGuard env;
  std::optional<testsupport::PrivateBus> bus;
  std::unique_ptr<FakeDesktop> desk;
};

// No bus at all: nothing at the address, nothing at $XDG_RUNTIME_DIR/bus.
class NoSessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.Path() / "no-bus").string());
    env.Set("XDG_RUNTIME_DIR", dir.Path().string());
    ASSERT_TRUE(vero::LogToFile(logFile, 1 << 20));
  }
  testsupport::TempDir dir;
  std::filesystem::path logFile = dir.Path() / "test.log";
  EnvGuard env;
};

}  // namespace

TEST_F(DesktopSession, NotifySendsItsEightArgumentsWithTheBodyEscaped) {
  startDesktop();
  desktop::Tell("Saving <stopped> & a_b", "a < b & c > d, snake_case");
  // Tell hands the notification over and returns, so the call has to be waited for before it is
  // looked at.
  ASSERT_TRUE(desk->WaitForNotifications(1));
  auto call = desk->Notifications().at(0);
  // One letter group for each argument: s, u, s, s, s, as, a{sv} and i make the eight, checked in
  // the same order below.
  EXPECT_EQ(call.signature, "susssasa{sv}i");
  EXPECT_EQ(call.appName, "Tarvel Vero");
  // Zero asks for a new notification instead of replacing one on screen, and the timeout of -1
  // below leaves the duration to the server.
  EXPECT_EQ(call.replacesId, 0u);
  EXPECT_EQ(call.appIcon, "tarvel-link");
  EXPECT_EQ(call.summary, "Saving <stopped> & a_b");  // the title as it is
  EXPECT_EQ(call.body, "a &lt; b &amp; c > d, snake_case");
  EXPECT_TRUE(call.actions.empty());
  EXPECT_EQ(call.hints, 0u);
  EXPECT_EQ(call.timeout, -1);
  EXPECT_EQ(log().find("WARNING"), std::string::npos) << log();
}

TEST_F(DesktopSession, NotifyWaitsForItsReplyForTwoSecondsAtMost) {
  struct Case {
    const char* name;
    FakeDesktop::Options server;
    std::chrono::milliseconds atLeast, below;
    bool warned;
  } cases[] = {
      {"a slow server's answer is waited for", {.replyDelay = 500ms}, 500ms, desktop::notifyTimeout, false},
      {"a server that never answers is given up", {.neverAnswer = true}, desktop::notifyTimeout, 4s, true},
  };
  // Both turns write to the same log file, so the case that expects no warning has to come first.
  // After the other one the warning would still be found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desk.reset();
    startDesktop(c.server);
    auto began = std::chrono::steady_clock::now();
    desktop::notify("Title", "Text");
    auto took = std::chrono::steady_clock::now() - began;
    // The silent server has received the call too: what is missing is its reply, not the
    // notification.
    EXPECT_EQ(desk->Notifications().size(), 1u);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    EXPECT_EQ(log().find("WARNING: could not show a notification (") != std::string::npos, c.warned) << log();
  }
}

TEST_F(DesktopSession, AStormOfNotificationsKeepsOnlyTheNewestFewWaiting) {
  // At 200 ms a reply, showing all 500 one after another would take 100 seconds, far beyond the 20
  // that the flush below allows. The test can finish in time because most of them are dropped.
  startDesktop({.replyDelay = 200ms});
  constexpr int storm = 500;
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < storm; ++i) desktop::Tell(fmt::format("n{}", i), "Text");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);  // Tell never waits for the server
  desktop::FlushNotifications(20s);
  std::vector<std::string> shown;
  for (const auto& n : desk->Notifications()) shown.push_back(n.summary);
  // One or two went out while the storm lasted; of those that waited, only
  // the newest were left, in the order told.
  ASSERT_FALSE(shown.empty());
  EXPECT_LE(shown.size(), 2 + desktop::maxPendingNotifications);
  // The newest one must survive: with 500 told, counted from 0, that is n499.
  EXPECT_EQ(shown.back(), fmt::format("n{}", storm - 1));
  // The projection drops the leading n and compares numbers, because as text n10 would sort before
  // n9.
  EXPECT_TRUE(std::ranges::is_sorted(shown, {}, [](const std::string& t) { return std::stoi(t.substr(1)); }));
}

TEST_F(DesktopSession, FlushingWaitsNoLongerThanItsLimit) {
  startDesktop({.neverAnswer = true});
  desktop::Tell("Title", "Text");
  // Flushing starts once the call has reached the server, so there is surely one waiting for an
  // answer that never comes.
  ASSERT_TRUE(desk->WaitForNotifications(1));
  auto began = std::chrono::steady_clock::now();
  desktop::FlushNotifications(300ms);
  auto took = std::chrono::steady_clock::now() - began;
  // The lower bound shows that the flush did wait for the open call, the upper one that it gave up
  // near its own limit.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
}

TEST_F(DesktopSession, AFailingNotificationServerIsAWarning) {
  startDesktop({.failNotify = true});
  // notify, unlike Tell, returns after the reply or the failure, so the log can be read right
  // away.
  desktop::notify("Title", "Some text");
  EXPECT_NE(log().find("[tray] WARNING: could not show a notification (the notification server broke): Title: "
                       "Some text\n"),
            std::string::npos)
      << log();
}

TEST_F(DesktopSession, AMissingNotificationServerIsAWarning) {
  startDesktop({.notifications = false});
  desktop::notify("Title", "Some text");
  // The reason between the brackets is the bus's own wording, so the text before it and the text
  // after it are checked apart.
  EXPECT_NE(log().find("[tray] WARNING: could not show a notification ("), std::string::npos) << log();
  EXPECT_NE(log().find("): Title: Some text\n"), std::string::npos) << log();
}

TEST_F(DesktopSession, RevealAsksTheFileManagerWithAnEncodedFileUri) {
  startDesktop();
  Stubs stubs;
  // The stub is there to catch a fallback: if the folder were opened as well, its args file would
  // give that away.
  stubs.Add("xdg-open");
  ASSERT_TRUE(desktop::Reveal("/home/a b/100%/ä_x.xrz"));
  ASSERT_TRUE(desk->WaitForShownItems(1));
  auto call = desk->ShownItems().at(0);
  EXPECT_EQ(call.signature, "ass");
  // The space becomes %20, the percent sign %25, and ä its two UTF-8 bytes, %C3%A4. Slashes, the
  // underscore and the dot stay as they are.
  EXPECT_EQ(call.uris, std::vector<std::string>{"file:///home/a%20b/100%25/%C3%A4_x.xrz"});
  EXPECT_EQ(call.startupId, "");
  EXPECT_FALSE(stubs.Called("xdg-open"));
}

TEST_F(DesktopSession, RevealOpensTheFolderWhenTheFileManagerFailsOrIsMissing) {
  for (FakeDesktop::Options options :
       {FakeDesktop::Options{.failShowItems = true}, FakeDesktop::Options{.fileManager = false}}) {
    desk.reset();
    startDesktop(options);
    // Each turn has its own stub folder, so the args file left by the first server cannot pass for
    // a call made in the second turn.
    Stubs stubs;
    stubs.Add("xdg-open");
    ASSERT_TRUE(desktop::Reveal("/home/u/Downloads/MyChron/a_0012.xrz"));
    // The argument is the parent folder. Given the file itself, xdg-open would open it instead of
    // showing where it is.
    EXPECT_EQ(stubs.WaitForArgs("xdg-open"), "/home/u/Downloads/MyChron\n");
  }
}

TEST_F(DesktopSession, TrayVisibleAsksWhetherTheWatcherHasAnOwner) {
  EXPECT_TRUE(desktop::HasSessionBus());
  EXPECT_FALSE(desktop::TrayVisible());
  auto watcher = testsupport::connectBus(bus->Address());
  ASSERT_TRUE(watcher) << watcher.error();
  // sd-bus reports failure as a negative number, so zero or more means that this connection now
  // owns the name.
  ASSERT_GE(sd_bus_request_name(watcher->get(), "org.kde.StatusNotifierWatcher", 0), 0);
  EXPECT_TRUE(desktop::TrayVisible());
  watcher->reset();
  // The bus gives up the name once it notices the closed connection, which can be a moment after
  // the reset, hence the polling.
  EXPECT_TRUE(eventually([] { return !desktop::TrayVisible(); }));
}

TEST_F(DesktopSession, AskRunsZenityWithEscapedText) {
  Stubs stubs;
  stubs.Add("zenity", 0);
  stubs.Add("kdialog", 0);
  // The dialog's exit status is the answer: 0 is yes, and the 1 set further down is no.
  EXPECT_TRUE(desktop::Ask("The connection works", "All <5> steps & more_x"));
  // No waiting is needed here, since Ask has to see the program exit before it can answer. Only
  // the text is escaped, because zenity reads it as markup; the title goes in as it is.
  EXPECT_EQ(readAll(stubs.ArgsPath("zenity")),
            "--question\n--title=The connection works\n--text=All &lt;5> steps &amp; more_x\n--width=460\n");
  EXPECT_FALSE(stubs.Called("kdialog"));

  stubs.Add("zenity", 1);
  EXPECT_FALSE(desktop::Ask("Title", "Text"));
}

TEST_F(DesktopSession, AskFallsBackToKdialogThenToANotificationAnsweredNo) {
  startDesktop();
  Stubs stubs;
  stubs.Add("kdialog", 0);
  EXPECT_TRUE(desktop::Ask("Title", "a < b & c"));
  // kdialog gets the text unescaped, unlike zenity above and the notification below.
  EXPECT_EQ(readAll(stubs.ArgsPath("kdialog")), "--title\nTitle\n--yesno\na < b & c\n");
  stubs.Add("kdialog", 1);
  EXPECT_FALSE(desktop::Ask("Title", "a < b & c"));

  // With the script gone neither dialog program is on PATH, which leaves the notification as the
  // last resort.
  std::filesystem::remove(stubs.ArgsPath("kdialog").parent_path() / "kdialog");
  EXPECT_FALSE(desktop::Ask("Start at login?", "a < b"));
  ASSERT_TRUE(desk->WaitForNotifications(1));
  EXPECT_EQ(desk->Notifications().at(0).summary, "Start at login?");
  EXPECT_EQ(desk->Notifications().at(0).body, "a &lt; b");
}

// Without zenity or kdialog, a server that draws buttons gets the question
// with Yes and Not now, and the answer is what happens to it. An answered
// question is taken off the screen (a server may leave it there after a
// button); one the server closed itself is not closed again.
TEST_F(DesktopSession, AskWithButtonsWhenTheServerDrawsThem) {
  using Answer = std::function<void(FakeDesktop&, std::uint32_t)>;
  struct Case {
    const char* name;
    Answer answer;
    bool yes, closedByUs;
  } cases[] = {
      {"yes pressed", [](FakeDesktop& d, std::uint32_t id) { d.InvokeAction(id, "yes"); }, true, true},
      {"not now pressed", [](FakeDesktop& d, std::uint32_t id) { d.InvokeAction(id, "no"); }, false, true},
      {"expired", [](FakeDesktop& d, std::uint32_t id) { d.CloseNotification(id, 1); }, false, false},
      {"dismissed", [](FakeDesktop& d, std::uint32_t id) { d.CloseNotification(id, 2); }, false, false},
      {"another notification's yes, then this one closed",
       [](FakeDesktop& d, std::uint32_t id) {
         // A yes for a different id must be passed over. If ids were not compared, Ask would
         // return true here, before the close of its own notification arrives.
         d.InvokeAction(id + 1, "yes");
         d.CloseNotification(id, 2);
       },
       false, false},
  };
  startDesktop({.capabilities = {"actions", "body"}});
  Stubs stubs;  // no dialog program
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = desk->Notifications().size();
    // -1 stands for no answer yet; the bool that Ask returns turns it into 0 or 1. It is declared
    // before the thread, so it outlives it.
    std::atomic<int> answered = -1;
    // Ask blocks until the question is settled, so it runs on its own thread while this one plays
    // the user.
    std::jthread asker([&] { answered = desktop::Ask("Start at login?", "a < b"); });
    ASSERT_TRUE(desk->WaitForNotifications(before + 1));
    auto shown = desk->Notifications().back();
    EXPECT_EQ(shown.summary, "Start at login?");
    EXPECT_EQ(shown.body, "a &lt; b");
    // Actions come in pairs of key and label. The key, yes or no, is what the server sends back
    // when the button is pressed.
    EXPECT_EQ(shown.actions, (std::vector<std::string>{"yes", "Yes", "no", "Not now"}));
    EXPECT_EQ(answered, -1);  // waiting for the user
    // The fake numbers its notifications from 1 and is kept for all the cases, so with two shown
    // before, this one has id 3.
    auto id = static_cast<std::uint32_t>(before + 1);
    auto closedBefore = desk->Closed();
    c.answer(*desk, id);
    asker.join();
    EXPECT_EQ(answered, c.yes ? 1 : 0);
    auto closed = desk->Closed();
    // The fake's list of closed ids grows over the cases. Cutting off what was there before the
    // answer leaves this turn's: in the second case {1, 2} becomes {2}.
    closed.erase(closed.begin(), closed.begin() + static_cast<std::ptrdiff_t>(closedBefore.size()));
    EXPECT_EQ(closed, c.closedByUs ? std::vector<std::uint32_t>{id} : std::vector<std::uint32_t>{});
  }
  EXPECT_EQ(log().find("WARNING"), std::string::npos) << log();
}

TEST_F(DesktopSession, AQuestionWithButtonsEndsWithNoWhenStopped) {
  startDesktop({.capabilities = {"actions"}});
  Stubs stubs;
  std::stop_source quitting;
  std::atomic<int> answered = -1;
  std::jthread asker([&] { answered = desktop::Ask("Open the report now?", "Text", quitting.get_token()); });
  ASSERT_TRUE(desk->WaitForNotifications(1));
  // No button is pressed and nothing is closed by the server, so the stop request alone has to
  // wake the waiting Ask.
  quitting.request_stop();
  asker.join();
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(desk->Closed(), std::vector<std::uint32_t>{1});  // taken off the screen
}

TEST_F(DesktopSession, AQuestionEndsWithNoWhenTheServerGoesAway) {
  startDesktop({.capabilities = {"actions"}});
  Stubs stubs;
  std::atomic<int> answered = -1;
  std::jthread asker([&] { answered = desktop::Ask("Open the report now?", "Text"); });
  ASSERT_TRUE(desk->WaitForNotifications(1));
  desk.reset();  // the server quits, the question with it
  // If Ask did not notice that the server is gone, this join would never return.
  asker.join();
  EXPECT_EQ(answered, 0);
}

TEST_F(DesktopSession, AServerWithoutButtonsIsToldTheQuestionAnsweredNo) {
  struct Case {
    const char* name;
    FakeDesktop::Options server;
  } cases[] = {
      {"no actions capability", {.capabilities = {"body", "body-markup"}}},
      {"no answer to GetCapabilities", {.neverAnswer = true}},
  };
  Stubs stubs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case starts its counts at zero, so the single capability query below
    // belongs to this one Ask.
    desk.reset();
    startDesktop(c.server);
    // No answer about the capabilities is treated like a list without actions: the question is
    // still sent, but without buttons, and counts as no.
    EXPECT_FALSE(desktop::Ask("Start at login?", "Text"));
    EXPECT_EQ(desk->CapabilityQueries(), 1u);
    ASSERT_TRUE(desk->WaitForNotifications(1));
    EXPECT_EQ(desk->Notifications().at(0).summary, "Start at login?");
    EXPECT_TRUE(desk->Notifications().at(0).actions.empty());
  }
}

// Where no button can answer it, the question (the last paragraph) gives way
// to how to get the same another way; the paragraphs before it stay.
TEST_F(DesktopSession, AnUnanswerableQuestionSaysHowToDoItOtherwise) {
  struct Case {
    const char* name;
    std::string text, otherwise, told;
  } cases[] = {
      {"paragraphs", "It runs.\n\nIt reads only.\n\nStart at login?", "Turn on Start at Login in the menu.",
       "It runs.\n\nIt reads only.\n\nTurn on Start at Login in the menu."},
      {"the question alone", "Start at login?", "Turn on Start at Login in the menu.",
       "Turn on Start at Login in the menu."},
      {"no other way given", "It runs.\n\nStart at login?", "", "It runs.\n\nStart at login?"},
  };
  startDesktop({.capabilities = {"body"}});
  Stubs stubs;  // no dialog program
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = desk->Notifications().size();
    // The empty third argument is a stop token that never fires. A blank line marks the start of
    // the last paragraph; a text without one is all question and is replaced whole, and an empty
    // alternative leaves the text unchanged.
    EXPECT_FALSE(desktop::Ask("Tarvel Vero is running", c.text, {}, c.otherwise));
    ASSERT_TRUE(desk->WaitForNotifications(before + 1));
    EXPECT_EQ(desk->Notifications().back().body, c.told);
    EXPECT_TRUE(desk->Notifications().back().actions.empty());
  }
}

TEST_F(DesktopSession, OpenStartsXdgOpenAndTheChildIsReaped) {
  Stubs stubs;
  stubs.Add("xdg-open");
  desktop::Open("https://www.tarvel.app/dashboard?duziror-eved=on");
  EXPECT_EQ(stubs.WaitForArgs("xdg-open"), "https://www.tarvel.app/dashboard?duziror-eved=on\n");
  // A finished child that nobody waits for stays in /proc as a zombie; only
  // the reaping thread can make it go.
  std::string proc = "/proc/" + std::to_string(stubs.Pid("xdg-open"));
  // The pid was read after the args file appeared, so it is already recorded. The program may
  // still be exiting at that point, hence the polling.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(proc); })) << proc << " was not reaped";
}

TEST_F(DesktopSession, StartDetachedReportsAProgramThatCannotStart) {
  Stubs stubs;
  auto result = desktop::startDetached("no-such-program", {"x"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ENOENT);
  // Nothing to show the user for an opener that cannot start, but the log says so.
  testing::internal::CaptureStderr();
  desktop::Open("/some/file");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[tray] WARNING: could not open /some/file with xdg-open: "), std::string::npos) << err;
}

// A relative entry of PATH names whatever folder the program runs in:
// neither a dialog nor the file manager is taken from there.
TEST_F(DesktopSession, RelativePathEntriesAreNeverSearched) {
  Stubs stubs;
  stubs.Add("zenity", 0);
  stubs.Add("xdg-open");
  auto here = std::filesystem::current_path();
  // The stubs now lie in the working folder, so a search that honoured a relative entry would find
  // and run them.
  std::filesystem::current_path(stubs.ArgsPath("zenity").parent_path());
  EnvGuard env;
  for (const char* path : {".", "", "bin:."}) {
    env.Set("PATH", path);
    EXPECT_FALSE(desktop::Ask("Title", "Text")) << path;
    auto started = desktop::startDetached("xdg-open", {"x"});
    ASSERT_FALSE(started) << path;
    EXPECT_EQ(started.error().code, ENOENT) << path;
  }
  // The working folder is put back before the stub folder is removed, as later tests in this
  // process share it.
  std::filesystem::current_path(here);
  EXPECT_FALSE(stubs.Called("zenity"));
  EXPECT_FALSE(stubs.Called("xdg-open"));
}

TEST_F(NoSessionBus, EveryServiceDegrades) {
  EXPECT_FALSE(desktop::HasSessionBus());
  EXPECT_FALSE(desktop::TrayVisible());

  desktop::Tell("Tarvel Vero is running", "It is in the system tray & <here>.");
  Stubs stubs;  // no dialog program
  EXPECT_FALSE(desktop::Ask("Open the report?", "The check ran."));
  // Flushing first makes sure that what Tell handed over has been dealt with before the log is
  // read.
  desktop::FlushNotifications();
  std::string log = readAll(logFile);
  // Without a bus the log takes the place of the screen, and the text stands there unescaped,
  // since no server will read it as markup.
  EXPECT_NE(log.find("[tray] Tarvel Vero is running: It is in the system tray & <here>.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[tray] Open the report?: The check ran.\n"), std::string::npos) << log;

  stubs.Add("xdg-open");
  // With no bus there is no file manager to ask, so Reveal goes straight to opening the parent
  // folder and still reports success.
  ASSERT_TRUE(desktop::Reveal("/home/u/Downloads/MyChron/a_0012.xrz"));
  EXPECT_EQ(stubs.WaitForArgs("xdg-open"), "/home/u/Downloads/MyChron\n");
}
