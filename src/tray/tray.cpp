// The tray mode's entry, the mode without a desktop session, and the menu:
// building it, rendering states into it, and taking its clicks. What the
// clicks start (saving, the check, start at login, the welcome) is in
// actions.cpp.
#include "tray/tray.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "app/signals.h"
#include "base/language.h"
#include "base/log.h"
#include "base/thread.h"
#include "desktop/desktop.h"
#include "desktop/settings.h"
#include "icon/icon.h"
#include "store/folder.h"
#include "tray/model.h"
#include "wifi/nm.h"

namespace tray {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t logLimit = 2 * 1024 * 1024;
// The eight status lines, and two more for the block's padding: the line
// kept for the outcome and the place of Try Again or Stop.
constexpr std::size_t statusLineCount = 10;
// How long quitting waits for what is still being shown: no longer than one
// notification may take.
constexpr std::chrono::milliseconds finishLimit = desktop::notifyTimeout;

// The sizes the icon is published in: 48 for most panels, 24 beside it so
// that a small panel need not scale the large one down.
constexpr int iconSizes[] = {48, 24};

// The installed program's icon theme, looked up once.
const std::string& iconTheme() {
  // The static is set on the first call, and C++ guards that call, so the constructor and later
  // renders on other threads may share it. Icons installed while the program runs count only after
  // a restart.
  static const std::string theme = symbolicIconTheme(desktop::ExePath());
  return theme;
}

std::vector<systray::Image> iconImages(icon::Kind kind) {
  std::vector<systray::Image> out;
  for (int size : iconSizes) {
    icon::Image image = icon::Tray(kind, size);
    out.push_back({.width = size, .height = size, .rgba = std::move(image.pixels)});
  }
  return out;
}

}  // namespace

// All or nothing: each of the four looks needs both its SVG and its PNG, eight files in all.
// Render names theme icons whenever this path is not empty, so a theme with one look missing would
// leave that look without an icon by name.
std::string symbolicIconTheme(const std::string& exePath) {
  namespace fs = std::filesystem;
  // The first parent_path drops the program's file name, the second its directory: /usr/bin/x
  // gives /usr, and so /usr/share/icons.
  fs::path icons = fs::path(exePath).parent_path().parent_path() / "share" / "icons";
  std::error_code ec;
  for (icon::Kind kind : {icon::Kind::Idle, icon::Kind::Found, icon::Kind::Busy, icon::Kind::Failed}) {
    auto symbolic = icons / "hicolor" / "scalable" / "apps" / (std::string(icon::SymbolicName(kind)) + ".svg");
    auto colour = icons / "hicolor" / "48x48" / "apps" / (std::string(icon::ThemeName(kind)) + ".png");
    // The overloads with an error code make a path that cannot be examined count as missing, where
    // the others would throw.
    if (!fs::is_regular_file(symbolic, ec) || !fs::is_regular_file(colour, ec)) return {};
  }
  return icons.string();
}

std::string dashboardAddress() {
  std::string site = TARVEL_SITE_URL;
  while (site.ends_with('/')) site.pop_back();
  return site + "/dashboard?duziror-eved=on";
}

int withoutTray(int port, const vero::Config& config) {
  std::fputs(
      _("No desktop session was found, so there is no tray icon. Tarvel can still reach Tarvel Vero while this runs; "
        "press Ctrl-C to stop.\n"),
      stderr);
  app::BlockSignals(app::Signals::Quit);  // before the controller starts its threads
  auto controller = app::NewController(port, config);
  controller->Start();
  if (!controller->BridgeRunning()) {
    // The first look may still be logging: the reason comes after it, last.
    std::string why = controller->State().Detail();
    controller->Shutdown();
    std::fputs((why + "\n").c_str(), stderr);
    return 1;
  }
  vero::Infof("app", "running without a tray on http://127.0.0.1:{}", port);
  app::WaitForQuit();
  controller->Stop();
  return 0;
}

