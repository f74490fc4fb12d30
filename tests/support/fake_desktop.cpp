// The fake notification server and file manager: one object callback per
// path sees every message, so a call with the wrong signature is recorded
// (and refused) rather than lost in sd-bus's own dispatch.
#include "support/fake_desktop.h"

#include <cstring>

namespace testsupport {
namespace {

// Plays two desktop services on one bus connection and keeps a record of the calls made to them.
// Start registers the objects, takes the names and then starts the loop thread, which from there
// on does the bus work. An incoming call goes from onMessage through handle to a record method,
// which stores it under the lock, wakes waiting tests and then answers, fails, delays or withholds
// the reply. In the other direction, tests queue signals under the same lock and the loop sends
// them.
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";
constexpr const char* kNotifyInterface = "org.freedesktop.Notifications";
constexpr const char* kFilesPath = "/org/freedesktop/FileManager1";
constexpr const char* kFilesInterface = "org.freedesktop.FileManager1";

// Reads one string array at the message's current position. sd-bus allocates the array and its
// strings, so both are freed here; a failed read gives an empty list.
std::vector<std::string> readStrings(sd_bus_message* m) {
  char** strv = nullptr;
  std::vector<std::string> out;
  if (sd_bus_message_read_strv(m, &strv) < 0) return out;
  for (char** s = strv; s && *s; ++s) {
    out.emplace_back(*s);
    free(*s);
  }
  free(strv);
  return out;
}

// Counts the entries of an a{sv} dictionary without looking at their values. The array is entered
// and left completely, so that the caller can go on to read the argument after it.
std::size_t countEntries(sd_bus_message* m) {
  std::size_t n = 0;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return 0;
  // Entering returns 0 at the end of the array, which ends the loop: three hints give n = 3.
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    sd_bus_message_skip(m, "sv");
    sd_bus_message_exit_container(m);
    ++n;
  }
  sd_bus_message_exit_container(m);
  return n;
}

}  // namespace

FakeDesktop::FakeDesktop(SdBus bus, Options options) : bus_(std::move(bus)), options_(options) {}

// Any failure returns before the thread exists, and the half-built object then cleans up through
// its destructor.
std::expected<std::unique_ptr<FakeDesktop>, std::string> FakeDesktop::Start(const std::string& address,
                                                                            Options options) {
  auto bus = connectBus(address);
  if (!bus) return std::unexpected(bus.error());
  std::unique_ptr<FakeDesktop> fake(new FakeDesktop(std::move(*bus), options));
  sd_bus* b = fake->bus_.get();
  auto serveName = [&](const char* name, const char* path) -> std::expected<void, std::string> {
    sd_bus_slot* slot = nullptr;
    // The object is added before the name is requested, so that a client that finds the name also
    // finds the object. The callback's pointer stays valid because the fake lives on the heap.
    int r = sd_bus_add_object(b, &slot, path, &FakeDesktop::onMessage, fake.get());
    if (r >= 0) {
      fake->slots_.push_back(slot);
      // With flags 0, a name that another connection already owns is an error, not a place in a
      // queue.
      r = sd_bus_request_name(b, name, 0);
    }
    if (r < 0) return std::unexpected(std::string("cannot serve ") + name + ": " + std::strerror(-r));
    return {};
  };
  if (options.notifications) {
    if (auto ok = serveName(kNotifyInterface, kNotifyPath); !ok) return std::unexpected(ok.error());
  }
  if (options.fileManager) {
    if (auto ok = serveName(kFilesInterface, kFilesPath); !ok) return std::unexpected(ok.error());
  }
  // The thread gets the raw pointer because the unique_ptr itself is moved out to the caller.
  fake->loop_ = std::jthread([raw = fake.get()](std::stop_token stop) { raw->serve(stop); });
  return fake;
}

// The loop must have ended before anything is released, since it uses the slots' callbacks and the
// message lists without a lock. After a failed Start there is no thread, hence the joinable check.
FakeDesktop::~FakeDesktop() {
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
  for (sd_bus_slot* s : slots_) sd_bus_slot_unref(s);
  for (const Pending& p : pending_) sd_bus_message_unref(p.call);
  for (sd_bus_message* m : unanswered_) sd_bus_message_unref(m);
}

