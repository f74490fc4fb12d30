// A system tray icon with a menu: a StatusNotifierItem whose menu is published
// as com.canonical.dbusmenu on the session bus, through sd-bus.
//
// Threads: Run starts one loop thread that owns the bus connection, the item
// and the menu; every other call posts its change to that loop and returns at
// once, from any thread, before or during Run. Clicks are queued by the loop
// in the order they arrive and taken by whichever threads wait for them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bus/bus.h"

namespace systray {

namespace detail {
struct Core;
}

// An image in straight-alpha RGBA, rows top to bottom: 4 × width × height bytes.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct Options {
  std::string id;  // the item's Id; hosts hide an item without one
  // A folder that holds an icon theme with the icons SetIcon names, for
  // hosts that look names up (IconThemePath); empty for the desktop's themes.
  std::string iconThemePath;
  // The library's own messages (a watcher that refused the item, a lost bus).
  std::function<void(std::string_view)> log;
  // The menu is about to open (the host says so); on the tray's bus thread,
  // so it must return at once.
  std::function<void()> menuOpening;
};

// One menu entry; a cheap handle that stays valid after the tray has ended.
class Entry {
 public:
  Entry() = default;
  int Id() const { return id_; }
  bool operator==(const Entry& o) const { return core_ == o.core_ && id_ == o.id_; }

  // Waits for the next click of this entry: true for a click, false once stop
  // is requested or the tray has ended.
  bool WaitClick(std::stop_token stop) const;

  void SetTitle(std::string title) const;
  void Enable() const;
  void Disable() const;
  void Show() const;
  void Hide() const;
  void Check() const;
  void Uncheck() const;

 private:
  friend class Tray;
  Entry(std::shared_ptr<detail::Core> core, int id) : core_(std::move(core)), id_(id) {}
  std::shared_ptr<detail::Core> core_;
  int id_ = 0;
};

class Tray {
 public:
  explicit Tray(Options options);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray();

  // Connects to the session bus, exports the item and its menu and registers
  // it with the tray host, then calls ready on this thread; returns after
  // Quit (or the loss of the bus), once onExit has run. Fails without calling
  // either when the bus or the item's name cannot be had.
  std::expected<void, bus::CallError> Run(std::function<void()> ready, std::function<void()> onExit);
  // Ends the loop; only the first request counts.
  void Quit();

  // The changes made while a batch lives reach the host together when it
  // ends, so that the host never reads the menu half-way through them.
  // Changes from other threads meanwhile wait with them.
  class Batch {
   public:
    explicit Batch(Tray& tray);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    std::shared_ptr<detail::Core> core_;
  };

  // The icon in one or more sizes, and the name of the same icon in the
  // icon theme for hosts that prefer to draw it themselves (empty: none);
  // fails when an image's bytes do not match its size.
  std::expected<void, bus::CallError> SetIcon(std::vector<Image> sizes, std::string name = {});
  void SetTitle(std::string title);
  void SetTooltip(std::string tooltip);

  Entry Add(std::string title, std::string tooltip = {});
  Entry AddCheckbox(std::string title, std::string tooltip, bool checked);
  void AddSeparator();

  // Waits for the next click of any of the entries, taking the clicks in the
  // order they came; nothing once stop is requested or the tray has ended.
  std::optional<Entry> WaitClick(std::span<const Entry> entries, std::stop_token stop) const;

 private:
  Entry addEntry(int kind, std::string title, std::string tooltip, bool checked);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace systray