int Run(int port, const vero::Config& config) {
  // Logging comes before the single-instance test so that a second copy's message reaches the log
  // as well. The result is kept because without a log file the menu gets an empty path and hides
  // Open Log.
  bool logged = vero::LogToFile(desktop::LogPath(), logLimit).has_value();
  if (!desktop::SingleInstance()) {
    vero::Infof("app", "another copy is already running; this one quits");
    desktop::Tell(_("Tarvel Vero is already running"), _("It is in the system tray, as a purple bolt."));
    // Without this wait the process could end before the notice has been sent.
    desktop::FlushNotifications();
    return 0;
  }
  // Tested before a controller is made here, since withoutTray must block the signals before any
  // thread starts.
  if (!desktop::HasSessionBus()) return withoutTray(port, config);
  std::shared_ptr<app::Controller> controller = app::NewController(port, config);
  vero::Infof("app", "Tarvel Vero {} started from {}", TARVEL_VERSION, desktop::ExePath());

  // The menu has to be owned by a shared_ptr: background calls shared_from_this, which throws on
  // an object that has no such owner.
  auto menu = std::make_shared<TrayMenu>(controller, logged ? desktop::LogPath() : std::string());
  auto ran = menu->TrayService().Run([&] { menu->Ready(); },
                                     [&] {
                                       controller->Stop();
                                       vero::Infof("app", "quit");
                                     });
  if (!ran) {
    // A bus that answers but will not take the item: serve without it.
    vero::Warnf("tray", "the tray icon could not be shown: {}", ran.error().Error());
    // The controller never started; its job thread, made before the signals
    // were blocked, ends with it.
    menu.reset();
    // The menu held a reference too, so both have to go before the old controller does.
    // withoutTray makes a new one for the same port.
    controller.reset();
    return withoutTray(port, config);
  }
  menu->Finish(finishLimit);
  return 0;
}

// Compares with what was last sent and takes no lock itself; buildMenu and Render call it with mu_
// held. A new Item counts as shown, enabled and unchecked.
void Item::Set(const std::string& newTitle, bool visible, bool enabled) {
  if (newTitle != title) {
    entry.SetTitle(desktop::EscapeMenu(newTitle));
    // The unescaped title is kept because the next call compares unescaped text; with the escaped
    // form stored, a title that escaping alters would be sent again at each render.
    title = newTitle;
  }
  // The stored flag is the opposite of the argument, so equal values mean a change: enabled true
  // with disabled true is an entry that is still grey and must be enabled.
  if (enabled == disabled) {
    enabled ? entry.Enable() : entry.Disable();
    disabled = !enabled;
  }
  if (visible == hidden) {
    visible ? entry.Show() : entry.Hide();
    hidden = !visible;
  }
}

void Item::Check(bool on) {
  if (on == checked) return;
  on ? entry.Check() : entry.Uncheck();
  checked = on;
}

// Members are set up in the order of their declaration, so tray_ exists before controller_. The
// menuOpening callback reads controller_ and must not run until the constructor has ended.
TrayMenu::TrayMenu(std::shared_ptr<app::Controller> controller, std::string logPath)
    : logPath_(std::move(logPath)),
      networks_(wifi::OpenNetworkManager().release()),
      tray_(systray::Options{.id = "tarvel-vero",
                             .iconThemePath = iconTheme(),
                             .log = [](std::string_view text) { vero::LogWriter{"tray"}.Write(text); },
                             .menuOpening =
                                 [this] {
                                   // A scan only when no logger network is in reach yet.
                                   auto wifi = controller_->State().Wifi;
                                   if (wifi.Usable && wifi.Joinable.empty() && wifi.Joined.empty()) networks_->Scan();
                                 }}),
      controller_(std::move(controller)) {}

TrayMenu::~TrayMenu() {
  // The listen thread uses controller_ and the lanes, which are declared after listener_ and so
  // destroyed before it. Leaving the join to the jthread's own destructor would come too late.
  listener_.request_stop();
  if (listener_.joinable() && listener_.get_id() != std::this_thread::get_id()) listener_.join();
}

Item TrayMenu::add(std::string title, std::string tooltip) {
  Item it;
  it.entry = tray_.Add(desktop::EscapeMenu(title), std::move(tooltip));
  it.title = std::move(title);
  return it;
}

void TrayMenu::Ready() {
  // The entries come first because the listen thread reads clicks_ without a lock; the array must
  // be complete before that thread starts and stay unchanged afterwards.
  buildMenu();
  listener_ = std::jthread([this](std::stop_token stop) {
    vero::NameThread("tray-clicks");
    listen(stop);
  });
  startController();
  tellFirstNotices();
}

