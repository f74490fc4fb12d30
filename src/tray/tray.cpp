// The tray mode's entry, the mode without a desktop session, and the menu:
// building it, rendering states into it, and taking its clicks. What the
// clicks start (saving, the check, start at login, the welcome) is in
// actions.cpp.
#include "tray/tray.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/thread.h"
#include "desktop/desktop.h"
#include "desktop/settings.h"
#include "icon/icon.h"
#include "tray/model.h"
#include "wifi/nm.h"

namespace tray {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t logLimit = 2 * 1024 * 1024;
constexpr std::size_t statusLineCount = 8;
// How long quitting waits for what is still being shown: no longer than one
// notification may take.
constexpr std::chrono::milliseconds finishLimit = desktop::notifyTimeout;

// The sizes the icon is published in: 48 for most panels, 24 beside it so
// that a small panel need not scale the large one down.
constexpr int iconSizes[] = {48, 24};

// The installed program's symbolic icon theme, looked up once.
const std::string& iconTheme() {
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

// The write end of the pipe that SIGINT and SIGTERM are turned into while
// the program runs without a tray.
std::atomic<int> terminationPipe{-1};

extern "C" void onTermination(int) {
  int fd = terminationPipe.load();
  if (fd < 0) return;
  char one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, 1);
}

// Turns SIGINT and SIGTERM into a byte on a pipe from now on, so that the
// wait below sees them whichever thread they were delivered to.
class TerminationWait {
 public:
  TerminationWait() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_ = vero::Fd(fds[0]);
    write_ = vero::Fd(fds[1]);
    terminationPipe.store(write_.get());
    struct sigaction sa {};
    sa.sa_handler = onTermination;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  TerminationWait(const TerminationWait&) = delete;
  TerminationWait& operator=(const TerminationWait&) = delete;
  ~TerminationWait() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    terminationPipe.store(-1);
  }

  void WaitForSignal() {
    if (!read_) {
      ::pause();  // no pipe: the signal's default action ends the process
      return;
    }
    pollfd p{.fd = read_.get(), .events = POLLIN, .revents = 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }

 private:
  vero::Fd read_, write_;
};

}  // namespace

std::string symbolicIconTheme(const std::string& exePath) {
  namespace fs = std::filesystem;
  fs::path icons = fs::path(exePath).parent_path().parent_path() / "share" / "icons";
  std::error_code ec;
  for (icon::Kind kind : {icon::Kind::Idle, icon::Kind::Found, icon::Kind::Busy, icon::Kind::Failed}) {
    auto file = icons / "hicolor" / "scalable" / "apps" / (std::string(icon::SymbolicName(kind)) + ".svg");
    if (!fs::is_regular_file(file, ec)) return {};
  }
  return icons.string();
}

std::string dashboardAddress() {
  std::string site = TARVEL_SITE_URL;
  while (site.ends_with('/')) site.pop_back();
  return site + "/dashboard?duziror-eved=on";
}

int withoutTray(app::Controller& controller, int port) {
  std::fputs(
      "No desktop session was found, so there is no tray icon. Tarvel can still reach Tarvel Vero while this runs; "
      "press Ctrl-C to stop.\n",
      stderr);
  TerminationWait termination;
  controller.Start();
  if (!controller.BridgeRunning()) {
    std::fputs((controller.State().Detail() + "\n").c_str(), stderr);
    return 1;
  }
  vero::Infof("app", "running without a tray on http://127.0.0.1:{}", port);
  termination.WaitForSignal();
  controller.Stop();
  return 0;
}

int Run(int port, const vero::Config& config) {
  bool logged = vero::LogToFile(desktop::LogPath(), logLimit).has_value();
  if (!desktop::SingleInstance()) {
    vero::Infof("app", "another copy is already running; this one quits");
    desktop::Tell("Tarvel Vero is already running", "It is in the system tray, as a purple bolt.");
    desktop::FlushNotifications();
    return 0;
  }
  std::shared_ptr<app::Controller> controller = app::NewController(port, config);
  if (!desktop::HasSessionBus()) return withoutTray(*controller, port);
  vero::Infof("app", "Tarvel Vero {} started from {}", TARVEL_VERSION, desktop::ExePath());

  auto menu = std::make_shared<TrayMenu>(controller, logged ? desktop::LogPath() : std::string());
  auto ran = menu->TrayService().Run([&] { menu->Ready(); },
                                     [&] {
                                       controller->Stop();
                                       vero::Infof("app", "quit");
                                     });
  if (!ran) {
    // A bus that answers but will not take the item: serve without it.
    vero::Warnf("tray", "the tray icon could not be shown: {}", ran.error());
    return withoutTray(*controller, port);
  }
  menu->Finish(finishLimit);
  return 0;
}

