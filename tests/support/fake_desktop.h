// A stand-in for the desktop's notification server
// (org.freedesktop.Notifications) and file manager
// (org.freedesktop.FileManager1) on a private bus, recording every call with
// its exact D-Bus signature so tests can assert what the program sent. It
// can be slow, fail, never answer, and press a notification's buttons.
// Its connection is served by one loop thread; the records are guarded by a
// lock and can be awaited with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/private_bus.h"

namespace testsupport {

struct NotifyCall {
  std::string signature;
  std::string appName;
  std::uint32_t replacesId = 0;
  std::string appIcon, summary, body;
  std::vector<std::string> actions;
  std::size_t hints = 0;
  std::int32_t timeout = 0;
};

struct ShowItemsCall {
  std::string signature;
  std::vector<std::string> uris;
  std::string startupId;
};

class FakeDesktop {
 public:
  struct Options {
    bool notifications = true;  // own org.freedesktop.Notifications
    bool fileManager = true;    // own org.freedesktop.FileManager1
    bool failNotify = false;    // answer Notify with an error
    bool failShowItems = false;
    // Answers that come this late (a slow server); the calls are recorded
    // at once.
    std::chrono::milliseconds replyDelay{0};
    // A server that takes every call and never answers any (a hung one).
    bool neverAnswer = false;
    // What GetCapabilities answers; "actions" makes it draw buttons.
    std::vector<std::string> capabilities{"body"};
  };

  static std::expected<std::unique_ptr<FakeDesktop>, std::string> Start(const std::string& address, Options options);
  ~FakeDesktop();

  std::vector<NotifyCall> Notifications() const;
  // The ids of the notifications the program closed (CloseNotification).
  std::vector<std::uint32_t> Closed() const;
  std::size_t CapabilityQueries() const;
  // What the server sends when the user presses a button of notification id
  // (the n-th Notify call has id n), or when it goes away for reason (1
  // expired, 2 dismissed by the user); run by the loop thread.
  void InvokeAction(std::uint32_t id, const std::string& key);
  void CloseNotification(std::uint32_t id, std::uint32_t reason);
  std::vector<ShowItemsCall> ShownItems() const;
  // Waits until at least count calls of that kind arrived.
  bool WaitForNotifications(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForShownItems(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  FakeDesktop(SdBus bus, Options options);
  static int onMessage(sd_bus_message* m, void* self, sd_bus_error* error);
  int handle(sd_bus_message* m, sd_bus_error* error);
  int recordNotify(sd_bus_message* m, sd_bus_error* error);
  int recordShowItems(sd_bus_message* m, sd_bus_error* error);
  void serve(std::stop_token stop);
  int recordCapabilities(sd_bus_message* m);
  int recordClose(sd_bus_message* m);
  int answer(sd_bus_message* m, bool withId, std::uint32_t id = 0);
  void answerDue();
  void sendSignals();

  struct Pending {
    sd_bus_message* call;
    bool withId;
    std::uint32_t id;
    std::chrono::steady_clock::time_point due;
  };
  struct Signal {
    std::string member;  // "ActionInvoked" or "NotificationClosed"
    std::uint32_t id;
    std::string key;
    std::uint32_t reason;
  };

  SdBus bus_;  // used only by the loop thread once it runs
  Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<NotifyCall> notifications_;
  std::vector<ShowItemsCall> shown_;
  std::vector<std::uint32_t> closed_;
  std::size_t capabilityQueries_ = 0;
  std::vector<Signal> signals_;  // to be sent by the loop thread
  std::vector<sd_bus_slot*> slots_;
  std::vector<Pending> pending_;             // the loop thread's own
  std::vector<sd_bus_message*> unanswered_;  // the loop thread's own
  std::uint32_t lastId_ = 0;                 // the loop thread's own
  std::jthread loop_;
};

}  // namespace testsupport
