// ctest-labels: threads
// The tray library on a private session bus, driven as a tray host drives
// it: the item's properties with their D-Bus types, the menu's layout and
// properties, events and clicks, change signals, registration with a watcher
// that restarts, bad input, and a storm of clicks.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_client.h"
#include "support/fake_watcher.h"
#include "support/private_bus.h"
#include "support/threads.h"
#include "systray/systray.h"

namespace {

using namespace std::chrono_literals;
using bus::Message;
using testsupport::BusClient;

// A host gives up on a menu that does not answer; every call must come back
// well within that. Sanitizer builds run several times slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto answerLimit = 1000ms;
#else
// Runs a systray::Tray on a thread of its own against a private bus and a fake watcher, and checks
// it with raw sd-bus calls. SetUp starts bus, watcher and tray in that order and returns once the
// menu has six entries. Method calls then go through call(), which holds each one to this limit,
// and signals come in through client_. The read helpers flatten replies to "type:value" strings,
// so that expectations are plain maps. Clicks go in as dbusmenu events and come out of
// nextClick(). TearDown ends the tray before the members go.
constexpr auto answerLimit = 100ms;
#endif

using Args = std::function<int(sd_bus_message*)>;

// A property or layout value as "type:value", e.g. "s:Open", "b:false".
std::string readValue(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  // Peeking gives the variant's inner signature without moving the read position; the variant can
  // only be entered with that signature.
  sd_bus_message_peek_type(m, &type, &contents);
  std::string sig = contents ? contents : "";
  sd_bus_message_enter_container(m, 'v', contents);
  std::string out = sig + ":";
  if (sig == "s") {
    const char* s = nullptr;
    sd_bus_message_read(m, "s", &s);
    out += s;
  } else if (sig == "b") {
    int b = 0;
    sd_bus_message_read(m, "b", &b);
    out += b ? "true" : "false";
  } else if (sig == "i") {
    int32_t i = 0;
    sd_bus_message_read(m, "i", &i);
    out += std::to_string(i);
  } else {
    // Other types are skipped and give the signature with nothing behind it, such as "a(iiay):".
    // The skip is needed because sd-bus doesn't leave a container that still has unread contents.
    sd_bus_message_skip(m, contents);
  }
  sd_bus_message_exit_container(m);
  return out;
}

using Props = std::map<std::string, std::string>;

// Expects the read position at an a{sv} and leaves it just behind, so the caller can go on with
// the next field. If a name came twice, the last value would stay.
Props readProps(sd_bus_message* m) {
  Props out;
  sd_bus_message_enter_container(m, 'a', "{sv}");
  // Entering returns 0 at the end of the array and a negative number on an error; both end the
  // loop.
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* name = nullptr;
    sd_bus_message_read(m, "s", &name);
    out[name] = readValue(m);
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  return out;
}

// One entry of a GetLayout reply with its children in menu order. The id starts at -1 because 0 is
// the root's.
struct Node {
  int id = -1;
  Props props;
  std::vector<Node> children;
};

// Reads one (ia{sv}av) and calls itself for each child. The children come wrapped in variants,
// since a D-Bus signature can't contain itself. Fields have to be read in the order of the
// signature: id, properties, children.
Node readNode(sd_bus_message* m) {
  Node n;
  EXPECT_GT(sd_bus_message_enter_container(m, 'r', "ia{sv}av"), 0);
  sd_bus_message_read(m, "i", &n.id);
  n.props = readProps(m);
  sd_bus_message_enter_container(m, 'a', "v");
  while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
    // The recursive call consumes the child's whole structure, which lets the variant around it be
    // closed on the next line.
    n.children.push_back(readNode(m));
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  sd_bus_message_exit_container(m);
  return n;
}

// Copies the numbers out, because sd-bus hands back a pointer into the message, which may be gone
// before the result is. The size is in bytes, so 8 bytes make 2 numbers. Each call moves past one
// array, so a second call on the same message reads the next.
std::vector<int> readInts(sd_bus_message* m) {
  const void* data = nullptr;
  size_t size = 0;
  sd_bus_message_read_array(m, 'i', &data, &size);
  auto* p = static_cast<const int32_t*>(data);
  return std::vector<int>(p, p + size / sizeof(int32_t));
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = testsupport::PrivateBus::Start();
    ASSERT_TRUE(bus) << bus.error();
    bus_.emplace(std::move(*bus));
    // Has to come before the watcher, the tray and the client start, as none of them is handed the
    // address of the bus.
    bus_->ExportAddress();
    ASSERT_TRUE(watcher_.Start());
    // Run returns only when the tray has ended, so it gets a thread of its own. Its result leaves
    // through a promise for the test that wants to look at it.
    runner_ = std::jthread([this] {
      auto result = tray_.Run([this] { buildMenu(); }, [this] { exited_.set_value(); });
      runResult_.set_value(result);
    });
    // The name the item registered with is the destination of every later call to it.
    auto name = watcher_.WaitForRegistrations(1);
    ASSERT_TRUE(name) << "the item never registered";
    item_ = *name;
    // buildMenu fills the Entry members on the runner's thread. Waiting for the promise makes
    // those writes visible here, so tests can use open_ and the others without a lock.
    ASSERT_EQ(built_.get_future().wait_for(10s), std::future_status::ready);
    auto client = BusClient::Open();
    ASSERT_TRUE(client) << client.error();
    client_.emplace(std::move(*client));
    // The separator and the hidden entry count too: five entries with a member of their own and
    // one separator.
    waitForEntries(6);
  }