void Item::Set(const std::string& newTitle, bool visible, bool enabled) {
  if (newTitle != title) {
    entry.SetTitle(desktop::EscapeMenu(newTitle));
    title = newTitle;
  }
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
      controller_(std::move(controller)) {
  for (icon::Kind kind : {icon::Kind::Idle, icon::Kind::Found, icon::Kind::Busy, icon::Kind::Failed})
    icons_[kind] = iconImages(kind);
}

TrayMenu::~TrayMenu() {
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
    tryAgain_ = add("Try Again");
    tryAgain_.Set(tryAgain_.title, false, true);
    tray_.AddSeparator();
    site_ = add("Open Tarvel");
    for (auto& join : join_) {
      join = add("Join");
      join.Set(join.title, false, true);
    }
    back_ = add("Back");
    back_.Set(back_.title, false, true);
    save_ = add("Save New Sessions to Downloads",
                "Saves every session on the MyChron that is not already in Downloads > MyChron.");
    eachTimeOn_ = desktop::LoadSettings().SaveAutomatically;
    eachTime_.entry = tray_.AddCheckbox("Save New Sessions Automatically",
                                        "Saves new sessions to Downloads > MyChron each time the MyChron appears.",
                                        eachTimeOn_);
    eachTime_.title = "Save New Sessions Automatically";
    eachTime_.checked = eachTimeOn_;
    joinByItselfOn_ = desktop::LoadSettings().JoinByItself;
    joinByItself_.entry = tray_.AddCheckbox("Join the MyChron's Wi-Fi by Itself",
                                            "Joins the MyChron's Wi-Fi when it appears, saves the new sessions "
                                            "and goes back to the network this computer was on.",
                                            joinByItselfOn_);
    joinByItself_.title = "Join the MyChron's Wi-Fi by Itself";
    joinByItself_.checked = joinByItselfOn_;
    joinByItself_.Set(joinByItself_.title, false, true);
    stop_ = add("Stop Download");
    stop_.Set(stop_.title, false, true);
    check_ = add("Check the Connection\u2026",
                 "Walks through each step of reaching the MyChron and saves a report in Downloads > MyChron.");
    tray_.AddSeparator();
    bool login = desktop::LoginEnabled();
    loginOn_ = login;
    login_.entry = tray_.AddCheckbox("Start at Login", {}, login);
    login_.title = "Start at Login";
    login_.checked = login;
    log_ = add("Open Log");
    log_.Set(log_.title, !logPath_.empty(), true);
    about_ = add("About Tarvel Vero");
    tray_.AddSeparator();
    quit_ = add("Quit Tarvel Vero");
    clicks_ = {tryAgain_.entry, site_.entry,    save_.entry,    eachTime_.entry, stop_.entry,
               check_.entry,    login_.entry,   log_.entry,     about_.entry,    quit_.entry,
               join_[0].entry,  join_[1].entry, join_[2].entry, back_.entry,     joinByItself_.entry};
  }
  listener_ = std::jthread([this](std::stop_token stop) {
    vero::NameThread("tray-clicks");
    listen(stop);
  });

  std::weak_ptr<TrayMenu> self = weak_from_this();
  controller_->OnState = [self](const app::State& state) {
    if (auto u = self.lock()) u->Render(state);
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
  Render(controller_->State());

  if (!desktop::TrayVisible()) {
    background([] {
      desktop::Tell("Tarvel Vero is running without an icon",
                    "This desktop shows no tray icons. On GNOME, turn on the AppIndicator extension (in the "
                    "Extensions app). Tarvel can reach Tarvel Vero either way.");
    });
  }
  if (desktop::FirstRun()) background([this] { Welcome(); });
}

void TrayMenu::Render(const app::State& state) {
  Model m = BuildModel(controller_->BridgeRunning(), loginOn_.load(), state);
  std::lock_guard lock(mu_);
  if (text_.empty()) return;
  if (static_cast<int>(m.IconKind) != shown_) {
    std::string name = iconTheme().empty() ? std::string() : std::string(icon::SymbolicName(m.IconKind));
    if (auto set = tray_.SetIcon(icons_[m.IconKind], std::move(name)); !set)
      vero::Warnf("tray", "the icon was not set: {}", set.error());
    shown_ = static_cast<int>(m.IconKind);
  }
  if (m.Tooltip != tip_) {
    tray_.SetTooltip(m.Tooltip);
    tip_ = m.Tooltip;
  }
  for (std::size_t i = 0; i < text_.size(); ++i) {
    if (i < m.StatusLines.size()) {
      text_[i].Set(m.StatusLines[i], true, false);
    } else {
      text_[i].Set(text_[i].title, false, false);
    }
  }
  tryAgain_.Set("Try Again", m.ShowTryAgain, true);
  save_.Set("Save New Sessions to Downloads", true, m.SaveEnabled && !saving_);
  eachTime_.Check(eachTimeOn_);
  for (std::size_t i = 0; i < join_.size(); ++i) {
    bool shown = m.ShowWifi && i < m.JoinTitles.size();
    join_[i].Set(shown ? m.JoinTitles[i] : join_[i].title, shown, true);
    joinNetworks_[i] = shown ? state.Wifi.Joinable[i] : std::string();
  }
  back_.Set(m.BackTitle.empty() ? back_.title : m.BackTitle, m.ShowWifi && !m.BackTitle.empty(), true);
  joinByItself_.Set(joinByItself_.title, m.ShowWifi, true);
  joinByItself_.Check(joinByItselfOn_);
  stop_.Set(m.StopTitle, m.ShowStop, m.StopEnabled);
  check_.Set("Check the Connection\u2026", true, m.CheckEnabled && !checking_);
  login_.Check(m.LoginChecked);
}

void TrayMenu::listen(std::stop_token stop) {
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
    desktop::Tell("About Tarvel Vero",
                  "Tarvel Vero " TARVEL_VERSION
                  "\n\nDownloads sessions from an AiM MyChron over its own Wi-Fi for Tarvel. It only ever reads "
                  "from the logger.\n\nAiM, MyChron and Race Studio are trademarks of AiM Tech. Not affiliated "
                  "with AiM.");
  } else if (clicked == quit_.entry) {
    quit();
  } else if (clicked == back_.entry) {
    controller_->GoBack();
  } else if (clicked == joinByItself_.entry) {
    serial(joinLane_, [this] { toggleJoinByItself(); });
  } else {
    for (std::size_t i = 0; i < join_.size(); ++i) {
      if (clicked != join_[i].entry) continue;
      std::string network;
      {
        std::lock_guard lock(mu_);
        network = joinNetworks_[i];
      }
      if (!network.empty()) controller_->JoinNetwork(network);
    }
  }
}

