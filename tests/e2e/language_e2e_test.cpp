// ctest-labels: threads
// Tarvel Vero in Italian and German end to end, with the build tree's
// catalogs (TARVEL_LOCALEDIR): the get and list commands against the
// simulator, and the tray on a private session bus with the stand-in
// notification server and tray host, its menu, tooltip, welcome and About.
// What other programs read stays English in every language: the headless
// mode's lines and the bridge's JSON, and LANG=C keeps everything English whatever LANGUAGE says.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fake_desktop.h"
#include "support/fake_watcher.h"
#include "support/installed_copy.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/tray_host.h"

using namespace testsupport;
using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

const std::string localeDir = std::string(TARVEL_BUILD_DIR) + "/po/locale";

// One language as the tests read it.
struct Language {
  std::string code;
  std::string done;        // get's last line after saving three sessions
  std::string header;      // the first line of list
  std::string noSession;   // the start of get's error for a name the logger lacks
  std::string found;       // the menu's first line, the MyChron found on loopback
  std::string openTarvel;  // menu entries
  std::string quit;
  std::string welcome;      // the welcome's title
  std::string welcomeBits;  // words of its body, the logger's menu words among them
  std::string yes, notNow;  // the welcome question's buttons
  std::string about;        // About's title
  std::string reset;        // the notice of a settings file that could not be understood
  std::string resetBody;    // the start of its body
};

const std::vector<Language> languages = {
    {.code = "it",
     .done = "Fatto: 3 salvate. Trascina i file .xrz su Tarvel per aprirli.\n",
     .header = "Nome          Data        Ora       Giri  Migliore   Dimensione",
     .noSession = "Il MyChron non ha nessuna sessione chiamata nothere.xrz.",
     .found = "MyChron trovato su 127.0.0.1",
     .openTarvel = "Apri Tarvel",
     .quit = "Esci da Tarvel Vero",
     .welcome = "Tarvel Vero è in esecuzione",
     .welcomeBits = "(Menu > Wi-Fi: AUTO o ON)",
     .yes = "Sì",
     .notNow = "Non ora",
     .about = "Informazioni su Tarvel Vero",
     .reset = "Le impostazioni sono state azzerate",
     .resetBody = "Il file delle impostazioni non era comprensibile, quindi è stato conservato come "},
    {.code = "de",
     .done = "Fertig: 3 gespeichert. Ziehen Sie die .xrz-Dateien auf Tarvel, um sie zu öffnen.\n",
     .header = "Name          Datum       Zeit      Rdn.  Beste      Größe",
     .noSession = "Auf dem MyChron gibt es keine Session namens nothere.xrz.",
     .found = "MyChron gefunden unter 127.0.0.1",
     .openTarvel = "Tarvel öffnen",
     .quit = "Tarvel Vero beenden",
     .welcome = "Tarvel Vero läuft",
     .welcomeBits = "(Menu > Wi-Fi: AUTO oder ON)",
     .yes = "Ja",
     .notNow = "Nicht jetzt",
     .about = "Über Tarvel Vero",
     .reset = "Die Einstellungen wurden zurückgesetzt",
     .resetBody = "Die Einstellungsdatei war nicht verständlich, daher wurde sie als "},
};

// The simulator executable with three sessions; its ports.
struct Simulator {
  std::optional<Process> process;
  int tcp = 0, udp = 0;

  void Start() {
    auto sim = Process::Start(TARVEL_SIM_BIN, {"--generate", "3", "--session-size", "20000"});
    ASSERT_TRUE(sim) << sim.error();
    auto ready = sim->ReadLine(std::chrono::seconds(20));
    ASSERT_TRUE(ready);
    ASSERT_EQ(std::sscanf(ready->c_str(), "listening tcp=%d udp=%d", &tcp, &udp), 2) << *ready;
    process.emplace(std::move(*sim));
  }
  std::string Device() const { return fmt::format("127.0.0.1:{}", tcp ? tcp : 9); }
};

class Languages : public testing::Test {
 protected:
  // The variables of every run: loopback only, a home of the test's own,
  // the build tree's catalogs and the language asked for.
  std::vector<std::pair<std::string, std::string>> environment(const std::string& language,
                                                               const std::string& lang = "C.UTF-8") const {
    return {{"HOME", home_.Path().string()},
            {"XDG_CONFIG_HOME", (home_.Path() / ".config").string()},
            {"XDG_STATE_HOME", (home_.Path() / ".state").string()},
            {"XDG_RUNTIME_DIR", home_.Path().string()},
            {"DUZIROR_EVED_DEVICE", sim_.Device()},
            {"DUZIROR_EVED_KEEPALIVE_PORT", std::to_string(sim_.udp ? sim_.udp : 9)},
            {"DUZIROR_EVED_RETRY_DELAY_MS", "20"},
            {"DUZIROR_EVED_TIMEOUT_MS", "3000"},
            {"TARVEL_LOCALEDIR", localeDir},
            {"LANG", lang},
            {"LANGUAGE", language}};
  }

