// The bridge's listener: the loopback socket, the accept loop, and the
// bookkeeping of the connections it serves (each on a thread of its own, at
// most 32 open; one more is told the helper is busy), down to Shutdown, which
// ends them all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/wording.h"
#include "bridge/server.h"
#include "link/neterr.h"

namespace vero {
namespace {

constexpr int maxConnections = 32;
// Refused connections kept until their client has read the refusal.
constexpr std::size_t maxRefused = 64;
constexpr auto refusedLinger = std::chrono::milliseconds(500);

// The whole reply to a connection over the limit, sent without reading its
// request: there is no origin to answer, so no CORS lines.
const std::string& busyReply() {
  static const std::string reply = [] {
    auto body = encodeJSON(BusyBody());
    return responseHead(503, {{"Content-Type", "application/json; charset=utf-8"}, {"Retry-After", "1"}}, body.size(),
                        "") +
           body;
  }();
  return reply;
}

}  // namespace

// Connections refused for the limit. Each gets the busy reply at once (it
// fits any fresh socket's send buffer, so the send never waits), then stays
// open until its client closes or a short linger ends: closing a socket with
// the client's request still unread would reset the connection and could
// destroy the reply before the client reads it. Whatever arrives meanwhile
// is discarded unread. Accept loop only.
void BridgeServer::Refusals::Add(Fd fd) {
  const auto& reply = busyReply();
  [[maybe_unused]] auto n = ::send(fd.get(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd.get(), SHUT_WR);
  if (held.size() >= maxRefused) return;  // closed at once
  held.push_back({std::move(fd), std::chrono::steady_clock::now() + refusedLinger});
}

int BridgeServer::Refusals::TimeoutMs() const {
  if (held.empty()) return -1;
  auto first = std::ranges::min_element(held, {}, &Refused::until)->until;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(first - std::chrono::steady_clock::now());
  return int(std::max<std::int64_t>(0, left.count()));
}

void BridgeServer::Refusals::Watch(std::vector<pollfd>& into) const {
  for (const auto& r : held) into.push_back({r.fd.get(), POLLIN, 0});
}

void BridgeServer::Refusals::ServePolled(std::span<const pollfd> polled) {
  auto now = std::chrono::steady_clock::now();
  std::array<char, 512> scratch;
  std::erase_if(held, [&](Refused& r) {
    auto at = std::ranges::find(polled, r.fd.get(), &pollfd::fd);
    if (at != polled.end() && at->revents) {
      ssize_t n = ::recv(r.fd.get(), scratch.data(), scratch.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return now >= r.until;
  });
}

bool IsAddrInUse(int errnum) { return errnum == EADDRINUSE; }

std::expected<void, ListenError> BridgeServer::listen() {
  auto failed = [&](int err) {
    if (IsAddrInUse(err)) {
      const auto& words = ActiveWords();
      return ListenError{true, fmt::format("Port {} is already in use. Another copy of Tarvel Vero ({}, or {}) "
                                           "is probably running already; use that one, or quit it first.",
                                           Port, words.App, words.Serve)};
    }
    return ListenError{false, fmt::format("Could not listen on 127.0.0.1:{}: {}", Port, errText(osErrorText(err)))};
  };
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(failed(errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(Port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 64) != 0) {
    return std::unexpected(failed(errno));
  }
  socklen_t len = sizeof addr;
  if (Port == 0 && ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    Port = ntohs(addr.sin_port);
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(failed(errno));
  listener_ = std::move(fd);
  wake_ = std::move(wake);
  looping_ = true;
  Infof("serve", "listening on http://127.0.0.1:{} ({} only)", Port, ActiveWords().Machine);
  return {};
}

std::expected<void, ListenError> BridgeServer::Start() {
  TRYV(listen());
  acceptThread_ = std::jthread([this] {
    NameThread("bridge-accept");
    serve();
  });
  return {};
}

std::expected<void, ListenError> BridgeServer::Run() {
  TRYV(listen());
  serve();
  return {};
}

void BridgeServer::serve() {
  struct LoopEnd {
    std::atomic<bool>& flag;
    ~LoopEnd() {
      flag = false;
      flag.notify_all();
    }
  } end{looping_};
  Refusals refused;
  std::vector<pollfd> p;
  while (!shutdown_) {
    reapConnections(false);
    p.assign({{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}});
    refused.Watch(p);
    if (::poll(p.data(), p.size(), refused.TimeoutMs()) < 0) {
      if (errno == EINTR) continue;
    }
    if (shutdown_ || (p[1].revents & POLLIN)) return;
    refused.ServePolled(std::span(p).subspan(2));
    if (!(p[0].revents & POLLIN)) continue;
    Fd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      Warnf("serve", "accept failed: {}", errText(osErrorText(errno)));
      pollfd w{wake_.get(), POLLIN, 0};
      ::poll(&w, 1, 100);
      continue;
    }
    if (open_.fetch_add(1) + 1 > maxConnections) {
      open_.fetch_sub(1);
      refused.Add(std::move(accepted));
      continue;
    }
    std::lock_guard lock(connMu_);
    auto& slot = conns_.emplace_back();
    slot.fd = accepted.get();
    try {
      // A thread that cannot start destroys its function, and with it the descriptor.
      slot.thread = std::jthread([this, s = &slot, fd = std::move(accepted)]() mutable {
        NameThread("bridge-conn");
        serveConnection(s, std::move(fd));
      });
    } catch (const std::system_error& e) {
      Warnf("serve", "could not start a connection thread: {}", e.what());
      conns_.pop_back();
      open_.fetch_sub(1);
    }
  }
}

void BridgeServer::serveConnection(Connection* slot, Fd fd) {
  {
    HTTPConn conn(std::move(fd), limits);
    if (auto request = readHTTPRequest(conn)) Handle(conn, *request);
    // A client has its whole reply by now and may connect again at once:
    // stop counting this one before anything can keep it waiting (the
    // connection lock, the close), so that the limit never refuses a
    // connection on account of one that is finished.
    open_.fetch_sub(1);
    // Forget the descriptor before it is closed, so that Shutdown never
    // touches a number the system may have handed out again.
    std::lock_guard lock(connMu_);
    slot->fd = -1;
  }
  std::lock_guard lock(connMu_);
  slot->done = true;
}

// Joins the threads of finished connections (all of them when all is set,
// after their sockets were shut down).
void BridgeServer::reapConnections(bool all) {
  std::list<Connection> finished;
  {
    std::lock_guard lock(connMu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (all || it->done) finished.splice(finished.end(), conns_, it);
      it = next;
    }
  }
  finished.clear();  // joins
}

void BridgeServer::Shutdown() {
  if (shutdown_.exchange(true)) return;
  if (wake_) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  // Run's loop ends on its caller's thread; wait until it has.
  while (looping_) looping_.wait(true);
  Gate.Close();
  {
    std::lock_guard lock(connMu_);
    for (auto& c : conns_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  reapConnections(true);
  listener_.reset();
  wake_.reset();
}

}  // namespace vero
