// The tray's public face: posting changes to the loop thread, the click
// queue, and Run, which starts the loop thread and waits for it to end.
#include "systray/systray.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "base/thread.h"
#include "systray/core.h"
#include "systray/service.h"

namespace systray {
namespace detail {

// Non-blocking on both sides: a write to a full counter fails instead of holding up the posting
// thread, and a read of an empty one cannot stall the loop.
Core::Core(Options o) : options(std::move(o)), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Core::Post(Command command) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    posted_.push_back(std::move(command));
  }
  wakeLoop();
}

void Core::wakeLoop() {
  std::uint64_t one = 1;
  // A full counter still wakes the loop, so a failed write loses nothing.
  [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
}

std::vector<Command> Core::Take() {
  std::lock_guard lock(mu_);
  if (held_ > 0) return {};
  std::vector<Command> out(std::make_move_iterator(posted_.begin()), std::make_move_iterator(posted_.end()));
  posted_.clear();
  return out;
}

void Core::Hold() {
  std::lock_guard lock(mu_);
  ++held_;
}

void Core::Release() {
  {
    std::lock_guard lock(mu_);
    if (--held_ > 0 || posted_.empty()) return;
  }
  wakeLoop();
}

// Called when the loop thread is done, also after a failed set-up. Later posts are dropped, and
// every thread waiting for a click wakes to find closed_ set.
void Core::end() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    posted_.clear();
  }
  {
    std::lock_guard lock(clickMu_);
    closed_ = true;
  }
  clickCv_.notify_all();
}

void Core::PushClick(int id) {
  {
    std::lock_guard lock(clickMu_);
    // When the queue is full the newest click is dropped and the older ones stay.
    if (clicks_.size() >= maxPendingClicks) return;
    clicks_.push_back(id);
  }
  // Wakes all waiters, since each waits for its own ids: a single wake-up could reach one that has
  // no use for this click.
  clickCv_.notify_all();
}

std::optional<int> Core::WaitClick(std::span<const int> ids, std::stop_token stop) {
  std::unique_lock lock(clickMu_);
  std::optional<int> found;
  auto take = [&] {
    // Takes the oldest click that matches and leaves the others in place. With 5, 7, 5 queued, a
    // waiter for 7 takes the middle one and both 5s remain for others. The search comes before
    // closed_ is looked at, so clicks queued before the end can still be taken.
    auto it = std::ranges::find_if(clicks_, [&](int id) { return std::ranges::find(ids, id) != ids.end(); });
    if (it == clicks_.end()) return closed_;
    found = *it;
    clicks_.erase(it);
    return true;
  };
  // The predicate runs once more when stop is requested, so a matching click already queued is
  // returned rather than nothing.
  clickCv_.wait(lock, stop, take);
  return found;
}

}  // namespace detail

using detail::Command;
using detail::EntryKind;
using detail::MenuEntry;
using detail::Service;

namespace {

// Each change names its entry by id; an id the loop does not know (an
// entry of another tray) changes nothing.
void changeEntry(const std::shared_ptr<detail::Core>& core, int id, std::function<bool(MenuEntry&)> change) {
  if (!core) return;
  core->Post([id, change = std::move(change)](Service& s) {
    MenuEntry* e = s.ModelState().find(id);
    // The callback returns whether it altered the entry, so a call that sets what is already there
    // sends no signal.
    if (e && change(*e)) s.ModelState().EntryChanged(id);
  });
}

std::expected<detail::Pixmap, bus::CallError> toPixmap(Image image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return std::unexpected(bus::CallError{0, "the icon's bytes do not match its size"});
  // Straight-alpha RGBA to ARGB32 in network byte order: a byte shuffle.
  std::vector<std::uint8_t>& px = image.rgba;
  for (std::size_t i = 0; i < px.size(); i += 4) std::rotate(px.begin() + i, px.begin() + i + 3, px.begin() + i + 4);
  return detail::Pixmap{image.width, image.height, std::move(px)};
}

}  // namespace

bool Entry::WaitClick(std::stop_token stop) const {
  // A default-constructed Entry belongs to no tray, so it returns at once instead of waiting.
  if (!core_) return false;
  int ids[] = {id_};
  return core_->WaitClick(ids, std::move(stop)).has_value();
}

void Entry::SetTitle(std::string title) const {
  changeEntry(core_, id_, [title = std::move(title)](MenuEntry& e) {
    if (e.title == title) return false;
    e.title = title;
    return true;
  });
}

namespace {
std::function<bool(MenuEntry&)> setFlag(bool MenuEntry::*flag, bool value) {
  // exchange stores the new value and returns the old one, so a second Enable in a row reports no
  // change.
  return [flag, value](MenuEntry& e) { return std::exchange(e.*flag, value) != value; };
}
}  // namespace