void FakeDesktop::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    int r = sd_bus_process(bus_.get(), nullptr);
    if (r < 0) return;
    // More messages may be queued already, so the loop processes again before it waits.
    if (r > 0) continue;
    // The wait below knows nothing of due times, so these are checked at each idle turn. On a
    // quiet bus, a reply delayed by 120 ms goes out at about 150 ms, after the third wait of 50
    // ms.
    answerDue();
    sendSignals();
    // Short waits so that a stop is seen promptly.
    if (sd_bus_wait(bus_.get(), 50'000) < 0) return;
  }
}

int FakeDesktop::onMessage(sd_bus_message* m, void* self, sd_bus_error* error) {
  return static_cast<FakeDesktop*>(self)->handle(m, error);
}

// Matches interface and member but not the signature, which leaves a wrongly typed call to the
// record methods. A positive result means handled, and a negative one makes sd-bus send an error
// reply.
int FakeDesktop::handle(sd_bus_message* m, sd_bus_error* error) {
  if (sd_bus_message_is_method_call(m, kNotifyInterface, "Notify")) return recordNotify(m, error);
  if (sd_bus_message_is_method_call(m, kNotifyInterface, "GetCapabilities")) return recordCapabilities(m);
  if (sd_bus_message_is_method_call(m, kNotifyInterface, "CloseNotification")) return recordClose(m);
  if (sd_bus_message_is_method_call(m, kFilesInterface, "ShowItems")) return recordShowItems(m, error);
  return 0;  // not ours: sd-bus answers with its unknown-method error
}

int FakeDesktop::recordNotify(sd_bus_message* m, sd_bus_error* error) {
  NotifyCall call;
  // The 1 asks for the signature of the whole message, not of the container being read.
  call.signature = sd_bus_message_get_signature(m, 1);
  if (call.signature == "susssasa{sv}i") {
    const char *app, *icon, *summary, *body;
    // The reads must follow the signature's order. These strings belong to the message, so they
    // are copied into call.
    sd_bus_message_read(m, "susss", &app, &call.replacesId, &icon, &summary, &body);
    call.appName = app;
    call.appIcon = icon;
    call.summary = summary;
    call.body = body;
    call.actions = readStrings(m);
    call.hints = countEntries(m);
    sd_bus_message_read(m, "i", &call.timeout);
  }
  // Worked out before call is moved into the list, which may leave its signature empty.
  bool ok = call.signature == "susssasa{sv}i";
  {
    std::lock_guard lock(mu_);
    notifications_.push_back(std::move(call));
  }
  changed_.notify_all();
  if (!ok) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "wrong signature");
  if (options_.failNotify) return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "the notification server broke");
  // The counter rises only for calls that get this far, so ids start at 1 and a refused call uses
  // none.
  return answer(m, true, ++lastId_);
}

// Builds its own reply because answer can send only an id or nothing. It therefore checks
// neverAnswer itself, and replyDelay does not hold it back.
int FakeDesktop::recordCapabilities(sd_bus_message* m) {
  {
    std::lock_guard lock(mu_);
    ++capabilityQueries_;
  }
  changed_.notify_all();
  if (options_.neverAnswer) {
    unanswered_.push_back(sd_bus_message_ref(m));
    return 1;
  }
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  std::vector<const char*> caps;
  for (const auto& c : options_.capabilities) caps.push_back(c.c_str());
  // sd-bus finds the end of the array by this null pointer.
  caps.push_back(nullptr);
  if (r >= 0) r = sd_bus_message_append_strv(reply, const_cast<char**>(caps.data()));
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

// Records the id whether or not a notification with it was ever made, then emits the closed signal
// before the empty reply.
int FakeDesktop::recordClose(sd_bus_message* m) {
  std::uint32_t id = 0;
  sd_bus_message_read(m, "u", &id);
  {
    std::lock_guard lock(mu_);
    closed_.push_back(id);
  }
  changed_.notify_all();
  if (options_.neverAnswer) {
    unanswered_.push_back(sd_bus_message_ref(m));
    return 1;
  }
  sd_bus_emit_signal(bus_.get(), kNotifyPath, kNotifyInterface, "NotificationClosed", "uu", id, 3u);
  return sd_bus_reply_method_return(m, "");
}

int FakeDesktop::recordShowItems(sd_bus_message* m, sd_bus_error* error) {
  ShowItemsCall call;
  call.signature = sd_bus_message_get_signature(m, 1);
  bool ok = call.signature == "ass";
  if (ok) {
    call.uris = readStrings(m);
    const char* id = nullptr;
    sd_bus_message_read(m, "s", &id);
    call.startupId = id ? id : "";
  }
  {
    std::lock_guard lock(mu_);
    shown_.push_back(std::move(call));
  }
  changed_.notify_all();
  if (!ok) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "wrong signature");
  if (options_.failShowItems) return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "the file manager broke");
  return answer(m, false);
}

