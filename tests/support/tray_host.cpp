// Reading an item and its menu as a panel does, with plain sd-bus calls.
#include "support/tray_host.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
constexpr const char* menuInterface = "com.canonical.dbusmenu";

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Owns the error sd-bus fills in during a call. Text() prefers the peer's message, then the error
// name, and falls back to the errno text for r, which sd-bus returns negated.
class Error {
 public:
  ~Error() { sd_bus_error_free(&e); }
  std::string Text(int r) const {
    if (e.message) return e.message;
    return e.name ? e.name : std::strerror(-r);
  }
  sd_bus_error e = SD_BUS_ERROR_NULL;
};

// For failures of building or parsing a message, where there is only a return code and no
// sd_bus_error.
std::unexpected<std::string> failed(const char* what, int r) {
  return std::unexpected(std::string(what) + ": " + std::strerror(-r));
}

// One property of an entry: the value's type decides where it goes; unknown
// ones are skipped.
int readProperty(sd_bus_message* m, HostEntry& entry) {
  const char* key = nullptr;
  int r = sd_bus_message_read(m, "s", &key);
  if (r < 0) return r;
  const char* contents = nullptr;
  // The variant can only be entered with its exact content type, so that is peeked first.
  if ((r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0) return r;
  std::string k = key;
  if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0) return r;
  if (std::strcmp(contents, "s") == 0) {
    const char* v = nullptr;
    if ((r = sd_bus_message_read(m, "s", &v)) < 0) return r;
    if (k == "label") entry.label = v;
    if (k == "type") entry.type = v;
    if (k == "toggle-type") entry.toggleType = v;
  } else if (std::strcmp(contents, "b") == 0) {
    // sd-bus writes a boolean into an int, so a bool here would be overrun.
    int v = 0;
    if ((r = sd_bus_message_read(m, "b", &v)) < 0) return r;
    if (k == "enabled") entry.enabled = v;
    if (k == "visible") entry.visible = v;
  } else if (std::strcmp(contents, "i") == 0) {
    std::int32_t v = 0;
    if ((r = sd_bus_message_read(m, "i", &v)) < 0) return r;
    // A value of another type must still be skipped: a container cannot be left while it has
    // unread content.
    if (k == "toggle-state") entry.toggleState = v;
  } else if ((r = sd_bus_message_skip(m, contents)) < 0) {
    return r;
  }
  return sd_bus_message_exit_container(m);
}

