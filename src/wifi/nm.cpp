// NetworkManager's client: the bus thread, the objects it mirrors from the
// signals, and the trip (join, wait for the address, come back).
#include "wifi/nm.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/language.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "bus/bus.h"

namespace wifi {

// Keeps a live copy of NetworkManager's Wi-Fi devices, access points and active connections, and
// uses it to join a network and later return to the previous one. Public calls queue closures for
// one bus thread, which owns that state, so their callbacks run there too. The thread loads the
// objects, then applies signals to them and tells a watcher when the resulting view differs. A
// join is recorded in trip_, settled by state changes or deadlines, and stays recorded after
// success so that going back can undo it. Small typed helpers read and build the D-Bus messages.
std::string ShownSsid(std::string_view ssid) {
  std::string out;
  while (!ssid.empty()) {
    std::size_t n = vero::Utf8SequenceLength(ssid);
    auto c = static_cast<unsigned char>(ssid.front());
    // A length of 0 means the bytes are not valid UTF-8 here. That byte is escaped alone and
    // decoding resumes at the next one, so one bad byte does not swallow the valid text after it.
    if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7f || c == '\\'))) {
      // The backslash is doubled so that escapes stay unambiguous: a newline byte shows as \x0a,
      // while a name that really contains those four characters shows as \\x0a. join() compares
      // shown names, so two different SSIDs must not look the same.
      out += c == '\\' ? std::string("\\\\") : fmt::format("\\x{:02x}", c);
      ssid.remove_prefix(1);
      continue;
    }
    out.append(ssid.substr(0, n));
    ssid.remove_prefix(n);
  }
  return out;
}

namespace {

using bus::Bus;
using bus::BusError;
using bus::Message;
using bus::Slot;
using Clock = std::chrono::steady_clock;

constexpr const char* nmName = "org.freedesktop.NetworkManager";
constexpr const char* nmPath = "/org/freedesktop/NetworkManager";
constexpr const char* nmIface = "org.freedesktop.NetworkManager";
constexpr const char* settingsIface = "org.freedesktop.NetworkManager.Settings";
constexpr const char* settingsPath = "/org/freedesktop/NetworkManager/Settings";
constexpr const char* connectionIface = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr const char* deviceIface = "org.freedesktop.NetworkManager.Device";
constexpr const char* wirelessIface = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* apIface = "org.freedesktop.NetworkManager.AccessPoint";
constexpr const char* activeIface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* propsIface = "org.freedesktop.DBus.Properties";

constexpr std::uint32_t deviceTypeWifi = 2;
constexpr std::uint32_t activeActivated = 2;
constexpr std::uint32_t activeDeactivated = 4;
constexpr std::uint32_t reasonNoSecrets = 9;
// 25 seconds. call() blocks the bus thread for up to this long, and signals wait in the meantime.
constexpr std::uint64_t callTimeoutUs = 25'000'000;

// ---- Reading replies ----------------------------------------------------

// The variant's contents signature, without moving past it.
std::string variantType(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  // An empty result matches none of the signatures the readers test for, so they refuse anything
  // that is not a variant without consuming it.
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || !contents) return {};
  return contents;
}

bool readBool(sd_bus_message* m, bool& out) {
  // The type is tested before anything is read. On a mismatch the variant is still whole, which is
  // what lets readDict() skip it and go on with the next entry.
  if (variantType(m) != "b") return false;
  // sd-bus stores a D-Bus boolean as an int, so reading straight into a bool would write past it.
  int v = 0;
  if (sd_bus_message_read(m, "v", "b", &v) < 0) return false;
  out = v != 0;
  return true;
}

bool readU32(sd_bus_message* m, std::uint32_t& out) {
  if (variantType(m) != "u") return false;
  return sd_bus_message_read(m, "v", "u", &out) >= 0;
}

bool readString(sd_bus_message* m, std::string& out) {
  auto t = variantType(m);
  // Object paths and plain strings are both taken, and the signature found is passed on to the
  // read, which must name the exact type.
  if (t != "s" && t != "o") return false;
  const char* s = nullptr;
  if (sd_bus_message_read(m, "v", t.c_str(), &s) < 0) return false;
  out = s ? s : "";
  return true;
}

bool readBytes(sd_bus_message* m, std::string& out) {
  if (variantType(m) != "ay") return false;
  if (sd_bus_message_enter_container(m, 'v', "ay") < 0) return false;
  const void* data = nullptr;
  std::size_t size = 0;
  if (sd_bus_message_read_array(m, 'y', &data, &size) < 0) return false;
  // The array points into the message, so it is copied before the message can go. The explicit
  // size keeps zero bytes, which an SSID may contain.
  out.assign(static_cast<const char*>(data), size);
  return sd_bus_message_exit_container(m) >= 0;
}

bool readPaths(sd_bus_message* m, std::vector<std::string>& out) {
  auto t = variantType(m);
  if (t != "ao" && t != "as") return false;
  if (sd_bus_message_enter_container(m, 'v', t.c_str()) < 0) return false;
  char** strv = nullptr;
  if (sd_bus_message_read_strv(m, &strv) < 0) return false;
  out.clear();
  // sd-bus allocates the array and its strings for the caller, so both are freed here. The pointer
  // may be null for an empty list, which gives an empty result.
  for (char** p = strv; p && *p; ++p) {
    out.emplace_back(*p);
    std::free(*p);
  }
  std::free(strv);
  return sd_bus_message_exit_container(m) >= 0;
}

// Calls each(name, m) for every entry of an a{sv}; each reads the variant and
// returns true, or returns false and the variant is skipped.
template <class F>
bool readDict(sd_bus_message* m, F&& each) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
  int r;
  // Entering returns more than 0 for an entry, 0 at the end of the array and a negative value on
  // error, so the loop's last r tells a finished dictionary from a broken one.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0) return false;
    // The variant must be consumed one way or the other before the entry can be left. A callback
    // that returns false therefore has to leave it unread.
    if (!each(std::string_view(name), m) && sd_bus_message_skip(m, "v") < 0) return false;
    if (sd_bus_message_exit_container(m) < 0) return false;
  }
  if (r < 0) return false;
  return sd_bus_message_exit_container(m) >= 0;
}

// ---- Building connection settings ---------------------------------------

struct Value {
  // kind picks the field: Str and Bytes use str, Bool, U32 and I32 use num, and Address uses both.
  enum class Kind { Str, Bool, U32, I32, Bytes, Address } kind;
  std::string str;
  std::int64_t num = 0;
};

using Group = std::vector<std::pair<std::string, Value>>;
using Profile = std::vector<std::pair<std::string, Group>>;

Value str(std::string s) { return {Value::Kind::Str, std::move(s)}; }
Value boolean(bool b) { return {Value::Kind::Bool, {}, b ? 1 : 0}; }
Value bytes(std::string s) { return {Value::Kind::Bytes, std::move(s)}; }