  // Quit comes before the join because the runner's function takes no stop token: the jthread's
  // own stop request would not end Run, and the join would wait forever. The joinable check covers
  // a SetUp that failed before the thread was started.
  void TearDown() override {
    tray_.Quit();
    if (runner_.joinable()) runner_.join();
  }

  // Runs on the runner's thread as the first callback of Run. The order matters: tests address
  // entries by position, with open_ at 0, the separator at 2 and quit_ at 5. The promise is
  // fulfilled last, once every Entry member is set, and can be fulfilled only once.
  void buildMenu() {
    tray_.SetTitle("Tarvel Vero");
    tray_.SetTooltip("Tarvel Vero: Looking");
    open_ = tray_.Add("Open_Tarvel", "Opens the page.");
    login_ = tray_.AddCheckbox("Start at Login", "", true);
    tray_.AddSeparator();
    hidden_ = tray_.Add("Stop Download");
    hidden_.Hide();
    disabled_ = tray_.Add("Line one");
    disabled_.Disable();
    quit_ = tray_.Add("Quit");
    built_.set_value();
  }

  // Calls a method of the item's connection; fails the test when it is not
  // answered within the limit. Returns the reply, or nothing with the error
  // name in *error.
  Message call(const char* path, const char* iface, const char* member, const char* types, const Args& args,
               std::string* error = nullptr) {
    sd_bus_message* raw = nullptr;
    EXPECT_GE(sd_bus_message_new_method_call(client_->get(), &raw, item_.c_str(), path, iface, member), 0);
    Message m(raw);
    // What args appends decides the signature that is sent; types only shows up in failure texts.
    // Without args the message has an empty body.
    if (args) {
      EXPECT_GE(args(m.get()), 0) << member << " " << types;
    }
    bus::BusError err;
    sd_bus_message* reply = nullptr;
    auto start = std::chrono::steady_clock::now();
    // sd-bus takes the timeout in microseconds, so 100 ms is passed as 100000.
    int r = sd_bus_call(client_->get(), m.get(),
                        std::chrono::duration_cast<std::chrono::microseconds>(answerLimit).count(), err.get(), &reply);
    EXPECT_LT(std::chrono::steady_clock::now() - start, answerLimit) << member;
    EXPECT_NE(r, -ETIMEDOUT) << member << " was not answered in time";
    if (r < 0) {
      // A caller that passes error wants to judge the refusal itself, so the test doesn't fail
      // here. On success *error is left as it was, which is why callers that reuse a string clear
      // it first.
      if (error) {
        *error = err.Name();
      } else {
        ADD_FAILURE() << member << ": " << err.Description();
      }
      return nullptr;
    }
    return Message(reply);
  }

  Message menu(const char* member, const char* types, const Args& args, std::string* error = nullptr) {
    return call("/MenuBar", "com.canonical.dbusmenu", member, types, args, error);
  }

  // The defaults ask for the whole tree from the root with all properties: parent 0, depth -1 for
  // no limit, and an empty list of names. If the call fails, the result is revision 0 and a Node
  // with id -1.
  std::pair<uint32_t, Node> layout(int parent = 0, int depth = -1, std::vector<std::string> names = {}) {
    auto reply = menu("GetLayout", "iias", [&](sd_bus_message* m) {
      // k keeps the first error and the later steps are then skipped; a negative result makes
      // call() report a failure.
      int k = sd_bus_message_append(m, "ii", parent, depth);
      if (k >= 0) k = sd_bus_message_open_container(m, 'a', "s");
      for (auto& n : names)
        if (k >= 0) k = sd_bus_message_append(m, "s", n.c_str());
      return k < 0 ? k : sd_bus_message_close_container(m);
    });
    if (!reply) return {};
    uint32_t revision = 0;
    sd_bus_message_read(reply.get(), "u", &revision);
    return {revision, readNode(reply.get())};
  }

  // Gives the values as readValue writes them and, if types is given, the bare signature of each
  // property, so that a test can compare names and types as one map. A failed call gives an empty
  // map.
  Props getAll(const char* path, const char* iface, std::map<std::string, std::string>* types = nullptr) {
    auto reply = call(path, "org.freedesktop.DBus.Properties", "GetAll", "s",
                      [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", iface); });
    Props out;
    if (!reply) return out;
    sd_bus_message* m = reply.get();
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      sd_bus_message_read(m, "s", &name);
      char type = 0;
      const char* contents = nullptr;
      // Has to come before readValue, which consumes the variant.
      sd_bus_message_peek_type(m, &type, &contents);
      if (types) (*types)[name] = contents;
      out[name] = readValue(m);
      sd_bus_message_exit_container(m);
    }
    return out;
  }

  // Sends a dbusmenu Event with the given data variant.
  std::string sendEvent(int id, const char* eventId, const Args& data) {
    // Stays empty when the event is accepted, so tests compare the result with "" or with the name
    // of a D-Bus error.
    std::string error;
    menu(
        "Event", "isvu",
        [&](sd_bus_message* m) {
          // Appended in parts because the caller builds the variant in the middle: id and event
          // name, then data, then a timestamp of 0.
          int k = sd_bus_message_append(m, "is", id, eventId);
          if (k >= 0) k = data(m);
          return k < 0 ? k : sd_bus_message_append(m, "u", 0u);
        },
        &error);
    return error;
  }

  // Asks for the layout every 10 ms until it has at least count entries. The ASSERT needs a
  // function that returns void, and it leaves only this function, not the caller.
  void waitForEntries(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (layout().second.children.size() < count) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the menu was never built";
      std::this_thread::sleep_for(10ms);
    }
  }

