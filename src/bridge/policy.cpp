// The bridge's request policy and routing: which Host and Origin it answers,
// the preflight, and which route serves each request. Every request passes
// through route once its head has been read: the quick routes and every
// refusal come back as a whole reply, the two that use the logger as what
// they ask of it.
#include <array>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "bridge/server.h"

namespace vero {
namespace {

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

std::string errorReply(int code, std::string error, std::string message, std::string_view origin) {
  return jsonReply(code, ErrorBody{.error = std::move(error), .message = std::move(message)}.ToJSON(), origin);
}

}  // namespace

bool BridgeServer::AllowsHost(std::string_view host, int port) {
  std::array<char, 16> digits;
  auto [end, ec] = std::to_chars(digits.begin(), digits.end(), port);
  if (ec != std::errc()) return false;
  std::string_view number(digits.data(), std::size_t(end - digits.data()));
  for (std::string_view name : {std::string_view("127.0.0.1:"), std::string_view("localhost:")}) {
    if (host.size() == name.size() + number.size() && AsciiLower(host.substr(0, name.size())) == name &&
        host.substr(name.size()) == number) {
      return true;
    }
  }
  return false;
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

// The status reply. Pages ask for it every few seconds while it rarely
// changes, so the last reply is kept and sent again for as long as what it
// was made from is the same.
namespace {
// A keepalive probe younger than this answers the status route.
constexpr auto statusProbeAge = std::chrono::seconds(3);
}  // namespace

BridgeServer::Routed BridgeServer::statusRoute(std::string origin) {
  if (Gate.SightingAtHand(statusProbeAge)) return statusReply(origin, Gate.Sighting(statusProbeAge));
  std::optional<DeviceSighting> known;
  {
    std::lock_guard lock(statusMu_);
    if (lastStatus_) known = lastStatus_->sighting;
  }
  if (!known) return LoggerRoute{.status = true, .origin = std::move(origin)};
  refreshSighting();
  return statusReply(origin, std::move(*known));
}

void BridgeServer::refreshSighting() {
  if (seeking_.exchange(true)) return;
  std::lock_guard lock(sightingMu_);
  if (sightingThread_.joinable()) sightingThread_.join();  // it has cleared seeking_ already
  try {
    sightingThread_ = std::jthread([this] {
      NameThread("bridge-sighting");
      auto sighting = Gate.Sighting(statusProbeAge);
      {
        std::lock_guard lock(statusMu_);
        if (lastStatus_) lastStatus_->sighting = std::move(sighting), lastStatus_->reply.clear();
      }
      seeking_ = false;
    });
  } catch (const std::system_error& e) {
    seeking_ = false;
    Warnf("serve", "could not start a look for the MyChron: {}", e.what());
  }
}

std::string BridgeServer::statusReply(const std::string& origin, DeviceSighting sighting) {
  auto snapshot = Gate.Snapshot();
  std::lock_guard lock(statusMu_);
  auto& last = lastStatus_;
  if (!last || last->reply.empty() || !last->snapshot.Equal(snapshot) || !last->sighting.Equal(sighting) ||
      last->kind != Kind || last->origin != origin) {
    auto reply = jsonReply(200, statusBody(snapshot, sighting, Kind), origin);
    last = StatusReply{std::move(snapshot), std::move(sighting), Kind, origin, std::move(reply)};
  }
  return last->reply;
}

// The first step for every request: one Host, naming this port on the
// loopback address, and every Origin one of Tarvel's. A refused request gets
// its reply here, without CORS headers; an admitted one nothing.
std::optional<std::string> BridgeServer::admits(const HTTPRequest& request, const std::string& path) const {
  const auto& method = request.method;
  // HTTP/1.1 allows one Host; with two, which one the request meant is
  // anybody's guess.
  if (const auto& hosts = request.Values("host"); hosts.size() > 1) {
    Warnf("serve", "refused {} {}: {} Host headers", method, path, hosts.size());
    return errorReply(400, "host", "A request must carry exactly one Host header.", "");
  }
  auto host = request.Header("host");
  if (!host || !AllowsHost(*host, Port)) {
    Warnf("serve", "refused {} {}: Host {} is not this helper", method, path, host ? *host : "missing");
    return errorReply(403, "host", fmt::format("This helper only answers requests addressed to 127.0.0.1:{}.", Port),
                      "");
  }
  for (const auto& o : request.Values("origin")) {
    if (!AllowsOrigin(o)) {
      Warnf("serve", "refused {} {} from {}: not Tarvel", method, path, o);
      return errorReply(403, "origin", "This helper only answers Tarvel.", "");
    }
  }
  return std::nullopt;
}

// A CORS preflight from an admitted origin: GET only, and the private
// network permission when the browser asks for it.
std::string BridgeServer::preflight(const HTTPRequest& request, const std::string& path) const {
  const auto& origins = request.Values("origin");
  if (origins.empty()) return errorReply(403, "origin", "A preflight needs an Origin.", "");
  const std::string& origin = origins.front();
  auto asked = request.Header("access-control-request-method");
  if ((asked ? AsciiUpper(*asked) : "GET") != "GET") {
    return errorReply(405, "method", "This helper is read-only.", origin);
  }
  Debugf("serve", "preflight {} from {}", path, origin);
  HeaderList extra{{"Access-Control-Allow-Methods", "GET, OPTIONS"}, {"Access-Control-Max-Age", "600"}};
  auto privateNetwork = request.Header("access-control-request-private-network");
  if (privateNetwork && AsciiLower(*privateNetwork) == "true") {
    extra.emplace_back("Access-Control-Allow-Private-Network", "true");
  }
  return wholeReply(204, extra, "", origin);
}

BridgeServer::Routed BridgeServer::route(const HTTPRequest& request) {
  std::string_view target = request.target;
  std::string path(target.substr(0, target.find('?')));
  if (auto refused = admits(request, path)) return std::move(*refused);
  if (request.method == "OPTIONS") return preflight(request, path);
  const auto& origins = request.Values("origin");
  std::string origin = origins.empty() ? std::string() : origins.front();
  if (request.method != "GET") return errorReply(405, "method", "This helper is read-only: GET only.", origin);
  if (path == "/") {
    auto text = fmt::format("Tarvel Vero {}. Open {} and choose Download from MyChron (WiFi).\n", TARVEL_VERSION,
                            TARVEL_WWW_ORIGIN);
    return wholeReply(200, {{"Content-Type", "text/plain; charset=utf-8"}}, text, origin);
  }
  if (path == "/status") return statusRoute(std::move(origin));
  constexpr std::string_view sessionsPrefix = "/sessions/";
  if (path != "/sessions" && !path.starts_with(sessionsPrefix)) {
    return errorReply(404, "not-found", "No such endpoint. Try /status or /sessions.", origin);
  }
  Gate.NotePageRequest();
  if (origins.empty()) {
    Warnf("serve", "refused {}: no Origin header", path);
    return errorReply(403, "origin", "Sessions are only served to Tarvel.", "");
  }
  if (path == "/sessions") return LoggerRoute{.serveDownload = false, .name = {}, .origin = std::move(origin)};
  std::string_view raw = std::string_view(path).substr(sessionsPrefix.size());
  std::string name = pathUnescape(raw);
  if (!IsSessionFileName(name)) {
    Warnf("serve", "refused a session name that is not a file name: {}", raw.substr(0, 60));
    return errorReply(400, "bad-name", "That is not a MyChron session file name.", origin);
  }
  return LoggerRoute{.serveDownload = true, .name = std::move(name), .origin = std::move(origin)};
}

void BridgeServer::serveLogger(HTTPConn& conn, const LoggerRoute& use) {
  if (use.status) {
    auto reply = statusReply(use.origin, Gate.Sighting(statusProbeAge));
    auto sent = conn.WriteAll(asBytes(reply), {}, std::chrono::steady_clock::now() + conn.Limits().write);
    if (!sent) warnReplyFailed(sent.error());
  } else if (use.serveDownload) {
    serveDownload(conn, use.name, use.origin);
  } else {
    listSessions(conn, use.origin);
  }
}

void BridgeServer::Handle(HTTPConn& conn, const HTTPRequest& request) {
  auto routed = route(request);
  if (const auto* reply = std::get_if<std::string>(&routed)) {
    auto sent = conn.WriteAll(asBytes(*reply), {}, std::chrono::steady_clock::now() + conn.Limits().write);
    if (!sent) warnReplyFailed(sent.error());
    return;
  }
  serveLogger(conn, std::get<LoggerRoute>(routed));
}

}  // namespace vero
