// The fake watcher's thread: one connection, processed until the stop
// eventfd fires; see fake_watcher.h.
#include "support/fake_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "systray/bus.h"

namespace testsupport {

using systray::Bus;
using systray::Slot;

// Runs a tray watcher on a thread of its own and remembers which items register with it. Start
// launches the thread and blocks until connect has succeeded or failed; serve then dispatches
// calls through the vtable to the static handlers here, which reach the FakeWatcher through the
// self pointer. Registrations are shared with the test's thread under a lock and outlive a
// restart. Stop signals the eventfd and joins the thread, whose end closes the connection and
// gives up the name.
struct WatcherCalls {
  static int RegisterItem(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* service = nullptr;
    if (int r = sd_bus_message_read(m, "s", &service); r < 0) return r;
    // An item may name only its object path; its bus name is then the sender.
    std::string name = service;
    // For /StatusNotifierItem the sender's unique name, such as :1.42, is recorded instead.
    if (name.starts_with('/')) name = sd_bus_message_get_sender(m);
    static_cast<FakeWatcher*>(self)->record(name);
    return sd_bus_reply_method_return(m, "");
  }
  static int RegisterHost(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }
  static int Items(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void* self, sd_bus_error*) {
    // Works on a copy, so the lock is not held while the reply is built.
    auto list = static_cast<FakeWatcher*>(self)->Registrations();
    int k = sd_bus_message_open_container(r, 'a', "s");
    for (const auto& s : list)
      if (k >= 0) k = sd_bus_message_append(r, "s", s.c_str());
    return k < 0 ? k : sd_bus_message_close_container(r);
  }
  static int HostRegistered(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void*, sd_bus_error*) {
    return sd_bus_message_append(r, "b", 1);
  }
  static int ProtocolVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void*, sd_bus_error*) {
    return sd_bus_message_append(r, "i", 0);
  }
};

namespace {

// sd-bus keeps a pointer to this table and does not copy it, so it has to outlive each connection;
// hence the static array.
const sd_bus_vtable watcherVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", WatcherCalls::RegisterItem, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", WatcherCalls::RegisterHost, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", WatcherCalls::Items, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", WatcherCalls::HostRegistered, 0, 0),
    SD_BUS_PROPERTY("ProtocolVersion", "i", WatcherCalls::ProtocolVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
    SD_BUS_VTABLE_END};

// r is a negative errno, as sd-bus returns it.
std::string errorText(const char* what, int r) { return std::string(what) + ": " + std::strerror(-r); }

// Adds the object before it requests the name, so that the watcher can answer as soon as items see
// it. On success the caller owns both the bus and the slot.
std::expected<Bus, std::string> connect(FakeWatcher* self, Slot& slot) {
  sd_bus* raw = nullptr;
  if (int r = sd_bus_open_user(&raw); r < 0) return std::unexpected(errorText("sd_bus_open_user", r));
  Bus bus(raw);
  sd_bus_slot* s = nullptr;
  int r = sd_bus_add_object_vtable(bus.get(), &s, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                   watcherVtable, self);
  if (r < 0) return std::unexpected(errorText("sd_bus_add_object_vtable", r));
  slot.reset(s);
  if (r = sd_bus_request_name(bus.get(), "org.kde.StatusNotifierWatcher", 0); r < 0) {
    // The local bus goes away on return while the slot is the caller's, so the slot is released
    // first.
    slot.reset();
    return std::unexpected(errorText("sd_bus_request_name", r));
  }
  return bus;
}

void serve(sd_bus* bus, int stopFd) {
  for (;;) {
    int r;
    // Empties the queue before polling: messages sd-bus has already read no longer make its
    // descriptor readable, so poll could sleep on them.
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) return;
    uint64_t usec = 0;
    int timeout = -1;
    // When sd-bus has a timer pending, polling every 100 ms stands in for working out its exact
    // deadline; otherwise poll waits without limit.
    if (sd_bus_get_timeout(bus, &usec) > 0 && usec != UINT64_MAX) timeout = 100;
    pollfd fds[] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {stopFd, POLLIN, 0}};
    // After an interrupting signal revents is still 0, so the loop simply goes round again.
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
  }
}

}  // namespace

// A second Start first ends the running watcher, but keeps the registrations made so far.
std::expected<void, std::string> FakeWatcher::Start() {
  Stop();
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // errorText expects a negative code, so errno is negated.
  if (stopFd_ < 0) return std::unexpected(errorText("eventfd", -errno));
  std::promise<std::expected<void, std::string>> started;
  auto done = started.get_future();
  thread_ = std::jthread([this, &started, stopFd = stopFd_] {
    // slot is declared before bus and would be destroyed after it, which is why it is reset by
    // hand once serve returns.
    Slot slot;
    auto bus = connect(this, slot);
    if (!bus) {
      started.set_value(std::unexpected(bus.error()));
      return;
    }
    started.set_value({});
    serve(bus->get(), stopFd);
    slot.reset();
  });
  auto result = done.get();
  // The thread has already given up; this joins it and closes the eventfd.
  if (!result) Stop();
  return result;
}

void FakeWatcher::Stop() {
  if (stopFd_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  // The join comes before the close, so that the thread never polls a closed or reused descriptor.
  if (thread_.joinable()) thread_.join();
  ::close(stopFd_);
  stopFd_ = -1;
}

void FakeWatcher::record(std::string service) {
  {
    std::lock_guard lock(mu_);
    registrations_.push_back(std::move(service));
  }
  cv_.notify_all();
}

std::vector<std::string> FakeWatcher::Registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

// count covers all starts: with one registration before a restart, the next needs count 2. If more
// have arrived than asked for, the result is the newest, not the count-th.
std::optional<std::string> FakeWatcher::WaitForRegistrations(std::size_t count,
                                                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return registrations_.size() >= count; })) return std::nullopt;
  return registrations_.back();
}

}  // namespace testsupport
