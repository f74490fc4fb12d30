// Starts the private system bus and the mock, and drives the mock's own
// methods (org.freedesktop.DBus.Mock on /org/freedesktop) for the tests.
#include "support/nm_mock.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace testsupport {
namespace {

constexpr const char* nmName = "org.freedesktop.NetworkManager";
constexpr const char* mockIface = "org.freedesktop.DBus.Mock";
constexpr const char* mainPath = "/org/freedesktop";

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Msg = std::unique_ptr<sd_bus_message, MessageUnref>;

struct ErrorHolder {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~ErrorHolder() { sd_bus_error_free(&e); }
  std::string Text() const { return e.message ? e.message : (e.name ? e.name : "failed"); }
};

int appendBytesVariant(sd_bus_message* m, const std::string& bytes) {
  int r = sd_bus_message_open_container(m, 'v', "ay");
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

std::string getString(sd_bus* bus, const std::string& path, const char* iface, const char* name) {
  for (const char* type : {"s", "o"}) {
    ErrorHolder error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_get_property(bus, nmName, path.c_str(), iface, name, &error.e, &raw, type);
    Msg reply(raw);
    const char* out = nullptr;
    if (r >= 0 && sd_bus_message_read(raw, type, &out) >= 0 && out) return out;
  }
  return {};
}

std::uint32_t getU32(sd_bus* bus, const std::string& path, const char* iface, const char* name) {
  ErrorHolder error;
  std::uint32_t v = 0;
  sd_bus_get_property_trivial(bus, nmName, path.c_str(), iface, name, &error.e, 'u', &v);
  return v;
}

}  // namespace

std::expected<std::unique_ptr<NetworkManagerMock>, std::string> NetworkManagerMock::Start(Options options) {
  if (!std::filesystem::exists("/usr/lib/python3/dist-packages/dbusmock/templates/networkmanager.py"))
    return std::unexpected("python3-dbusmock is not installed");
  std::unique_ptr<NetworkManagerMock> nm(new NetworkManagerMock());
  nm->net_ = options.net;
  nm->dir_ = std::make_unique<TempDir>();
  auto file = nm->dir_->Write("system.conf", BusConfig(nm->dir_->Path(), "system"));
  auto daemon = Process::Start("dbus-daemon", {"--nofork", "--print-address=1", "--config-file=" + file.string()});
  if (!daemon) return std::unexpected("dbus-daemon did not start: " + daemon.error());
  auto line = daemon->ReadLine(20s);
  if (!line || line->empty()) return std::unexpected("dbus-daemon printed no address");
  nm->address_ = *line;
  nm->daemon_ = std::move(*daemon);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", nm->address_.c_str(), 1);

  auto bus = connectBus(nm->address_);
  if (!bus) return std::unexpected(bus.error());
  nm->bus_ = std::move(*bus);
  // Every signal of the mock wakes waitActive.
  sd_bus_add_match(nm->bus_.get(), nullptr, "type='signal',sender='org.freedesktop.NetworkManager'", nullptr, nullptr);

  std::string tmpl = std::string(TARVEL_SOURCE_DIR) + "/tests/wifi/nm_template.py";
  std::string params = options.old ? R"({"old": true})" : "{}";
  auto mock = Process::Start("/usr/bin/python3", {"-m", "dbusmock", "--system", "--template", tmpl, "-p", params},
                             Spawn{.env = {{"DBUS_SYSTEM_BUS_ADDRESS", nm->address_}}});
  if (!mock) return std::unexpected("the mock did not start: " + mock.error());
  nm->mock_ = std::move(*mock);
  // The mock prints nothing when it is ready; wait for its name on the bus.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    ErrorHolder error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(nm->bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error.e, &raw, "s", nmName);
    Msg reply(raw);
    int has = 0;
    if (r >= 0 && sd_bus_message_read(reply.get(), "b", &has) >= 0 && has) break;
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected("the mock never took its name: " + nm->mock_->Output(Stream::Err));
    nm->mock_->WaitFor(Stream::Err, "\n", 20ms);  // a short wait for the next try, or the mock's complaint
  }
  if (auto r = nm->mockCall("AddWiFiDevice", "ssi", "wlan0", "wlan0", 100); !r) return std::unexpected(r.error());
  nm->links_ = std::jthread([raw = nm.get()](std::stop_token stop) { raw->links(stop); });
  if (options.homeWifi) {
    nm->AddAccessPoint("home", "Home-WiFi", true);
    nm->homeProfile = nm->AddProfile("Home-WiFi", "Home-WiFi", "home-secret");
    nm->ActivateAsUser(nm->homeProfile);
    if (!nm->WaitActive("Home-WiFi")) return std::unexpected("Home-WiFi did not come up in the mock");
  }
  return nm;
}

NetworkManagerMock::~NetworkManagerMock() {
  links_ = {};
  mock_.reset();
  daemon_.reset();
}

