// The tray application, the program's default mode: the status icon and its
// menu, which show what the controller is doing and offer the few things a
// user does by hand, while the bridge serves the web page in the background.
//
// Threads. The tray library's loop thread owns the bus; Run's thread calls
// ready and then waits for the tray to end. One listen thread takes the
// clicks in order. render runs on the controller's loop thread (OnState) and
// on the threads below; mu makes each render finish before the next begins,
// and each reads the state it shows under mu.
// Everything that waits on the desktop (notifications, dialogs, the
// start-at-login file after ready's first read, job results) runs on a
// short-lived thread of its own that holds the ui alive while it runs;
// repeated clicks of Start at Login queue onto one thread while it runs.
// Notifications go to the desktop's notifier, which keeps only a few waiting.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/controller.h"
#include "base/config.h"
#include "icon/kind.h"
#include "systray/systray.h"

namespace tray {

// The tray mode; returns the process exit status (0, or 1 from withoutTray).
int Run(int port, const vero::Config& config);

// The mode without a desktop session: makes a controller for port and config
// and serves until SIGINT or SIGTERM (0), or ends at once with the reason
// when the bridge did not start (1). No thread of the program may run yet:
// the signals are blocked first (app/signals.h).
int withoutTray(int port, const vero::Config& config);

// The page "Open Tarvel" opens: the site's dashboard with the bridge asked for.
std::string dashboardAddress();

// The notice after a save that ran by itself: title, the folder, and a
// "Show" button that reveals file where the notification server draws
// buttons (a plain notification elsewhere). Waits for the user: call it from
// a thread of its own; stop takes the notification away.
void tellSaved(const std::string& title, const std::string& text, const std::string& file, std::stop_token stop = {});

// The icon theme beside an installed program (PREFIX/bin/tarvel-link next to
// PREFIX/share/icons) when it holds every look in colour (48 pixels) and
// symbolic; empty elsewhere, as in a build tree, where hosts then draw the
// pixmaps.
std::string symbolicIconTheme(const std::string& exePath);

// One menu entry as last sent to the tray service; set and check send only
// what changed.
struct Item {
  systray::Entry entry;
  std::string title;  // as last set, before escaping
  bool hidden = false;
  bool disabled = false;
  bool checked = false;

  void Set(const std::string& newTitle, bool visible, bool enabled);
  void Check(bool on);
};

class TrayMenu : public std::enable_shared_from_this<TrayMenu> {
 public:
  // logPath is empty when the log file could not be set up.
  TrayMenu(std::shared_ptr<app::Controller> controller, std::string logPath);
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  systray::Tray& TrayService() { return tray_; }

  // The tray service's ready callback: builds the menu, starts the listen
  // thread and the controller, and shows the first state.
  void Ready();
  // Shows the controller's state as it is now.
  void Render();

  void SaveNew();
  void CheckConnection();
  void ToggleLogin();
  void ToggleEachTime();
  void ToggleJoinByItself();
  void Welcome();

  // After the tray has ended: stops the listen thread, ends the questions
  // waiting in notifications, then waits up to limit in all for the
  // short-lived threads and the notifications still queued.
  void Finish(std::chrono::milliseconds limit);

 private:
  // The steps of ready: the entries, then the controller with this menu as
  // its listener, then the notices of a hidden tray and of the first run.
  void buildMenu();
  void startController();
  void tellFirstNotices();
  Item add(std::string title, std::string tooltip = {});
  void listen(std::stop_token stop);
  void handle(const systray::Entry& clicked);
  void quit();
  // Work of one kind, run in order on at most one short-lived thread.
  struct Lane {
    std::mutex mu;
    std::deque<std::function<void()>> queue;
    bool busy = false;
  };

  void background(std::function<void()> work);
  void serial(Lane& l, std::function<void()> work);
  void saved(const app::SaveResult& result);
  // Turns saving at each appearance on or off in the controller, as the
  // settings file has it, and shows it in the check box.
  void applyEachTime(bool on);
  void savedEachTime(const app::SaveResult& result);
  // The same for joining the MyChron's Wi-Fi by itself.
  void applyJoinByItself(bool on);
  // A step of a trip to a logger's network: the notifications (short-lived thread).
  void wifiStep(const app::WifiEvent& event);
  void checked(const app::CheckResult& result);
  void extractFirst();
  // Reads the start-at-login entry anew and renders it (short-lived thread).
  void showLogin();

  std::string logPath_;
  // This computer's Wi-Fi through NetworkManager; it lives until the process
  // ends, as the controller that it reports to may.
  app::Networks* networks_;
  systray::Tray tray_;

  std::mutex mu_;           // serialises render and guards everything below
  std::vector<Item> text_;  // the status lines and the blank ones; empty until the menu is built
  Item tryAgain_, site_, save_, eachTime_, stop_, check_, login_, log_, about_, quit_;
  // The Wi-Fi entries: Join NAME (at most three), Back to / Leave, the check box.
  std::array<Item, 3> join_;
  std::array<std::string, 3> joinNetworks_;  // the network of each Join entry shown
  Item back_, joinByItself_;
  bool eachTimeOn_ = false;  // what the settings file says, as last read
  bool joinByItselfOn_ = false;
  std::map<icon::Kind, std::vector<systray::Image>> icons_;
  int shown_ = -1;
  std::size_t blockHeight_ = 0;  // the tallest the block at the top has been
  std::string tip_;

  // The start-at-login entry as last read: when the menu was built and after
  // each change from the menu. render only shows it, so that the
  // controller's loop thread never waits on the file system.
  std::atomic<bool> loginOn_{false};

  std::array<systray::Entry, 15> clicks_;
  std::atomic<bool> quitting_{false};
  // A save or a check of ours is queued or running: another click of its
  // entry does nothing, and the entry stays greyed out until it has ended.
  std::atomic<bool> saving_{false}, checking_{false};
  std::jthread listener_;

  // A storm of clicks on Start at Login or Save New Sessions Automatically
  // runs in order on one thread per lane instead of a thread per click.
  Lane loginLane_, eachTimeLane_, joinLane_;
  // Requested when the tray ends: a question waiting in a notification then
  // ends with no.
  std::stop_source closing_;

  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  int tasks_ = 0;

  // Last, so that it goes first: its loop calls render until it is stopped.
  std::shared_ptr<app::Controller> controller_;
};

}  // namespace tray
