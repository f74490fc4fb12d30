// What the menu's clicks start beyond the controller's own calls: saving new
// sessions and the connection check with what their results show, turning
// start at login on and off, the first-run welcome and the notice for a
// program run from a temporary folder. Results come on the controller's
// loop thread and are handed to a short-lived thread, as is everything that
// waits for a notification or a dialog.
#include <cctype>

#include <fmt/format.h>

#include "app/state.h"
#include "base/language.h"
#include "base/wording.h"
#include "desktop/desktop.h"
#include "desktop/settings.h"
#include "store/folder.h"
#include "tray/tray.h"

namespace tray {

void TrayMenu::SaveNew() {
  app::State state = controller_->State();
  if (!state.Found() || state.Busy()) return;
  // The published state only turns busy once the worker has taken the
  // logger, so quick clicks would queue the same save again: the flag holds
  // from this click until the job has ended, and greys the entry out.
  if (saving_.exchange(true)) return;
  Render();
  std::weak_ptr<TrayMenu> self = weak_from_this();
  controller_->SaveNewSessions(vero::StandardFolder(), [self](const app::SaveResult& result) {
    auto u = self.lock();
    if (!u) return;
    u->saving_ = false;
    u->Render();
    u->background([u, result] { u->saved(result); });
  });
}

void TrayMenu::saved(const app::SaveResult& result) {
  switch (result.Kind) {
    case app::JobOutcome::Done:
      // The outcome shows as the menu's last line; the files speak for themselves.
      if (!result.Files.empty()) {
        (void)desktop::Reveal(result.Files.back());
      } else {
        desktop::Open(result.Folder);
      }
      return;
    case app::JobOutcome::Busy:
      desktop::Tell(_("The MyChron is busy"), _("It is sending a session to Tarvel. Try again when that finishes."));
      return;
    case app::JobOutcome::Failed: {
      std::string text = result.Message;
      if (!result.Files.empty()) {
        (void)desktop::Reveal(result.Files.back());
        text += "\n\n" +
                app::SavedSentence(static_cast<std::int64_t>(result.Files.size()), 0, vero::FolderWords(result.Folder));
      }
      desktop::Tell(_("Saving stopped"), text);
      return;
    }
  }
}

void tellSaved(const std::string& title, const std::string& text, const std::string& file, std::stop_token stop) {
  auto chosen = desktop::Choose(title, text, {{.key = "show", .label = _("Show")}}, std::move(stop));
  if (!chosen) {
    // No buttons here (or no bus): the notification alone.
    desktop::Tell(title, text);
    return;
  }
  if (*chosen == "show") (void)desktop::Reveal(file);
}

void TrayMenu::applyEachTime(bool on) {
  {
    std::lock_guard lock(mu_);
    eachTimeOn_ = on;
  }
  std::weak_ptr<TrayMenu> self = weak_from_this();
  controller_->SaveEachTime(on ? vero::StandardFolder() : std::string(), [self](const app::SaveResult& result) {
    if (auto u = self.lock()) u->background([u, result] { u->savedEachTime(result); });
  });
}

void TrayMenu::ToggleEachTime() {
  // The file, not the check box, says what is in force now.
  auto settings = desktop::LoadSettings();
  settings.SaveAutomatically = !settings.SaveAutomatically;
  if (auto kept = desktop::SaveSettings(settings); !kept) {
    desktop::Tell(_("Save New Sessions Automatically did not change"),
                  vero::Tr("The setting could not be kept in {}: {}.", desktop::SettingsPath(), kept.error().text));
  }
  // The check box shows the setting as it really is now, whatever happened.
  applyEachTime(desktop::LoadSettings().SaveAutomatically);
  Render();
}

void TrayMenu::savedEachTime(const app::SaveResult& result) {
  if (result.Kind != app::JobOutcome::Done) {
    saved(result);  // busy or failed: told as the menu's save tells it
    return;
  }
  auto count = result.Files.size();
  if (count == 0) return;  // nothing new: nothing to say
  std::string title = vero::TrN("Saved {} new session", "Saved {} new sessions", count, count);
  tellSaved(title, vero::TrN("It is in {}.", "They are in {}.", count, result.Folder), result.Files.back(),
            closing_.get_token());
}

void TrayMenu::CheckConnection() {
  app::State state = controller_->State();
  if (state.Busy() || !controller_->BridgeRunning()) return;
  // As for saving: one check from its click until it has ended.
  if (checking_.exchange(true)) return;
  Render();
  std::weak_ptr<TrayMenu> self = weak_from_this();
  controller_->CheckConnection(vero::StandardFolder(), [self](const app::CheckResult& result) {
    auto u = self.lock();
    if (!u) return;
    u->checking_ = false;
    u->Render();
    u->background([u, result] { u->checked(result); });
  });
}

void TrayMenu::checked(const app::CheckResult& result) {
  switch (result.Kind) {
    case app::JobOutcome::Done: {
      std::string text = result.Sentence() +
                         vero::Tr(
                             "\n\nThe report is in {}. If something failed, send it back with a note "
                             "of what you tried.\n\nOpen the report now?",
                             vero::DownloadsWords());
      if (desktop::Ask(result.Passed ? _("The connection works") : _("The check stopped part way"), text,
                       closing_.get_token(), _("Open it from there to read it.")))
        desktop::Open(result.Path);
      return;
    }
    case app::JobOutcome::Busy:
      desktop::Tell(_("The MyChron is busy"), _("It is sending a session. Try the check again when that finishes."));
      return;
    case app::JobOutcome::Failed: desktop::Tell(_("The check could not run"), result.Message); return;
  }
}

void TrayMenu::ToggleLogin() {
  if (desktop::LoginEnabled()) {
    if (auto off = desktop::SetLogin(false); !off) desktop::Tell(_("Start at Login did not change"), off.error().text);
  } else if (desktop::RunningFromTemp()) {
    extractFirst();
  } else if (auto on = desktop::SetLogin(true); !on) {
    desktop::Tell(_("Start at Login did not change"),
                  on.error().text + _("\n\nYou can add Tarvel Vero yourself in your desktop's startup applications."));
  }
  // The check box shows the entry as it really is now, whatever happened.
  showLogin();
}

void TrayMenu::showLogin() {
  loginOn_ = desktop::LoginEnabled();
  Render();
}

void TrayMenu::extractFirst() {
  desktop::Tell(_("Extract Tarvel Vero first"),
                _("Tarvel Vero is running from a temporary folder, which goes away, so it could not start by itself "
                  "next time. Quit it from its menu, extract the download to a folder that stays, and open it from "
                  "there."));
}

void TrayMenu::Welcome() {
  const std::string text = vero::Tr(
      "It is in the system tray, as a purple bolt. There is nothing else to open: while it runs, Tarvel can "
      "download from your MyChron.\n\nAt the car: switch the MyChron's Wi-Fi on (Menu > Wi-Fi: AUTO or ON) and "
      "join its network (AiM-MYC5- and its serial number) in your Wi-Fi settings. Then, in {}"
      ", choose Download from MyChron (WiFi) on Tarvel. If the browser asks whether the site may reach apps on "
      "this device, choose Allow.\n\nIt only ever reads from the logger.",
      _(vero::ActiveWords().Browser.c_str()));
  if (desktop::RunningFromTemp()) {
    desktop::Tell(_("Tarvel Vero is running"), text);
    extractFirst();
    return;
  }
  if (desktop::LoginEnabled()) {
    desktop::Tell(_("Tarvel Vero is running"), text);
    return;
  }
  if (!desktop::Ask(_("Tarvel Vero is running"),
                    text + _("\n\nStart Tarvel Vero by itself when you log in? You can change this any time from "
                             "its menu."),
                    closing_.get_token(),
                    _("To start Tarvel Vero by itself when you log in, turn on Start at Login in the bolt's menu."))) {
    return;
  }
  if (auto on = desktop::SetLogin(true); !on)
    desktop::Tell(_("Start at Login did not turn on"),
                  on.error().text + _("\n\nYou can turn it on later from the bolt's menu."));
  showLogin();
}

void TrayMenu::applyJoinByItself(bool on) {
  {
    std::lock_guard lock(mu_);
    joinByItselfOn_ = on;
  }
  controller_->JoinByItself(on, [](const std::string&) { return vero::StandardFolder(); });
}

void TrayMenu::ToggleJoinByItself() {
  // As for saving by itself: the file says what is in force.
  auto settings = desktop::LoadSettings();
  settings.JoinByItself = !settings.JoinByItself;
  if (auto kept = desktop::SaveSettings(settings); !kept) {
    desktop::Tell(_("Join the MyChron's Wi-Fi by Itself did not change"),
                  vero::Tr("The setting could not be kept in {}: {}.", desktop::SettingsPath(), kept.error().text));
  }
  applyJoinByItself(desktop::LoadSettings().JoinByItself);
  Render();
}

namespace {

// "Saved 3 new sessions" and the like, for the end of a visit; empty when it saved nothing.
std::string visitSaved(const app::WifiEvent& e) {
  if (!e.Save) return {};
  const auto& r = *e.Save;
  if (r.Kind == app::JobOutcome::Done) {
    auto n = r.Files.size();
    if (n == 0) return _("No new sessions");
    return vero::TrN("Saved {} new session", "Saved {} new sessions", n, n);
  }
  if (r.Kind == app::JobOutcome::Busy) return vero::Tr("The new sessions on {} were not saved: it was busy", e.Network);
  std::string why = r.Message;
  while (!why.empty() && why.back() == '.') why.pop_back();
  return vero::Tr("The new sessions on {} were not saved: {}", e.Network, why);
}

}  // namespace

void TrayMenu::wifiStep(const app::WifiEvent& e) {
  using Step = app::WifiStep;
  switch (e.Kind) {
    case Step::Joining:
    case Step::Joined:
    case Step::Saved: return;
    case Step::CouldNotJoin:
      if (e.Join == app::JoinKind::NeedsKey) {
        desktop::Tell(vero::Tr("Could not join {}", e.Network),
                      vero::Tr("Join {} once from your Wi-Fi menu with the key on the logger's Menu > Wi-Fi page; "
                               "Tarvel Vero uses that saved network from then on.",
                               e.Network));
      } else if (e.Join != app::JoinKind::Refused || e.FirstRefusal) {
        std::string text = e.Reason;
        if (e.Join == app::JoinKind::Refused)
          // Translators: added after NetworkManager's reason, so it starts with a space.
          text += _(
              " This user may not activate network connections; the manual page tarvel-link(1) shows the polkit "
              "rule that allows it.");
        desktop::Tell(vero::Tr("Could not join {}", e.Network), text);
      }
      return;
    case Step::Back:
    case Step::Left:
    case Step::BackFailed: break;
  }
  std::string saved = visitSaved(e);
  std::string end;
  if (e.Kind == Step::Back) {
    // Translators: the end of a visit's title, after "Saved 3 new sessions; " (capitalised when alone).
    end = vero::Tr("back on {}.", e.Left);
  } else if (e.Kind == Step::Left) {
    // Translators: as "back on {}.", when there was no network to go back to.
    end = vero::Tr("left {}.", e.Network);
  } else {
    end = e.Reason;
  }
  std::string title;
  if (saved.empty()) {
    title = end;
    if (!title.empty()) title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  } else if (e.Kind == Step::BackFailed) {
    title = saved + ". " + end;
  } else {
    title = saved + "; " + end;
  }
  std::string body;
  if (e.Save && e.Save->Kind == app::JobOutcome::Done && !e.Save->Files.empty())
    body = vero::TrN("It is in {}.", "They are in {}.", e.Save->Files.size(), e.Save->Folder);
  desktop::Tell(title, body);
}

}  // namespace tray
