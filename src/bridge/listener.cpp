// The bridge's listener and event loop: the loopback socket, one epoll loop
// that accepts every connection, reads every request head within its
// deadline and writes every quick reply without blocking, and the workers
// that serve the session routes (each waits for the logger on a thread of
// its own, at most loggerLimit at once). A connection over a limit is told
// the helper is busy. Shutdown ends them all.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/wording.h"
#include "bridge/server.h"
#include "link/neterr.h"

namespace vero {
namespace {

// Connections told the helper is busy and kept until their client has read
// it; beyond this many they are closed at once.
constexpr std::size_t maxRefused = 64;
constexpr auto refusedLinger = std::chrono::milliseconds(500);
// Connections taken from the listener at one wake, before the others get a turn.
constexpr int acceptBatch = 64;
// Full runs in a row after which the next run takes twice as many.
constexpr int fullRunsToGrow = 4;
constexpr auto acceptPause = std::chrono::milliseconds(100);
// How long an idle worker waits for the next session request before it ends.
constexpr auto workerIdle = std::chrono::seconds(10);

const std::string& busyJSON() {
  static const std::string body = encodeJSON(BusyBody());
  return body;
}

// The whole reply to a connection over the connection limit, sent without
// reading its request: there is no origin to answer, so no CORS lines.
const std::string& busyReply() {
  static const std::string reply = wholeReply(
      503, {{"Content-Type", "application/json; charset=utf-8"}, {"Retry-After", "1"}}, busyJSON(), "");
  return reply;
}

// The same to an admitted request of a session route over their limit, with
// the CORS lines so that the page can read it.
std::string busyReplyTo(std::string_view origin) {
  return wholeReply(503, {{"Content-Type", "application/json; charset=utf-8"}, {"Retry-After", "1"}}, busyJSON(),
                    origin);
}

// Half of the descriptors this process may open: the rest stay for the
// logger, files and everything else.
int descriptorLimit() {
  rlimit r{};
  rlim_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) soft = r.rlim_cur;
  if (r.rlim_cur == RLIM_INFINITY) soft = 1 << 20;
  return int(std::clamp<rlim_t>(soft / 2, 16, 1 << 19));
}

int msUntil(ClockTime at, ClockTime now) {
  if (at <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return int(std::min<std::int64_t>(ms, 1 << 30));
}

}  // namespace

// ---- workers ----

// The threads that serve the session routes: one per request being served,
// started when no idle one is free, each ending after workerIdle without
// work. Joined as they end (at the next request) and by Stop.
class BridgeServer::Workers {
 public:
  explicit Workers(BridgeServer& server) : server_(server) {}
  ~Workers() { Stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Hands the connection and its request to a worker; false (the descriptor
  // left with the caller) when none can start.
  bool Post(Fd& fd, LoggerRoute& use);
  // Drops what no worker has taken yet, shuts down the sockets being served
  // and joins every worker.
  void Stop();

 private:
  struct Worker {
    std::jthread thread;
    int fd = -1;  // the connection being served; cleared before it is closed
    bool done = false;
  };
  struct Job {
    Fd fd;
    LoggerRoute use;
  };

  void run(Worker* self);
  void reap(bool all);

  BridgeServer& server_;
  std::mutex mu_;  // guards everything below
  std::condition_variable work_;
  std::deque<Job> jobs_;
  std::list<Worker> workers_;
  int idle_ = 0;
  bool stopping_ = false;
};

bool BridgeServer::Workers::Post(Fd& fd, LoggerRoute& use) {
  reap(false);
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  jobs_.push_back({std::move(fd), std::move(use)});
  if (std::size_t(idle_) >= jobs_.size()) {
    work_.notify_one();
    return true;
  }
  auto& worker = workers_.emplace_back();
  try {
    worker.thread = std::jthread([this, self = &worker] {
      NameThread("bridge-logger");
      run(self);
    });
  } catch (const std::system_error& e) {
    Warnf("serve", "could not start a worker thread: {}", e.what());
    workers_.pop_back();
    fd = std::move(jobs_.back().fd);
    use = std::move(jobs_.back().use);
    jobs_.pop_back();
    return false;
  }
  return true;
}

void BridgeServer::Workers::run(Worker* self) {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (jobs_.empty()) {
      ++idle_;
      bool woken = work_.wait_for(lock, workerIdle, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!woken) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    self->fd = job.fd.get();
    lock.unlock();
    {
      HTTPConn conn(std::move(job.fd), server_.limits);
      server_.serveLogger(conn, job.use);
      // The client has its whole reply and may ask again at once: stop
      // counting this request before the close.
      server_.loggerOpen_.fetch_sub(1);
      server_.open_.fetch_sub(1);
      // Forget the descriptor before it is closed, so that Stop never
      // touches a number the system may have handed out again.
      std::lock_guard forget(mu_);
      self->fd = -1;
    }
    lock.lock();
  }
  self->done = true;
}

void BridgeServer::Workers::reap(bool all) {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (all || it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  finished.clear();  // joins
}

void BridgeServer::Workers::Stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
    for (auto& w : workers_) {
      if (w.fd >= 0) ::shutdown(w.fd, SHUT_RDWR);
    }
  }
  work_.notify_all();
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    server_.loggerOpen_.fetch_sub(1);
    server_.open_.fetch_sub(1);
  }
  dropped.clear();
  reap(true);
}

// ---- event loop ----

// One thread's loop over the listener and every connection it still holds.
// While it holds none it waits in accept itself, the listener blocking, so
// that a request costs the same calls as in the plainest server (accept,
// read, write, close); once a connection has to wait for its client it
// waits in epoll for them all, the listener non-blocking.
//
// A connection is reading its head (until the head deadline from its
// accept), writing its reply (until the write deadline from the reply's
// start), or lingering after a busy reply; each phase keeps its connections
// in a list in the order of their deadlines, which all have the same length.
class BridgeServer::Loop {
 public:
  explicit Loop(BridgeServer& server);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Until Shutdown signals the wake descriptor.
  void Run();