// Notify answers with its id, ShowItems with nothing.
int FakeDesktop::answer(sd_bus_message* m, bool withId, std::uint32_t id) {
  // neverAnswer wins over replyDelay. In both cases 1 tells sd-bus that the call is handled, so
  // that it sends no error of its own, and the added reference keeps the call until it is answered
  // or the fake is destroyed.
  if (options_.neverAnswer) {
    unanswered_.push_back(sd_bus_message_ref(m));
    return 1;
  }
  if (options_.replyDelay.count() > 0) {
    pending_.push_back({sd_bus_message_ref(m), withId, id, std::chrono::steady_clock::now() + options_.replyDelay});
    return 1;
  }
  return withId ? sd_bus_reply_method_return(m, "u", id) : sd_bus_reply_method_return(m, "");
}

void FakeDesktop::answerDue() {
  auto now = std::chrono::steady_clock::now();
  // The predicate also replies and drops the reference, so an entry must be erased exactly when
  // that has happened.
  std::erase_if(pending_, [&](const Pending& p) {
    if (p.due > now) return false;
    if (p.withId) sd_bus_reply_method_return(p.call, "u", p.id);
    else sd_bus_reply_method_return(p.call, "");
    sd_bus_message_unref(p.call);
    return true;
  });
}

void FakeDesktop::sendSignals() {
  std::vector<Signal> due;
  {
    std::lock_guard lock(mu_);
    // Swapping the queue out keeps the lock short: tests can queue more while these are sent, in
    // the order they were queued.
    due.swap(signals_);
  }
  for (const Signal& s : due) {
    if (s.member == "ActionInvoked")
      sd_bus_emit_signal(bus_.get(), kNotifyPath, kNotifyInterface, "ActionInvoked", "us", s.id, s.key.c_str());
    else sd_bus_emit_signal(bus_.get(), kNotifyPath, kNotifyInterface, "NotificationClosed", "uu", s.id, s.reason);
  }
}

// Only queues the signal, because the connection belongs to the loop thread; on a quiet bus it can
// wait up to 50 ms. The id is not checked against earlier notifications.
void FakeDesktop::InvokeAction(std::uint32_t id, const std::string& key) {
  std::lock_guard lock(mu_);
  signals_.push_back({"ActionInvoked", id, key, 0});
}

void FakeDesktop::CloseNotification(std::uint32_t id, std::uint32_t reason) {
  std::lock_guard lock(mu_);
  signals_.push_back({"NotificationClosed", id, {}, reason});
}

std::vector<std::uint32_t> FakeDesktop::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t FakeDesktop::CapabilityQueries() const {
  std::lock_guard lock(mu_);
  return capabilityQueries_;
}

std::vector<NotifyCall> FakeDesktop::Notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}

std::vector<ShowItemsCall> FakeDesktop::ShownItems() const {
  std::lock_guard lock(mu_);
  return shown_;
}

// count is the total since the start, not the number of new calls: after two notifications,
// waiting for the next one takes count 3. Refused calls count too.
bool FakeDesktop::WaitForNotifications(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return notifications_.size() >= count; });
}

bool FakeDesktop::WaitForShownItems(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return shown_.size() >= count; });
}

}  // namespace testsupport
