// The two routes the bridge exists for, GET /sessions and GET /sessions/NAME,
// and the gate they share with the controller's jobs: WithLogger, which lets
// one user at a time talk to the logger through a fresh client while the
// bridge shows busy.
#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "bridge/server.h"
#include "link/mychron.h"
#include "link/whole_file.h"

namespace vero {
namespace {

nlohmann::ordered_json busyBody() {
  return errorBody{.error = "busy", .message = "The helper is still busy with the MyChron. Try again in a moment."}
      .toJSON();
}

nlohmann::ordered_json internalBody(const LoggerError& err) {
  return errorBody{.error = "internal", .message = errorText(err)}.toJSON();
}

}  // namespace

LoggerRun BridgeServer::WithLogger(Duration wait, const LoggerUse& use) {
  if (!device_.acquire(wait)) return {.ran = false, .result = {}};
  auto client = std::make_shared<MyChron>(Config);
  {
    std::lock_guard lock(mu_);
    current_ = client;
  }
  if (shutdown_) client->Cancel();
  update([](BridgeSnapshot& s) { s.Busy = true; });
  auto result = use(*client);
  client->Finish();
  {
    std::lock_guard lock(mu_);
    current_.reset();
  }
  update([](BridgeSnapshot& s) {
    s.Busy = false;
    s.Transfer.reset();
    s.Stopping = false;
  });
  device_.release();
  return {.ran = true, .result = std::move(result)};
}

DeviceResult<Bytes> BridgeServer::Download(MyChron& client, const SessionInfo& session, HeldBytesWatch* watch) {
  const std::string& name = session.Name;
  auto total = session.Bytes.value_or(0);
  update([&](BridgeSnapshot& s) {
    s.Transfer = std::make_shared<const TransferProgress>(TransferProgress{name, 0, total});
  });
  return client.Download(
      session,
      [&](std::int64_t received, std::int64_t expected) {
        update([&](BridgeSnapshot& s) {
          s.Transfer = std::make_shared<const TransferProgress>(TransferProgress{name, received, expected});
        });
      },
      watch);
}

void BridgeServer::deviceFailure(httpConn& conn, int code, const DeviceError& err, const std::string& origin) {
  sendJSON(conn, code,
           errorBody{.advice = err.Advice(), .error = std::string(err.Code()), .message = err.Message}.toJSON(),
           origin);
}

void BridgeServer::listSessions(httpConn& conn, const std::string& origin, const std::string& originText) {
  std::vector<SessionInfo> sessions;
  auto run = WithLogger(pageWait, [&](MyChron& client) -> std::expected<void, LoggerError> {
    sessions = TRY(client.ListSessions());
    return {};
  });
  if (!run.result) {
    const auto& err = run.result.error();
    if (const auto* device = std::get_if<DeviceError>(&err)) {
      Warnf("serve", "GET /sessions ({}) -> 502: {}", originText, device->Message);
      Note("Could not read the MyChron's sessions: " + device->Message, true);
      deviceFailure(conn, 502, *device, origin);
    } else {
      sendJSON(conn, 500, internalBody(err), origin);
    }
    return;
  }
  if (!run.ran) {
    sendJSON(conn, 503, busyBody(), origin);
    return;
  }
  Infof("serve", "GET /sessions ({}) -> 200, {} sessions", originText, sessions.size());
  auto list = nlohmann::ordered_json::array();
  for (const auto& s : sessions) list.push_back(toJSON(s));
  nlohmann::ordered_json body;
  body["sessions"] = std::move(list);
  sendJSON(conn, 200, body, origin);
}

void BridgeServer::download(httpConn& conn, const std::string& name, const std::string& origin,
                            const std::string& originText) {
  // Watch from the start: a page that leaves while waiting for the logger
  // must not get its download started.
  auto watch = watchForHangUp(conn);
  SessionInfo session;
  Bytes bytes;
  std::string fault;
  auto run = WithLogger(pageWait, [&](MyChron& client) -> std::expected<void, LoggerError> {
    std::stop_callback onHangUp(watch.token(), [&] {
      Infof("serve", "the page stopped waiting for {}; stopping the download", name);
      client.Cancel();
    });
    session = TRY(client.Session(name));
    auto whole =
        TRY(DownloadWhole(session, [&](HeldBytesWatch* watch) { return Download(client, session, watch); }));
    bytes = std::move(whole.bytes);
    fault = std::move(whole.fault);
    return {};
  });
  if (!run.result) {
    const auto& err = run.result.error();
    if (watch.hungUp()) {
      Warnf("serve", "GET /sessions/{} ({}): the page went away before it arrived", name, originText);
      Note(name + " did not download: the page stopped waiting for it.", true);
      return;
    }
    if (const auto* device = std::get_if<DeviceError>(&err)) {
      int code = device->Kind == DeviceErrorKind::NotFound ? 404 : 502;
      Warnf("serve", "GET /sessions/{} ({}) -> {}: {}", name, originText, code, device->Message);
      Note(fmt::format("{} did not download: {}", name, device->Message), true);
      deviceFailure(conn, code, *device, origin);
    } else {
      sendJSON(conn, 500, internalBody(err), origin);
    }
    return;
  }
  if (!run.ran) {
    sendJSON(conn, 503, busyBody(), origin);
    return;
  }
  if (!fault.empty()) Warnf("serve", "{} Sent to Tarvel all the same: it may be the only copy.", fault);
  auto size = HumanBytes(std::int64_t(bytes.size()));
  Infof("serve", "GET /sessions/{} ({}) -> 200, {}", session.Name, originText, size);
  Note(fmt::format("Sent {} ({}) to Tarvel.", session.Name, size), false);
  writeResponse(conn, 200,
                {{"Content-Type", "application/octet-stream"},
                 {"Content-Disposition", "attachment; filename=\"" + session.Name + "\""},
                 {"X-MyChron-Session", session.Name}},
                bytes, origin);
}

}  // namespace vero
