// The bridge's request policy and routing: which Host and Origin it answers,
// the preflight, and which route serves each request. Every request passes
// through handle once its head has been read.
#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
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

void replyError(HTTPConn& conn, int code, std::string error, std::string message, std::string_view origin) {
  sendJSON(conn, code, ErrorBody{.error = std::move(error), .message = std::move(message)}.ToJSON(), origin);
}

}  // namespace

bool BridgeServer::AllowsHost(std::string_view host, int port) {
  auto h = AsciiLower(host);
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

nlohmann::ordered_json BridgeServer::status() {
  auto snapshot = Gate.Snapshot();
  auto sighting = Gate.Sighting(std::chrono::seconds(3));
  return statusBody(snapshot, sighting, Kind);
}

// The first step for every request: one Host, naming this port on the
// loopback address, and every Origin one of Tarvel's. A refused request is
// answered here, without CORS headers, and false returned.
bool BridgeServer::admits(HTTPConn& conn, const HTTPRequest& request, const std::string& path) {
  const auto& method = request.method;
  // HTTP/1.1 allows one Host; with two, which one the request meant is
  // anybody's guess.
  if (const auto& hosts = request.Values("host"); hosts.size() > 1) {
    Warnf("serve", "refused {} {}: {} Host headers", method, path, hosts.size());
    replyError(conn, 400, "host", "A request must carry exactly one Host header.", "");
    return false;
  }
  auto host = request.Header("host");
  if (!host || !AllowsHost(*host, Port)) {
    Warnf("serve", "refused {} {}: Host {} is not this helper", method, path, host ? *host : "missing");
    replyError(conn, 403, "host", fmt::format("This helper only answers requests addressed to 127.0.0.1:{}.", Port),
               "");
    return false;
  }
  for (const auto& o : request.Values("origin")) {
    if (!AllowsOrigin(o)) {
      Warnf("serve", "refused {} {} from {}: not Tarvel", method, path, o);
      replyError(conn, 403, "origin", "This helper only answers Tarvel.", "");
      return false;
    }
  }
  return true;
}

// A CORS preflight from an admitted origin: GET only, and the private
// network permission when the browser asks for it.
void BridgeServer::preflight(HTTPConn& conn, const HTTPRequest& request, const std::string& path) {
  const auto& origins = request.Values("origin");
  if (origins.empty()) {
    replyError(conn, 403, "origin", "A preflight needs an Origin.", "");
    return;
  }
  const std::string& origin = origins.front();
  auto asked = request.Header("access-control-request-method");
  if ((asked ? AsciiUpper(*asked) : "GET") != "GET") {
    replyError(conn, 405, "method", "This helper is read-only.", origin);
    return;
  }
  Debugf("serve", "preflight {} from {}", path, origin);
  HeaderList extra{{"Access-Control-Allow-Methods", "GET, OPTIONS"}, {"Access-Control-Max-Age", "600"}};
  auto privateNetwork = request.Header("access-control-request-private-network");
  if (privateNetwork && AsciiLower(*privateNetwork) == "true") {
    extra.emplace_back("Access-Control-Allow-Private-Network", "true");
  }
  writeResponse(conn, 204, extra, {}, origin);
}

void BridgeServer::Handle(HTTPConn& conn, const HTTPRequest& request) {
  std::string_view target = request.target;
  std::string path(target.substr(0, target.find('?')));
  if (!admits(conn, request, path)) return;
  if (request.method == "OPTIONS") {
    preflight(conn, request, path);
    return;
  }
  const auto& origins = request.Values("origin");
  std::string origin = origins.empty() ? std::string() : origins.front();
  if (request.method != "GET") {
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
  Gate.NotePageRequest();
  if (origins.empty()) {
    Warnf("serve", "refused {}: no Origin header", path);
    replyError(conn, 403, "origin", "Sessions are only served to Tarvel.", "");
    return;
  }
  if (path == "/sessions") {
    listSessions(conn, origin);
    return;
  }
  std::string_view raw = std::string_view(path).substr(sessionsPrefix.size());
  std::string name = pathUnescape(raw);
  if (!IsSessionFileName(name)) {
    Warnf("serve", "refused a session name that is not a file name: {}", raw.substr(0, 60));
    replyError(conn, 400, "bad-name", "That is not a MyChron session file name.", origin);
    return;
  }
  serveDownload(conn, name, origin);
}

}  // namespace vero