  // The next click among the test's entries, or 0 when none comes.
  int nextClick(std::chrono::milliseconds timeout = 10s) {
    std::stop_source stop;
    // WaitClick has no timeout of its own, so this thread supplies one by asking for a stop.
    // Declared after stop, the timer is destroyed and joined first, and so never uses a stop
    // source that is gone.
    std::jthread timer([&stop, timeout](std::stop_token t) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is never true, so the wait ends at the timeout or when the jthread's
      // destructor asks this thread to stop. Both lead to request_stop; in the second case
      // WaitClick has already returned and the request changes nothing.
      if (!cv.wait_for(lock, t, timeout, [] { return false; })) stop.request_stop();
    });
    // Holds every entry made in buildMenu except the separator, so a click wrongly taken from the
    // hidden or the disabled entry would show up as well.
    systray::Entry all[] = {open_, login_, hidden_, disabled_, quit_};
    auto clicked = tray_.WaitClick(all, stop.get_token());
    return clicked ? clicked->Id() : 0;
  }

  // The order of these members matters, as they are destroyed from the last to the first: runner_
  // goes first and is joined while the tray and the promises it uses still exist, and the bus goes
  // last.
  std::optional<testsupport::PrivateBus> bus_;
  testsupport::FakeWatcher watcher_;
  systray::Tray tray_{{.id = "tarvel-vero-test", .iconThemePath = "/opt/tarvel/share/icons", .log = {}}};
  systray::Entry open_, login_, hidden_, disabled_, quit_;
  // A promise gives out its future only once. SetUp takes that of built_, the other two are left
  // for the tests.
  std::promise<void> built_, exited_;
  std::promise<std::expected<void, bus::CallError>> runResult_;
  std::string item_;
  std::optional<BusClient> client_;
  std::jthread runner_;
};

// For a "v", sd_bus_message_append takes the inner signature first and then the value.
Args int32Data(int32_t v) {
  return [v](sd_bus_message* m) { return sd_bus_message_append(m, "v", "i", v); };
}
// Keeps the pointer and not a copy, so the string must live until the message is built; a literal
// does.
Args stringData(const char* s) {
  return [s](sd_bus_message* m) { return sd_bus_message_append(m, "v", "s", s); };
}