int appendValue(sd_bus_message* m, const Value& v) {
  switch (v.kind) {
    // Str goes through c_str() and so ends at the first zero byte. Data that may hold one, such as
    // an SSID, must use Bytes, which passes its size.
    case Value::Kind::Str: return sd_bus_message_append(m, "v", "s", v.str.c_str());
    // The casts matter: the arguments are variadic, and sd-bus fetches an int or 32-bit value
    // according to the signature, not the 64 bits that num has.
    case Value::Kind::Bool: return sd_bus_message_append(m, "v", "b", static_cast<int>(v.num));
    case Value::Kind::U32: return sd_bus_message_append(m, "v", "u", static_cast<std::uint32_t>(v.num));
    case Value::Kind::I32: return sd_bus_message_append(m, "v", "i", static_cast<std::int32_t>(v.num));
    case Value::Kind::Bytes: {
      int r = sd_bus_message_open_container(m, 'v', "ay");
      if (r >= 0) r = sd_bus_message_append_array(m, 'y', v.str.data(), v.str.size());
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    }
    case Value::Kind::Address: {
      // aa{sv}: one address, v.str with the prefix length in v.num.
      int r = sd_bus_message_open_container(m, 'v', "aa{sv}");
      if (r >= 0) r = sd_bus_message_open_container(m, 'a', "a{sv}");
      if (r >= 0)
        r = sd_bus_message_append(m, "a{sv}", 2, "address", "s", v.str.c_str(), "prefix", "u",
                                  static_cast<std::uint32_t>(v.num));
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    }
  }
  return -EINVAL;
}

