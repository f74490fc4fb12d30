// The controller's loop, its look schedule, the derivation of the state and
// the start of the bridge. The jobs are in jobs.cpp.
#include "app/controller.h"

#include <cassert>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "base/language.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/wording.h"
#include "bridge/server.h"

namespace app {

namespace {

using namespace std::chrono_literals;

// A keepalive probe younger than this is reused by a look.
constexpr auto probeMaxAge = 2500ms;
constexpr auto foundDelay = 3s;
constexpr auto silentDelay = 3s;
constexpr auto longSilentDelay = 15s;
constexpr int silentLooksBeforeLongDelay = 5;
constexpr auto offNetworkDelay = 2s;
constexpr auto lookRetryDelay = 1s;

}  // namespace

std::unique_ptr<Controller> NewController(int port, vero::Config config, Hooks hooks) {
  return std::make_unique<Controller>(port, std::move(config), std::move(hooks));
}

Controller::Controller(int port, vero::Config config, Hooks hooks)
    : Gate(std::make_unique<vero::LoggerGate>(std::move(config))),
      Server(std::make_unique<vero::BridgeServer>(port, *Gate)),
      hooks_(std::move(hooks)) {
  Server->Kind = "app";
  Gate->OnChange = [this] {
    std::lock_guard lock(qmu_);
    if (refresh_) return;  // one waiting token is enough: update reads the latest snapshot
    refresh_ = true;
    events_.wake.notify_one();
  };
  // The sighting reads the watcher's cached list instead of the interfaces.
  if (hooks_.watchNetwork) Gate->FollowNetwork(network_, [this] { NetworkChanged(); });
  worker_ = std::jthread([this] {
    vero::NameThread("job");
    work();
  });
}

Controller::~Controller() { Shutdown(); }

TimePoint Controller::now() const { return hooks_.now ? hooks_.now() : std::chrono::steady_clock::now(); }

void Controller::Start() {
  assert(!onLoop() && "Start waits for the loop");
  if (hooks_.watchNetwork) network_.Start();
  loopThread_ = std::jthread([this] {
    vero::NameThread("controller");
    loop();
  });
  call([this] {
    startBridge();
    tick();
  });
}

State Controller::State() const {
  std::lock_guard lock(mu_);
  return current_;
}

void Controller::TryAgain() {
  assert(!onLoop() && "TryAgain waits for the loop");
  call([this] {
    if (!running_) startBridge();
    nextLook_ = {};
    tick();
  });
}

void Controller::Stop() { Gate->StopCurrent(); }

int Controller::Port() const { return Server->Port; }

void Controller::Tick() {
  call([this] { tick(); });
}

void Controller::NetworkChanged() {
  std::lock_guard lock(qmu_);
  if (networkChanged_) return;  // one waiting change is enough: the look reads the latest list
  networkChanged_ = true;
  events_.wake.notify_one();
}

void Controller::SaveEachTime(std::string folder, std::function<void(const SaveResult&)> done) {
  assert(!onLoop() && "SaveEachTime may wait for room on the loop");
  post([this, folder = std::move(folder), done = std::move(done)]() mutable {
    eachTimeFolder_ = std::move(folder);
    eachTimeDone_ = std::move(done);
  });
}

void Controller::Shutdown() {
  assert(!onLoop());
  {
    std::lock_guard lock(qmu_);
    if (closed_) return;
  }
  // Nobody tells the loop of network changes any more.
  network_.Stop();
  // First the bridge: it closes the gate, which cancels the client in use,
  // so a running job ends soon.
  Server->Shutdown();
  {
    std::lock_guard lock(qmu_);
    closed_ = true;
    events_.items.clear();
    jobs_.items.clear();
  }
  for (auto* q : {&events_, &jobs_}) {
    q->wake.notify_all();
    q->space.notify_all();
  }
  // The Wi-Fi side outlives the controller; a post of its in progress ends
  // (the queues are closed) before the door shuts.
  {
    std::lock_guard lock(door_->mu);
    door_->to = nullptr;
  }
  if (worker_.joinable()) worker_.join();
  if (loopThread_.joinable()) loopThread_.join();
  // The loop has ended, so nobody starts another look.
  if (lookThread_.joinable()) lookThread_.join();
}

// ---- the loop ----

// The loop sleeps until its next look is due, an event, a refresh or a
// network change: nothing wakes it while nothing is due. A look in flight
// posts its sighting, which sets the next look's time.
void Controller::loop() {
  loopId_ = std::this_thread::get_id();
  for (;;) {
    bool due = false, refreshed = false, changed = false;
    std::function<void()> event;
    {
      std::unique_lock lock(qmu_);
      for (;;) {
        if (closed_) return;
        if (!events_.items.empty() || refresh_ || networkChanged_) break;
        if (hooks_.manualTicks || looking_) {
          events_.wake.wait(lock);
          continue;
        }
        if (now() >= nextLook_) break;
        events_.wake.wait_until(lock, nextLook_);
      }
      due = !hooks_.manualTicks && !looking_ && now() >= nextLook_;
      refreshed = std::exchange(refresh_, false);
      changed = std::exchange(networkChanged_, false);
      if (!events_.items.empty()) event = takeFront(events_);
    }
    if (changed) networkChanged();
    if (due) tick();
    if (refreshed) update();
    if (event) event();
  }
}

// Both queues: a closure goes in once its queue has room (nothing after
// Shutdown), and wakes the one thread that serves it.
void Controller::enqueue(ClosureQueue& queue, std::function<void()> f) {
  std::unique_lock lock(qmu_);
  queue.space.wait(lock, [&] { return closed_ || queue.items.size() < queue.capacity; });
  if (closed_) return;
  queue.items.push_back(std::move(f));
  // Woken after the unlock, the server does not wait for the lock at once.
  // The condition variable outlives the notify: Shutdown joins the threads
  // that post, the tray's hold the controller, and the Wi-Fi side's post
  // through the door.
  lock.unlock();
  queue.wake.notify_one();
}

// The oldest closure of a queue that is not empty; qmu_ is held.
std::function<void()> Controller::takeFront(ClosureQueue& queue) {
  auto f = std::move(queue.items.front());
  queue.items.pop_front();
  queue.space.notify_one();
  return f;
}

void Controller::post(std::function<void()> f) { enqueue(events_, std::move(f)); }

void Controller::postThrough(const std::shared_ptr<Door>& door, std::function<void()> f) {
  std::lock_guard lock(door->mu);
  if (door->to) door->to->post(std::move(f));
}

void Controller::call(const std::function<void()>& f) {
  assert(!onLoop() && "call from the loop thread would wait for itself");
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  post([&f, ran] {
    f();
    ran->set_value();
  });
  // A closure dropped by Shutdown never runs; its promise then breaks.
  done.wait();
}

// ---- looking for the logger ----

void Controller::tick() {
  tripTick();
  if (looking_) return;
  if (now() < nextLook_) return;
  looking_ = true;
  if (lookThread_.joinable()) lookThread_.join();  // it has posted its sighting already
  // A look that asks nothing of the logger (off every logger's network, or
  // the gate busy) is read here: no thread is started for it every two
  // seconds.
  if (!hooks_.look) {
    if (auto known = Gate->SightingWithoutAsking()) {
      saw(std::move(*known));
      return;
    }
  }
  try {
    lookThread_ = std::jthread([this] {
      vero::NameThread("look");
      auto sighting = hooks_.look ? hooks_.look() : Gate->Sighting(probeMaxAge);
      post([this, sighting = std::move(sighting)]() mutable { saw(std::move(sighting)); });
    });
  } catch (const std::system_error& e) {
    looking_ = false;
    nextLook_ = now() + lookRetryDelay;  // the loop would otherwise try again at once
    vero::Warnf("app", "could not start a look for the MyChron: {}", e.what());
  }
}

void Controller::networkChanged() {
  // A change is a new network: its silent looks are counted afresh.
  silentLooks_ = 0;
  nextLook_ = {};
  if (looking_) {
    // The look in flight may have read the old list; another follows it.
    lookAgain_ = true;
    return;
  }
  tick();
}

void Controller::saw(vero::DeviceSighting sighting) {
  looking_ = false;
  if (!sighting.Found) present_ = false;
  std::string network = sighting.ThisMac.value_or("none");
  if (!lastNetwork_ || *lastNetwork_ != network) {
    silentLooks_ = 0;
    lastNetwork_ = network;
  }
  std::chrono::nanoseconds delay;
  if (sighting.Found) {
    silentLooks_ = 0;
    delay = foundDelay;
  } else if (sighting.Keepalive == "silent") {
    ++silentLooks_;
    delay = silentLooks_ >= silentLooksBeforeLongDelay ? std::chrono::nanoseconds(longSilentDelay) : silentDelay;
  } else {
    delay = offNetworkDelay;
  }
  nextLook_ = now() + delay;
  sighting_ = std::make_shared<const vero::DeviceSighting>(std::move(sighting));
  update();
  if (std::exchange(lookAgain_, false)) {
    silentLooks_ = 0;
    nextLook_ = {};
    tick();
  }
}

// ---- the state ----

void Controller::update() {
  ++updates_;
  auto snapshot = Gate->Snapshot();
  app::State next;
  if (!bridgeErr_.empty()) {
    next.Phase = Phase::BridgeFailed;
    next.Why = bridgeErr_;
  } else if (snapshot.Busy) {
    if (snapshot.Transfer && snapshot.Transfer->Total > 0) {
      next.Phase = Phase::Downloading;
      next.Transfer = *snapshot.Transfer;
    } else {
      next.Phase = Phase::Working;
    }
  } else if (sighting_) {
    if (sighting_->Found) {
      next.Phase = Phase::Found;
      next.Address = sighting_->Address;
    } else if (sighting_->OnDeviceNetwork && sighting_->ThisMac) {
      next.Phase = Phase::Silent;
      next.ThisMac = *sighting_->ThisMac;
    } else {
      next.Phase = Phase::Waiting;
    }
  }
  next.Last = snapshot.Last;
  next.Stopping = snapshot.Stopping;
  next.SecondsLeft = rate_.SecondsLeft(snapshot.Busy ? snapshot.Transfer.get() : nullptr, now());
  next.Wifi = wifiState();
  if (next.Phase == Phase::Found && !std::exchange(present_, true)) appeared();
  // The end of a save or a download may be what a visit waits for.
  if (trip_ && trip_->joined) maybeGoBack();
  if (next.Equal(state_)) return;
  state_ = next;
  {
    std::lock_guard lock(mu_);
    current_ = next;
  }
  if (OnState) OnState(next);
}

void Controller::startBridge() {
  auto started = Server->Start();
  if (started) {
    bridgeErr_.clear();
    running_ = true;
  } else if (started.error().InUse) {
    const auto& words = vero::ActiveWords();
    bridgeErr_ = vero::Tr(
        "Something else on {} is already using port {}: most likely another copy of Tarvel Vero, or {}. Quit it, "
        "then choose Try Again.",
        _(words.Machine.c_str()), Server->Port, _(words.Serve.c_str()));
    vero::Warnf("app", "port {} is taken", Server->Port);
  } else {
    bridgeErr_ = started.error().Message;
    vero::Warnf("app", "the bridge did not start: {}", started.error().Message);
  }
  update();
}

// ---- the worker ----

void Controller::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(qmu_);
      jobs_.wake.wait(lock, [&] { return closed_ || !jobs_.items.empty(); });
      if (closed_) return;
      job = takeFront(jobs_);
    }
    job();
  }
}