TEST_F(TrayTest, ItemPropertiesHaveTheTypesHostsExpect) {
  // Two pixels as RGBA: 7a 3c f0 with alpha ff, and 1 2 3 with alpha 80. On the bus alpha leads,
  // so the bytes expected further down are ff 7a 3c f0 and 80 1 2 3.
  systray::Image image{2, 1, {0x7a, 0x3c, 0xf0, 0xff, 1, 2, 3, 0x80}};
  // The match has to be in place before SetIcon, or the signal could go by unseen.
  ASSERT_TRUE(client_->Watch("type='signal',interface='org.kde.StatusNotifierItem',member='NewIcon'"));
  ASSERT_TRUE(tray_.SetIcon({image}));
  ASSERT_TRUE(client_->WaitSignal("NewIcon"));

  std::map<std::string, std::string> types;
  Props p = getAll("/StatusNotifierItem", "org.kde.StatusNotifierItem", &types);
  std::map<std::string, std::string> expected = {{"Category", "s"},
                                                 {"Id", "s"},
                                                 {"Title", "s"},
                                                 {"Status", "s"},
                                                 {"WindowId", "i"},
                                                 {"IconName", "s"},
                                                 {"IconThemePath", "s"},
                                                 {"IconPixmap", "a(iiay)"},
                                                 {"OverlayIconName", "s"},
                                                 {"OverlayIconPixmap", "a(iiay)"},
                                                 {"AttentionIconName", "s"},
                                                 {"AttentionIconPixmap", "a(iiay)"},
                                                 {"AttentionMovieName", "s"},
                                                 {"ToolTip", "(sa(iiay)ss)"},
                                                 {"ItemIsMenu", "b"},
                                                 {"Menu", "o"}};
  // Comparing whole maps catches a property that is missing, added or of another type.
  EXPECT_EQ(types, expected);
  EXPECT_EQ(p["Id"], "s:tarvel-vero-test");
  EXPECT_EQ(p["Status"], "s:Active");
  EXPECT_EQ(p["Category"], "s:ApplicationStatus");
  EXPECT_EQ(p["Title"], "s:Tarvel Vero");
  EXPECT_EQ(p["WindowId"], "i:0");
  EXPECT_EQ(p["ItemIsMenu"], "b:true");
  // rfind with position 0 can match only at the start, so this checks a prefix. The process id is
  // the test's own because the tray runs in this process; what follows the last dash is left open.
  EXPECT_EQ(item_.rfind("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-", 0), 0u) << item_;

  auto menuPath = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get", "ss", [](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", "org.kde.StatusNotifierItem", "Menu");
  });
  ASSERT_TRUE(menuPath);
  const char* path = nullptr;
  ASSERT_GE(sd_bus_message_read(menuPath.get(), "v", "o", &path), 0);
  EXPECT_STREQ(path, "/MenuBar");

  // The pixmap: width, height and ARGB bytes in network order.
  auto pixmap = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get", "ss", [](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", "org.kde.StatusNotifierItem", "IconPixmap");
  });
  ASSERT_TRUE(pixmap);
  sd_bus_message* m = pixmap.get();
  // Each level is entered in turn: the variant, the array of pixmaps, the first pixmap.
  ASSERT_GE(sd_bus_message_enter_container(m, 'v', "a(iiay)"), 0);
  ASSERT_GE(sd_bus_message_enter_container(m, 'a', "(iiay)"), 0);
  ASSERT_GT(sd_bus_message_enter_container(m, 'r', "iiay"), 0);
  int32_t w = 0, h = 0;
  sd_bus_message_read(m, "ii", &w, &h);
  const void* bytes = nullptr;
  size_t size = 0;
  sd_bus_message_read_array(m, 'y', &bytes, &size);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  auto* b = static_cast<const uint8_t*>(bytes);
  EXPECT_EQ(std::vector<uint8_t>(b, b + size), (std::vector<uint8_t>{0xff, 0x7a, 0x3c, 0xf0, 0x80, 1, 2, 3}));

  auto tip = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get", "ss", [](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", "org.kde.StatusNotifierItem", "ToolTip");
  });
  ASSERT_TRUE(tip);
  const char *iconName = nullptr, *title = nullptr, *text = nullptr;
  ASSERT_GE(sd_bus_message_enter_container(tip.get(), 'v', "(sa(iiay)ss)"), 0);
  ASSERT_GE(sd_bus_message_enter_container(tip.get(), 'r', "sa(iiay)ss"), 0);
  sd_bus_message_read(tip.get(), "s", &iconName);
  // The tooltip's own pixmaps lie between the icon name and the title and must be passed over to
  // reach the texts.
  sd_bus_message_skip(tip.get(), "a(iiay)");
  sd_bus_message_read(tip.get(), "ss", &title, &text);
  EXPECT_STREQ(title, "Tarvel Vero: Looking");

  std::map<std::string, std::string> menuTypes;
  Props mp = getAll("/MenuBar", "com.canonical.dbusmenu", &menuTypes);
  EXPECT_EQ(menuTypes, (std::map<std::string, std::string>{
                           {"Version", "u"}, {"TextDirection", "s"}, {"Status", "s"}, {"IconThemePath", "as"}}));
  EXPECT_EQ(mp["TextDirection"], "s:ltr");
  EXPECT_EQ(mp["Status"], "s:normal");
  auto version = call("/MenuBar", "org.freedesktop.DBus.Properties", "Get", "ss", [](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", "com.canonical.dbusmenu", "Version");
  });
  uint32_t v = 0;
  ASSERT_TRUE(version);
  sd_bus_message_read(version.get(), "v", "u", &v);
  EXPECT_EQ(v, 3u);
}

TEST_F(TrayTest, IconNameTravelsWithThePixmaps) {
  // Hosts that theme their icons draw IconName (looked up in IconThemePath
  // too), the others the pixmaps; NewIcon tells both to read again.
  systray::Image image{1, 1, {1, 2, 3, 4}};
  // One match serves all three changes. Each NewIcon is taken before the properties are read, so
  // the next wait can't be satisfied by an earlier change.
  ASSERT_TRUE(client_->Watch("type='signal',interface='org.kde.StatusNotifierItem',member='NewIcon'"));
  ASSERT_TRUE(tray_.SetIcon({image}, "tarvel-link-busy-symbolic"));
  ASSERT_TRUE(client_->WaitSignal("NewIcon"));
  Props p = getAll("/StatusNotifierItem", "org.kde.StatusNotifierItem");
  EXPECT_EQ(p["IconName"], "s:tarvel-link-busy-symbolic");
  EXPECT_EQ(p["IconThemePath"], "s:/opt/tarvel/share/icons");

  // A later look changes the name with the pixmaps; none clears it.
  ASSERT_TRUE(tray_.SetIcon({image}, "tarvel-link-symbolic"));
  ASSERT_TRUE(client_->WaitSignal("NewIcon"));
  EXPECT_EQ(getAll("/StatusNotifierItem", "org.kde.StatusNotifierItem")["IconName"], "s:tarvel-link-symbolic");
  // The same pixmaps again, now without a name: that alone has to raise the signal.
  ASSERT_TRUE(tray_.SetIcon({image}));
  ASSERT_TRUE(client_->WaitSignal("NewIcon"));
  EXPECT_EQ(getAll("/StatusNotifierItem", "org.kde.StatusNotifierItem")["IconName"], "s:");
}

