// The network watcher: an rtnetlink subscription whose messages are only
// counted as "something changed", never trusted for the list itself, which
// is always read again in full (a missed or reordered message can then never
// leave a wrong list behind).
#include "link/netwatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "base/thread.h"

namespace vero {

int openRouteSocket(int receiveBuffer) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK | RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

NetworkWatcher::NetworkWatcher(Reader read, Opener open)
    : read_(read ? std::move(read) : Reader(localIPv4Addresses)),
      open_(open ? std::move(open) : Opener(openRouteSocket)) {}

NetworkWatcher::~NetworkWatcher() { Stop(); }

void NetworkWatcher::Start() {
  if (thread_.joinable() || socket_) return;
  // Subscribe before the first read, so that no change can fall between them.
  socket_ = Fd(open_(receiveBuffer));
  wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!socket_ || !wake_) {
    socket_.reset();
    wake_.reset();
    return;
  }
  watching_ = true;
  refresh(false);
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void NetworkWatcher::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  markStale();
  watching_ = false;
  socket_.reset();
  wake_.reset();
}

std::vector<LocalAddress> NetworkWatcher::Addresses() const {
  {
    std::lock_guard lock(mu_);
    if (fresh_ && watching_) return cached_;
  }
  return read_();
}

void NetworkWatcher::markStale() {
  std::lock_guard lock(mu_);
  fresh_ = false;
}

void NetworkWatcher::refresh(bool tell) {
  auto list = read_();
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = list != cached_;
    cached_ = std::move(list);
    fresh_ = true;
  }
  if (tell || changed) {
    // tell: the caller knows of a change the list may not show (a route, lost messages).
    ++changes_;
    if (OnChange) OnChange();
  }
}

bool NetworkWatcher::drain(bool& routes, bool& overflowed) {
  alignas(nlmsghdr) char buffer[32 * 1024];
  for (;;) {
    ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == ENOBUFS) {
        // The kernel dropped messages; the socket goes on working.
        overflowed = true;
        continue;
      }
      return false;
    }
    if (n == 0) return true;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == RTM_NEWROUTE || h->nlmsg_type == RTM_DELROUTE) routes = true;
    }
  }
}

void NetworkWatcher::run(std::stop_token stop) {
  NameThread("netwatch");
  pollfd fds[2] = {{.fd = socket_.get(), .events = POLLIN, .revents = 0},
                   {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
  while (!stop.stop_requested()) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    // From here until the list is read again, readers read it themselves.
    markStale();
    bool routes = false, overflowed = false;
    if (!drain(routes, overflowed)) break;
    if (overflowed) ++overflows_;
    refresh(routes || overflowed);
  }
  if (stop.stop_requested()) return;
  // The socket failed: nobody tells us of changes any more.
  watching_ = false;
  markStale();
  ++changes_;
  if (OnChange) OnChange();
}

}  // namespace vero
