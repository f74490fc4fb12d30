// The logger gate: the one way into the logger for everything that runs for
// a while (a page's list or download, a controller job), the shared state the
// tray, the headless mode and /status show (busy, the file moving, stopping,
// the last outcome), and the sighting that tells whether a logger can be
// seen. The bridge, the save and check jobs and the headless mode all go
// through one gate; nobody else holds a client of the logger while the
// program serves the page.
//
// Who calls what, from which thread:
// - WithLogger from any thread that may wait (connection threads of the
//   bridge, the controller's job thread); the use runs on the caller's
//   thread with a fresh client, and Download only inside such a use.
// - Sighting and Greet from the controller's look thread and the bridge's
//   connection threads (/status).
// - Snapshot, Note, Update and StopCurrent from any thread; they never wait
//   for the logger.
// - OnChange runs on the changing thread after each change, outside the
//   lock; set it before the first user arrives.
// The lock `mu_` guards the state, the client in use and the two sighting
// caches. It is never held while the logger is used or OnChange runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/config.h"
#include "link/device.h"
#include "link/netaddr.h"
#include "link/netwatch.h"
#include "link/sessions.h"
#include "link/whole_file.h"

namespace vero {

class MyChron;

// The file being moved now. Never changed once published: every change of
// the state puts in a new record.
struct TransferProgress {
  std::string Name;
  std::int64_t Received = 0;
  std::int64_t Total = 0;  // 0 when unknown
};

nlohmann::ordered_json toJSON(const TransferProgress& transfer);

// An outcome worth showing (never sent as JSON). Never changed once published.
struct Outcome {
  std::string Text;
  bool Failed = false;
  std::chrono::system_clock::time_point At;
};

// Outcomes compare by contents, not by identity; two absent ones are equal.
bool SameOutcome(const std::shared_ptr<const Outcome>& a, const std::shared_ptr<const Outcome>& b);

// The shared state; a copy taken under the gate's lock. The records it
// points to are shared read-only with the gate.
struct GateSnapshot {
  bool Busy = false;
  std::shared_ptr<const TransferProgress> Transfer;
  bool Stopping = false;
  std::shared_ptr<const Outcome> Last;

  bool Equal(const GateSnapshot& other) const;
};

// Whether a logger can be seen, as the status route and the controller read it.
struct DeviceSighting {
  std::string Address;
  bool Found = false;
  std::optional<bool> Greeted;  // only when the keepalive was silent and a greeting was tried
  std::string Keepalive;        // "in-use", "answering", "silent" or "not-checked"
  bool OnDeviceNetwork = false;
  std::optional<std::string> ThisMac;  // exactly when OnDeviceNetwork

  bool Equal(const DeviceSighting& other) const;
};

// Found is derived: the keepalive word "answering" or "in-use", or a greeting
// that was answered.
DeviceSighting NewSighting(std::string address, std::string keepalive, std::optional<bool> greeted,
                           bool onDeviceNetwork, std::optional<std::string> thisMac);

nlohmann::ordered_json toJSON(const DeviceSighting& sighting);

using LoggerUse = std::function<std::expected<void, LoggerError>(MyChron&)>;

// The result of WithLogger: whether the use ran (false when the logger stayed
// busy for the whole wait), and what it returned.
struct LoggerRun {
  bool ran = false;
  std::expected<void, LoggerError> result;
};

// Who goes first when the logger comes free: InTurn users (the page, a job
// asked for by hand) take it as it comes; an AfterOthers user (a save that
// runs by itself in the background) takes it only when no InTurn user is
// waiting, so that it never stands in the page's way.
enum class LoggerTurn { InTurn, AfterOthers };

// The logger token: a queue with room for one token. Whoever puts it in owns
// the logger until taking it out again.
class LoggerToken {
 public:
  // Puts the token in when the slot is free now.
  bool TryAcquire();
  // Whether somebody holds the token now (or it is closed).
  bool Held() const;
  // Waits at most wait for the slot (and, AfterOthers, for nobody InTurn to
  // be waiting); false on time-out or once closed.
  bool Acquire(Duration wait, LoggerTurn turn = LoggerTurn::InTurn);
  void release();
  // Wakes every waiter for good; later acquires fail.
  void Close();
  // How many InTurn users wait now (for tests).
  int WaitingInTurn();

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;  // freed, closed, or an InTurn waiter gave up
  bool held_ = false;
  bool closed_ = false;
  int waitingInTurn_ = 0;
};

// How long each kind of user waits for the logger.
inline constexpr Duration defaultPageWait = std::chrono::seconds(120);
inline constexpr Duration defaultJobWait = std::chrono::seconds(5);

class LoggerGate {
 public:
  // The token free, the state idle, no callback.
  explicit LoggerGate(vero::Config config);
  LoggerGate(const LoggerGate&) = delete;
  LoggerGate& operator=(const LoggerGate&) = delete;