TEST_F(TrayTest, IconBytesMustMatchTheSize) {
  // 2 by 2 pixels of 4 bytes need 16, so 15 is one short. The second image has just the bytes its
  // size calls for, none, and is refused for having no pixels.
  EXPECT_FALSE(tray_.SetIcon({systray::Image{2, 2, std::vector<uint8_t>(15)}}));
  EXPECT_FALSE(tray_.SetIcon({systray::Image{0, 0, {}}}));
}

TEST_F(TrayTest, LayoutWholeAndFromOneEntry) {
  auto [revision, root] = layout();
  EXPECT_GT(revision, 0u);
  EXPECT_EQ(root.id, 0);
  EXPECT_EQ(root.props, (Props{{"children-display", "s:submenu"}}));
  ASSERT_EQ(root.children.size(), 6u);
  // A property at its default is left out: "Stop Download" sends visible because it is false, but
  // not enabled. The second text given to Add arrives as accessible-desc.
  std::vector<Props> expected = {
      {{"label", "s:Open_Tarvel"}, {"accessible-desc", "s:Opens the page."}},
      {{"label", "s:Start at Login"}, {"toggle-type", "s:checkmark"}, {"toggle-state", "i:1"}},
      {{"type", "s:separator"}},
      {{"label", "s:Stop Download"}, {"visible", "b:false"}},
      {{"label", "s:Line one"}, {"enabled", "b:false"}},
      {{"label", "s:Quit"}}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(root.children[i].props, expected[i]) << "entry " << i;
    EXPECT_TRUE(root.children[i].children.empty());
  }
  EXPECT_EQ(root.children[0].id, open_.Id());
  EXPECT_EQ(root.children[5].id, quit_.Id());

  // Starting from one entry gives that entry as the root of the reply. Reading leaves the revision
  // alone.
  auto [sameRevision, entry] = layout(login_.Id());
  EXPECT_EQ(sameRevision, revision);
  EXPECT_EQ(entry.id, login_.Id());
  EXPECT_EQ(entry.props, expected[1]);

  // Depth 0 means the entry itself without its children.
  EXPECT_TRUE(layout(0, 0).second.children.empty());
  // With a list of names only those properties come back. The root and the separator have no label
  // and so come back with none at all.
  auto labels = layout(0, -1, {"label"}).second;
  EXPECT_TRUE(labels.props.empty());
  EXPECT_EQ(labels.children[0].props, (Props{{"label", "s:Open_Tarvel"}}));
  EXPECT_TRUE(labels.children[2].props.empty());
}

TEST_F(TrayTest, GroupPropertiesAndSingleProperties) {
  auto reply = menu("GetGroupProperties", "aias", [&](sd_bus_message* m) {
    // There is no entry 999; it is left out of the reply while the other two are still answered.
    int32_t ids[] = {disabled_.Id(), 999, login_.Id()};
    // The size is in bytes, 12 for these three ids.
    int k = sd_bus_message_append_array(m, 'i', ids, sizeof ids);
    // An array of no names asks for all properties.
    return k < 0 ? k : sd_bus_message_append(m, "as", 0);
  });
  ASSERT_TRUE(reply);
  std::map<int, Props> got;
  sd_bus_message* m = reply.get();
  sd_bus_message_enter_container(m, 'a', "(ia{sv})");
  while (sd_bus_message_enter_container(m, 'r', "ia{sv}") > 0) {
    int32_t id = 0;
    sd_bus_message_read(m, "i", &id);
    got[id] = readProps(m);
    sd_bus_message_exit_container(m);
  }
  EXPECT_EQ(
      got,
      (std::map<int, Props>{
          {disabled_.Id(), {{"label", "s:Line one"}, {"enabled", "b:false"}}},
          {login_.Id(), {{"label", "s:Start at Login"}, {"toggle-type", "s:checkmark"}, {"toggle-state", "i:1"}}}}));

  // Gives an empty string when the call is refused, which can't be mistaken for a value since
  // those start with their type.
  auto property = [&](int id, const char* name, std::string* error = nullptr) {
    auto r = menu(
        "GetProperty", "is", [&](sd_bus_message* m) { return sd_bus_message_append(m, "is", id, name); }, error);
    return r ? readValue(r.get()) : std::string();
  };
  EXPECT_EQ(property(open_.Id(), "label"), "s:Open_Tarvel");
  EXPECT_EQ(property(disabled_.Id(), "enabled"), "b:false");
  // Asked for by name, a default is spelled out: the layout leaves visible out for this entry,
  // GetProperty answers true.
  EXPECT_EQ(property(open_.Id(), "visible"), "b:true");
  EXPECT_EQ(property(hidden_.Id(), "visible"), "b:false");
  std::string error;
  property(open_.Id(), "no-such-property", &error);
  EXPECT_EQ(error, "org.freedesktop.DBus.Error.InvalidArgs");
}