void TrayMenu::buildMenu() {
  // The host, which may read the menu as soon as the item is registered,
  // finds it whole.
  systray::Tray::Batch batch(tray_);
  tray_.SetTitle("Tarvel Vero");
  tray_.SetTooltip("Tarvel Vero");
  {
    std::lock_guard lock(mu_);
    tip_ = "Tarvel Vero";
    for (std::size_t i = 0; i < statusLineCount; ++i) {
      Item line = add("");
      line.Set("", i == 0, false);
      text_.push_back(std::move(line));
    }
    tryAgain_ = add(_("Try Again"));
    tryAgain_.Set(tryAgain_.title, false, true);
    stop_ = add(_("Stop Download"));
    stop_.Set(stop_.title, false, true);
    tray_.AddSeparator();
    site_ = add(_("Open Tarvel"));
    for (auto& join : join_) {
      join = add(_("Join"));
      join.Set(join.title, false, true);
    }
    back_ = add(_("Back"));
    back_.Set(back_.title, false, true);
    save_ = add(_("Save New Sessions to Downloads"),
                vero::Tr("Saves every session on the MyChron that is not already in {}.", vero::DownloadsWords()));
    eachTimeOn_ = desktop::LoadSettings().SaveAutomatically;
    eachTime_.entry = tray_.AddCheckbox(
        _("Save New Sessions Automatically"),
        vero::Tr("Saves new sessions to {} each time the MyChron appears.", vero::DownloadsWords()), eachTimeOn_);
    eachTime_.title = _("Save New Sessions Automatically");
    eachTime_.checked = eachTimeOn_;
    joinByItselfOn_ = desktop::LoadSettings().JoinByItself;
    joinByItself_.entry = tray_.AddCheckbox(_("Join the MyChron's Wi-Fi by Itself"),
                                            _("Joins the MyChron's Wi-Fi when it appears, saves the new sessions "
                                              "and goes back to the network this computer was on."),
                                            joinByItselfOn_);
    joinByItself_.title = _("Join the MyChron's Wi-Fi by Itself");
    joinByItself_.checked = joinByItselfOn_;
    joinByItself_.Set(joinByItself_.title, false, true);
    check_ = add(
        _("Check the Connection\u2026"),
        vero::Tr("Walks through each step of reaching the MyChron and saves a report in {}.", vero::DownloadsWords()));
    tray_.AddSeparator();
    bool login = desktop::LoginEnabled();
    loginOn_ = login;
    login_.entry = tray_.AddCheckbox(_("Start at Login"), {}, login);
    login_.title = _("Start at Login");
    login_.checked = login;
    log_ = add(_("Open Log"));
    log_.Set(log_.title, !logPath_.empty(), true);
    about_ = add(_("About Tarvel Vero"));
    tray_.AddSeparator();
    quit_ = add(_("Quit Tarvel Vero"));
    clicks_ = {tryAgain_.entry, site_.entry,    save_.entry,    eachTime_.entry, stop_.entry,
               check_.entry,    login_.entry,   log_.entry,     about_.entry,    quit_.entry,
               join_[0].entry,  join_[1].entry, join_[2].entry, back_.entry,     joinByItself_.entry};
  }
}

void TrayMenu::startController() {
  std::weak_ptr<TrayMenu> self = weak_from_this();
  controller_->OnState = [self](const app::State&) {
    if (auto u = self.lock()) u->Render();
  };
  bool eachTime;
  {
    std::lock_guard lock(mu_);
    eachTime = eachTimeOn_;
  }
  // Before the first look, so that the first appearance counts.
  applyEachTime(eachTime);
  controller_->UseNetworks(*networks_);
  controller_->OnWifi = [self](const app::WifiEvent& event) {
    if (auto u = self.lock()) u->background([u, event] { u->wifiStep(event); });
  };
  bool joinByItself;
  {
    std::lock_guard lock(mu_);
    joinByItself = joinByItselfOn_;
  }
  applyJoinByItself(joinByItself);
  controller_->Start();
  Render();
}

