// Desktop notifications (org.freedesktop.Notifications): plain ones, sent in
// order by one notifier thread from a short queue, and questions with
// buttons, which wait for the user on the asking thread.
//
// A notification server that never answers must not stall the program:
// every call waits at most notifyTimeout for its reply, at most
// maxPendingNotifications wait behind the one being sent (a new one pushes
// out the oldest), and FlushNotifications bounds how long the end of the
// process waits for the last ones. Tell only queues, so it never waits.
#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "desktop/bus.h"
#include "desktop/desktop.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* serverName = "org.freedesktop.Notifications";
constexpr const char* serverPath = "/org/freedesktop/Notifications";
constexpr const char* serverInterface = "org.freedesktop.Notifications";

std::uint64_t timeoutMicros() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(notifyTimeout).count());
}

// Notify with the program's name and icon, the title as it is, the text as
// markup, the actions as key and label pairs, no hints and the server's
// default expiry; gives the reply, or the call's error.
std::expected<Message, CallError> callNotify(sd_bus* bus, std::string_view title, std::string_view text,
                                             const std::vector<Action>& actions) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, serverName, serverPath, serverInterface, "Notify");
  Message call(raw);
  const std::string summary(title), body = markup(text);
  if (r >= 0)
    r = sd_bus_message_append(call.get(), "susss", "Tarvel Vero", 0u, "tarvel-link", summary.c_str(), body.c_str());
  if (r >= 0) r = sd_bus_message_open_container(call.get(), 'a', "s");
  for (std::size_t i = 0; r >= 0 && i < actions.size(); ++i)
    r = sd_bus_message_append(call.get(), "ss", actions[i].key.c_str(), actions[i].label.c_str());
  if (r >= 0) r = sd_bus_message_close_container(call.get());
  if (r >= 0) r = sd_bus_message_append(call.get(), "a{sv}i", 0, -1);
  BusError error;
  raw = nullptr;
  if (r >= 0) r = sd_bus_call(bus, call.get(), timeoutMicros(), error.get(), &raw);
  Message reply(raw);
  if (r < 0) return std::unexpected(CallError::FromCall(r, error));
  return reply;
}

// Whether the server draws buttons for actions (GetCapabilities).
std::expected<bool, CallError> offersActions(sd_bus* bus) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, serverName, serverPath, serverInterface, "GetCapabilities");
  Message call(raw);
  BusError error;
  raw = nullptr;
  if (r >= 0) r = sd_bus_call(bus, call.get(), timeoutMicros(), error.get(), &raw);
  Message reply(raw);
  if (r < 0) return std::unexpected(CallError::FromCall(r, error));
  char** caps = nullptr;
  if ((r = sd_bus_message_read_strv(reply.get(), &caps)) < 0) return std::unexpected(CallError::FromCall(r, {}));
  bool actions = false;
  for (char** c = caps; c && *c; ++c) {
    actions = actions || std::strcmp(*c, "actions") == 0;
    free(*c);
  }
  free(caps);
  return actions;
}

void closeNotification(sd_bus* bus, std::uint32_t id) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, serverName, serverPath, serverInterface, "CloseNotification");
  Message call(raw);
  if (r >= 0) r = sd_bus_message_append(call.get(), "u", id);
  raw = nullptr;
  if (r >= 0) sd_bus_call(bus, call.get(), timeoutMicros(), nullptr, &raw);
  Message reply(raw);
}

// The answer to one question, filled by the signal callbacks.
struct Question {
  std::string server;  // the unique name that answered Notify
  std::uint32_t id = 0;
  std::optional<std::string> chosen;  // "" when closed without a choice
};

bool fromServer(sd_bus_message* m, const Question& q) {
  const char* sender = sd_bus_message_get_sender(m);
  return sender && q.server == sender;
}

int onAction(sd_bus_message* m, void* data, sd_bus_error*) {
  auto& q = *static_cast<Question*>(data);
  std::uint32_t id = 0;
  const char* key = nullptr;
  if (q.chosen || !fromServer(m, q) || sd_bus_message_read(m, "us", &id, &key) < 0 || id != q.id) return 0;
  q.chosen = key;
  return 0;
}

int onClosed(sd_bus_message* m, void* data, sd_bus_error*) {
  auto& q = *static_cast<Question*>(data);
  std::uint32_t id = 0;
  if (q.chosen || !fromServer(m, q) || sd_bus_message_read(m, "u", &id) < 0 || id != q.id) return 0;
  q.chosen = "";  // closed by the user, expired or pushed away: no choice
  return 0;
}