TEST_F(TrayTest, EventsWithAnyDataBecomeClicksInOrder) {
  EXPECT_EQ(sendEvent(open_.Id(), "clicked", int32Data(0)), "");     // GTK sends an int32
  EXPECT_EQ(sendEvent(login_.Id(), "clicked", stringData("")), "");  // lxqt a string
  EXPECT_EQ(sendEvent(quit_.Id(), "hovered", int32Data(0)), "");     // not a click
  EXPECT_EQ(nextClick(), open_.Id());
  EXPECT_EQ(nextClick(), login_.Id());

  auto reply = menu("EventGroup", "a(isvu)", [&](sd_bus_message* m) {
    int k = sd_bus_message_open_container(m, 'a', "(isvu)");
    // The unknown id stands in the middle to show that the group goes on after it. The reply lists
    // only the ids not found, here 999.
    for (int id : {quit_.Id(), 999, open_.Id()}) {
      if (k >= 0) k = sd_bus_message_open_container(m, 'r', "isvu");
      if (k >= 0) k = sd_bus_message_append(m, "isvu", id, "clicked", "i", 0, 0u);
      if (k >= 0) k = sd_bus_message_close_container(m);
    }
    return k < 0 ? k : sd_bus_message_close_container(m);
  });
  ASSERT_TRUE(reply);
  EXPECT_EQ(readInts(reply.get()), std::vector<int>{999});
  EXPECT_EQ(nextClick(), quit_.Id());
  EXPECT_TRUE(open_.WaitClick({}));  // this entry's own queue
}

TEST_F(TrayTest, AboutToShowNeedsNoUpdate) {
  auto single = menu("AboutToShow", "i", [](sd_bus_message* m) { return sd_bus_message_append(m, "i", 0); });
  ASSERT_TRUE(single);
  // sd-bus writes a "b" into an int. Starting at -1 keeps a read that failed apart from a false.
  int needed = -1;
  sd_bus_message_read(single.get(), "b", &needed);
  EXPECT_EQ(needed, 0);

  auto group = menu("AboutToShowGroup", "ai", [&](sd_bus_message* m) {
    int32_t ids[] = {0, open_.Id(), 999};
    return sd_bus_message_append_array(m, 'i', ids, sizeof ids);
  });
  ASSERT_TRUE(group);
  // The reply holds two arrays, first the entries that need an update, then the ids not found, so
  // the order of these two reads matters.
  EXPECT_TRUE(readInts(group.get()).empty());
  EXPECT_EQ(readInts(group.get()), std::vector<int>{999});
}

TEST_F(TrayTest, PropertyChangesAreAnnounced) {
  ASSERT_TRUE(client_->Watch("type='signal',interface='com.canonical.dbusmenu'"));
  ASSERT_TRUE(client_->Watch("type='signal',interface='org.kde.StatusNotifierItem'"));
  // Compared with the revision at the end: new property values must not look like a new structure.
  uint32_t before = layout().first;
  // The entry's id and properties from the next ItemsPropertiesUpdated.
  auto updated = [&]() -> std::pair<int, Props> {
    auto signal = client_->WaitSignal("ItemsPropertiesUpdated");
    // 0 is the root's id and matches none of the entries, so a signal that doesn't come fails the
    // comparison in the test.
    if (!signal) return {0, {}};
    sd_bus_message* m = signal.get();
    EXPECT_GT(sd_bus_message_enter_container(m, 'a', "(ia{sv})"), 0);
    EXPECT_GT(sd_bus_message_enter_container(m, 'r', "ia{sv}"), 0);
    int32_t id = 0;
    sd_bus_message_read(m, "i", &id);
    return {id, readProps(m)};
  };
  open_.SetTitle("Open the page");
  auto [id, p] = updated();
  EXPECT_EQ(id, open_.Id());
  EXPECT_EQ(p["label"], "s:Open the page");
  // The signal carries enabled although it is at its default, unlike the layout. A host that knew
  // the entry as disabled has to be told when it changes back.
  EXPECT_EQ(p["enabled"], "b:true");
  disabled_.Enable();
  auto [id2, p2] = updated();
  EXPECT_EQ(id2, disabled_.Id());
  EXPECT_EQ(p2["enabled"], "b:true");
  open_.SetTitle("Open the page");  // no change, no signal: the next one is the check's
  login_.Uncheck();
  auto [id3, p3] = updated();
  EXPECT_EQ(id3, login_.Id());
  EXPECT_EQ(p3["toggle-state"], "i:0");
  EXPECT_EQ(layout().second.children[0].props["label"], "s:Open the page");
  EXPECT_EQ(layout().first, before) << "a property change is no change of structure";

  tray_.SetTitle("Tarvel Vero 2");
  EXPECT_TRUE(client_->WaitSignal("NewTitle"));
  EXPECT_EQ(getAll("/StatusNotifierItem", "org.kde.StatusNotifierItem")["Title"], "s:Tarvel Vero 2");
  tray_.SetTooltip("Tarvel Vero: Found");
  EXPECT_TRUE(client_->WaitSignal("NewToolTip"));
}

