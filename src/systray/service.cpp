// The loop thread: connects to the session bus, exports the item and the
// menu, registers with the watcher (again whenever the watcher's owner
// changes), runs the changes other threads post and then announces them in
// one batch: NewTitle/NewIcon/NewToolTip for the item, LayoutUpdated for a
// new entry (with a raised revision), ItemsPropertiesUpdated for the rest.
#include "systray/service.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace systray::detail {
namespace {

// Takes sd-bus results as they come: a negative errno, negated again for strerror. With r = -12
// (ENOMEM) the text reads "sd_event_new: Cannot allocate memory".
std::string errnoText(const char* what, int r) { return std::string(what) + ": " + std::strerror(-r); }

// The counter is shared by the trays of this process, so two of them never ask for the same name:
// process 4711 gets "org.kde.StatusNotifierItem-4711-1", then "...-4711-2".
std::string uniqueName() {
  static std::atomic<int> n{0};
  return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

}  // namespace

void Service::Log(const std::string& text) const {
  // The log callback is optional, and calling an empty std::function would throw.
  if (core_.options.log) core_.options.log(text);
}

// The order matters. The loop must exist before the bus attaches to it, the objects must be
// exported before a host is told to read them, and the watch comes before the first registration
// so that a watcher starting in between is still noticed. A failed registration does not fail the
// set-up.
std::expected<void, std::string> Service::SetUp() {
  sd_event* e = nullptr;
  if (int r = sd_event_new(&e); r < 0) return std::unexpected(errnoText("sd_event_new", r));
  event_.reset(e);
  sd_event_source* src = nullptr;
  if (int r = sd_event_add_io(event_.get(), &src, core_.wake.get(), EPOLLIN, onWake, this); r < 0)
    return std::unexpected(errnoText("sd_event_add_io", r));
  wakeSource_.reset(src);
  if (auto r = connect(); !r) return r;
  if (auto r = exportObjects(); !r) return r;
  if (auto r = watchWatcher(); !r) return r;
  registerItem();
  return {};
}

std::expected<void, std::string> Service::connect() {
  sd_bus* b = nullptr;
  if (int r = sd_bus_open_user(&b); r < 0) return std::unexpected(errnoText("cannot connect to the session bus", r));
  bus_.reset(b);
  name_ = uniqueName();
  // Flags 0 neither queue for the name nor take it over, so a name already owned is an error here.
  if (int r = sd_bus_request_name(bus_.get(), name_.c_str(), 0); r < 0)
    return std::unexpected(errnoText("cannot own the item's bus name", r));
  // Without the bus there is no tray: the loop ends and Run returns.
  sd_bus_set_exit_on_disconnect(bus_.get(), 1);
  if (int r = sd_bus_attach_event(bus_.get(), event_.get(), SD_EVENT_PRIORITY_NORMAL); r < 0)
    return std::unexpected(errnoText("sd_bus_attach_event", r));
  return {};
}

std::expected<void, std::string> Service::exportObjects() {
  sd_bus_slot* s = nullptr;
  if (int r = sd_bus_add_object_vtable(bus_.get(), &s, itemPath, itemInterface, itemVtable, this); r < 0)
    return std::unexpected(errnoText("cannot export the item", r));
  // Keeping the slot keeps the object exported. It is stored before s is reused for the menu.
  itemSlot_.reset(s);
  if (int r = sd_bus_add_object_vtable(bus_.get(), &s, menuPath, menuInterface, menuVtable, this); r < 0)
    return std::unexpected(errnoText("cannot export the menu", r));
  menuSlot_.reset(s);
  return {};
}

std::expected<void, std::string> Service::watchWatcher() {
  static constexpr const char* rule =
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'";
  sd_bus_slot* s = nullptr;
  if (int r = sd_bus_add_match(bus_.get(), &s, rule, onOwnerChanged, this); r < 0)
    return std::unexpected(errnoText("cannot watch the tray host", r));
  ownerSlot_.reset(s);
  return {};
}

void Service::registerItem() {
  sd_bus_slot* s = nullptr;
  // Asynchronous because the loop is the only thing that serves the item: a blocking call would
  // stall if the host read the item's properties before it replied.
  int r = sd_bus_call_method_async(bus_.get(), &s, watcherName, "/StatusNotifierWatcher", watcherName,
                                   "RegisterStatusNotifierItem", onRegistered, this, "s", name_.c_str());
  if (r < 0) {
    Log(errnoText("could not ask the tray host to show the icon", r));
    return;
  }
  registerCall_.reset(s);  // a newer registration replaces a pending one
}

// A successful reply carries no error, so err is null and nothing is logged.
int Service::onRegistered(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* service = static_cast<Service*>(self);
  const sd_bus_error* err = sd_bus_message_get_error(m);
  // No watcher yet is normal: the item registers when one appears.
  if (err && !sd_bus_error_has_name(err, SD_BUS_ERROR_SERVICE_UNKNOWN) &&
      !sd_bus_error_has_name(err, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
    service->Log(std::string("the tray host did not take the icon: ") + (err->message ? err->message : err->name));
  return 0;
}

int Service::onOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
  const char *name = nullptr, *from = nullptr, *to = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &from, &to) < 0) return 0;
  // The third string is the new owner, empty when the watcher left. A restart shows up as ":1.5"
  // to "" and then "" to ":1.9"; only the second registers the item again.
  if (to && *to) static_cast<Service*>(self)->registerItem();
  return 0;
}