int appendProfile(sd_bus_message* m, const Profile& profile) {
  // Writes a{sa{sv}}: group name, then its keys with a variant each. Once a step fails, r stays
  // negative and the remaining steps are skipped, so the first error is what the caller gets.
  int r = sd_bus_message_open_container(m, 'a', "{sa{sv}}");
  for (const auto& [name, group] : profile) {
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sa{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "s", name.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const auto& [key, value] : group) {
      if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append(m, "s", key.c_str());
      if (r >= 0) r = appendValue(m, value);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    // Two closes: the first ends the group's key dictionary, the second the entry that holds its
    // name.
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// ---- The mirrored objects -----------------------------------------------

struct AccessPoint {
  std::string ssid;  // raw bytes
  bool secured = false;
};

struct Device {
  // NetworkManager uses the path "/" for no object, here a device with no active connection.
  std::string active = "/";
  // Paths that are keys in aps_. The two are changed together, so that removing a device can also
  // remove its access points.
  std::set<std::string> aps;
};

struct Active {
  // ssid is not a property of the active connection. loadActive() looks it up in the profile, and
  // it stays empty for other types or when that lookup fails.
  std::string type, id, connection, ssid;
  std::uint32_t state = 0;
  bool vpn = false;
  std::vector<std::string> devices;
};

struct CallError {
  // name is the D-Bus error name. It is empty when the failure was local, such as a message that
  // could not be built, and activationRefused() then treats it as a general failure.
  std::string name, message;
};

// The one trip the client has made and not undone.
struct Trip {
  std::string network, ssid;  // shown name, raw bytes
  std::string device, ap;
  std::string left, leftId;  // the profile that was active on the device, its name
  std::string profile;       // the profile activated for the trip
  bool ours = false;         // made for the trip
  bool deleteAfter = false;  // made persistent (no volatile profiles here): delete when done
  bool secured = false;
  std::string active;  // its active connection
  bool joined = false;
  bool fixed = false;
  // addressBy is set only for a profile made for the trip and cleared once it fires. giveUpBy
  // covers the whole join, including a second try with a fixed address.
  std::optional<Clock::time_point> addressBy, giveUpBy;
  std::function<void(const app::JoinResult&)> done;
};

class Client final : public app::Networks {
 public:
  explicit Client(Options options) : options_(options), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Started in the body, when the members it uses have been constructed.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  ~Client() override {
    thread_.request_stop();
    // The thread may be asleep in poll() with no timeout, and a stop request alone does not end
    // that. The write to wake_ does.
    poke();
    // Assigning an empty jthread joins the old one, so nothing touches the client after this line.
    thread_ = {};
  }

  void Watch(std::function<void(const app::NetworkView&)> changed) override {
    post([this, changed = std::move(changed)] {
      // The watcher hears the view once the messages that have come are handled.
      watcher_ = changed;
      // Forces the next flush to call the watcher even if the view equals the last one sent, so a
      // new watcher gets a first view without waiting for a change.
      published_ = false;
      dirty_ = true;
    });
  }

  void Scan() override {
    post([this] {
      if (!bus_) return;
      // Requests a scan on each known Wi-Fi device. Nothing is returned from here: what the scan
      // finds arrives later as access point signals, and a refused request is only logged.
      for (const auto& [path, device] : devices_) {
        BusError error;
        Message reply;
        sd_bus_message* raw = nullptr;
        int r = sd_bus_call_method(bus_.get(), nmName, path.c_str(), wirelessIface, "RequestScan", error.get(), &raw,
                                   "a{sv}", 0);
        reply.reset(raw);
        if (r < 0) vero::Debugf("wifi", "no scan on {}: {}", path, error.Description());
      }
    });
  }

  void Join(const std::string& network, std::function<void(const app::JoinResult&)> done) override {
    post([this, network, done = std::move(done)]() mutable { join(network, std::move(done)); });
  }

  void Back(std::function<void(const app::BackResult&)> done) override {
    post([this, done = std::move(done)] { back(done); });
  }

 private:
  // ---- The thread and its queue ----

  void post(std::function<void()> f) {
    {
      // The lock covers only the push. The wake-up comes after it, so the bus thread finds the
      // closure once it wakes.
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(f));
    }
    poke();
  }

  void poke() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

  void run(std::stop_token stop) {
    vero::NameThread("wifi-bus");
    connect();
    while (!stop.stop_requested()) {
      // The order of a turn matters: queued calls and bus messages change the state, timers then
      // judge the updated state, and the view goes out last.
      drainQueue();
      if (bus_) {
        int r;
        // Handles messages until none is left. Some may already sit in sd-bus's own queue, where
        // the socket would no longer report them as readable, so poll() must not be reached before
        // this is done.
        while ((r = sd_bus_process(bus_.get(), nullptr)) > 0) {
        }
        if (r < 0) lost(fmt::format("the connection to the system bus ended ({})", std::strerror(-r)));
      }
      runTimers();
      flushView();
      // A callback run in this turn may have posted more work, which is handled before sleeping.
      if (!queueEmpty()) continue;
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {-1, 0, 0}};
      int timeout = -1;
      if (bus_) {
        fds[1].fd = sd_bus_get_fd(bus_.get());
        fds[1].events = static_cast<short>(sd_bus_get_events(bus_.get()));
        std::uint64_t until = 0;
        // sd-bus gives an absolute time on the monotonic clock, with UINT64_MAX for none. poll()
        // wants a relative one in milliseconds, so the difference is rounded up: 1500 microseconds
        // left become 2 ms. Rounding down could wake too early and spin until the deadline.
        if (sd_bus_get_timeout(bus_.get(), &until) > 0 && until != UINT64_MAX) {
          timespec ts{};
          ::clock_gettime(CLOCK_MONOTONIC, &ts);
          std::uint64_t nowUs = std::uint64_t(ts.tv_sec) * 1'000'000 + std::uint64_t(ts.tv_nsec) / 1000;
          timeout = until > nowUs ? static_cast<int>((until - nowUs + 999) / 1000) : 0;
        }
      }
      if (auto next = nextTimer()) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        // A deadline already past polls without waiting. The 60 second cap keeps the value within
        // an int, and a longer wait simply takes several turns.
        int t = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60'000));
        // -1 means no limit so far, so it cannot take part in the minimum.
        timeout = timeout < 0 ? t : std::min(timeout, t);
      }
      ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
      std::uint64_t count;
      // Resets the eventfd counter, however many pokes it holds. It is non-blocking, so a wake-up
      // by the bus or a timeout passes straight through. A post that comes after this read leaves
      // the counter set, and the next poll() returns at once.
      [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
    }
    // The bus is released on the thread that used it, with the signal slots first.
    slots_.clear();
    bus_.reset();
  }

  bool queueEmpty() {
    std::lock_guard lock(mu_);
    return queue_.empty();
  }

  void drainQueue() {
    for (;;) {
      std::function<void()> f;
      {
        // The lock is released before f() runs. f may call back into code that posts, and locking
        // the same mutex twice on one thread would deadlock.
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      f();
    }
  }

  // The trip's two deadlines are the only timers.
  std::optional<Clock::time_point> nextTimer() const {
    if (backing_) return backing_->giveUpBy;
    if (!trip_ || trip_->joined) return std::nullopt;
    std::optional<Clock::time_point> next = trip_->giveUpBy;
    // The earlier of the two wins. With a saved profile addressBy is unset and giveUpBy alone
    // counts.
    if (trip_->addressBy && (!next || *trip_->addressBy < *next)) next = trip_->addressBy;
    return next;
  }

  void runTimers() {
    if (backing_ && Clock::now() >= backing_->giveUpBy) {
      // Moved out and cleared before the callback, so the way back cannot be finished a second
      // time by a later state change.
      auto b = std::move(*backing_);
      backing_.reset();
      finishBack(b.result, _("it did not come up"), false, b.done);
    }
    if (!trip_ || trip_->joined) return;
    auto now = Clock::now();
    // Tested first: when both deadlines have passed there is no time left for a fixed address, and
    // the join ends.
    if (trip_->giveUpBy && now >= *trip_->giveUpBy) {
      failJoin(app::JoinKind::Failed,
               vero::Tr("{} did not come up within {} seconds.", trip_->network, options_.activationWaitMs / 1000));
    } else if (trip_->addressBy && now >= *trip_->addressBy) {
      // Cleared before the retry, so the fixed address is tried only once per trip.
      trip_->addressBy.reset();
      useFixedAddress();
    }
  }

  // ---- Connecting and mirroring ----

  void connect() {
    // Runs once, at the start of the thread. Without a bus bus_ stays empty, and the checks on it
    // in Scan() and join() keep those from making calls.
    sd_bus* raw = nullptr;
    int r = sd_bus_open_system(&raw);
    if (r < 0) {
      vero::Infof("wifi", "Wi-Fi joins are off: the system bus cannot be reached ({})", std::strerror(-r));
      return;
    }
    bus_.reset(raw);
    auto match = [&](const char* path, const char* iface, const char* member, sd_bus_message_handler_t h,
                     const char* sender = nmName) {
      sd_bus_slot* slot = nullptr;
      // The handlers are static, as sd-bus takes plain function pointers, and get the client back
      // through the this passed here. The slot keeps the match alive, so dropping it ends the
      // subscription.
      if (sd_bus_match_signal(bus_.get(), &slot, sender, path, iface, member, h, this) >= 0) slots_.emplace_back(slot);
    };
    // A null path matches the interface on any object, so one match covers devices, access points
    // and connections that do not exist yet.
    match(nullptr, propsIface, "PropertiesChanged", &Client::onProperties);
    match(nullptr, wirelessIface, "AccessPointAdded", &Client::onAccessPointAdded);
    match(nullptr, wirelessIface, "AccessPointRemoved", &Client::onAccessPointRemoved);
    match(nmPath, nmIface, "DeviceAdded", &Client::onDevicesChanged);
    match(nmPath, nmIface, "DeviceRemoved", &Client::onDevicesChanged);
    match(nullptr, activeIface, "StateChanged", &Client::onActiveStateChanged);
    // The bus itself sends this one, hence the different sender. It tells when NetworkManager
    // starts or stops.
    match("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", &Client::onNameOwner,
          "org.freedesktop.DBus");
    // Loaded after the matches are in place. A change during the load then waits as a signal and
    // is applied afterwards; the other way round it could fall between the two and be missed.
    loadAll(true);
  }

  void lost(const std::string& why) {
    vero::Infof("wifi", "Wi-Fi joins are off: {}", why);
    slots_.clear();
    bus_.reset();
    clearObjects();
    publish();
  }

  void clearObjects() {
    // The two on/off switches keep their old values, so they may be read only after usable_ has
    // been checked, as makeView() and join() do.
    usable_ = false;
    devices_.clear();
    aps_.clear();
    actives_.clear();
  }

  // Properties of one object's interface, or the call's error.
  std::expected<Message, CallError> getAll(const std::string& path, const char* iface) {
    BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus_.get(), nmName, path.c_str(), propsIface, "GetAll", error.get(), &raw, "s", iface);
    // Takes ownership of the reply before the result is checked, so each return path releases it.
    Message reply(raw);
    if (r < 0) return std::unexpected(CallError{error.Name(), error.Description()});
    return reply;
  }

  void loadAll(bool first) {
    clearObjects();
    auto manager = getAll(nmPath, nmIface);
    if (!manager) {
      if (first || usable_) {
        vero::Infof("wifi", "Wi-Fi joins are off: NetworkManager does not answer on the system bus ({})",
                    manager.error().message);
      }
      publish();
      return;
    }
    // Set only after NetworkManager has answered. Until then properties() and the device and
    // access point handlers drop what they get.
    usable_ = true;
    readManager(manager->get());
    vero::Debugf("wifi", "NetworkManager answers: {} devices, {} active connections", devices_.size(), actives_.size());
    publish();
  }

  void readManager(sd_bus_message* m) {
    std::vector<std::string> devices, actives;
    // A PropertiesChanged signal lists only what changed, so a list that is absent must not be
    // taken for an empty one. Without these flags, switching Wi-Fi off would also erase the known
    // devices.
    bool haveDevices = false, haveActives = false;
    readDict(m, [&](std::string_view name, sd_bus_message* v) {
      if (name == "WirelessEnabled") return readBool(v, wirelessOn_);
      if (name == "NetworkingEnabled") return readBool(v, networkingOn_);
      if (name == "Devices") return haveDevices = readPaths(v, devices);
      if (name == "ActiveConnections") return haveActives = readPaths(v, actives);
      return false;
    });
    // Done after the dictionary has been read, because reconciling makes further bus calls for
    // each new object.
    if (haveDevices) reconcileDevices(devices);
    if (haveActives) reconcileActives(actives);
  }

  void reconcileDevices(const std::vector<std::string>& paths) {
    // Brings the map to the given list with few calls. With A and B known and B and C listed, A
    // goes together with its access points, B stays as it is, and only C is asked about.
    std::set<std::string> now(paths.begin(), paths.end());
    for (auto it = devices_.begin(); it != devices_.end();) {
      if (now.contains(it->first)) {
        ++it;
        continue;
      }
      for (const auto& ap : it->second.aps) aps_.erase(ap);
      it = devices_.erase(it);
    }
    for (const auto& path : paths) {
      if (!devices_.contains(path)) loadDevice(path);
    }
  }

  void loadDevice(const std::string& path) {
    auto props = getAll(path, deviceIface);
    if (!props) return;
    std::uint32_t type = 0;
    std::string active = "/";
    readDict(props->get(), [&](std::string_view name, sd_bus_message* v) {
      if (name == "DeviceType") return readU32(v, type);
      if (name == "ActiveConnection") return readString(v, active);
      return false;
    });
    // Other kinds of device are not stored, so they never appear in the view and are asked about
    // again at the next reconciliation.
    if (type != deviceTypeWifi) return;
    auto& device = devices_[path];
    device.active = active;
    auto wireless = getAll(path, wirelessIface);
    // The device stays known without access points; signals can still add them later.
    if (!wireless) return;
    std::vector<std::string> aps;
    readDict(wireless->get(), [&](std::string_view name, sd_bus_message* v) {
      if (name == "AccessPoints") return readPaths(v, aps);
      return false;
    });
    reconcileAccessPoints(path, aps);
  }

  void reconcileAccessPoints(const std::string& device, const std::vector<std::string>& paths) {
    // The reference stays good while addAccessPoint() inserts, since that touches the same
    // existing entry and std::map does not move its elements. Callers make sure the device is
    // known, as the [] here would otherwise create it.
    auto& known = devices_[device].aps;
    std::set<std::string> now(paths.begin(), paths.end());
    for (auto it = known.begin(); it != known.end();) {
      if (now.contains(*it)) {
        ++it;
      } else {
        aps_.erase(*it);
        it = known.erase(it);
      }
    }
    for (const auto& path : paths) {
      if (!known.contains(path)) addAccessPoint(device, path);
    }
  }

  void addAccessPoint(const std::string& device, const std::string& path) {
    auto props = getAll(path, apIface);
    if (!props) return;
    AccessPoint ap;
    std::uint32_t flags = 0, wpa = 0, rsn = 0;
    readDict(props->get(), [&](std::string_view name, sd_bus_message* v) {
      if (name == "Ssid") return readBytes(v, ap.ssid);
      if (name == "Flags") return readU32(v, flags);
      if (name == "WpaFlags") return readU32(v, wpa);
      if (name == "RsnFlags") return readU32(v, rsn);
      return false;
    });
    // Open only if all three allow it: bit 0 of Flags is clear and both WpaFlags and RsnFlags are
    // 0. newProfile() adds a security group when this is true.
    ap.secured = (flags & 1) != 0 || wpa != 0 || rsn != 0;
    devices_[device].aps.insert(path);
    aps_[path] = std::move(ap);
  }

  void reconcileActives(const std::vector<std::string>& paths) {
    std::set<std::string> now(paths.begin(), paths.end());
    // Entries still listed keep the state that signals gave them; only new paths are fetched.
    std::erase_if(actives_, [&](const auto& entry) { return !now.contains(entry.first); });
    for (const auto& path : paths) {
      if (!actives_.contains(path)) loadActive(path);
    }
  }

  void loadActive(const std::string& path) {
    auto props = getAll(path, activeIface);
    if (!props) return;
    Active a;
    readDict(props->get(), [&](std::string_view name, sd_bus_message* v) {
      if (name == "Type") return readString(v, a.type);
      if (name == "Id") return readString(v, a.id);
      if (name == "Connection") return readString(v, a.connection);
      if (name == "State") return readU32(v, a.state);
      if (name == "Vpn") return readBool(v, a.vpn);
      if (name == "Devices") return readPaths(v, a.devices);
      return false;
    });
    // WireGuard counts as a VPN here even where the Vpn property says false.
    if (a.type == "vpn" || a.type == "wireguard") a.vpn = true;
    // A second call, to the profile. The SSID is what lets the view name the current network and
    // join() see that the computer is already on it.
    if (a.type == "802-11-wireless") a.ssid = profileSsid(a.connection).value_or("");
    actives_[path] = std::move(a);
  }

  // The settings of a profile as raw group -> key -> reader calls.
  template <class F>
  bool readSettings(const std::string& profile, F&& each) {
    BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus_.get(), nmName, profile.c_str(), connectionIface, "GetSettings", error.get(), &raw,
                               "");
    Message reply(raw);
    if (r < 0) return false;
    sd_bus_message* m = reply.get();
    if (sd_bus_message_enter_container(m, 'a', "{sa{sv}}") < 0) return false;
    while (sd_bus_message_enter_container(m, 'e', "sa{sv}") > 0) {
      const char* group = nullptr;
      if (sd_bus_message_read(m, "s", &group) < 0) return false;
      std::string g = group;
      // The group name is handed along with each key, since the same key can occur in several
      // groups. A key the callback turns down is skipped by readDict().
      readDict(m, [&](std::string_view key, sd_bus_message* v) { return each(g, key, v); });
      sd_bus_message_exit_container(m);
    }
    return true;
  }

  std::optional<std::string> profileSsid(const std::string& profile) {
    std::optional<std::string> ssid;
    readSettings(profile, [&](const std::string& group, std::string_view key, sd_bus_message* v) {
      // Declining before reading leaves the variant for readDict() to skip. If the profile cannot
      // be read or has no SSID, the result is empty and matches no network.
      if (group != "802-11-wireless" || key != "ssid") return false;
      std::string s;
      if (!readBytes(v, s)) return false;
      ssid = s;
      return true;
    });
    return ssid;
  }

  // ---- Signals ----

  static int onProperties(sd_bus_message* m, void* self, sd_bus_error*) {
    static_cast<Client*>(self)->properties(m);
    return 0;
  }

  void properties(sd_bus_message* m) {
    if (!usable_) return;
    const char* iface = nullptr;
    if (sd_bus_message_read(m, "s", &iface) < 0 || !iface) return;
    std::string path = sd_bus_message_get_path(m);
    std::string_view i(iface);
    // The interface alone does not say which object changed, so the path is checked too. Devices
    // and connections that are not mirrored are ignored.
    if (i == nmIface && path == nmPath) {
      readManager(m);
    } else if ((i == deviceIface || i == wirelessIface) && devices_.contains(path)) {
      readDict(m, [&](std::string_view name, sd_bus_message* v) {
        if (name == "ActiveConnection") return readString(v, devices_[path].active);
        if (name == "AccessPoints") {
          std::vector<std::string> aps;
          if (!readPaths(v, aps)) return false;
          reconcileAccessPoints(path, aps);
          return true;
        }
        return false;
      });
    } else if (i == activeIface && actives_.contains(path)) {
      // Collected first and applied after the dictionary is read, because activeState() may end a
      // join, make bus calls and run callbacks.
      std::optional<std::uint32_t> state;
      readDict(m, [&](std::string_view name, sd_bus_message* v) {
        if (name != "State") return false;
        std::uint32_t s = 0;
        if (!readU32(v, s)) return false;
        state = s;
        return true;
      });
      if (state) activeState(path, *state, 0);
    } else {
      return;  // an access point's strength and the like: nothing shown changes
    }
    publish();
  }

  static int onAccessPointAdded(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* c = static_cast<Client*>(self);
    const char* ap = nullptr;
    std::string device = sd_bus_message_get_path(m);
    // NetworkManager may list the access point in a property change as well as announce it here.
    // The test for a known path avoids fetching it twice.
    if (c->usable_ && sd_bus_message_read(m, "o", &ap) >= 0 && c->devices_.contains(device) &&
        !c->devices_[device].aps.contains(ap)) {
      c->addAccessPoint(device, ap);
      c->publish();
    }
    return 0;
  }

  static int onAccessPointRemoved(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* c = static_cast<Client*>(self);
    const char* ap = nullptr;
    std::string device = sd_bus_message_get_path(m);
    if (c->usable_ && sd_bus_message_read(m, "o", &ap) >= 0 && c->devices_.contains(device)) {
      // Removed from the device's set and from aps_ together. Erasing a path that is already gone
      // does nothing, so a repeated signal is harmless.
      c->devices_[device].aps.erase(ap);
      c->aps_.erase(ap);
      c->publish();
    }
    return 0;
  }

  static int onDevicesChanged(sd_bus_message*, void* self, sd_bus_error*) {
    auto* c = static_cast<Client*>(self);
    if (!c->usable_) return 0;
    BusError error;
    sd_bus_message* raw = nullptr;
    // The path in the signal is not used. The full list is asked for again and reconciled, which
    // serves additions and removals alike and does not depend on their order.
    int r = sd_bus_call_method(c->bus_.get(), nmName, nmPath, nmIface, "GetDevices", error.get(), &raw, "");
    Message reply(raw);
    if (r < 0) return 0;
    char** strv = nullptr;
    if (sd_bus_message_read_strv(reply.get(), &strv) < 0) return 0;
    std::vector<std::string> paths;
    for (char** p = strv; p && *p; ++p) {
      paths.emplace_back(*p);
      std::free(*p);
    }
    std::free(strv);
    c->reconcileDevices(paths);
    c->publish();
    return 0;
  }

  static int onActiveStateChanged(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* c = static_cast<Client*>(self);
    std::uint32_t state = 0, reason = 0;
    // Carries a reason next to the state, which the State property does not. It is how a missing
    // key is told apart from other failures.
    if (sd_bus_message_read(m, "uu", &state, &reason) < 0) return 0;
    c->activeState(sd_bus_message_get_path(m), state, reason);
    c->publish();
    return 0;
  }

  static int onNameOwner(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* c = static_cast<Client*>(self);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || std::string_view(name) != nmName) return 0;
    // An empty new owner means NetworkManager left the bus; otherwise it started or was replaced,
    // and the object paths known so far may be stale, so everything is loaded again.
    if (after && *after) {
      c->loadAll(false);
    } else {
      vero::Infof("wifi", "Wi-Fi joins are off: NetworkManager left the system bus");
      // Cleared before the join is failed, so that undo() finds no device and does not ask a
      // stopped service to activate anything.
      c->clearObjects();
      if (c->trip_ && !c->trip_->joined) c->failJoin(app::JoinKind::Failed, _("NetworkManager stopped."));
      // Also forgets a trip that had succeeded. Back then answers that no network was joined.
      c->trip_.reset();
      c->publish();
    }
    return 0;
  }

  // ---- The view ----

  app::NetworkView makeView() const {
    app::NetworkView v;
    v.Usable = usable_;
    // The other fields keep their defaults, so a stale network name or switch is not shown.
    if (!usable_) return v;
    v.WifiOn = wirelessOn_;
    v.NetworkingOn = networkingOn_;
    // Several access points often share one SSID. The set lists the name once and in sorted order,
    // so two equal situations give equal views and flushView() stays quiet.
    std::set<std::string> loggers;
    for (const auto& [path, device] : devices_) {
      for (const auto& ap : device.aps) {
        auto it = aps_.find(ap);
        if (it == aps_.end()) continue;
        auto shown = ShownSsid(it->second.ssid);
        if (app::IsLoggerNetwork(shown)) loggers.insert(shown);
      }
      auto active = actives_.find(device.active);
      // A connection still coming up does not count as the current network; only an activated one
      // with a known SSID does.
      if (active != actives_.end() && active->second.state == activeActivated && !active->second.ssid.empty()) {
        v.Current = ShownSsid(active->second.ssid);
      }
    }
    for (const auto& [path, active] : actives_) {
      if (active.vpn && active.state == activeActivated) v.VpnActive = true;
    }
    v.Loggers.assign(loggers.begin(), loggers.end());
    return v;
  }

  // The view goes out once every message that has arrived is handled, so
  // that it never mixes what NetworkManager said before and after a change
  // (the first load's replies and the signals that came meanwhile).
  void publish() { dirty_ = true; }

  void flushView() {
    // Clears the flag before the watcher runs, so a change made during the callback is kept for
    // the next flush.
    if (!std::exchange(dirty_, false)) return;
    auto v = makeView();
    if (v == view_ && published_) return;
    // Stored before the watcher is called, as it is what the next comparison is made against.
    view_ = std::move(v);
    published_ = true;
    vero::Debugf("wifi", "view: usable {} wifi {} networking {} vpn {}, {} logger networks, on \"{}\"", view_.Usable,
                 view_.WifiOn, view_.NetworkingOn, view_.VpnActive, view_.Loggers.size(), view_.Current);
    if (watcher_) watcher_(view_);
  }

  // ---- The trip ----

  std::expected<Message, CallError> call(const char* path, const char* iface, const char* member,
                                         const std::function<int(sd_bus_message*)>& append) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &raw, nmName, path, iface, member);
    Message msg(raw);
    // append adds the arguments for member's signature and returns a negative value on failure, in
    // which case nothing is sent.
    if (r >= 0) r = append(msg.get());
    if (r < 0) return std::unexpected(CallError{"", std::strerror(-r)});
    BusError error;
    sd_bus_message* rep = nullptr;
    // Blocks until the reply comes or the time is up. Signals that arrive meanwhile are queued for
    // the main loop, so the mirrored objects do not change during a call and may lag behind its
    // reply.
    r = sd_bus_call(bus_.get(), msg.get(), callTimeoutUs, error.get(), &rep);
    Message reply(rep);
    if (r < 0) return std::unexpected(CallError{error.Name(), error.Description()});
    return reply;
  }

  // The user's saved profile for this SSID, if any (the first one NetworkManager lists).
  std::optional<std::string> savedProfile(const std::string& ssid) {
    auto list = call(settingsPath, settingsIface, "ListConnections", [](sd_bus_message*) { return 0; });
    if (!list) return std::nullopt;
    char** strv = nullptr;
    if (sd_bus_message_read_strv(list->get(), &strv) < 0) return std::nullopt;
    std::vector<std::string> paths;
    for (char** p = strv; p && *p; ++p) {
      paths.emplace_back(*p);
      std::free(*p);
    }
    std::free(strv);
    for (const auto& path : paths) {
      // Compares raw bytes, not shown names. This costs one GetSettings call per profile until one
      // matches, and an unreadable profile never does.
      if (profileSsid(path) == ssid) return path;
    }
    return std::nullopt;
  }

  Profile newProfile(const Trip& trip, bool fixed) {
    Profile p;
    // autoconnect is off so that NetworkManager does not choose this profile by itself later.
    p.push_back(
        {"connection", {{"id", str(trip.network)}, {"type", str("802-11-wireless")}, {"autoconnect", boolean(false)}}});
    // The SSID goes in as raw bytes, since the shown name may contain escapes that are not part of
    // it.
    p.push_back({"802-11-wireless", {{"ssid", bytes(trip.ssid)}, {"mode", str("infrastructure")}}});
    // No key here: NetworkManager asks the desktop's secret agent for it.
    if (trip.secured) p.push_back({"802-11-wireless-security", {{"key-mgmt", str("wpa-psk")}}});
    // Keeps the default route off this connection, so that traffic for elsewhere does not go
    // through the joined network. IPv6 gets the same below.
    Group ipv4{{"never-default", boolean(true)}};
    if (fixed) {
      // Any address of 10.0.0.100 to 10.0.0.249; NetworkManager makes sure
      // nothing on the network answers to it before it is used.
      timespec ts{};
      ::clock_gettime(CLOCK_REALTIME, &ts);
      // The remainder is 0 to 149, which gives the range above. With 123456 microseconds and
      // process id 1000 the sum is 124456, the remainder 106 and the address 10.0.0.206. Mixing in
      // both makes it unlikely that two computers pick the same one.
      int host = 100 + static_cast<int>((ts.tv_nsec / 1000 + ::getpid()) % 150);
      ipv4.push_back({"method", str("manual")});
      ipv4.push_back({"address-data", Value{Value::Kind::Address, fmt::format("10.0.0.{}", host), 16}});
      ipv4.push_back({"dad-timeout", Value{Value::Kind::I32, {}, 2000}});
    } else {
      ipv4.push_back({"method", str("auto")});
    }
    p.push_back({"ipv4", std::move(ipv4)});
    p.push_back({"ipv6", {{"method", str("auto")}, {"never-default", boolean(true)}}});
    return p;
  }

  void join(const std::string& network, std::function<void(const app::JoinResult&)> done) {
    app::JoinResult result{.Network = network};
    // For refusals before trip_ is set: nothing has been changed yet, so the callback gets its
    // answer and there is nothing to undo.
    auto refuse = [&](app::JoinKind kind, std::string why) {
      result.Kind = kind;
      result.Reason = std::move(why);
      done(result);
    };
    if (!bus_ || !usable_) return refuse(app::JoinKind::Failed, _("NetworkManager is not running."));
    // trip_ also stays set after a successful join, so a second one is refused until Back has
    // undone the first. Otherwise the record of what was left would be overwritten.
    if (trip_) return refuse(app::JoinKind::Failed, vero::Tr("Already on the way to {}.", trip_->network));
    if (!networkingOn_ || !wirelessOn_) return refuse(app::JoinKind::Failed, _("Wi-Fi is switched off."));
    Trip trip;
    trip.network = network;
    for (const auto& [path, device] : devices_) {
      for (const auto& ap : device.aps) {
        auto it = aps_.find(ap);
        if (it == aps_.end() || ShownSsid(it->second.ssid) != network) continue;
        // Device, access point, SSID and security are taken together from one match, because the
        // activation needs a combination that belongs together. If several match, the last one is
        // kept.
        trip.device = path;
        trip.ap = ap;
        trip.ssid = it->second.ssid;
        trip.secured = it->second.secured;
      }
    }
    if (trip.ap.empty()) return refuse(app::JoinKind::Failed, vero::Tr("{} is not in reach.", network));
    if (auto left = actives_.find(devices_[trip.device].active); left != actives_.end()) {
      // Refused rather than reported as joined, since going back would otherwise take down a
      // connection that the user had made.
      if (left->second.ssid == trip.ssid) {
        return refuse(app::JoinKind::Failed, vero::Tr("This computer is on {} already.", network));
      }
      // Remembered for the way back. If the device had no active connection, both stay empty and
      // going back only disconnects.
      trip.left = left->second.connection;
      trip.leftId = left->second.id;
    }
    trip.done = std::move(done);
    // Set before the first activation call, because the failure paths from here on go through
    // failJoin(), which takes the trip from trip_.
    trip_ = std::move(trip);
    vero::Infof("wifi", "joining {}", network);
    if (auto saved = savedProfile(trip_->ssid)) {
      // ours stays false for a saved profile: it gets no fixed-address retry and is not deleted
      // afterwards.
      trip_->profile = *saved;
      auto reply = call(nmPath, nmIface, "ActivateConnection", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ooo", saved->c_str(), trip_->device.c_str(), trip_->ap.c_str());
      });
      if (!reply) return activationRefused(reply.error());
      const char* active = nullptr;
      if (sd_bus_message_read(reply->get(), "o", &active) < 0) return activationRefused({"", "no reply"});
      // Copied into a string, as the pointer belongs to the reply and ends with it.
      trip_->active = active;
    } else {
      if (!addAndActivate(false)) return;
    }
    trip_->giveUpBy = Clock::now() + std::chrono::milliseconds(options_.activationWaitMs);
    // Only the trip's own profile may be replaced by one with a fixed address. A saved profile
    // keeps the settings its user gave it.
    if (trip_->ours) trip_->addressBy = Clock::now() + std::chrono::milliseconds(options_.addressWaitMs);
    // The connection may already be up, in which case no further signal would come to say so.
    settle();
  }

  // Adds the trip's own profile and activates it; false when that failed (and the join ended).
  bool addAndActivate(bool fixed) {
    auto profile = newProfile(*trip_, fixed);
    trip_->ours = true;
    // Recorded on the trip, so that the log and the JoinResult can tell which kind of address was
    // used.
    trip_->fixed = fixed;
    auto reply = call(nmPath, nmIface, "AddAndActivateConnection2", [&](sd_bus_message* m) {
      int r = appendProfile(m, profile);
      if (r >= 0) r = sd_bus_message_append(m, "oo", trip_->device.c_str(), trip_->ap.c_str());
      // volatile makes NetworkManager drop the profile when its connection ends, and dbus-client
      // ties the activation to this program's bus connection. A trip then leaves nothing behind
      // even if the program ends early.
      if (r >= 0)
        r = sd_bus_message_append(m, "a{sv}", 2, "persist", "s", "volatile", "bind-activation", "s", "dbus-client");
      return r;
    });
    bool old = !reply && (reply.error().name == SD_BUS_ERROR_UNKNOWN_METHOD ||
                          reply.error().name == "org.freedesktop.DBus.Error.UnknownMethod");
    // Set on each attempt, so it describes the profile of the latest one. The older method cannot
    // make a volatile profile.
    trip_->deleteAfter = old;
    if (old) {
      vero::Debugf("wifi", "this NetworkManager has no AddAndActivateConnection2; the profile is deleted after");
      reply = call(nmPath, nmIface, "AddAndActivateConnection", [&](sd_bus_message* m) {
        int r = appendProfile(m, profile);
        if (r >= 0) r = sd_bus_message_append(m, "oo", trip_->device.c_str(), trip_->ap.c_str());
        return r;
      });
    }
    if (!reply) {
      activationRefused(reply.error());
      return false;
    }
    const char *path = nullptr, *active = nullptr;
    if (sd_bus_message_read(reply->get(), "oo", &path, &active) < 0) {
      activationRefused({"", "no reply"});
      return false;
    }
    trip_->profile = path;
    trip_->active = active;
    // NetworkManager may have announced the active connection before it replied.
    if (!actives_.contains(active)) loadActive(active);
    return true;
  }

  void activationRefused(const CallError& error) {
    std::string_view name = error.name;
    // Matched by ending, because NetworkManager puts the same error under several interface names.
    // The user then hears that permission is missing, not that the network failed.
    if (name.ends_with(".PermissionDenied") || name == "org.freedesktop.DBus.Error.AccessDenied" ||
        name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired") {
      failJoin(app::JoinKind::Refused,
               vero::Tr("NetworkManager did not let this user join {}: {}", trip_->network, error.message));
    } else if (name.ends_with(".NoSecrets") || name.ends_with(".NoAgents")) {
      failJoin(app::JoinKind::NeedsKey, vero::Tr("{} needs its key.", trip_->network));
    } else {
      failJoin(app::JoinKind::Failed, vero::Tr("NetworkManager could not join {}: {}", trip_->network,
                                               error.message.empty() ? error.name : error.message));
    }
  }

  // Looks whether the trip's activation is done.
  void settle() {
    if (!trip_ || trip_->joined) return;
    auto it = actives_.find(trip_->active);
    // Feeds the state already mirrored through the same path a signal takes, with reason 0 as none
    // is known.
    if (it != actives_.end()) activeState(trip_->active, it->second.state, 0);
  }

  void activeState(const std::string& path, std::uint32_t state, std::uint32_t reason) {
    // The mirror is updated first, so that the view and the checks below see the new state. The
    // trip is compared by path and so also works for a connection that is not mirrored.
    if (auto it = actives_.find(path); it != actives_.end()) it->second.state = state;
    backState(path, state);
    if (!trip_ || trip_->joined || path != trip_->active) return;
    if (state == activeActivated) {
      // Set before the callback runs. It stops both timers and keeps later states of this
      // connection from ending the join again.
      trip_->joined = true;
      vero::Infof("wifi", "joined {}{}", trip_->network, trip_->fixed ? " with a fixed address" : "");
      app::JoinResult r{.Kind = app::JoinKind::Joined,
                        .Network = trip_->network,
                        .Left = trip_->leftId,
                        .FixedAddress = trip_->fixed};
      // Moved out, so the answer can be given only once while the rest of the trip stays for the
      // way back.
      auto done = std::move(trip_->done);
      publish();
      if (done) done(r);
    } else if (state == activeDeactivated && !replacing_) {
      if (reason == reasonNoSecrets) {
        failJoin(app::JoinKind::NeedsKey, vero::Tr("{} needs its key.", trip_->network));
      } else {
        failJoin(app::JoinKind::Failed,
                 vero::Tr("NetworkManager ended the connection to {} before it was up.", trip_->network));
      }
    }
  }

  void useFixedAddress() {
    vero::Infof("wifi", "{} handed out no address; joining again with a fixed one", trip_->network);
    // Copied because addAndActivate() overwrites both. Once it has, late signals about the old
    // connection no longer match the trip's path and are ignored.
    std::string old = trip_->active, oldProfile = trip_->profile;
    bool deleteOld = trip_->deleteAfter;
    replacing_ = true;
    // The result is not looked at: if the old connection has already ended, the next activation is
    // wanted all the same.
    call(nmPath, nmIface, "DeactivateConnection",
         [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", old.c_str()); });
    if (deleteOld) deleteProfile(oldProfile);
    replacing_ = false;
    // On failure addAndActivate() has already ended the join and told the caller, so trip_ must
    // not be used here.
    if (addAndActivate(true)) settle();
  }

  void deleteProfile(const std::string& profile) {
    auto r = call(profile.c_str(), connectionIface, "Delete", [](sd_bus_message*) { return 0; });
    // Only logged. A leftover profile does not change whether the join or the way back succeeded.
    if (!r) vero::Warnf("wifi", "the profile made for the trip could not be deleted: {}", r.error().message);
  }

  // Ends a join that did not come up: whatever the trip changed is undone.
  void failJoin(app::JoinKind kind, std::string reason) {
    // Taken out of trip_ before anything else, so that states caused by the undoing are not taken
    // for a second failure and the callback finds no trip in progress.
    auto trip = std::move(*trip_);
    trip_.reset();
    vero::Infof("wifi", "could not join {}: {}", trip.network, reason);
    undo(trip);
    // The view is marked before the callback and goes out at the end of the turn, after the caller
    // has its result.
    publish();
    if (trip.done)
      trip.done(app::JoinResult{.Kind = kind,
                                .Network = trip.network,
                                .Left = trip.leftId,
                                .FixedAddress = trip.fixed,
                                .Reason = std::move(reason)});
  }

  // Puts back what trip changed; an error message, or empty.
  // Asks NetworkManager what is active on the device now, as a reply to the
  // trip's own call may be ahead of the signal that says so.
  void refreshDevice(const std::string& path) {
    auto props = getAll(path, deviceIface);
    if (!props || !devices_.contains(path)) return;
    readDict(props->get(), [&](std::string_view name, sd_bus_message* v) {
      if (name == "ActiveConnection") return readString(v, devices_[path].active);
      return false;
    });
    // The new connection may not be mirrored yet. undo() needs its entry to tell the user's own
    // choice from the trip's.
    if (auto& active = devices_[path].active; active != "/" && !actives_.contains(active)) loadActive(active);
  }

  // activated: the connection brought back, when it was.
  std::string undo(const Trip& trip, std::string* activated = nullptr) {
    std::string error;
    refreshDevice(trip.device);
    auto device = devices_.find(trip.device);
    if (device == devices_.end()) return _("the Wi-Fi device is gone");
    const std::string& now = device->second.active;
    // The device is on the trip's connection, on nothing, or on one that is
    // already ending: nothing of the user's own choosing since.
    auto nowActive = actives_.find(now);
    // If the device is on some other connection that is not ending, the user chose it since, and
    // it is left alone.
    bool ours = now == trip.active || now == "/" || nowActive == actives_.end() ||
                nowActive->second.state == activeDeactivated;
    // The old connection may have come back by itself. Activating it again would only interrupt
    // it.
    bool leftBack = !trip.left.empty() && nowActive != actives_.end() && nowActive->second.connection == trip.left;
    if (!trip.left.empty() && ours && !leftBack) {
      auto r = call(nmPath, nmIface, "ActivateConnection", [&](sd_bus_message* m) {
        // The "/" leaves the choice of access point to NetworkManager. The trip's connection is
        // not ended first, as activating another one on the same device replaces it.
        return sd_bus_message_append(m, "ooo", trip.left.c_str(), trip.device.c_str(), "/");
      });
      const char* path = nullptr;
      if (!r) {
        error = r.error().message;
      } else if (activated && sd_bus_message_read(r->get(), "o", &path) >= 0 && path) {
        *activated = path;
      }
    } else if (trip.left.empty() && now == trip.active && !trip.active.empty()) {
      auto r = call(nmPath, nmIface, "DeactivateConnection",
                    [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", trip.active.c_str()); });
      if (!r) error = r.error().message;
    }
    if (trip.deleteAfter) deleteProfile(trip.profile);
    return error;
  }

  void back(const std::function<void(const app::BackResult&)>& done) {
    app::BackResult result;
    // A join still under way is not cancelled by this; it goes on and reports through its own
    // callback.
    if (!trip_ || !trip_->joined) {
      result.Reason = _("No network was joined.");
      if (done) done(result);
      return;
    }
    auto trip = std::move(*trip_);
    trip_.reset();
    result.Network = trip.network;
    result.Back = trip.leftId;
    refreshDevice(trip.device);
    auto device = devices_.find(trip.device);
    bool stillOurs = device != devices_.end() && device->second.active == trip.active;
    if (!stillOurs) {
      // The user went elsewhere meanwhile: that stays as it is.
      if (trip.deleteAfter) deleteProfile(trip.profile);
      result.Ok = true;
      // An empty name tells the caller that no earlier connection was restored, although the
      // result counts as a success.
      result.Back.clear();
      vero::Infof("wifi", "{} was left meanwhile; nothing to undo", trip.network);
      publish();
      if (done) done(result);
      return;
    }
    std::string activated;
    auto error = undo(trip, &activated);
    result.Ok = error.empty();
    // activated stays empty when there was nothing to bring back or it was back already. Those
    // cases and errors are reported at once below.
    if (result.Ok && !activated.empty()) {
      // Back only once the old connection is up again.
      if (!actives_.contains(activated)) loadActive(activated);
      backing_ = Backing{.active = activated,
                         .result = result,
                         .done = done,
                         .giveUpBy = Clock::now() + std::chrono::milliseconds(options_.activationWaitMs)};
      // The old connection may be up already. Without this look the answer would wait for a signal
      // that has passed, until the deadline called it a failure.
      if (auto it = actives_.find(activated); it != actives_.end()) backState(activated, it->second.state);
      return;
    }
    finishBack(result, error, trip.leftId.empty(), done);
  }

  // The way back's end: the old connection is up, or it never came.
  void backState(const std::string& path, std::uint32_t state) {
    if (!backing_ || path != backing_->active) return;
    // The states in between, such as activating, decide nothing, and the wait goes on until one of
    // these two or the deadline.
    if (state != activeActivated && state != activeDeactivated) return;
    auto b = std::move(*backing_);
    backing_.reset();
    // leftNone is false because backing_ is only set when an earlier connection was activated
    // again.
    finishBack(b.result, state == activeActivated ? "" : _("NetworkManager ended it before it was up"), false, b.done);
  }

  void finishBack(app::BackResult result, const std::string& error, bool leftNone,
                  const std::function<void(const app::BackResult&)>& done) {
    result.Ok = error.empty();
    const auto& trip = result;
    if (!result.Ok) {
      // leftNone separates two failures: the joined network could not be left, or it was left and
      // the old one did not return.
      result.Reason = leftNone ? vero::Tr("Tarvel Vero could not leave {}: {}.", trip.Network, error)
                               : vero::Tr("{} did not come back ({}); NetworkManager chooses the network now.",
                                          trip.Back, error);
      vero::Infof("wifi", "{}", result.Reason);
    } else if (leftNone) {
      vero::Infof("wifi", "left {}", trip.Network);
    } else {
      vero::Infof("wifi", "back on {}", trip.Back);
    }
    publish();
    if (done) done(result);
  }

  Options options_;
  vero::Fd wake_;
  std::mutex mu_;  // guards queue_
  std::deque<std::function<void()>> queue_;

  // The bus thread only.
  Bus bus_;
  // Declared after bus_, so they are destroyed before it.
  std::vector<Slot> slots_;
  bool usable_ = false;
  bool wirelessOn_ = false, networkingOn_ = false;
  std::map<std::string, Device> devices_;
  std::map<std::string, AccessPoint> aps_;
  std::map<std::string, Active> actives_;
  std::optional<Trip> trip_;
  // The way back while the old connection comes up again.
  struct Backing {
    std::string active;
    app::BackResult result;
    std::function<void(const app::BackResult&)> done;
    Clock::time_point giveUpBy;
  };
  // Set from the reactivation of the old connection until it is up, has failed or runs out of
  // time. trip_ is already empty then.
  std::optional<Backing> backing_;
  bool replacing_ = false;
  bool dirty_ = true;  // the view may have changed since it was last told
  app::NetworkView view_;
  bool published_ = false;
  std::function<void(const app::NetworkView&)> watcher_;

  std::jthread thread_;  // last: it ends before the members it uses go
};

}  // namespace

std::unique_ptr<app::Networks> OpenNetworkManager(Options options) { return std::make_unique<Client>(options); }

}  // namespace wifi