std::expected<void, std::string> NetworkManagerMock::mockCall(const char* member, const char* types, ...) {
  ErrorHolder error;
  sd_bus_message* raw = nullptr;
  va_list ap;
  va_start(ap, types);
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_.get(), &m, nmName, mainPath, mockIface, member);
  Msg call(m);
  if (r >= 0) r = sd_bus_message_appendv(m, types, ap);
  va_end(ap);
  if (r >= 0) r = sd_bus_call(bus_.get(), m, 10'000'000, &error.e, &raw);
  Msg reply(raw);
  if (r < 0) return std::unexpected(fmt::format("{}: {}", member, error.Text()));
  return {};
}

void NetworkManagerMock::links(std::stop_token stop) {
  auto own = connectBus(address_);
  if (!own) return;
  SdBus bus = std::move(*own);
  struct Ctx {
    NetworkManagerMock* self;
    sd_bus* bus;
  } ctx{this, bus.get()};
  auto handler = [](sd_bus_message* m, void* data, sd_bus_error*) -> int {
    auto* c = static_cast<Ctx*>(data);
    const char* active = nullptr;
    const void* ssid = nullptr;
    std::size_t size = 0;
    int up = 0;
    if (sd_bus_message_read(m, "o", &active) < 0 || sd_bus_message_read_array(m, 'y', &ssid, &size) < 0 ||
        sd_bus_message_read(m, "b", &up) < 0)
      return 0;
    if (c->self->net_) {
      if (up) {
        (void)c->self->net_->Leave();  // a stale address from an earlier trip
        (void)c->self->net_->Join();
      } else {
        (void)c->self->net_->Leave();
      }
    }
    if (up) {
      sd_bus_call_method_async(c->bus, nullptr, nmName, mainPath, mockIface, "LinkReady", nullptr, nullptr, "o",
                               active);
    }
    return 0;
  };
  sd_bus_slot* slot = nullptr;
  sd_bus_match_signal(bus.get(), &slot, nullptr, mainPath, mockIface, "LinkWanted", handler, &ctx);
  while (!stop.stop_requested()) {
    int r;
    while ((r = sd_bus_process(bus.get(), nullptr)) > 0) {
    }
    if (r < 0) break;
    sd_bus_wait(bus.get(), 100'000);  // wakes at least every 0.1 s to see the stop
  }
  sd_bus_slot_unref(slot);
}

std::string NetworkManagerMock::AddAccessPoint(const std::string& name, const std::string& ssid, bool secured) {
  ErrorHolder error;
  sd_bus_message* raw = nullptr;
  std::string mac = fmt::format("00:11:22:33:44:{:02x}", ++aps_);
  int r = sd_bus_call_method(bus_.get(), nmName, mainPath, mockIface, "AddAccessPoint", &error.e, &raw, "ssssuuuyu",
                             device, name.c_str(), ssid.c_str(), mac.c_str(), 2u, 2437u, 54000u, 80,
                             secured ? 0x100u : 0u);
  Msg reply(raw);
  const char* path = nullptr;
  if (r < 0 || sd_bus_message_read(reply.get(), "s", &path) < 0) return {};
  return path;
}

void NetworkManagerMock::RemoveAccessPoint(const std::string& path) {
  (void)mockCall("RemoveAccessPoint", "ss", device, path.c_str());
}

std::string NetworkManagerMock::AddProfile(const std::string& id, const std::string& ssid, const std::string& key) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_.get(), &m, nmName, mainPath, mockIface, "AddProfile");
  Msg call(m);
  if (r >= 0) r = sd_bus_message_append(m, "s", id.c_str());
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sa{sv}}");
  if (r >= 0)
    r = sd_bus_message_append(m, "{sa{sv}}", "connection", 3, "id", "s", id.c_str(), "type", "s", "802-11-wireless",
                              "autoconnect", "b", 0);
  if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sa{sv}");
  if (r >= 0) r = sd_bus_message_append(m, "s", "802-11-wireless");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", "ssid");
  if (r >= 0) r = appendBytesVariant(m, ssid);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_append(m, "{sv}", "mode", "s", "infrastructure");
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0 && !key.empty())
    r = sd_bus_message_append(m, "{sa{sv}}", "802-11-wireless-security", 2, "key-mgmt", "s", "wpa-psk", "secrets", "s",
                              key.c_str());
  if (r >= 0) r = sd_bus_message_append(m, "{sa{sv}}", "ipv4", 1, "method", "s", "auto");
  if (r >= 0) r = sd_bus_message_close_container(m);
  ErrorHolder error;
  sd_bus_message* raw = nullptr;
  if (r >= 0) r = sd_bus_call(bus_.get(), m, 10'000'000, &error.e, &raw);
  Msg reply(raw);
  const char* path = nullptr;
  if (r < 0 || sd_bus_message_read(reply.get(), "s", &path) < 0) return {};
  return path;
}