// One (ia{sv}av) node, its children flattened after it when keep is set.
int readNode(sd_bus_message* m, std::vector<HostEntry>& out, bool keep) {
  // Walks the tree depth first, with the message's read position as the only cursor, so each
  // container entered must be read to its end and left in order.
  int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
  if (r < 0) return r;
  HostEntry entry;
  if ((r = sd_bus_message_read(m, "i", &entry.id)) < 0) return r;
  if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
  // Entering gives a positive number for an element, 0 at the end of the array and a negative
  // number on failure; the check after the loop separates the last two.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    if ((r = readProperty(m, entry)) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
  // Pushed before the children are read, so a parent precedes its submenu: a root holding 1 (with
  // child 2) and 3 gives 1, 2, 3.
  if (keep) out.push_back(entry);
  if ((r = sd_bus_message_enter_container(m, 'a', "v")) < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'v', "(ia{sv}av)")) > 0) {
    if ((r = readNode(m, out, true)) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace

// Turns each pair of underscores into one and leaves a single one alone: "a__b_c" becomes "a_b_c",
// and "___" becomes "__".
std::string shownLabel(const std::string& label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_' && i + 1 < label.size() && label[i + 1] == '_') ++i;
    out += label[i];
  }
  return out;
}

std::expected<TrayHost, std::string> TrayHost::Connect(const std::string& address, std::string service) {
  auto bus = connectBus(address);
  if (!bus) return std::unexpected(bus.error());
  TrayHost host(std::move(*bus), std::move(service));
  sd_bus_message* raw = nullptr;
  Error error;
  int r = sd_bus_get_property(host.bus_.get(), host.service_.c_str(), itemPath, itemInterface, "Menu", &error.e, &raw,
                              "o");
  // Takes ownership before r is checked, so the reply is released on every way out.
  Message reply(raw);
  const char* path = nullptr;
  if (r < 0 || (r = sd_bus_message_read(reply.get(), "o", &path)) < 0) return std::unexpected("Menu: " + error.Text(r));
  // Copied, because path points into the reply, which is freed on return.
  host.menuPath_ = path;
  return host;
}

std::expected<std::vector<HostEntry>, std::string> TrayHost::Menu() {
  sd_bus_message* raw = nullptr;
  Error error;
  // Asks for the whole tree: parent 0 is the root, depth -1 means no limit, and the last 0 is the
  // length of an empty list of property names, which asks for all of them.
  int r = sd_bus_call_method(bus_.get(), service_.c_str(), menuPath_.c_str(), menuInterface, "GetLayout", &error.e,
                             &raw, "iias", 0, -1, 0);
  Message reply(raw);
  if (r < 0) return std::unexpected("GetLayout: " + error.Text(r));
  std::uint32_t revision = 0;
  // The revision is not used, but it has to be read to move on to the layout.
  if ((r = sd_bus_message_read(reply.get(), "u", &revision)) < 0) return failed("GetLayout revision", r);
  std::vector<HostEntry> out;
  // The root is only the container of the menu, so it is not kept; its descendants are.
  if ((r = readNode(reply.get(), out, false)) < 0) return failed("GetLayout layout", r);
  return out;
}

std::expected<std::string, std::string> TrayHost::Tooltip() {
  sd_bus_message* raw = nullptr;
  Error error;
  int r = sd_bus_get_property(bus_.get(), service_.c_str(), itemPath, itemInterface, "ToolTip", &error.e, &raw,
                              "(sa(iiay)ss)");
  Message reply(raw);
  if (r < 0) return std::unexpected("ToolTip: " + error.Text(r));
  const char* iconName = nullptr;
  const char* title = nullptr;
  // Fields can only be read in order, so icon name and pixmaps are passed over to reach the title.
  // The description after it is left unread.
  if ((r = sd_bus_message_enter_container(reply.get(), 'r', "sa(iiay)ss")) < 0 ||
      (r = sd_bus_message_read(reply.get(), "s", &iconName)) < 0 ||
      (r = sd_bus_message_skip(reply.get(), "a(iiay)")) < 0 ||
      (r = sd_bus_message_read(reply.get(), "s", &title)) < 0) {
    return failed("ToolTip", r);
  }
  return std::string(title);
}

std::expected<std::vector<HostIcon>, std::string> TrayHost::Icon() {
  sd_bus_message* raw = nullptr;
  Error error;
  int r = sd_bus_get_property(bus_.get(), service_.c_str(), itemPath, itemInterface, "IconPixmap", &error.e, &raw,
                              "a(iiay)");
  Message reply(raw);
  if (r < 0) return std::unexpected("IconPixmap: " + error.Text(r));
  std::vector<HostIcon> out;
  if ((r = sd_bus_message_enter_container(reply.get(), 'a', "(iiay)")) < 0) return failed("IconPixmap", r);
  while ((r = sd_bus_message_enter_container(reply.get(), 'r', "iiay")) > 0) {
    HostIcon icon;
    const void* bytes = nullptr;
    std::size_t size = 0;
    if ((r = sd_bus_message_read(reply.get(), "ii", &icon.width, &icon.height)) < 0 ||
        (r = sd_bus_message_read_array(reply.get(), 'y', &bytes, &size)) < 0 ||
        (r = sd_bus_message_exit_container(reply.get())) < 0) {
      return failed("IconPixmap entry", r);
    }
    auto* b = static_cast<const std::uint8_t*>(bytes);
    // The bytes belong to the reply and are copied as they came, with no change of byte order.
    icon.argb.assign(b, b + size);
    out.push_back(std::move(icon));
  }
  if (r < 0) return failed("IconPixmap", r);
  return out;
}

std::expected<void, std::string> TrayHost::Click(int id) {
  sd_bus_message* raw = nullptr;
  Error error;
  // "clicked" is followed by the variant's type "i" and its value 0, then by the timestamp 0. The
  // call waits for the reply, so an error from the item reaches the caller.
  int r = sd_bus_call_method(bus_.get(), service_.c_str(), menuPath_.c_str(), menuInterface, "Event", &error.e, &raw,
                             "isvu", id, "clicked", "i", 0, 0u);
  Message reply(raw);
  if (r < 0) return std::unexpected("Event: " + error.Text(r));
  return {};
}

// Sends count clicks on one entry in a single EventGroup message, so the item receives them
// together. After a failed step r stays negative and the remaining steps are skipped. The ids the
// reply may list are not looked at.
std::expected<void, std::string> TrayHost::ClickBurst(int id, int count) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus_.get(), &raw, service_.c_str(), menuPath_.c_str(), menuInterface,
                                         "EventGroup");
  Message call(raw);
  if (r >= 0) r = sd_bus_message_open_container(call.get(), 'a', "(isvu)");
  for (int i = 0; r >= 0 && i < count; ++i) r = sd_bus_message_append(call.get(), "(isvu)", id, "clicked", "i", 0, 0u);
  if (r >= 0) r = sd_bus_message_close_container(call.get());
  if (r < 0) return failed("EventGroup", r);
  Error error;
  // raw still points at the call, which has an owner already; cleared so that reply cannot end up
  // owning it too.
  raw = nullptr;
  r = sd_bus_call(bus_.get(), call.get(), 0, &error.e, &raw);
  Message reply(raw);
  if (r < 0) return std::unexpected("EventGroup: " + error.Text(r));
  return {};
}