  RunResult link(std::vector<std::string> args, const std::string& language, const std::string& lang = "C.UTF-8") {
    args.insert(args.begin() + 1, {"--device", sim_.Device()});
    RunOptions ro;
    ro.env = environment(language, lang);
    ro.unset = {"LC_ALL", "LC_MESSAGES", "DUZIROR_EVED_ATTEMPTS"};
    auto r = run(TARVEL_LINK_BIN, args, ro);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : RunResult{};
  }

  TempDir home_;
  Simulator sim_;
};

TEST_F(Languages, GetAndListSpeakTheLanguageAndCStaysEnglish) {
  sim_.Start();
  for (const Language& l : languages) {
    SCOPED_TRACE(l.code);
    fs::path out = home_.Path() / ("out-" + l.code);
    auto list = link({"list"}, l.code);
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_TRUE(list.out.starts_with(l.header + "\n")) << list.out;

    auto got = link({"get", "all", "-o", out.string()}, l.code);
    EXPECT_EQ(got.exitCode, 0) << got.err;
    EXPECT_TRUE(got.out.ends_with(l.done)) << got.out;

    auto missing = link({"get", "nothere", "-o", out.string()}, l.code);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_THAT(missing.err, HasSubstr(l.noSession));

    auto usage = link({"--bogus"}, l.code);
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_THAT(usage.err, HasSubstr("Menu > Wi-Fi")) << "the logger's own words stay as it shows them";
    EXPECT_THAT(usage.err, Not(HasSubstr("Usage:")));
  }
  // glibc reads LANGUAGE only when the locale is not C: the texts stay
  // English byte for byte.
  fs::path out = home_.Path() / "out-c";
  auto english = link({"get", "all", "-o", out.string()}, "it", "C");
  EXPECT_TRUE(english.out.ends_with("Done: 3 saved. Drop the .xrz files onto Tarvel to open them.\n")) << english.out;
  auto englishList = link({"list"}, "de", "C");
  EXPECT_TRUE(englishList.out.starts_with("Name          Date        Time      Laps  Best       Size\n"))
      << englishList.out;
}

TEST_F(Languages, HeadlessLinesAndTheBridgesJsonStayEnglish) {
  // No logger at all: the bridge's error and advice are the page's, in English.
  int port = freePort();
  auto env = environment("it");
  env.emplace_back("DUZIROR_EVED_ATTEMPTS", "1");
  auto p = Process::Start(TARVEL_LINK_BIN, {"--headless", "--device", sim_.Device(), "--port", std::to_string(port)},
                          {.env = env, .unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "LC_ALL"}});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->ReadLine(std::chrono::seconds(20)), fmt::format("ready: http://127.0.0.1:{}", port));
  auto state = p->ReadLine(std::chrono::seconds(20));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->starts_with("state: ")) << *state;
  EXPECT_THAT(*state, testing::AnyOf(HasSubstr("Waiting for a MyChron"), HasSubstr("No MyChron answering"),
                                     HasSubstr("Starting…")));

  auto listed = roundTrip(port, request("GET", "/sessions", port, {"Origin: https://tarvel.app"}),
                          std::chrono::seconds(60));
  ASSERT_EQ(listed.status, 502) << listed.raw;
  auto body = nlohmann::json::parse(listed.body);
  EXPECT_EQ(body["error"], "unreachable");
  std::string message = body["message"];
  EXPECT_THAT(message, HasSubstr("refused the connection")) << message;
  EXPECT_THAT(std::string(body["advice"]), HasSubstr("Check this computer")) << body.dump();
  p->SendSignal(SIGTERM);
  p->WaitForExit(std::chrono::seconds(20));
}