 private:
  enum class Phase { Reading, Writing, Lingering };
  struct Conn {
    Fd fd;
    Phase phase = Phase::Reading;
    ClockTime deadline;
    bool counted = false;      // in the server's open connections
    bool linger = false;       // after the reply: a busy reply's linger
    std::uint32_t events = 0;  // what epoll watches; 0 while not added
    HeadCollector head;
    std::string out;
    std::size_t sent = 0;
    std::list<Conn>::iterator at;
  };

  std::list<Conn>& listOf(Phase phase);
  void moveTo(Conn& c, Phase phase, ClockTime deadline);
  void watch(Conn& c, std::uint32_t events);
  void close(Conn& c);
  void uncount(Conn& c);

  bool holdsNone() const;
  void listenerBlocks(bool blocks);
  void acceptOne();
  void acceptSome();
  bool acceptFailed();
  void admit(Fd fd);
  void readHead(Conn& c);
  void route(Conn& c);
  void reply(Conn& c, std::string text, bool linger);
  void writeReply(Conn& c);
  void drain(Conn& c);
  void expire();
  int timeoutMs() const;

  BridgeServer& s_;
  int epoll_;
  int limit_;
  std::list<Conn> reading_, writing_, lingering_;
  std::optional<ClockTime> acceptPausedUntil_;
  bool listenerBlocks_ = false;
  int acceptRun_ = 1;  // connections taken at the next wake, at most acceptBatch
  int fullRuns_ = 0;   // runs in a row that took all they could
};

namespace {
// The epoll tags of the listener and the wake descriptor; connections carry
// their own address.
char listenerTag, wakeTag;
}  // namespace

BridgeServer::Loop::Loop(BridgeServer& server)
    : s_(server),
      epoll_(server.epoll_.get()),
      limit_(server.connectionLimit > 0 ? server.connectionLimit : descriptorLimit()) {}

BridgeServer::Loop::~Loop() {
  for (auto* list : {&reading_, &writing_, &lingering_}) {
    for (auto& c : *list) uncount(c);
  }
}

std::list<BridgeServer::Loop::Conn>& BridgeServer::Loop::listOf(Phase phase) {
  switch (phase) {
    case Phase::Reading: return reading_;
    case Phase::Writing: return writing_;
    case Phase::Lingering: break;
  }
  return lingering_;
}

void BridgeServer::Loop::moveTo(Conn& c, Phase phase, ClockTime deadline) {
  auto& to = listOf(phase);
  to.splice(to.end(), listOf(c.phase), c.at);
  c.phase = phase;
  c.deadline = deadline;
}

void BridgeServer::Loop::watch(Conn& c, std::uint32_t events) {
  if (c.events == events) return;
  epoll_event e{.events = events, .data = {.ptr = &c}};
  if (::epoll_ctl(epoll_, c.events ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd.get(), &e) != 0) {
    Warnf("serve", "could not watch a connection: {}", errText(osErrorText(errno)));
    close(c);
    return;
  }
  c.events = events;
}

void BridgeServer::Loop::uncount(Conn& c) {
  if (c.counted) s_.open_.fetch_sub(1);
  c.counted = false;
}

// Closing the descriptor also takes it out of epoll.
void BridgeServer::Loop::close(Conn& c) {
  uncount(c);
  listOf(c.phase).erase(c.at);
}

void BridgeServer::Loop::Run() {
  std::array<epoll_event, 256> events;
  while (!s_.shutdown_) {
    if (holdsNone()) {
      acceptOne();
      continue;
    }
    listenerBlocks(false);
    int n = ::epoll_wait(epoll_, events.data(), int(events.size()), timeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      Warnf("serve", "waiting for connections failed: {}", errText(osErrorText(errno)));
      return;
    }
    for (int i = 0; i < n; ++i) {
      void* tag = events[std::size_t(i)].data.ptr;
      if (tag == &wakeTag || s_.shutdown_) return;
      if (tag == &listenerTag) {
        acceptSome();
        continue;
      }
      // A connection is only ever closed while its own event is handled,
      // or by expire below, so every address in this batch is alive.
      auto& c = *static_cast<Conn*>(tag);
      switch (c.phase) {
        case Phase::Reading: readHead(c); break;
        case Phase::Writing: writeReply(c); break;
        case Phase::Lingering: drain(c); break;
      }
    }
    expire();
  }
}

bool BridgeServer::Loop::holdsNone() const {
  return reading_.empty() && writing_.empty() && lingering_.empty() && !acceptPausedUntil_;
}

void BridgeServer::Loop::listenerBlocks(bool blocks) {
  if (listenerBlocks_ == blocks) return;
  int fd = s_.listener_.get();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, blocks ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0) return;
  listenerBlocks_ = blocks;
}