  vero::Config Config;
  // Runs on the changing thread after every change of the state, outside the
  // lock. Set before the first use.
  std::function<void()> OnChange;

  // Time limits that tests shorten; set before the first use.
  Duration greetRetry = std::chrono::seconds(20);       // a failed greeting is trusted this long
  Duration greetLimit = std::chrono::seconds(3);        // cap on a greeting's connect and frame limits
  Duration probeWait = std::chrono::milliseconds(600);  // the sighting's keepalive probe
  // This computer's IPv4 addresses; localIPv4Addresses unless a test steers it.
  std::function<std::vector<LocalAddress>()> localAddresses;

  GateSnapshot Snapshot() const;
  // Changes the state under the lock; OnChange runs afterwards when it differs.
  void Update(const std::function<void(GateSnapshot&)>& change);
  // Publishes an outcome worth showing.
  void Note(std::string text, bool failed);
  // Asks the client in use, if any, to stop; returns at once.
  void StopCurrent();

  // Waits up to wait for the logger, then runs use with a fresh client while
  // the state shows busy.
  LoggerRun WithLogger(Duration wait, const LoggerUse& use, LoggerTurn turn = LoggerTurn::InTurn);
  // Downloads one session through client (inside a WithLogger use),
  // publishing progress in the state and showing the bytes to watch as they
  // arrive (see MyChron::Download).
  DeviceResult<Bytes> Download(MyChron& client, const SessionInfo& session, HeldBytesWatch* watch = nullptr);
  // The whole of one session through client, as every user of the gate
  // takes it: Download checked as it arrives, and a damaged copy fetched
  // once more (see DownloadWhole in link/whole_file.h).
  DeviceResult<WholeFile> DownloadWhole(MyChron& client, const SessionInfo& session);

  // Whether a logger can be seen; a cached keepalive probe younger than
  // maxAge is used instead of a new one.
  DeviceSighting Sighting(Duration maxAge);
  // Whether Sighting(maxAge) would answer from what is known now, without
  // a probe or a greeting on the network.
  bool SightingAtHand(Duration maxAge);
  // The sighting when nothing is to be asked of the logger (the gate is busy
  // with it, or this computer is on no logger's network and the logger is
  // not set by hand), the same as Sighting's; nothing when only the
  // keepalive can tell. Never waits.
  std::optional<DeviceSighting> SightingWithoutAsking();
  // Greets the logger when nobody holds it, for the sighting of a silent
  // keepalive; the answer is cached per network.
  bool Greet(const std::string& network);
  // This computer's network changed: what the sighting cached (the
  // keepalive probe, the greeting) belongs to the old one and is forgotten.
  void NetworkChanged();
  // Reads this computer's addresses from watcher's cached list and forgets
  // the sighting's caches at each change it reports, then runs then (on the
  // watcher's thread). Call before watcher.Start; watcher must outlive every
  // sighting.
  void FollowNetwork(NetworkWatcher& watcher, std::function<void()> then = {});

  // Wakes every waiter for good and stops the client in use; later uses do
  // not run. For tests and the owners' shutdown.
  void Close();

  // The page asked for the session list or a session (the bridge calls it
  // for each such request; the status polls do not count). Any thread.
  void NotePageRequest() { lastPageRequest_ = std::chrono::steady_clock::now().time_since_epoch().count(); }
  // When that last happened; the zero time point when never.
  std::chrono::steady_clock::time_point LastPageRequest() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastPageRequest_.load()));
  }

 private:
  std::optional<DeviceSighting> sightingWithoutAsking(const NetworkMatch& local);

  std::atomic<std::chrono::steady_clock::rep> lastPageRequest_{0};
  struct CachedProbe {
    std::chrono::steady_clock::time_point at;
    bool answered = false;
  };
  struct CachedGreeting {
    std::string network;
    bool ok = false;
    std::chrono::steady_clock::time_point at;
  };

  LoggerToken token_;
  std::atomic<bool> closed_{false};

  mutable std::mutex mu_;  // guards the five fields below
  GateSnapshot state_;
  std::shared_ptr<MyChron> current_;
  std::optional<CachedProbe> probe_;
  std::optional<CachedGreeting> greeting_;
  std::uint64_t network_ = 0;  // changes of this computer's network so far
};

}  // namespace vero
