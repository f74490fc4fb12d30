// What touches the user's Linux desktop session for the tray application:
// the program's own files (log, configuration, first-run marker, lock), start
// at login, notifications, yes/no dialogs, opening things, the file manager
// and the questions whether a session bus and a tray host exist.
//
// Each service is a free function that may be called from any thread. Every
// D-Bus call opens a connection of its own for that call, so no connection is
// ever shared between threads. Ask, Tell and Reveal wait for a dialog or a
// bus reply: callers that must not wait call them from a thread of their own.
// The only state kept is the single-instance lock, held until the process ends.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "icon/kind.h"

namespace desktop {

using vero::SystemError;

// The executable's path with symbolic links resolved.
std::string ExePath();
// True the first time for this user; writes the marker that makes it false.
bool FirstRun();
std::string LogPath();
std::string ConfigDir();
// Takes the single-instance lock; false when another running copy holds it.
bool SingleInstance();
// Whether the executable lies in a temporary folder (/tmp/ or $TMPDIR).
bool RunningFromTemp();
// Whether the start-at-login entry exists and is not hidden or disabled.
bool LoginEnabled();
// Writes (on) or removes (off) the start-at-login entry.
std::expected<void, SystemError> SetLogin(bool on);

// A desktop notification, or a log line without a session bus.
void Tell(std::string_view title, std::string_view text);
// A yes/no dialog (zenity, else kdialog, else a notification answered no).
bool Ask(std::string_view title, std::string_view text);
// Opens a file, folder or web address with the desktop's default application.
void Open(std::string_view target);
// Shows the file selected in the file manager, else opens its folder.
std::expected<void, SystemError> Reveal(std::string_view path);

// The PNG of the tray icon of that kind at 48 x 48 pixels.
std::string TrayIcon(icon::Kind kind);
// Whether a tray host (a StatusNotifierWatcher) is on the session bus.
bool TrayVisible();
bool HasSessionBus();
// The title with every "_" doubled, so that menus show it instead of taking
// it for an access-key mark.
std::string EscapeMenu(std::string_view title);

// Internal, exposed for tests.
void notify(std::string_view title, std::string_view text);
// Escapes "&" and "<" for notification bodies and dialogs that read markup.
std::string markup(std::string_view text);
// Starts the program (a bare name is searched in the absolute folders of
// PATH, never the current one) with its standard streams on the null
// device, without waiting; a thread reaps it when it ends.
std::expected<void, SystemError> startDetached(const std::string& program, const std::vector<std::string>& arguments);
std::string autostartPath();
// Quotes a program path for the Exec key of a desktop entry.
std::string desktopExec(std::string_view path);
// Escapes a desktop entry's plain string value, such as the path of TryExec.
std::string desktopString(std::string_view value);
// RunningFromTemp for a given executable path.
bool runningFromTemp(std::string_view exePath);
// The path of the single-instance lock file.
std::string lockPath();
// "file://" and the absolute path percent-encoded as a URI path.
std::string fileURI(std::string_view path);

}  // namespace desktop
