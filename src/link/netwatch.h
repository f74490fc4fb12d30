// This computer's IPv4 addresses, kept up to date by the kernel instead of
// being read on every question. A NetworkWatcher listens on an rtnetlink
// socket to address, link and route changes; after each burst of changes it
// reads the list again once (through localIPv4Addresses) and tells its
// listener when the list (or a route) changed. Between changes every reader
// gets the cached list.
//
// Never a stale list: while the watcher knows of a change it has not read
// yet, and whenever it cannot watch (the socket did not open, the kernel
// dropped messages with ENOBUFS, the socket failed), a reader reads the list
// itself, as if there were no watcher.
//
// Threads: one thread of its own ("netwatch"), which blocks in poll() on the
// socket and a wake-up descriptor and costs nothing while the network is
// quiet; OnChange runs on it. The socket belongs to the network namespace of
// the thread that calls Start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "link/netaddr.h"

namespace vero {

class NetworkWatcher {
 public:
  using Reader = std::function<std::vector<LocalAddress>()>;
  // Opens the subscribed netlink socket; a negative result (errno set) means
  // none. Tests replace it to see the fallback.
  using Opener = std::function<int(int receiveBuffer)>;

  explicit NetworkWatcher(Reader read = localIPv4Addresses, Opener open = {});
  ~NetworkWatcher();
  NetworkWatcher(const NetworkWatcher&) = delete;
  NetworkWatcher& operator=(const NetworkWatcher&) = delete;

  // Called on the watcher's thread after a change, once the cached list is
  // the new one. Set before Start; it must not call Stop.
  std::function<void()> OnChange;
  // The socket's receive buffer in bytes; 0 keeps the system's. Set before Start.
  int receiveBuffer = 0;

  // Opens the socket, reads the list and starts the thread. Without a socket
  // the watcher is not watching and every reader reads the list itself.
  void Start();
  // Ends the thread and closes the socket; readers read the list themselves
  // from then on. Safe to call more than once.
  void Stop();

  // The cached list; read anew when the cache cannot be trusted.
  std::vector<LocalAddress> Addresses() const;
  // Whether the kernel tells this watcher of changes.
  bool Watching() const { return watching_.load(); }
  // How often the listener was told, and how often the kernel dropped messages.
  std::uint64_t Changes() const { return changes_.load(); }
  std::uint64_t Overflows() const { return overflows_.load(); }

 private:
  void run(std::stop_token stop);
  // Reads every message waiting; false when the socket failed for good.
  bool drain(bool& routes, bool& overflowed);
  void refresh(bool tell);
  void markStale();

  Reader read_;
  Opener open_;
  Fd socket_;
  Fd wake_;  // eventfd that Stop signals
  std::atomic<bool> watching_{false};
  std::atomic<std::uint64_t> changes_{0};
  std::atomic<std::uint64_t> overflows_{0};

  mutable std::mutex mu_;  // guards the two fields below
  std::vector<LocalAddress> cached_;
  bool fresh_ = false;  // false: readers read the list themselves

  std::jthread thread_;
};

// The real opener: a NETLINK_ROUTE socket subscribed to the IPv4 address,
// link and IPv4 route groups, non-blocking and close-on-exec.
int openRouteSocket(int receiveBuffer);

}  // namespace vero