// With nothing else to wait for: the next connection, waited for in accept.
// Shutdown shuts the listener down, which ends the wait.
void BridgeServer::Loop::acceptOne() {
  listenerBlocks(true);
  Fd accepted(::accept4(s_.listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (s_.shutdown_) return;
  if (accepted) {
    admit(std::move(accepted));
    return;
  }
  acceptFailed();
}

// Takes up to acceptRun_ connections. A run that ends early shrinks the next
// one to what was there, and runs that come back full keep growing it, up to
// acceptBatch: one client at a time costs one accept a request (the listener
// stays ready in epoll for the next wake), many at once a batch per wake.
void BridgeServer::Loop::acceptSome() {
  for (int i = 0; i < acceptRun_; ++i) {
    Fd accepted(::accept4(s_.listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (accepted) {
      admit(std::move(accepted));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      acceptRun_ = std::max(1, i);
      fullRuns_ = 0;
      return;
    }
    if (acceptFailed()) return;
  }
  if (++fullRuns_ >= fullRunsToGrow) {
    acceptRun_ = std::min(acceptBatch, acceptRun_ * 2);
    fullRuns_ = 0;
  }
}

// After an accept that failed for another reason than an empty queue: false
// when it is worth trying again at once.
bool BridgeServer::Loop::acceptFailed() {
  if (errno == EINTR || errno == ECONNABORTED) return false;
  // Out of descriptors, most likely: try again in a while rather than at
  // every wake.
  Warnf("serve", "accept failed: {}", errText(osErrorText(errno)));
  epoll_event e{.events = 0, .data = {.ptr = &listenerTag}};
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, s_.listener_.get(), &e);
  acceptPausedUntil_ = std::chrono::steady_clock::now() + acceptPause;
  return true;
}

void BridgeServer::Loop::admit(Fd fd) {
  auto& c = reading_.emplace_back();
  c.at = std::prev(reading_.end());
  c.fd = std::move(fd);
  c.deadline = std::chrono::steady_clock::now() + s_.limits.head;
  if (s_.open_.load() >= limit_) {
    reply(c, busyReply(), true);
    return;
  }
  s_.open_.fetch_add(1);
  c.counted = true;
  // The request has usually arrived with the connection.
  readHead(c);
}

void BridgeServer::Loop::readHead(Conn& c) {
  for (;;) {
    auto space = c.head.Space();
    ssize_t n = ::recv(c.fd.get(), space.data(), space.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch(c, EPOLLIN);
      return;
    }
    if (n <= 0) {  // the end of the stream, a reset or another failure: no reply
      close(c);
      return;
    }
    switch (c.head.Commit(std::size_t(n))) {
      case HeadCollector::State::Complete: route(c); return;
      case HeadCollector::State::TooLong: close(c); return;
      case HeadCollector::State::Partial: break;
    }
  }
}

void BridgeServer::Loop::route(Conn& c) {
  auto request = c.head.Parse();
  if (!request) {
    close(c);
    return;
  }
  auto routed = s_.route(*request);
  if (auto* text = std::get_if<std::string>(&routed)) {
    reply(c, std::move(*text), false);
    return;
  }
  auto& use = std::get<LoggerRoute>(routed);
  if (s_.loggerOpen_.fetch_add(1) >= loggerLimit) {
    s_.loggerOpen_.fetch_sub(1);
    Warnf("serve", "{} session requests are being served already; told another one the helper is busy", loggerLimit);
    reply(c, busyReplyTo(use.origin), true);
    return;
  }
  if (c.events) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd.get(), nullptr);
    c.events = 0;
  }
  if (!s_.workers_->Post(c.fd, use)) {
    s_.loggerOpen_.fetch_sub(1);
    reply(c, busyReplyTo(use.origin), true);
    return;
  }
  // The worker counts the connection from here on.
  c.counted = false;
  close(c);
}

void BridgeServer::Loop::reply(Conn& c, std::string text, bool linger) {
  c.out = std::move(text);
  c.sent = 0;
  c.linger = linger;
  moveTo(c, Phase::Writing, std::chrono::steady_clock::now() + s_.limits.write);
  writeReply(c);
}

void BridgeServer::Loop::writeReply(Conn& c) {
  while (c.sent < c.out.size()) {
    // The reply is followed at once by the close (or the linger's shutdown):
    // held back with MSG_MORE, its last bytes leave with the FIN in one
    // segment, so the client is woken once instead of twice.
    ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_MORE);
    if (n >= 0) {
      c.sent += std::size_t(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      watch(c, EPOLLOUT);
      return;
    }
    warnReplyFailed(writeError(errno));
    close(c);
    return;
  }
  if (!c.linger) {
    close(c);
    return;
  }
  // Closing with the client's request still unread would reset the
  // connection and could destroy the reply before the client reads it: keep
  // it until the client closes or the linger ends, discarding what arrives.
  ::shutdown(c.fd.get(), SHUT_WR);
  uncount(c);
  if (lingering_.size() >= maxRefused) {
    close(c);
    return;
  }
  c.out = {};
  moveTo(c, Phase::Lingering, std::chrono::steady_clock::now() + refusedLinger);
  watch(c, EPOLLIN);
}

void BridgeServer::Loop::drain(Conn& c) {
  std::array<char, 512> scratch;
  for (;;) {
    ssize_t n = ::recv(c.fd.get(), scratch.data(), scratch.size(), 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close(c);
    return;
  }
}

void BridgeServer::Loop::expire() {
  auto now = std::chrono::steady_clock::now();
  while (!reading_.empty() && reading_.front().deadline <= now) close(reading_.front());
  while (!writing_.empty() && writing_.front().deadline <= now) {
    warnReplyFailed(SockError(errTimedOut));
    close(writing_.front());
  }
  while (!lingering_.empty() && lingering_.front().deadline <= now) close(lingering_.front());
  if (acceptPausedUntil_ && *acceptPausedUntil_ <= now) {
    acceptPausedUntil_.reset();
    epoll_event e{.events = EPOLLIN, .data = {.ptr = &listenerTag}};
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, s_.listener_.get(), &e);
  }
}

int BridgeServer::Loop::timeoutMs() const {
  std::optional<ClockTime> first = acceptPausedUntil_;
  for (const auto* list : {&reading_, &writing_, &lingering_}) {
    if (!list->empty() && (!first || list->front().deadline < *first)) first = list->front().deadline;
  }
  return first ? msUntil(*first, std::chrono::steady_clock::now()) : -1;
}

// ---- the server's lifetime ----

BridgeServer::BridgeServer(int port, vero::Config config)
    : ownGate_(std::make_unique<LoggerGate>(std::move(config))), Port(port), Gate(*ownGate_) {}

BridgeServer::BridgeServer(int port, LoggerGate& gate) : Port(port), Gate(gate) {}

BridgeServer::~BridgeServer() { Shutdown(); }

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
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(failed(errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(Port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(failed(errno));
  }
  socklen_t len = sizeof addr;
  if (Port == 0 && ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    Port = ntohs(addr.sin_port);
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(failed(errno));
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return std::unexpected(failed(errno));
  epoll_event onListener{.events = EPOLLIN, .data = {.ptr = &listenerTag}};
  epoll_event onWake{.events = EPOLLIN, .data = {.ptr = &wakeTag}};
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd.get(), &onListener) != 0 ||
      ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &onWake) != 0) {
    return std::unexpected(failed(errno));
  }
  listener_ = std::move(fd);
  wake_ = std::move(wake);
  epoll_ = std::move(epoll);
  workers_ = std::make_unique<Workers>(*this);
  looping_ = true;
  Infof("serve", "listening on http://127.0.0.1:{} ({} only)", Port, ActiveWords().Machine);
  return {};
}

std::expected<void, ListenError> BridgeServer::Start() {
  TRYV(listen());
  loopThread_ = std::jthread([this] {
    NameThread("bridge-loop");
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
  Loop loop(*this);
  loop.Run();
}

void BridgeServer::Shutdown() {
  if (shutdown_.exchange(true)) return;
  if (wake_) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }
  // Ends an accept the loop waits in (it fails with EINVAL from here on).
  if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
  if (loopThread_.joinable()) loopThread_.join();
  // Run's loop ends on its caller's thread; wait until it has.
  while (looping_) looping_.wait(true);
  Gate.Close();
  if (workers_) workers_->Stop();
  {
    std::lock_guard lock(sightingMu_);
    if (sightingThread_.joinable()) sightingThread_.join();
  }
  listener_.reset();
  wake_.reset();
  epoll_.reset();
}

}  // namespace vero
