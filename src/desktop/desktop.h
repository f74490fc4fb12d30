// What touches the user's Linux desktop session for the tray application:
// the program's own files (log, configuration, first-run marker, lock), start
// at login, notifications, yes/no dialogs, opening things, the file manager
// and the questions whether a session bus and a tray host exist.
//
// Each service is a free function that may be called from any thread. Every
// D-Bus call opens a connection of its own for that call, so no connection is
// ever shared between threads. Ask, Choose and Reveal wait for a person or a
// bus reply: callers that must not wait call them from a thread of their own.
// Tell only queues its notification for the one notifier thread. The state
// kept is the single-instance lock, held until the process ends, and that
// short queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bus/bus.h"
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
// The options the entry starts the program with after its path (the
// running tray's --device and --port), each quoted for the Exec key.
void SetLoginArguments(std::vector<std::string> arguments);

// How long a notification call waits for the server's reply.
inline constexpr std::chrono::milliseconds notifyTimeout{2000};
// How many notifications may wait behind the one being sent; one more
// pushes out the oldest, so a storm of them leaves no backlog.
inline constexpr std::size_t maxPendingNotifications = 3;

// A desktop notification, or a log line without a session bus. Queued for
// the notifier thread: returns at once.
void Tell(std::string_view title, std::string_view text);
// Waits until the queued notifications have been sent, but at most limit:
// what the process does last before it ends.
void FlushNotifications(std::chrono::milliseconds limit = notifyTimeout);

// A button of a notification: the key the server reports back and its label.
struct Action {
  std::string key;
  std::string label;
};
// Shows a notification with a button per action and waits for the user:
// the chosen action's key, or "" when the notification was closed or expired
// without a choice, could not be shown, or stop was requested. Once answered
// or stopped it is taken off the screen. Fails, having shown nothing, when there is no
// session bus or the server shows no buttons (no "actions" capability).
// Waits for a person: call it from a thread of its own.
std::expected<std::string, bus::CallError> Choose(std::string_view title, std::string_view text,
                                                  const std::vector<Action>& actions, std::stop_token stop = {});

// A yes/no question: zenity, else kdialog, else a notification with the
// buttons Yes and Not now when the server draws buttons, else a plain
// notification answered no, whose last paragraph (the question) is then
// otherwise, when given: how to get the same another way. True only for
// yes; stop ends a notification's wait with no.
bool Ask(std::string_view title, std::string_view text, std::stop_token stop = {}, std::string_view otherwise = {});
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
// Sends one notification on the calling thread, waiting at most
// notifyTimeout for the reply; a failure is a warning in the log.
void notify(std::string_view title, std::string_view text);
// Escapes "&" and "<" for notification bodies and dialogs that read markup.
std::string markup(std::string_view text);
// Starts the program (a bare name is searched in the absolute folders of
// PATH, never the current one) with its standard streams on the null
// device, without waiting; a thread reaps it when it ends.
std::expected<void, SystemError> startDetached(const std::string& program, const std::vector<std::string>& arguments);
std::string autostartPath();
// Quotes a program path (or one argument) for the Exec key of a desktop entry.
std::string desktopExec(std::string_view path);
// Escapes a desktop entry's plain string value, such as the path of TryExec.
std::string desktopString(std::string_view value);
// RunningFromTemp for a given executable path.
bool inTemporaryFolder(std::string_view exePath);
// The path of the single-instance lock file.
std::string lockPath();
// "file://" and the absolute path percent-encoded as a URI path.
std::string fileURI(std::string_view path);

}  // namespace desktop