void Controller::queueJob(std::function<void()> job) { enqueue(jobs_, std::move(job)); }

bool Controller::tryQueueJob(std::function<void()> job) {
  std::lock_guard lock(qmu_);
  if (closed_ || jobs_.items.size() >= jobs_.capacity) return false;
  jobs_.items.push_back(std::move(job));
  jobs_.wake.notify_one();
  return true;
}

void Controller::appeared() {
  // A visit the program joined by itself always saves; on a logger's network
  // the save goes into that network's own folder when one is named.
  // The logger may answer before NetworkManager reports the join done.
  bool forTrip = trip_.has_value();
  if (forTrip && (trip_->saving || trip_->saved)) return;
  bool tripSaves = forTrip && trip_->saves;
  std::string folder = eachTimeFolder_;
  if (folderFor_ && (tripSaves || (!folder.empty() && IsLoggerNetwork(view_.Current)))) {
    folder = folderFor_(tripSaves ? trip_->network : view_.Current);
  }
  if (folder.empty() || eachTimeSaving_) return;
  // The loop never waits for room among the jobs: a full queue skips this one.
  bool queued = tryQueueJob([this, folder, forTrip, done = eachTimeDone_] {
    saveJob(
        folder,
        [this, done, forTrip](const SaveResult& result) {
          eachTimeSaving_ = false;
          if (forTrip && trip_) {
            tripSaveEnded(result);
          } else if (done) {
            done(result);
          }
        },
        true);
  });
  if (queued) {
    eachTimeSaving_ = true;
    if (forTrip) trip_->saving = true;
  } else {
    vero::Warnf("app", "the MyChron appeared, but the save of new sessions could not be queued");
  }
}

void Controller::finishJob(std::function<void()> done) {
  post([this, done = std::move(done)] {
    done();
    nextLook_ = {};
    tick();
  });
}

}  // namespace app
