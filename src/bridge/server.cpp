// The bridge server's core: the shared state and its one way of changing,
// the request policy, the listener and accept loop, and the routing of one
// request. The session routes are in session_routes.cpp, the sighting in
// sighting.cpp.
#include "bridge/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/wording.h"
#include "link/mychron.h"
#include "link/neterr.h"

namespace vero {
namespace {

constexpr int maxConnections = 32;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

bool sameTransfer(const std::shared_ptr<const TransferProgress>& a,
                  const std::shared_ptr<const TransferProgress>& b) {
  if (!a || !b) return !a && !b;
  return a->Name == b->Name && a->Received == b->Received && a->Total == b->Total;
}

bool sameOutcome(const std::shared_ptr<const Outcome>& a, const std::shared_ptr<const Outcome>& b) {
  if (!a || !b) return !a && !b;
  return a->Text == b->Text && a->Failed == b->Failed && a->At == b->At;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes decoded as in a URL path segment ("+" stays "+"); a
// malformed escape leaves the whole text undecoded.
std::string pathUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::string(text);
    int hi = hexDigit(text[i + 1]), lo = hexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::string(text);
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

void replyError(httpConn& conn, int code, std::string error, std::string message, std::string_view origin) {
  sendJSON(conn, code, errorBody{.error = std::move(error), .message = std::move(message)}.toJSON(), origin);
}

}  // namespace

// ---- records ----

nlohmann::ordered_json toJSON(const TransferProgress& transfer) {
  nlohmann::ordered_json out;
  out["name"] = transfer.Name;
  out["received"] = transfer.Received;
  out["total"] = transfer.Total;
  return out;
}

bool BridgeSnapshot::Equal(const BridgeSnapshot& other) const {
  return Busy == other.Busy && Stopping == other.Stopping && sameTransfer(Transfer, other.Transfer) &&
         sameOutcome(Last, other.Last);
}

bool IsAddrInUse(int errnum) { return errnum == EADDRINUSE; }

const std::string& errorText(const LoggerError& err) {
  return std::visit([](const auto& e) -> const std::string& { return e.Error(); }, err);
}

nlohmann::ordered_json statusBody(const BridgeSnapshot& snapshot, const DeviceSighting& device,
                                  std::string_view kind) {
  nlohmann::ordered_json out;
  out["api"] = 1;
  out["app"] = "duziror-eved";
  out["busy"] = snapshot.Busy;
  out["device"] = toJSON(device);
  out["kind"] = kind;
  if (snapshot.Transfer) out["transfer"] = toJSON(*snapshot.Transfer);
  out["version"] = TARVEL_VERSION;
  return out;
}

// ---- logger token ----

bool loggerToken::tryAcquire() {
  std::lock_guard lock(mu_);
  if (held_ || closed_) return false;
  held_ = true;
  return true;
}

bool loggerToken::acquire(Duration wait) {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + wait;
  if (!freed_.wait_until(lock, deadline, [&] { return !held_ || closed_; }) || closed_) return false;
  held_ = true;
  return true;
}

void loggerToken::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  freed_.notify_one();
}

void loggerToken::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  freed_.notify_all();
}

// ---- server state ----

BridgeServer::BridgeServer(int port, vero::Config config)
    : Port(port), Config(std::move(config)), localAddresses(localIPv4Addresses) {}

BridgeServer::~BridgeServer() { Shutdown(); }

BridgeSnapshot BridgeServer::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

void BridgeServer::update(const std::function<void(BridgeSnapshot&)>& change) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    BridgeSnapshot before = state_;
    change(state_);
    changed = !state_.Equal(before);
  }
  if (changed && OnChange) OnChange();
}

void BridgeServer::Note(std::string text, bool failed) {
  auto at = std::chrono::system_clock::now();
  update([&](BridgeSnapshot& s) {
    // Two notes must differ even on a coarse clock, so that each is announced.
    if (s.Last && at <= s.Last->At) at = s.Last->At + std::chrono::system_clock::duration(1);
    s.Last = std::make_shared<const Outcome>(Outcome{std::move(text), failed, at});
  });
}

