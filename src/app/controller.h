// The application core: owns the logger gate and the bridge server on it,
// keeps looking for a logger, derives the application State from what the
// gate and the last sighting report, tells one listener whenever it changes,
// and runs the save and check jobs one at a time. When asked to, it saves new
// sessions by itself each time the logger appears.
//
// Threads and ownership. One loop thread owns everything below "loop thread
// only"; other threads reach it by posting closures to the events queue (64
// deep), by the collapsing refresh token (the gate's OnChange, never
// waiting). The loop sleeps until the next look is due or one of those
// arrives, never on a fixed period. A look for the logger that asks the
// logger (the keepalive probe, a greeting) runs on a thread of its own (at
// most one at a time) and posts its sighting back; one that asks nothing
// (off every logger's network) is read on the loop; the
// jobs run on one worker thread, served in order from a queue of 8. The
// network watcher's thread tells the loop of every change of this computer's
// network through a second collapsing flag, and the loop looks at once. No
// closure the loop runs does network or disk work. The published copy of the
// state is guarded by mu_ alone, so State() never waits for the loop.
//
// The product never stops a controller: its threads end with the process.
// Shutdown (also run by the destructor) joins every thread it started, so
// that tests end cleanly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/networks.h"
#include "app/state.h"
#include "base/config.h"
#include "gate/gate.h"
#include "link/netwatch.h"
#include "store/save.h"

namespace vero {
class BridgeServer;
class Diagnose;
}  // namespace vero

namespace app {

// How a job ended: done (a check also when it found a fault), busy (the
// logger stayed with someone else), or failed (the result's Message says why).
enum class JobOutcome : int { Done = 0, Busy = 1, Failed = 2 };

struct SaveResult {
  JobOutcome Kind = JobOutcome::Done;
  std::string Folder;
  std::vector<std::string> Files;  // in the order saved; also those saved before a failure
  std::int64_t Skipped = 0;        // done only
  std::string Message;             // failed only
};

struct CheckResult {
  JobOutcome Kind = JobOutcome::Done;
  std::string Path;     // done only: the saved report
  bool Passed = false;  // done only
  std::string Verdict;  // done only
  std::string Message;  // failed only