// Runs inside sd_bus_process and appends each new label, unconverted, to the list given as user
// data. It returns 0 even for a message it cannot parse, so that other handlers still get it and
// processing goes on.
int TrayHost::onUpdate(sd_bus_message* m, void* labels, sd_bus_error*) {
  auto& out = *static_cast<std::vector<std::string>*>(labels);
  if (sd_bus_message_enter_container(m, 'a', "(ia{sv})") < 0) return 0;
  while (sd_bus_message_enter_container(m, 'r', "ia{sv}") > 0) {
    HostEntry entry;
    if (sd_bus_message_read(m, "i", &entry.id) < 0 || sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      if (readProperty(m, entry) < 0 || sd_bus_message_exit_container(m) < 0) return 0;
    }
    // Leaves the property array, then the entry's struct.
    if (sd_bus_message_exit_container(m) < 0 || sd_bus_message_exit_container(m) < 0) return 0;
    if (!entry.label.empty()) out.push_back(entry.label);
  }
  return 0;
}

// Call this before the change under test: signals sent before the match is in place are not
// recorded. The callback gets the address of the list, not of this object. The slot is stored
// because releasing it removes the match.
std::expected<void, std::string> TrayHost::WatchLabels() {
  sd_bus_slot* slot = nullptr;
  std::string rule = "type='signal',sender='" + service_ + "',interface='" + menuInterface +
                     "',member='ItemsPropertiesUpdated'";
  int r = sd_bus_add_match(bus_.get(), &slot, rule.c_str(), onUpdate, labels_.get());
  if (r < 0) return failed("AddMatch", r);
  match_.reset(slot);
  return {};
}

// Labels are compared as sent, with underscores still doubled, and the list is not cleared here,
// so one recorded earlier counts at once.
bool TrayHost::SawLabel(const std::string& label, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Handles everything already queued, including signals that came in during other calls, before
    // looking at the list. This comes ahead of the deadline check, so even a zero timeout gets one
    // look.
    while (sd_bus_process(bus_.get(), nullptr) > 0) {
    }
    if (std::ranges::find(*labels_, label) != labels_->end()) return true;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0s) return false;
    sd_bus_wait(bus_.get(), std::chrono::duration_cast<std::chrono::microseconds>(left).count());
  }
}

std::pair<bool, std::vector<HostEntry>> TrayHost::WaitMenu(
    const std::function<bool(const std::vector<HostEntry>&)>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<HostEntry> last;
  for (;;) {
    // A failed Menu() call is simply tried again, and last keeps the latest layout that was read;
    // on time-out that one is returned with false.
    if (auto m = Menu()) {
      last = std::move(*m);
      if (pred(last)) return {true, last};
    }
    if (std::chrono::steady_clock::now() >= deadline) return {false, last};
    std::this_thread::sleep_for(50ms);  // a poll step, not a wait for the condition
  }
}

// The label is given as shown, with single underscores. The first match wins, and hidden entries
// are found too.
std::optional<HostEntry> TrayHost::find(const std::vector<HostEntry>& menu, const std::string& label) {
  for (const auto& e : menu) {
    if (shownLabel(e.label) == label) return e;
  }
  return std::nullopt;
}

// Hidden entries are left out and a separator becomes a dash, so a test can compare the menu with
// a plain list of strings.
std::vector<std::string> TrayHost::Shown(const std::vector<HostEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) {
    if (!e.visible) continue;
    out.push_back(e.type == "separator" ? "—" : shownLabel(e.label));
  }
  return out;
}

}  // namespace testsupport