void Service::Loop() {
  sd_event_loop(event_.get());
  // The loop also ends when the bus disconnects; only Quit sets quitting_, which tells the two
  // apart.
  if (!quitting_) Log("the session bus went away, and the tray icon with it");
}

void Service::Quit() {
  if (quitting_) return;
  quitting_ = true;
  // This only asks the loop to end. Quit runs as a posted command, so the rest of its batch and
  // the flush after it still run.
  sd_event_exit(event_.get(), 0);
}

int Service::onWake(sd_event_source*, int fd, uint32_t, void* self) {
  std::uint64_t count = 0;
  // Reading resets the eventfd, which would otherwise stay readable and wake the loop again and
  // again. It comes before the queue is taken: a command posted after the read raises the counter
  // anew, so its wake-up is not lost.
  [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
  static_cast<Service*>(self)->runPosted();
  return 0;
}

void Service::runPosted() {
  // Take has released the lock by the time the commands run, so a command may itself post; that
  // one waits for the next wake-up.
  for (Command& c : core_.Take()) c(*this);
  flush();
}

void Service::HandleEvent(int id, const char* eventId) {
  const MenuEntry* e = model_.find(id);
  if (!e || std::strcmp(eventId, "clicked") != 0) return;
  // What the host shows greyed out or not at all cannot be clicked.
  if (e->kind == EntryKind::Separator || !e->enabled || !e->visible) return;
  core_.PushClick(id);
}

// Announces what the batch left marked and clears the marks, whether or not a signal could be
// sent. If one batch adds entry 4 and renames entry 2, a single LayoutUpdated covers both and the
// list of changed entries is dropped.
void Service::flush() {
  sd_bus* b = bus_.get();
  if (model_.titleChanged) sd_bus_emit_signal(b, itemPath, itemInterface, "NewTitle", "");
  if (model_.tooltipChanged) sd_bus_emit_signal(b, itemPath, itemInterface, "NewToolTip", "");
  if (model_.iconChanged) sd_bus_emit_signal(b, itemPath, itemInterface, "NewIcon", "");
  model_.titleChanged = model_.tooltipChanged = model_.iconChanged = false;
  if (model_.layoutChanged) {
    // The host fetches the whole layout again, properties included.
    ++model_.revision;
    // Parent 0 is the menu's root, so the host treats the whole tree as changed.
    sd_bus_emit_signal(b, menuPath, menuInterface, "LayoutUpdated", "ui", model_.revision, 0);
  } else if (!model_.changedEntries.empty()) {
    emitMenuProperties();
  }
  model_.layoutChanged = false;
  model_.changedEntries.clear();
}

void Service::emitMenuProperties() {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_signal(bus_.get(), &raw, menuPath, menuInterface, "ItemsPropertiesUpdated") < 0) return;
  // From here m owns the message, and the early returns below release it.
  Message m(raw);
  if (appendUpdatedProperties(m.get(), model_, model_.changedEntries) < 0) return;
  // The signal's second array lists removed properties; a count of 0 writes it empty, as the
  // signature still requires it.
  if (sd_bus_message_append(m.get(), "a(ias)", 0) < 0) return;
  sd_bus_send(bus_.get(), m.get(), nullptr);
}

}  // namespace systray::detail
