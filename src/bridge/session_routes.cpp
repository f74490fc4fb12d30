// The two routes the bridge exists for, GET /sessions and GET /sessions/NAME.
// Both take the logger through the gate, so that only one user at a time
// talks to it, and both answer a failure the same way (replyFailure).
#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "bridge/server.h"
#include "link/mychron.h"
#include "link/whole_file.h"

namespace vero {

nlohmann::ordered_json BusyBody() {
  return ErrorBody{.error = "busy", .message = "The helper is still busy with the MyChron. Try again in a moment."}
      .ToJSON();
}

// A device failure as its JSON error (deviceCode, 404 or 502, with the
// error's code word and advice); anything else as an internal error.
void BridgeServer::replyFailure(HTTPConn& conn, const LoggerError& err, int deviceCode, const std::string& origin) {
  if (const auto* device = std::get_if<DeviceError>(&err)) {
    sendJSON(conn, deviceCode,
             ErrorBody{.advice = device->Advice(), .error = std::string(device->Code()), .message = device->Message}
                 .ToJSON(),
             origin);
  } else {
    sendJSON(conn, 500, ErrorBody{.error = "internal", .message = errorText(err)}.ToJSON(), origin);
  }
}

void BridgeServer::listSessions(HTTPConn& conn, const std::string& origin) {
  std::vector<SessionInfo> sessions;
  auto run = Gate.WithLogger(pageWait, [&](MyChron& client) -> std::expected<void, LoggerError> {
    sessions = TRY(client.ListSessions());
    return {};
  });
  if (!run.result) {
    const auto& err = run.result.error();
    if (const auto* device = std::get_if<DeviceError>(&err)) {
      Warnf("serve", "GET /sessions ({}) -> 502: {}", origin, device->Message);
      Gate.Note("Could not read the MyChron's sessions: " + device->Message, true);
    }
    replyFailure(conn, err, 502, origin);
    return;
  }
  if (!run.ran) {
    sendJSON(conn, 503, BusyBody(), origin);
    return;
  }
  Infof("serve", "GET /sessions ({}) -> 200, {} sessions", origin, sessions.size());
  auto list = nlohmann::ordered_json::array();
  for (const auto& s : sessions) list.push_back(toJSON(s));
  nlohmann::ordered_json body;
  body["sessions"] = std::move(list);
  sendJSON(conn, 200, body, origin);
}

void BridgeServer::serveDownload(HTTPConn& conn, const std::string& name, const std::string& origin) {
  // Watch from the start: a page that leaves while waiting for the logger
  // must not get its download started.
  auto watch = watchForHangUp(conn);
  SessionInfo session;
  Bytes bytes;
  std::string fault;
  auto run = Gate.WithLogger(pageWait, [&](MyChron& client) -> std::expected<void, LoggerError> {
    std::stop_callback onHangUp(watch.Token(), [&] {
      Infof("serve", "the page stopped waiting for {}; stopping the download", name);
      client.Cancel();
    });
    session = TRY(client.Session(name));
    auto whole = TRY(
        DownloadWhole(session, [&](HeldBytesWatch* watch) { return Gate.Download(client, session, watch); }));
    bytes = std::move(whole.bytes);
    fault = std::move(whole.fault);
    return {};
  });
  if (!run.result) {
    const auto& err = run.result.error();
    if (watch.HungUp()) {
      Warnf("serve", "GET /sessions/{} ({}): the page went away before it arrived", name, origin);
      Gate.Note(name + " did not download: the page stopped waiting for it.", true);
      return;
    }
    int code = 502;
    if (const auto* device = std::get_if<DeviceError>(&err)) {
      if (device->Kind == DeviceErrorKind::NotFound) code = 404;
      Warnf("serve", "GET /sessions/{} ({}) -> {}: {}", name, origin, code, device->Message);
      Gate.Note(fmt::format("{} did not download: {}", name, device->Message), true);
    }
    replyFailure(conn, err, code, origin);
    return;
  }
  if (!run.ran) {
    sendJSON(conn, 503, BusyBody(), origin);
    return;
  }
  if (!fault.empty()) Warnf("serve", "{} Sent to Tarvel all the same: it may be the only copy.", fault);
  auto size = HumanBytes(std::int64_t(bytes.size()));
  Infof("serve", "GET /sessions/{} ({}) -> 200, {}", session.Name, origin, size);
  Gate.Note(fmt::format("Sent {} ({}) to Tarvel.", session.Name, size), false);
  writeResponse(conn, 200,
                {{"Content-Type", "application/octet-stream"},
                 {"Content-Disposition", "attachment; filename=\"" + session.Name + "\""},
                 {"X-MyChron-Session", session.Name}},
                bytes, origin);
}

}  // namespace vero