// A host that reads the menu while a batch is open finds none of its
// changes, and is then told of all of them at once.
TEST_F(TrayTest, ABatchReachesTheHostWhole) {
  ASSERT_TRUE(client_->Watch("type='signal',interface='com.canonical.dbusmenu',member='ItemsPropertiesUpdated'"));
  {
    systray::Tray::Batch batch(tray_);
    open_.SetTitle("Open the page");
    // Each read is a round trip through the loop, which has the first
    // change waiting for it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(layout().second.children[0].props["label"], "s:Open_Tarvel") << i;
    quit_.SetTitle("Quit now");
  }
  auto signal = client_->WaitSignal("ItemsPropertiesUpdated");
  ASSERT_TRUE(signal);
  sd_bus_message* m = signal.get();
  std::vector<int> ids;
  ASSERT_GT(sd_bus_message_enter_container(m, 'a', "(ia{sv})"), 0);
  while (sd_bus_message_enter_container(m, 'r', "ia{sv}") > 0) {
    int32_t id = 0;
    sd_bus_message_read(m, "i", &id);
    ids.push_back(id);
    readProps(m);
    sd_bus_message_exit_container(m);
  }
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<int>{open_.Id(), quit_.Id()}));
  auto root = layout().second;
  EXPECT_EQ(root.children[0].props["label"], "s:Open the page");
  EXPECT_EQ(root.children[5].props["label"], "s:Quit now");
}

TEST_F(TrayTest, NewEntriesRaiseTheRevision) {
  ASSERT_TRUE(client_->Watch("type='signal',interface='com.canonical.dbusmenu',member='LayoutUpdated'"));
  uint32_t before = layout().first;
  // Two rounds show that the revision rises with each new entry and not just once.
  for (int round = 1; round <= 2; ++round) {
    tray_.Add("More " + std::to_string(round));
    auto signal = client_->WaitSignal("LayoutUpdated");
    ASSERT_TRUE(signal);
    uint32_t revision = 0;
    int32_t parent = -1;
    sd_bus_message_read(signal.get(), "ui", &revision, &parent);
    EXPECT_GT(revision, before);
    EXPECT_EQ(parent, 0);
    auto [reported, root] = layout();
    // The revision in the signal has to be the one the next layout reports, so a host can tell
    // that it is up to date.
    EXPECT_EQ(reported, revision);
    EXPECT_EQ(root.children.back().props["label"], "s:More " + std::to_string(round));
    // The next round has to go beyond this revision, not just beyond the first.
    before = revision;
  }
}

TEST_F(TrayTest, RegistersAgainWhenTheWatcherComesBack) {
  watcher_.Stop();
  ASSERT_TRUE(watcher_.Start());
  // The first registration was the one in SetUp, so this waits for the second. The name must be
  // the same, as hosts address the item by it.
  auto again = watcher_.WaitForRegistrations(2);
  ASSERT_TRUE(again) << "the item did not register with the new watcher";
  EXPECT_EQ(*again, item_);
}

TEST_F(TrayTest, BadInputGetsAnErrorOrNothing) {
  std::string error;
  // An id that doesn't exist is an error, while the hidden entry, the disabled one and the
  // separator below take the event without an error and without a click.
  EXPECT_EQ(sendEvent(4242, "clicked", int32Data(0)), "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(sendEvent(hidden_.Id(), "clicked", int32Data(0)), "");
  EXPECT_EQ(sendEvent(disabled_.Id(), "clicked", int32Data(0)), "");
  // No Entry is kept for the separator, so its id has to come from the layout.
  int separator = layout().second.children.at(2).id;
  EXPECT_EQ(sendEvent(separator, "clicked", int32Data(0)), "") << "the separator";

  struct Case {
    const char* member;
    const char* types;
    Args args;
  };
  // Each case sends a known method arguments of the wrong types or none, such as Event with a
  // string where the variant belongs; the last calls a method that doesn't exist. Only the
  // presence of an error is checked, not its name.
  std::vector<Case> wrongTypes = {
      {"Event", "issu", [](sd_bus_message* m) { return sd_bus_message_append(m, "issu", 1, "clicked", "", 0u); }},
      {"Event", "is", [](sd_bus_message* m) { return sd_bus_message_append(m, "is", 1, "clicked"); }},
      {"GetLayout", "s", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "0"); }},
      {"GetGroupProperties", "as", [](sd_bus_message* m) { return sd_bus_message_append(m, "as", 1, "1"); }},
      {"EventGroup", "a(isu)", [](sd_bus_message* m) { return sd_bus_message_append(m, "a(isu)", 1, 1, "c", 0u); }},
      {"AboutToShow", "u", [](sd_bus_message* m) { return sd_bus_message_append(m, "u", 1u); }},
      {"AboutToShowGroup", "", nullptr},
      {"NoSuchMethod", "", nullptr},
  };
  for (const Case& c : wrongTypes) {
    // A call that succeeds wouldn't touch error, and the name left by the case before would pass
    // for this one's.
    error.clear();
    EXPECT_FALSE(menu(c.member, c.types, c.args, &error)) << c.member << "(" << c.types << ")";
    EXPECT_FALSE(error.empty()) << c.member << "(" << c.types << ")";
  }
  for (const char* member : {"AboutToShow", "GetProperty"}) {
    error.clear();
    menu(
        member, "i",
        [member](sd_bus_message* m) {
          return std::strcmp(member, "AboutToShow") == 0 ? sd_bus_message_append(m, "i", 777)
                                                         : sd_bus_message_append(m, "is", 777, "label");
        },
        &error);
    EXPECT_EQ(error, "org.freedesktop.DBus.Error.InvalidArgs") << member;
  }
  error.clear();
  // The 0 is the number of names in the array, so only the unknown parent 777 can be the reason
  // for the refusal.
  menu(
      "GetLayout", "iias", [](sd_bus_message* m) { return sd_bus_message_append(m, "iias", 777, -1, 0); }, &error);
  EXPECT_EQ(error, "org.freedesktop.DBus.Error.InvalidArgs");
  error.clear();
  call(
      "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "s",
      [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "x"); }, &error);
  EXPECT_FALSE(error.empty());

  // None of that became a click, and the menu still works.
  EXPECT_EQ(sendEvent(quit_.Id(), "clicked", int32Data(0)), "");
  // Clicks come out in the order they went in, so one queued by the hidden or the disabled entry
  // above would be returned here in place of quit_.
  EXPECT_EQ(nextClick(), quit_.Id());
  EXPECT_EQ(layout().second.children.size(), 6u);
}