  // The verdict without its leading "Result: ", to follow other words
  // ("Connection check: stopped at step 2. ...").
  std::string_view Finding() const;
  // The same as a sentence of its own, starting with a capital letter.
  std::string Sentence() const;
};

using TimePoint = std::chrono::steady_clock::time_point;

// A step of a trip to a logger's network, for the faces to print or tell.
enum class WifiStep : int { Joining, Joined, CouldNotJoin, Saved, Back, Left, BackFailed };

struct WifiEvent {
  WifiStep Kind = WifiStep::Joining;
  std::string Network;               // the logger's network
  std::string Left;                  // the connection left for it, or empty
  JoinKind Join = JoinKind::Joined;  // could-not-join only: how it failed
  bool FirstRefusal = false;         // could-not-join, refused: the first refusal since start
  std::string Reason;                // could-not-join and back-failed: why
  bool ByItself = false;             // the program joined by itself (not from the menu)
  std::optional<SaveResult> Save;    // saved, and the trip's end when it saved
};

// What tests steer instead of waiting: the clock, the ticker, the look, the
// waits for the logger and the finished check.
struct Hooks {
  // The clock for the look schedule and the time-left estimate.
  std::function<TimePoint()> now;
  // When set, the loop never ticks by itself; Tick() delivers each tick.
  bool manualTicks = false;
  // Replaces the gate's sighting as the result of a look; runs on the look thread.
  std::function<vero::DeviceSighting()> look;
  // How long a job waits for the logger to be free.
  vero::Duration jobWait = vero::defaultJobWait;
  // How long a save that runs by itself waits for each turn with the logger:
  // a download for the page delays it, and only a wait this long fails it.
  vero::Duration eachTimeWait = std::chrono::minutes(10);
  // Whether the controller watches this computer's network itself; tests
  // that steer every look leave it off and call NetworkChanged.
  bool watchNetwork = true;
  // Runs on the job thread with each check once it has run, before the job
  // reads its result; tests reword its report.
  std::function<void(vero::Diagnose&)> checked;
};

class Controller {
 public:
  Controller(int port, vero::Config config, Hooks hooks = {});
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Owned by the controller. The gate is for everyone (the jobs use it; its
  // Snapshot, Note and StopCurrent may be called from any thread); the server
  // is the controller's, and others only read its port through Port().
  std::unique_ptr<vero::LoggerGate> Gate;
  std::unique_ptr<vero::BridgeServer> Server;
  // Called on the loop thread with each new state. Set before Start. It must
  // return quickly and must never call TryAgain or Start, which wait for the
  // loop it is running on.
  std::function<void(const State&)> OnState;

  // Starts the loop, then starts the bridge and the first look on it;
  // returns once both have run. Not from the loop thread.
  void Start();
  // The published state; never waits for the loop.
  app::State State() const;
  bool BridgeRunning() const { return running_.load(); }
  // The port the bridge listens on (or tried to).
  int Port() const;
  // Starts the bridge again if it is not running, then looks at once.
  // Not from the loop thread.
  void TryAgain();
  // Asks the gate to stop the transfer in progress; returns at once.
  void Stop();

  // The two jobs. Each waits while 8 jobs are queued, then returns; done is
  // called on the loop thread with the result, after which a look starts at
  // once. done must return quickly and must not call TryAgain or Start.
  void SaveNewSessions(std::string folder, std::function<void(const SaveResult&)> done);
  void CheckConnection(std::string folder, std::function<void(const CheckResult&)> done);

  // From now on, each new appearance of the logger (the found phase after
  // any other, the first one after start included) queues one save of new
  // sessions into folder, unless such a save is still running; done gets
  // its result on the loop thread. That save takes the logger one file at a
  // time and lets any waiting page request go first. An empty folder turns
  // it off. Any thread but the loop's.
  void SaveEachTime(std::string folder, std::function<void(const SaveResult&)> done);

  // This computer's network changed: a look starts at once (after the one
  // in flight, if any) and the count of silent looks starts again. The
  // network watcher calls it; so may tests. Any thread; never waits.
  void NetworkChanged();

  // This computer's Wi-Fi, which must outlive the controller; before Start.
  // Without it the Wi-Fi entries stay hidden.
  void UseNetworks(Networks& networks);
  // From now on (or no more), each logger network that appears is joined by
  // itself, once per appearance, its new sessions saved into folderFor(its
  // name), and the old connection brought back. folderFor is also where a
  // save at each appearance goes while on a logger's network. Not from the loop.
  void JoinByItself(bool on, std::function<std::string(const std::string&)> folderFor);
  // The menu: join that logger network now; go back from the one joined.
  // Not from the loop.
  void JoinNetwork(std::string network);
  void GoBack();
  // Called on the loop thread with every step of a trip. Set before Start.
  std::function<void(const WifiEvent&)> OnWifi;

  // For tests: one tick of a manual ticker, run on the loop; returns after it.
  void Tick();
  // For tests: ends the loop, the worker and the look, shuts the bridge
  // down and joins every thread. Queued jobs are dropped.
  void Shutdown();

 private:
  friend struct ControllerTestAccess;

  // A queue of closures with room for capacity, guarded by qmu_.
  struct ClosureQueue {
    std::size_t capacity;
    std::deque<std::function<void()>> items;
    std::condition_variable wake;   // an item (for events also the refresh, a manual tick) or the end
    std::condition_variable space;  // room for one more, or the end
  };

  void loop();
  void post(std::function<void()> f);
  void call(const std::function<void()>& f);
  void tick();
  void saw(vero::DeviceSighting sighting);
  void update();
  void startBridge();
  void work();
  void queueJob(std::function<void()> job);
  // queueJob without waiting: false when the queue is full or closed.
  bool tryQueueJob(std::function<void()> job);
  void networkChanged();
  void appeared();
  void enqueue(ClosureQueue& queue, std::function<void()> f);
  std::function<void()> takeFront(ClosureQueue& queue);
  // Posts a job's completion: done, then a look at once.
  void finishJob(std::function<void()> done);
  // The save's two ways with the logger: all of it in one turn, or one turn
  // per file after every other waiter (turnMissed: a turn never came).
  vero::LoggerRun saveAtOnce(const vero::SessionFolder& folder, vero::SaveObserver& notes,
                             std::optional<vero::SaveStop>& stop);
  vero::LoggerRun saveFileByFile(const vero::SessionFolder& folder, vero::SaveObserver& notes,
                                 std::optional<vero::SaveStop>& stop, bool& turnMissed);
  // eachFile: take the logger for one file at a time, after other waiters.
  void saveJob(const std::string& folder, const std::function<void(const SaveResult&)>& done, bool eachFile = false);
  void checkJob(const std::string& folder, const std::function<void(const CheckResult&)>& done);
  TimePoint now() const;
  // The trips (wifi_trips.cpp), all on the loop.
  struct Trip {
    std::string network, left;
    bool byItself = false;
    bool joined = false;
    bool saves = false;  // a save runs when the logger is found
    bool saving = false;
    bool backWanted = false;  // the menu asked for it
    TimePoint joinedAt{};
    std::optional<SaveResult> saved;
  };
  void sawNetworks(NetworkView view);
  void maybeJoin();
  void startJoin(const std::string& network, bool byItself);
  void joined(const JoinResult& result);
  void tripTick();
  void maybeGoBack();
  void wentBack(const BackResult& result);
  void tripSaveEnded(const SaveResult& result);
  WifiState wifiState() const;
  void tell(WifiEvent event);
  bool onLoop() const { return std::this_thread::get_id() == loopId_.load(); }

  Hooks hooks_;

  // The queues: events and the refresh token for the loop, jobs for the worker.
  std::mutex qmu_;
  // The way in for the Wi-Fi side's callbacks, which run on its thread and
  // may come after the controller has gone: Shutdown shuts it, waiting for a
  // post in progress, and the callbacks share it rather than the controller.
  struct Door {
    explicit Door(Controller* controller) : to(controller) {}
    std::mutex mu;
    Controller* to;  // guarded by mu; nullptr once shut
  };
  std::shared_ptr<Door> door_ = std::make_shared<Door>(this);
  // Posts f to the loop through door, unless it is shut.
  static void postThrough(const std::shared_ptr<Door>& door, std::function<void()> f);

  ClosureQueue events_{64};  // served by the loop thread
  bool refresh_ = false;
  bool networkChanged_ = false;
  ClosureQueue jobs_{8};  // served by the worker thread
  bool closed_ = false;   // Shutdown: posts and jobs are dropped

  std::atomic<bool> running_{false};
  mutable std::mutex mu_;  // guards current_
  app::State current_;

  // Loop thread only.
  app::State state_;
  std::string bridgeErr_;
  std::shared_ptr<const vero::DeviceSighting> sighting_;
  bool looking_ = false;
  TimePoint nextLook_{};  // the zero time point: at once
  int silentLooks_ = 0;
  std::optional<std::string> lastNetwork_;
  RateMeter rate_;
  std::jthread lookThread_;
  std::uint64_t updates_ = 0;   // how often the state was re-derived, for tests
  bool lookAgain_ = false;      // the network changed while a look was in flight
  bool present_ = false;        // the logger has been found since it was last missed
  std::string eachTimeFolder_;  // empty: no save by itself
  std::function<void(const SaveResult&)> eachTimeDone_;
  bool eachTimeSaving_ = false;  // such a save is queued or running

  // Trips (loop thread only, but networks_ which is set before Start).
  Networks* networks_ = nullptr;
  NetworkView view_;
  bool joinByItself_ = false;
  std::function<std::string(const std::string&)> folderFor_;
  std::optional<Trip> trip_;
  std::set<std::string> tried_;  // joined by itself during their present appearance
  std::optional<TimePoint> leftByHand_;
  bool goingBack_ = false;
  std::string cameBackFrom_;  // the network the program just left, while still shown as current
  bool refusedOnce_ = false;
  std::optional<TimePoint> lastScan_;

  vero::NetworkWatcher network_;

  std::atomic<std::thread::id> loopId_{};
  std::jthread worker_;
  std::jthread loopThread_;
};

// The controller for the bridge on port with config; the bridge reports the
// kind "app" and is not started yet.
std::unique_ptr<Controller> NewController(int port, vero::Config config, Hooks hooks = {});

}  // namespace app