void TrayMenu::tellFirstNotices() {
  if (!desktop::TrayVisible()) {
    background([] {
      desktop::Tell(_("Tarvel Vero is running without an icon"),
                    _("This desktop shows no tray icons. On GNOME, turn on the AppIndicator extension (in the "
                      "Extensions app). Tarvel can reach Tarvel Vero either way."));
    });
  }
  // Capturing plain this is enough, because the thread that background starts holds a shared_ptr
  // to the menu until the work has ended.
  if (desktop::FirstRun()) background([this] { Welcome(); });
}

void TrayMenu::Render() {
  std::lock_guard lock(mu_);
  if (text_.empty()) return;
  // The host reads the menu as a whole, never half-way through a render.
  systray::Tray::Batch batch(tray_);
  // The state is read under the lock, so that of two renders the later one
  // shows the later state: one that had read its state before the loop's
  // newer render would otherwise put the older state back for good.
  const app::State state = controller_->State();
  Model m = BuildModel(controller_->BridgeRunning(), loginOn_.load(), state);
  if (static_cast<int>(m.IconKind) != shown_) {
    // The colour look by name, for panels that draw theme icons in place of
    // the pixmaps; a host that asks for symbolic icons finds the look's
    // "-symbolic" sibling beside it.
    std::string name = iconTheme().empty() ? std::string() : std::string(icon::ThemeName(m.IconKind));
    // Each look is drawn when it is first shown, so start-up draws one.
    auto drawn = icons_.find(m.IconKind);
    if (drawn == icons_.end()) drawn = icons_.emplace(m.IconKind, iconImages(m.IconKind)).first;
    if (auto set = tray_.SetIcon(drawn->second, std::move(name)); !set)
      vero::Warnf("tray", "the icon was not set: {}", set.error().Error());
    shown_ = static_cast<int>(m.IconKind);
  }
  if (m.Tooltip != tip_) {
    tray_.SetTooltip(m.Tooltip);
    tip_ = m.Tooltip;
  }
  // The block never shrinks: blank lines take the place of what is gone.
  blockHeight_ = std::max(blockHeight_, m.BlockHeight);
  std::size_t shown = std::min(text_.size(), blockHeight_ - (m.ShowTryAgain || m.ShowStop ? 1 : 0));
  for (std::size_t i = 0; i < text_.size(); ++i) {
    if (i < m.StatusLines.size()) {
      text_[i].Set(m.StatusLines[i], true, false);
    } else if (i < shown) {
      text_[i].Set("", true, false);
    } else {
      text_[i].Set(text_[i].title, false, false);
    }
  }
  tryAgain_.Set(_("Try Again"), m.ShowTryAgain, true);
  save_.Set(_("Save New Sessions to Downloads"), true, m.SaveEnabled && !saving_);
  eachTime_.Check(eachTimeOn_);
  for (std::size_t i = 0; i < join_.size(); ++i) {
    bool visible = m.ShowWifi && i < m.JoinTitles.size();
    join_[i].Set(visible ? m.JoinTitles[i] : join_[i].title, visible, true);
    joinNetworks_[i] = visible ? state.Wifi.Joinable[i] : std::string();
  }
  back_.Set(m.BackTitle.empty() ? back_.title : m.BackTitle, m.ShowWifi && !m.BackTitle.empty(), true);
  joinByItself_.Set(joinByItself_.title, m.ShowWifi, true);
  joinByItself_.Check(joinByItselfOn_);
  stop_.Set(m.StopTitle, m.ShowStop, m.StopEnabled);
  check_.Set(_("Check the Connection\u2026"), true, m.CheckEnabled && !checking_);
  login_.Check(m.LoginChecked);
}

void TrayMenu::listen(std::stop_token stop) {
  // Clicks are handled one at a time, so a slow branch in handle delays the ones behind it; the
  // toggles therefore go to lanes.
  while (auto clicked = tray_.WaitClick(clicks_, stop)) {
    handle(*clicked);
    if (quitting_) return;
  }
}