void TrayMenu::quit() {
  if (quitting_.exchange(true)) return;
  controller_->Stop();
  tray_.Quit();
}

void TrayMenu::background(std::function<void()> work) {
  {
    std::lock_guard lock(tasksMu_);
    ++tasks_;
  }
  // Detached: a dialog the user leaves open must not hold up quitting. The
  // thread keeps the ui (and so the controller) alive while it runs, and
  // finish gives it a moment before the process ends.
  std::thread([self = shared_from_this(), work = std::move(work)] {
    vero::NameThread("tray-task");
    work();
    std::lock_guard lock(self->tasksMu_);
    --self->tasks_;
    self->tasksDone_.notify_all();
  }).detach();
}

void TrayMenu::serial(Lane& l, std::function<void()> work) {
  {
    std::lock_guard lock(l.mu);
    l.queue.push_back(std::move(work));
    if (l.busy) return;
    l.busy = true;
  }
  background([this, &l] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(l.mu);
        if (l.queue.empty()) {
          l.busy = false;
          return;
        }
        next = std::move(l.queue.front());
        l.queue.pop_front();
      }
      next();
    }
  });
}

void TrayMenu::Finish(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  listener_.request_stop();
  if (listener_.joinable()) listener_.join();
  closing_.request_stop();  // questions asked in notifications end with no
  {
    std::unique_lock lock(tasksMu_);
    tasksDone_.wait_until(lock, deadline, [&] { return tasks_ == 0; });
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  desktop::FlushNotifications(std::max(left, std::chrono::milliseconds(0)));
}

}  // namespace tray