void BridgeServer::StopCurrent() {
  std::shared_ptr<MyChron> client;
  {
    std::lock_guard lock(mu_);
    client = current_;
  }
  if (!client) return;
  Infof("serve", "stop asked for");
  client->Cancel();
  update([](BridgeSnapshot& s) {
    if (s.Busy) s.Stopping = true;
  });
}

// ---- policy ----

bool BridgeServer::AllowsHost(std::string_view host, int port) {
  auto h = lower(host);
  return h == fmt::format("127.0.0.1:{}", port) || h == fmt::format("localhost:{}", port);
}

bool BridgeServer::AllowsOrigin(std::string_view origin) {
  if (origin == TARVEL_ORIGIN || origin == TARVEL_WWW_ORIGIN) return true;
  constexpr std::string_view local = "http://localhost";
  if (!origin.starts_with(local)) return false;
  auto rest = origin.substr(local.size());
  if (rest.empty()) return true;
  if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ---- listener and accept loop ----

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
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(failed(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(Port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(failed(err));
  }
  socklen_t len = sizeof addr;
  if (Port == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Port = ntohs(addr.sin_port);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(failed(err));
  }
  listener_ = fd;
  wake_ = wake;
  looping_ = true;
  Infof("serve", "listening on http://127.0.0.1:{} ({} only)", Port, ActiveWords().Machine);
  return {};
}

std::expected<void, ListenError> BridgeServer::Start() {
  TRYV(listen());
  acceptThread_ = std::jthread([this] { serve(); });
  return {};
}

std::expected<void, ListenError> BridgeServer::Run() {
  TRYV(listen());
  serve();
  return {};
}

void BridgeServer::serve() {
  struct loopEnd {
    std::atomic<bool>& flag;
    ~loopEnd() {
      flag = false;
      flag.notify_all();
    }
  } end{looping_};
  while (!shutdown_) {
    reapConnections(false);
    std::array<pollfd, 2> p{{{listener_, POLLIN, 0}, {wake_, POLLIN, 0}}};
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
    }
    if (shutdown_ || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      Warnf("serve", "accept failed: {}", errText(osErrorText(errno)));
      pollfd w{wake_, POLLIN, 0};
      ::poll(&w, 1, 100);
      continue;
    }
    if (open_.fetch_add(1) + 1 > maxConnections) {
      open_.fetch_sub(1);
      ::close(fd);
      continue;
    }
    std::lock_guard lock(connMu_);
    auto& slot = conns_.emplace_back();
    slot.fd = fd;
    try {
      slot.thread = std::jthread([this, s = &slot, fd] { serveConnection(s, fd); });
    } catch (const std::system_error& e) {
      Warnf("serve", "could not start a connection thread: {}", e.what());
      conns_.pop_back();
      ::close(fd);
      open_.fetch_sub(1);
    }
  }
}

void BridgeServer::serveConnection(connection* slot, int fd) {
  {
    httpConn conn(fd, limits);
    if (auto request = readHTTPRequest(conn)) handle(conn, *request);
    // Forget the descriptor before it is closed, so that Shutdown never
    // touches a number the system may have handed out again.
    std::lock_guard lock(connMu_);
    slot->fd = -1;
  }
  open_.fetch_sub(1);
  std::lock_guard lock(connMu_);
  slot->done = true;
}

// Joins the threads of finished connections (all of them when all is set,
// after their sockets were shut down).
void BridgeServer::reapConnections(bool all) {
  std::list<connection> finished;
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
  if (wake_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  // Run's loop ends on its caller's thread; wait until it has.
  while (looping_) looping_.wait(true);
  device_.close();
  {
    std::lock_guard lock(mu_);
    if (current_) current_->Cancel();
  }
  {
    std::lock_guard lock(connMu_);
    for (auto& c : conns_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  reapConnections(true);
  if (listener_ >= 0) ::close(std::exchange(listener_, -1));
  if (wake_ >= 0) ::close(std::exchange(wake_, -1));
}

// ---- routing ----

nlohmann::ordered_json BridgeServer::status() {
  auto snapshot = Snapshot();
  auto sighting = Sighting(std::chrono::seconds(3));
  return statusBody(snapshot, sighting, Kind);
}

void BridgeServer::handle(httpConn& conn, const httpRequest& request) {
  const auto& method = request.method;
  std::string_view target = request.target;
  std::string path(target.substr(0, target.find('?')));
  const auto& origins = request.values("origin");
  std::string origin = origins.empty() ? std::string() : origins.front();

  auto host = request.header("host");
  if (!host || !AllowsHost(*host, Port)) {
    Warnf("serve", "refused {} {}: Host {} is not this helper", method, path, host ? *host : "missing");
    replyError(conn, 403, "host", fmt::format("This helper only answers requests addressed to 127.0.0.1:{}.", Port),
               "");
    return;
  }
  for (const auto& o : origins) {
    if (!AllowsOrigin(o)) {
      Warnf("serve", "refused {} {} from {}: not Tarvel", method, path, o);
      replyError(conn, 403, "origin", "This helper only answers Tarvel.", "");
      return;
    }
  }

  if (method == "OPTIONS") {
    if (origins.empty()) {
      replyError(conn, 403, "origin", "A preflight needs an Origin.", "");
      return;
    }
    auto asked = request.header("access-control-request-method");
    if ((asked ? upper(*asked) : "GET") != "GET") {
      replyError(conn, 405, "method", "This helper is read-only.", origin);
      return;
    }
    Debugf("serve", "preflight {} from {}", path, origin);
    headerList extra{{"Access-Control-Allow-Methods", "GET, OPTIONS"}, {"Access-Control-Max-Age", "600"}};
    auto privateNetwork = request.header("access-control-request-private-network");
    if (privateNetwork && lower(*privateNetwork) == "true") {
      extra.emplace_back("Access-Control-Allow-Private-Network", "true");
    }
    writeResponse(conn, 204, extra, {}, origin);
    return;
  }
  if (method != "GET") {
    replyError(conn, 405, "method", "This helper is read-only: GET only.", origin);
    return;
  }
  if (path == "/") {
    auto text = fmt::format("Tarvel Vero {}. Open {} and choose Download from MyChron (WiFi).\n", TARVEL_VERSION,
                            TARVEL_WWW_ORIGIN);
    writeResponse(conn, 200, {{"Content-Type", "text/plain; charset=utf-8"}}, asBytes(text), origin);
    return;
  }
  if (path == "/status") {
    sendJSON(conn, 200, status(), origin);
    return;
  }
  constexpr std::string_view sessionsPrefix = "/sessions/";
  if (path != "/sessions" && !path.starts_with(sessionsPrefix)) {
    replyError(conn, 404, "not-found", "No such endpoint. Try /status or /sessions.", origin);
    return;
  }
  if (origins.empty()) {
    Warnf("serve", "refused {}: no Origin header", path);
    replyError(conn, 403, "origin", "Sessions are only served to Tarvel.", "");
    return;
  }
  if (path == "/sessions") {
    listSessions(conn, origin, origin);
    return;
  }
  std::string_view raw = std::string_view(path).substr(sessionsPrefix.size());
  std::string name = pathUnescape(raw);
  if (!IsSessionFileName(name)) {
    Warnf("serve", "refused a session name that is not a file name: {}", raw.substr(0, 60));
    replyError(conn, 400, "bad-name", "That is not a MyChron session file name.", origin);
    return;
  }
  download(conn, name, origin, origin);
}

}  // namespace vero