void TrayMenu::handle(const systray::Entry& clicked) {
  if (clicked == tryAgain_.entry) {
    controller_->TryAgain();
  } else if (clicked == site_.entry) {
    desktop::Open(dashboardAddress());
  } else if (clicked == save_.entry) {
    SaveNew();
  } else if (clicked == eachTime_.entry) {
    serial(eachTimeLane_, [this] { ToggleEachTime(); });
  } else if (clicked == stop_.entry) {
    controller_->Stop();
  } else if (clicked == check_.entry) {
    CheckConnection();
  } else if (clicked == login_.entry) {
    serial(loginLane_, [this] { ToggleLogin(); });
  } else if (clicked == log_.entry) {
    desktop::Open(logPath_);
  } else if (clicked == about_.entry) {
    // Queued for the notifier, whose short queue keeps a storm of clicks
    // from building a backlog.
    desktop::Tell(_("About Tarvel Vero"),
                  vero::Tr("Tarvel Vero {}"
                           "\n\nDownloads sessions from an AiM MyChron over its own Wi-Fi for Tarvel. It only ever "
                           "reads from the logger.\n\nAiM, MyChron and Race Studio are trademarks of AiM Tech. Not "
                           "affiliated with AiM.",
                           TARVEL_VERSION));
  } else if (clicked == quit_.entry) {
    quit();
  } else if (clicked == back_.entry) {
    controller_->GoBack();
  } else if (clicked == joinByItself_.entry) {
    serial(joinLane_, [this] { ToggleJoinByItself(); });
  } else {
    for (std::size_t i = 0; i < join_.size(); ++i) {
      if (clicked != join_[i].entry) continue;
      std::string network;
      {
        std::lock_guard lock(mu_);
        // Render rewrites these names on other threads, hence the lock and the copy. JoinNetwork
        // is called after the lock is released.
        network = joinNetworks_[i];
      }
      if (!network.empty()) controller_->JoinNetwork(network);
    }
  }
}

void TrayMenu::quit() {
  // exchange lets only the first call through. The flag is set before the tray is told to quit,
  // and listen tests it after each click.
  if (quitting_.exchange(true)) return;
  controller_->Stop();
  tray_.Quit();
}

void TrayMenu::background(std::function<void()> work) {
  {
    std::lock_guard lock(tasksMu_);
    // Counted before the thread exists, so that Finish cannot see zero while a task is about to
    // start. The work must not throw: an exception that leaves a thread ends the program, and the
    // count would never fall.
    ++tasks_;
  }
  // Detached: a dialog the user leaves open must not hold up quitting. The
  // thread keeps the ui (and so the controller) alive while it runs, and
  // finish gives it a moment before the process ends.
  std::thread([self = shared_from_this(), work = std::move(work)] {
    vero::NameThread("tray-task");
    work();
    // This lock is a local and is released before the captured self goes, so the mutex outlives it
    // even when this thread holds the last reference.
    std::lock_guard lock(self->tasksMu_);
    --self->tasks_;
    self->tasksDone_.notify_all();
  }).detach();
}

void TrayMenu::serial(Lane& l, std::function<void()> work) {
  {
    std::lock_guard lock(l.mu);
    l.queue.push_back(std::move(work));
    // A running thread will reach the new work by itself. Three quick clicks thus start one
    // thread, which runs the three in turn.
    if (l.busy) return;
    l.busy = true;
  }
  background([this, &l] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(l.mu);
        if (l.queue.empty()) {
          // Cleared under the same lock that found the queue empty. Otherwise work pushed in
          // between would see busy still set, start no thread and stay in the queue.
          l.busy = false;
          return;
        }
        next = std::move(l.queue.front());
        l.queue.pop_front();
      }
      // Runs without the lock, so that serial can queue more in the meantime and the listen thread
      // is not held up.
      next();
    }
  });
}

void TrayMenu::Finish(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  listener_.request_stop();
  // Joined before the tasks are counted, so that no further click can start one. The join has no
  // time limit: a click in progress is finished first.
  if (listener_.joinable()) listener_.join();
  closing_.request_stop();  // questions asked in notifications end with no
  {
    std::unique_lock lock(tasksMu_);
    // When the deadline passes first, the wait ends with tasks still running; they are detached
    // and are left behind.
    tasksDone_.wait_until(lock, deadline, [&] { return tasks_ == 0; });
  }
  // Both waits share one deadline: if the limit were 5000 ms and the tasks took 1200, the
  // notifications would get 3800. Past the deadline the difference is negative, so it is raised to
  // zero below.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  desktop::FlushNotifications(std::max(left, std::chrono::milliseconds(0)));
}

}  // namespace tray