void Entry::Enable() const { changeEntry(core_, id_, setFlag(&MenuEntry::enabled, true)); }
void Entry::Disable() const { changeEntry(core_, id_, setFlag(&MenuEntry::enabled, false)); }
void Entry::Show() const { changeEntry(core_, id_, setFlag(&MenuEntry::visible, true)); }
void Entry::Hide() const { changeEntry(core_, id_, setFlag(&MenuEntry::visible, false)); }
void Entry::Check() const { changeEntry(core_, id_, setFlag(&MenuEntry::checked, true)); }
void Entry::Uncheck() const { changeEntry(core_, id_, setFlag(&MenuEntry::checked, false)); }

Tray::Batch::Batch(Tray& tray) : core_(tray.core_) { core_->Hold(); }

Tray::Batch::~Batch() { core_->Release(); }

Tray::Tray(Options options) : core_(std::make_shared<detail::Core>(std::move(options))) {}

// Only posts the request and does not wait for the loop. Entries still held keep the core alive
// through their shared_ptr.
Tray::~Tray() { Quit(); }

std::expected<void, bus::CallError> Tray::Run(std::function<void()> ready, std::function<void()> onExit) {
  if (core_->wake.get() < 0) return std::unexpected(bus::CallError::FromErrno("eventfd", -errno));
  if (core_->options.id.empty()) return std::unexpected(bus::CallError{0, "the tray item needs an id"});
  if (core_->running.exchange(true)) return std::unexpected(bus::CallError{0, "the tray runs already"});
  std::promise<std::expected<void, bus::CallError>> setUp;
  auto setUpDone = setUp.get_future();
  std::jthread loop([core = core_, &setUp] {
    vero::NameThread("tray-bus");
    Service service(*core);
    auto result = service.SetUp();
    bool ok = result.has_value();
    setUp.set_value(std::move(result));
    if (ok) service.Loop();
    core->end();
  });
  auto result = setUpDone.get();
  if (!result) return result;
  if (ready) ready();
  loop.join();
  if (onExit) onExit();
  return {};
}

// Before Run the request stays queued: Run then still sets up and calls ready, and the loop ends
// at its first wake-up.
void Tray::Quit() {
  core_->Post([](Service& s) { s.Quit(); });
}

std::expected<void, bus::CallError> Tray::SetIcon(std::vector<Image> sizes, std::string name) {
  std::vector<detail::Pixmap> icon;
  for (Image& image : sizes) {
    auto pixmap = toPixmap(std::move(image));
    if (!pixmap) return std::unexpected(pixmap.error());
    icon.push_back(std::move(*pixmap));
  }
  core_->Post([icon = std::move(icon), name = std::move(name)](Service& s) mutable {
    s.ModelState().icon = std::move(icon);
    s.ModelState().iconName = std::move(name);
    s.ModelState().iconChanged = true;
  });
  return {};
}

void Tray::SetTitle(std::string title) {
  core_->Post([title = std::move(title)](Service& s) {
    // Compared on the loop thread, which owns the model; an unchanged title is not announced.
    if (s.ModelState().title == title) return;
    s.ModelState().title = title;
    s.ModelState().titleChanged = true;
  });
}

void Tray::SetTooltip(std::string tooltip) {
  core_->Post([tooltip = std::move(tooltip)](Service& s) {
    if (s.ModelState().tooltip == tooltip) return;
    s.ModelState().tooltip = tooltip;
    s.ModelState().tooltipChanged = true;
  });
}

Entry Tray::addEntry(int kind, std::string title, std::string tooltip, bool checked) {
  // The id is handed out at once, before the loop knows the entry. A change made through the
  // returned handle is posted after the entry itself and so finds it.
  int id = core_->nextId.fetch_add(1);
  MenuEntry e{id, static_cast<EntryKind>(kind), std::move(title), std::move(tooltip), true, true, checked};
  core_->Post([e = std::move(e)](Service& s) {
    s.ModelState().entries.push_back(e);
    s.ModelState().layoutChanged = true;
  });
  return Entry(core_, id);
}

Entry Tray::Add(std::string title, std::string tooltip) {
  return addEntry(static_cast<int>(EntryKind::Standard), std::move(title), std::move(tooltip), false);
}

Entry Tray::AddCheckbox(std::string title, std::string tooltip, bool checked) {
  return addEntry(static_cast<int>(EntryKind::Check), std::move(title), std::move(tooltip), checked);
}

void Tray::AddSeparator() { addEntry(static_cast<int>(EntryKind::Separator), {}, {}, false); }

// Ids are counted per tray, so another tray's entry could carry the same number; such entries are
// left out. If none remain, the call waits until stop or the end of the tray.
std::optional<Entry> Tray::WaitClick(std::span<const Entry> entries, std::stop_token stop) const {
  std::vector<int> ids;
  for (const Entry& e : entries)
    if (e.core_ == core_) ids.push_back(e.id_);
  auto id = core_->WaitClick(ids, std::move(stop));
  if (!id) return std::nullopt;
  return Entry(core_, *id);
}

}  // namespace systray