int onOwnerChanged(sd_bus_message* m, void* data, sd_bus_error*) {
  auto& q = *static_cast<Question*>(data);
  const char *name = nullptr, *from = nullptr, *to = nullptr;
  if (q.chosen || sd_bus_message_read(m, "sss", &name, &from, &to) < 0) return 0;
  if (!q.server.empty() && q.server == from) q.chosen = "";  // the server went away with the question
  return 0;
}

std::expected<bus::Slot, CallError> match(sd_bus* bus, const std::string& rule, sd_bus_message_handler_t handler,
                                          Question& q) {
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_add_match(bus, &slot, rule.c_str(), handler, &q);
  if (r < 0) return std::unexpected(CallError::FromErrno("cannot watch the notification server", r));
  return bus::Slot(slot);
}

// One thread sends the queued notifications in order; it starts with the
// first one and lives as long as the process.
class Notifier {
 public:
  void Post(std::string title, std::string text) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= maxPendingNotifications) {
        vero::Debugf("tray", "too many notifications waiting; not shown: {}", queue_.front().first);
        queue_.pop_front();
      }
      queue_.emplace_back(std::move(title), std::move(text));
      if (!worker_.joinable()) {
        worker_ = std::jthread([this](std::stop_token stop) {
          vero::NameThread("notifier");
          run(stop);
        });
      }
    }
    wake_.notify_all();
  }

  void Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    idle_.wait_for(lock, limit, [&] { return queue_.empty() && !sending_; });
  }

 private:
  void run(std::stop_token stop) {
    for (;;) {
      std::pair<std::string, std::string> next;
      {
        std::unique_lock lock(mu_);
        sending_ = false;
        idle_.notify_all();
        if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
        next = std::move(queue_.front());
        queue_.pop_front();
        sending_ = true;
      }
      notify(next.first, next.second);
    }
  }

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool sending_ = false;
  std::jthread worker_;  // last: stopped and joined before the rest goes
};

Notifier& notifier() {
  static Notifier n;
  return n;
}

}  // namespace

void notify(std::string_view title, std::string_view text) {
  Bus bus = openSessionBus();
  if (!bus) {
    vero::Infof("tray", "{}: {}", title, text);
    return;
  }
  if (auto sent = callNotify(bus.get(), title, text, {}); !sent)
    vero::Warnf("tray", "could not show a notification ({}): {}: {}", sent.error().Error(), title, text);
}

void Tell(std::string_view title, std::string_view text) { notifier().Post(std::string(title), std::string(text)); }

void FlushNotifications(std::chrono::milliseconds limit) { notifier().Flush(limit); }

std::expected<std::string, CallError> Choose(std::string_view title, std::string_view text,
                                             const std::vector<Action>& actions, std::stop_token stop) {
  Bus bus = openSessionBus();
  if (!bus) return std::unexpected(CallError{0, "no session bus"});
  sd_bus* b = bus.get();
  // The matches go in before the question is shown, so that no answer can
  // come before they are in place.
  Question q;
  const std::string signal = fmt::format("type='signal',path='{}',interface='{}',member=", serverPath, serverInterface);
  auto action = match(b, signal + "'ActionInvoked'", onAction, q);
  auto closed = match(b, signal + "'NotificationClosed'", onClosed, q);
  auto owner = match(
      b, fmt::format("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='{}'", serverName),
      onOwnerChanged, q);
  if (!action || !closed || !owner) return std::unexpected(CallError{0, "cannot watch the notification server"});
  auto buttons = offersActions(b);
  if (!buttons) return std::unexpected(buttons.error());
  if (!*buttons) return std::unexpected(CallError{0, "the notification server shows no buttons"});

  auto reply = callNotify(b, title, text, actions);
  if (!reply) {
    // It may well be on the screen already; asking again would show it twice.
    vero::Warnf("tray", "could not show a notification ({}): {}: {}", reply.error().Error(), title, text);
    return std::string();
  }
  const char* sender = sd_bus_message_get_sender(reply->get());
  q.server = sender ? sender : "";
  if (sd_bus_message_read(reply->get(), "u", &q.id) < 0) return std::string();

  while (!q.chosen) {
    if (stop.stop_requested()) {
      closeNotification(b, q.id);  // a question nobody is left to act on
      return std::string();
    }
    int r = sd_bus_process(b, nullptr);
    if (r < 0) return std::string();  // the bus is gone
    if (r == 0 && sd_bus_wait(b, 200'000) < 0) return std::string();
  }
  // Answered: servers may leave the question on the screen after a button,
  // which would then offer an answer that nobody hears any more.
  if (!q.chosen->empty()) closeNotification(b, q.id);
  return *q.chosen;
}

}  // namespace desktop