TEST_F(Languages, TrayMenuTooltipWelcomeAndAbout) {
  auto bus = PrivateBus::Start();
  ASSERT_TRUE(bus) << bus.error();
  bus->ExportAddress();
  // A server that draws buttons, so that the welcome's question shows its own.
  auto desktop = FakeDesktop::Start(bus->Address(), {.capabilities = {"body", "actions"}});
  ASSERT_TRUE(desktop) << desktop.error();
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.Start());
  TempDir stubs;  // xdg-open does nothing here
  auto stub = stubs.Write("xdg-open", "#!/bin/sh\nexit 0\n");
  ::chmod(stub.c_str(), 0755);
  sim_.Start();

  for (const Language& l : languages) {
    SCOPED_TRACE(l.code);
    std::size_t told = (*desktop)->Notifications().size();
    std::size_t registered = watcher.Registrations().size();
    auto env = environment(l.code);
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus->Address());
    env.emplace_back("PATH", stubs.Path().string() + ":/usr/bin:/bin");
    // A home of its own per language, so that each run is a first run.
    fs::path home = home_.Path() / l.code;
    for (auto& [k, v] : env)
      if (k == "HOME" || k == "XDG_RUNTIME_DIR") v = home.string();
    for (auto& [k, v] : env)
      if (k == "XDG_CONFIG_HOME") v = (home / ".config").string();
    fs::create_directories(home);
    // A copy outside /tmp when the build is there: from a temporary folder
    // the welcome asks no question.
    auto app = Process::Start(testsupport::InstalledBinary(),
                              {"--device", sim_.Device(), "--port", std::to_string(freePort())},
                              {.env = env, .unset = {"DISPLAY", "WAYLAND_DISPLAY", "TMPDIR", "LC_ALL"}});
    ASSERT_TRUE(app) << app.error();
    auto name = watcher.WaitForRegistrations(registered + 1, std::chrono::seconds(20));
    ASSERT_TRUE(name) << app->Output(Stream::Err);
    auto host = TrayHost::Connect(bus->Address(), *name);
    ASSERT_TRUE(host) << host.error();

    auto [found, menu] = host->WaitMenu(
        [&](const std::vector<HostEntry>& m) { return !m.empty() && shownLabel(m[0].label) == l.found; });
    EXPECT_TRUE(found) << testing::PrintToString(TrayHost::Shown(menu));
    EXPECT_TRUE(TrayHost::find(menu, l.openTarvel)) << testing::PrintToString(TrayHost::Shown(menu));
    EXPECT_TRUE(TrayHost::find(menu, l.quit)) << testing::PrintToString(TrayHost::Shown(menu));
    auto tip = host->Tooltip();
    ASSERT_TRUE(tip) << tip.error();
    EXPECT_EQ(*tip, "Tarvel Vero: " + l.found);

    // The welcome asks on the first run, with its buttons in the language.
    ASSERT_TRUE((*desktop)->WaitForNotifications(told + 1, std::chrono::seconds(20)));
    auto welcome = (*desktop)->Notifications()[told];
    EXPECT_EQ(welcome.summary, l.welcome);
    EXPECT_THAT(welcome.body, HasSubstr(l.welcomeBits));
    EXPECT_THAT(welcome.actions, testing::IsSupersetOf({l.yes, l.notNow}));

    auto about = TrayHost::find(menu, l.about);
    ASSERT_TRUE(about) << testing::PrintToString(TrayHost::Shown(menu));
    ASSERT_TRUE(host->Click(about->id));
    bool shown = false;
    for (std::size_t seen = told + 1; !shown && (*desktop)->WaitForNotifications(seen + 1, std::chrono::seconds(20));
         ++seen) {
      shown = (*desktop)->Notifications()[seen].summary == l.about;
    }
    EXPECT_TRUE(shown) << "no About notification titled " << l.about;

    app->SendSignal(SIGTERM);
    auto ended = app->WaitForExit(std::chrono::seconds(20));
    EXPECT_TRUE(ended) << app->Output(Stream::Err);
  }
}

// A settings file that cannot be understood is told in the language, with
// the name it was kept under; under LANG=C the notice stays English.
TEST_F(Languages, TheSettingsResetNotice) {
  auto bus = PrivateBus::Start();
  ASSERT_TRUE(bus) << bus.error();
  bus->ExportAddress();
  auto desktop = FakeDesktop::Start(bus->Address(), {});
  ASSERT_TRUE(desktop) << desktop.error();
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.Start());
  struct Case {
    std::string language, lang, title, body;
  };
  std::vector<Case> cases;
  for (const Language& l : languages) cases.push_back({l.code, "C.UTF-8", l.reset, l.resetBody});
  cases.push_back({"it", "C", "Settings were reset", "The settings file could not be understood, so it was kept as "});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language + " " + c.lang);
    std::size_t registered = watcher.Registrations().size();
    fs::path home = home_.Path() / ("reset-" + c.language + "-" + c.lang);
    fs::path folder = home / ".config" / "tarvel-link";
    fs::create_directories(folder);
    std::FILE* f = std::fopen((folder / "settings").c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("save-new-sessions-automatically=perhaps\n", f);
    std::fclose(f);
    auto env = environment(c.language, c.lang);
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus->Address());
    for (auto& [k, v] : env) {
      if (k == "HOME" || k == "XDG_RUNTIME_DIR") v = home.string();
      if (k == "XDG_CONFIG_HOME") v = (home / ".config").string();
    }
    // A copy outside /tmp when the build is there: from a temporary folder
    // the welcome asks no question.
    auto app = Process::Start(testsupport::InstalledBinary(),
                              {"--device", sim_.Device(), "--port", std::to_string(freePort())},
                              {.env = env, .unset = {"DISPLAY", "WAYLAND_DISPLAY", "TMPDIR", "LC_ALL"}});
    ASSERT_TRUE(app) << app.error();
    ASSERT_TRUE(watcher.WaitForRegistrations(registered + 1, std::chrono::seconds(20))) << app->Output(Stream::Err);
    std::optional<NotifyCall> told;
    for (std::size_t seen = 0; !told && (*desktop)->WaitForNotifications(seen + 1, std::chrono::seconds(20)); ++seen) {
      auto n = (*desktop)->Notifications()[seen];
      if (n.summary == c.title) told = n;
    }
    ASSERT_TRUE(told) << "no notice titled " << c.title;
    EXPECT_TRUE(told->body.starts_with(c.body)) << told->body;
    EXPECT_THAT(told->body, HasSubstr((folder / "settings.broken").string()));
    app->SendSignal(SIGTERM);
    EXPECT_TRUE(app->WaitForExit(std::chrono::seconds(20))) << app->Output(Stream::Err);
  }
}

}  // namespace