TEST_F(TrayTest, ClickStormIsHandledInOrderWithoutNewThreads) {
  // Counted after SetUp, so the thread that runs the tray is already included.
  int threads = testsupport::ThreadCount();
  constexpr int clicks = 600;
  std::vector<int> sent;
  // Open, login and quit in turn, 200 clicks each, so that a swap between neighbours shows in the
  // comparison.
  for (int i = 0; i < clicks; ++i) sent.push_back(i % 3 == 0 ? open_.Id() : (i % 3 == 1 ? login_.Id() : quit_.Id()));
  // Sent without waiting for each answer, as fast as the bus takes them.
  for (int id : sent) {
    sd_bus_message* raw = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(client_->get(), &raw, item_.c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                             "Event"),
              0);
    Message m(raw);
    ASSERT_GE(sd_bus_message_append(m.get(), "isvu", id, "clicked", "i", 0, 0u), 0);
    // Without a slot and a callback nothing here waits for the answer, so the messages go out back
    // to back.
    ASSERT_GE(sd_bus_call_async(client_->get(), nullptr, m.get(), nullptr, nullptr, 0), 0);
  }
  // Messages may still wait in the client's own queue, and nextClick doesn't work on this
  // connection. Without the flush the last clicks might never leave.
  ASSERT_GE(sd_bus_flush(client_->get()), 0);
  std::vector<int> got;
  for (int i = 0; i < clicks; ++i) {
    int id = nextClick();
    // Stops at the first click that doesn't come. Going on could cost 10 seconds for each one
    // missing, and the shorter list fails the comparison anyway.
    if (id == 0) break;
    got.push_back(id);
  }
  EXPECT_EQ(got, sent);
  // The timer threads of nextClick are joined before it returns, so they don't add to the count.
  EXPECT_TRUE(testsupport::ThreadsBackTo(threads))
      << testsupport::ThreadCount() << " threads, " << threads << " before";
  EXPECT_EQ(layout().second.children.size(), 6u) << "the loop still answers";
}

TEST_F(TrayTest, QuitEndsTheRunAndTheClickWaits) {
  // This may start to wait before or after Quit, and in both cases has to return without a click.
  // The {} token never asks for a stop, so only the end of the tray can release it.
  std::jthread waiter([this] { EXPECT_FALSE(quit_.WaitClick({})); });
  tray_.Quit();
  // A second Quit has to be harmless; TearDown calls it once more.
  tray_.Quit();
  ASSERT_EQ(exited_.get_future().wait_for(10s), std::future_status::ready);
  auto result = runResult_.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  // An end asked for by Quit counts as success, unlike a Run that finds no bus.
  EXPECT_TRUE(result.get());
  waiter.join();
  // A wait that begins after the end returns without a click instead of blocking.
  EXPECT_FALSE(open_.WaitClick({}));
  open_.SetTitle("after the end");  // dropped, not a crash
}

TEST_F(TrayTest, LosingTheBusEndsTheRun) {
  bus_.reset();  // the daemon is killed
  // Nobody has called Quit here, so the second callback of Run has to come from the loss of the
  // connection alone.
  ASSERT_EQ(exited_.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(quit_.WaitClick({}));
}

TEST(TrayWithoutBus, RunFailsWithoutCallingBack) {
  testsupport::TempDir dir;
  const char* old = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because setenv may invalidate the pointer that getenv returned; after that, old only
  // tells whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.Path() / "none").string()).c_str(), 1);
  systray::Tray tray({.id = "x", .log = {}});
  bool called = false;
  // Run can be called on the test's own thread here, since it returns as soon as connecting fails:
  // nothing listens at a path in a fresh folder.
  auto result = tray.Run([&] { called = true; }, [&] { called = true; });
  // Restored before the checks, so that later tests in this process don't inherit the dead
  // address. A variable that wasn't set is removed again.
  if (old) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_FALSE(result);
  EXPECT_FALSE(called);
}

}  // namespace
