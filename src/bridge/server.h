// The bridge server: the loopback HTTP service that the Tarvel web page calls
// to reach the MyChron. It listens on 127.0.0.1 only, checks every request's
// Host and Origin before anything else, answers preflights, the plain-text
// greeting and the JSON status, and serves the session list and session
// files. Every use of the logger, and the state the status shows, go through
// the LoggerGate it is given (or owns, when made from a Config alone, as the
// serve command and the tests do).
//
// Threads: one event loop (the caller's in Run, a thread of its own after
// Start) accepts every connection, reads every request head and answers
// every request that does not need the logger (the status, the preflight,
// the greeting, every refusal) with non-blocking sockets. The two session
// routes go to a worker thread each (at most 32 at once; a worker stays a
// while for the next one), since they wait for the logger token and use the
// logger; a download also has its hang-up watcher. Start, Run and Shutdown
// run on the owner's thread. Nothing here holds a lock while a reply is
// written.
//
// The product never stops a server; Shutdown exists so that tests (and the
// destructor) can end every thread the server started before it goes away.
//
// Files: listener.cpp holds the listener, the event loop, the workers and
// the connection bookkeeping; policy.cpp the request policy and routing; session_routes.cpp
// the two session routes.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/config.h"
#include "base/fd.h"
#include "bridge/http.h"
#include "gate/gate.h"

namespace vero {

struct ListenError {
  bool InUse = false;
  std::string Message;

  const std::string& Error() const { return Message; }
};

static_assert(ErrorType<ListenError>);

// The platform's address-in-use error.
bool IsAddrInUse(int errnum);

// The JSON error body of a request that found the logger, or the bridge, busy.
nlohmann::ordered_json BusyBody();

// The JSON body of the status route.
nlohmann::ordered_json statusBody(const GateSnapshot& snapshot, const DeviceSighting& device, std::string_view kind);

class BridgeServer {
 public:
  // Kind "cli", on a gate of its own. A port of 0 asks the system for a free
  // one (tests); Port then holds it once listening.
  BridgeServer(int port, vero::Config config);
  // The same on the caller's gate, which must outlive the server.
  BridgeServer(int port, LoggerGate& gate);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

 private:
  std::unique_ptr<LoggerGate> ownGate_;  // set only when made from a Config

 public:
  int Port;
  LoggerGate& Gate;
  std::string Kind = "cli";

  // Time limits that tests shorten; set before Start or Run.
  Duration pageWait = defaultPageWait;  // page requests waiting for the logger
  HTTPLimits limits;
  // The most connections open at once, before a new one is told the helper
  // is busy; 0 takes half of the descriptors this process may open. Set
  // before Start or Run.
  int connectionLimit = 0;
  // The most requests of the session routes served at once (each waits for
  // the logger on a worker of its own); one more is told the helper is busy.
  static constexpr int loggerLimit = 32;

  // Listens, then runs the event loop on a thread of its own.
  std::expected<void, ListenError> Start();
  // Listens, then runs the event loop here until Shutdown.
  std::expected<void, ListenError> Run();
  // Closes the listener, closes the gate (stopping the client in use and
  // waking every waiter) and joins every thread the server started. For
  // tests and the destructor.
  void Shutdown();

  static bool AllowsHost(std::string_view host, int port);
  static bool AllowsOrigin(std::string_view origin);

  // Connections open now (those told the helper is busy included).
  int OpenConnections() const { return open_.load(); }
  // Requests of the session routes being served now.
  int LoggerRequests() const { return loggerOpen_.load(); }

  // The routing of one request, once its head has been read, all on the
  // calling thread. Exposed for tests.
  void Handle(HTTPConn& conn, const HTTPRequest& request);

 private:
  // A request for one of the session routes, after the policy admitted it.
  struct LoggerRoute {
    bool status = false;  // GET /status while nothing is known of the logger yet
    bool serveDownload = false;
    std::string name;  // decoded, for a download
    std::string origin;
  };
  // A whole reply to write, or a session route to run.
  using Routed = std::variant<std::string, LoggerRoute>;
  class Loop;     // listener.cpp
  class Workers;  // listener.cpp

  std::expected<void, ListenError> listen();
  void serve();
  Routed route(const HTTPRequest& request);
  void serveLogger(HTTPConn& conn, const LoggerRoute& use);
  std::optional<std::string> admits(const HTTPRequest& request, const std::string& path) const;
  std::string preflight(const HTTPRequest& request, const std::string& path) const;
  // The status route on the event loop: from the gate when its sighting is
  // at hand; else from the last one known while one thread finds the new
  // one; else (nothing known yet) on a worker, which waits for it.
  Routed statusRoute(std::string origin);
  std::string statusReply(const std::string& origin, DeviceSighting sighting);
  void refreshSighting();
  void listSessions(HTTPConn& conn, const std::string& origin);
  void serveDownload(HTTPConn& conn, const std::string& name, const std::string& origin);
  void replyFailure(HTTPConn& conn, const LoggerError& err, int deviceCode, const std::string& origin);

  Fd listener_;
  Fd wake_;   // eventfd that Shutdown signals to end the event loop
  Fd epoll_;  // the event loop's
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> looping_{false};  // the event loop runs
  std::atomic<int> open_{0};
  std::atomic<int> loggerOpen_{0};
  std::unique_ptr<Workers> workers_;
  std::jthread loopThread_;

  // The last status reply and what it was made from.
  struct StatusReply {
    GateSnapshot snapshot;
    DeviceSighting sighting;
    std::string kind;
    std::string origin;
    std::string reply;
  };
  std::mutex statusMu_;  // guards lastStatus_
  std::optional<StatusReply> lastStatus_;
  // The one thread that finds a new sighting for the status route.
  std::mutex sightingMu_;  // guards sightingThread_
  std::atomic<bool> seeking_{false};
  std::jthread sightingThread_;
};

}  // namespace vero