void NetworkManagerMock::AddVpn() {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_.get(), &m, nmName, mainPath, mockIface, "AddProfile");
  Msg call(m);
  if (r >= 0)
    r = sd_bus_message_append(m, "sa{sa{sv}}", "Work VPN", 1, "connection", 2, "id", "s", "Work VPN", "type", "s",
                              "vpn");
  ErrorHolder error;
  sd_bus_message* raw = nullptr;
  if (r >= 0) r = sd_bus_call(bus_.get(), m, 10'000'000, &error.e, &raw);
  Msg reply(raw);
  const char* path = nullptr;
  if (r < 0 || sd_bus_message_read(reply.get(), "s", &path) < 0) return;
  (void)mockCall("AddActiveConnection", "assssu", 0, path, "/", "vpn0", 2u);
}

void NetworkManagerMock::ActivateAsUser(const std::string& profile) {
  (void)mockCall("ActivateAsUser", "oo", profile.c_str(), device);
}

void NetworkManagerMock::SetWireless(bool on) {
  (void)mockCall("SetProperty", "sssv", "/org/freedesktop/NetworkManager", nmName, "WirelessEnabled", "b", on);
}

void NetworkManagerMock::SetNetworking(bool on) { (void)mockCall("SetNetworkingEnabled", "b", on); }

void NetworkManagerMock::Refuse(bool on) { (void)mockCall("Refuse", "b", on); }

void NetworkManagerMock::FailProfile(const std::string& profile) {
  (void)mockCall("FailProfile", "o", profile.c_str());
}

void NetworkManagerMock::NoAddress(const std::string& ssid) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_.get(), &m, nmName, mainPath, mockIface, "NoAddress");
  Msg call(m);
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', ssid.data(), ssid.size());
  ErrorHolder error;
  sd_bus_message* raw = nullptr;
  if (r >= 0) sd_bus_call(bus_.get(), m, 10'000'000, &error.e, &raw);
  Msg reply(raw);
}

std::string NetworkManagerMock::Dump() {
  ErrorHolder error;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus_.get(), nmName, mainPath, mockIface, "Dump", &error.e, &raw, "");
  Msg reply(raw);
  const char* text = nullptr;
  if (r < 0 || sd_bus_message_read(reply.get(), "s", &text) < 0) return "(no dump: " + error.Text() + ")";
  return text;
}

int NetworkManagerMock::Calls(const std::string& path, const std::string& method) {
  ErrorHolder error;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus_.get(), nmName, path.c_str(), mockIface, "GetCalls", &error.e, &raw, "");
  Msg reply(raw);
  if (r < 0) return -1;
  int count = 0;
  sd_bus_message* m = reply.get();
  if (sd_bus_message_enter_container(m, 'a', "(tsav)") < 0) return -1;
  while (sd_bus_message_enter_container(m, 'r', "tsav") > 0) {
    std::uint64_t when = 0;
    const char* name = nullptr;
    sd_bus_message_read(m, "ts", &when, &name);
    if (name && method == name) ++count;
    sd_bus_message_skip(m, "av");
    sd_bus_message_exit_container(m);
  }
  return count;
}

bool NetworkManagerMock::WaitLogged(const std::string& text, std::chrono::milliseconds timeout) {
  return mock_->WaitFor(Stream::Out, text, timeout);
}

std::string NetworkManagerMock::ActiveOnWlan() {
  auto active = getString(bus_.get(), device, "org.freedesktop.NetworkManager.Device", "ActiveConnection");
  if (active.empty() || active == "/") return {};
  if (getU32(bus_.get(), active, "org.freedesktop.NetworkManager.Connection.Active", "State") != 2) return {};
  return getString(bus_.get(), active, "org.freedesktop.NetworkManager.Connection.Active", "Id");
}

std::pair<std::string, std::string> NetworkManagerMock::ActiveIpv4() {
  auto active = getString(bus_.get(), device, "org.freedesktop.NetworkManager.Device", "ActiveConnection");
  if (active.empty() || active == "/") return {};
  auto profile = getString(bus_.get(), active, "org.freedesktop.NetworkManager.Connection.Active", "Connection");
  auto all = nlohmann::json::parse(Dump(), nullptr, false);
  if (!all.is_object() || !all.contains(profile)) return {};
  auto ipv4 = all[profile]["settings"].value("ipv4", nlohmann::json::object());
  std::string address;
  if (ipv4.contains("address-data") && !ipv4["address-data"].empty()) {
    const auto& first = ipv4["address-data"][0];
    address = fmt::format("{}/{}", first.value("address", ""), first.value("prefix", 0));
  }
  return {ipv4.value("method", ""), address};
}

bool NetworkManagerMock::WaitActive(const std::string& id, std::chrono::milliseconds timeout) {
  // The mock's own state, asked again after each of its signals or within 50 ms.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ActiveOnWlan() == id) return true;
    sd_bus_wait(bus_.get(), 50'000);
    while (sd_bus_process(bus_.get(), nullptr) > 0) {
    }
  }
  return ActiveOnWlan() == id;
}

}  // namespace testsupport
