// The bridge server: the loopback HTTP service that the Tarvel web page calls
// to reach the MyChron. It listens on 127.0.0.1 only, checks every request's
// Host and Origin before anything else, answers preflights, the plain-text
// greeting and the JSON status, and serves the session list and session
// files. Every use of the logger, and the state the status shows, go through
// the LoggerGate it is given (or owns, when made from a Config alone, as the
// serve command and the tests do).
//
// Threads: one accept loop (the caller's in Run, a thread of its own after
// Start), one thread per connection (at most 32 open), a hang-up watcher per
// download. Handle runs on a connection thread; Start, Run and Shutdown on
// the owner's. Nothing here holds a lock while a reply is written.
//
// The product never stops a server; Shutdown exists so that tests (and the
// destructor) can end every thread the server started before it goes away.
//
// Files: listener.cpp holds the listener, accept loop and connection
// bookkeeping; policy.cpp the request policy and routing; session_routes.cpp
// the two session routes.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>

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

// The platform's address-in-use error.
bool IsAddrInUse(int errnum);

// The JSON error body of a request that found the logger, or the bridge, busy.
nlohmann::ordered_json BusyBody();

// The JSON body of the status route.
nlohmann::ordered_json statusBody(const BridgeSnapshot& snapshot, const DeviceSighting& device, std::string_view kind);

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

  // Listens, then runs the accept loop on a thread of its own.
  std::expected<void, ListenError> Start();
  // Listens, then runs the accept loop here until Shutdown.
  std::expected<void, ListenError> Run();
  // Closes the listener, closes the gate (stopping the client in use and
  // waking every waiter) and joins every thread the server started. For
  // tests and the destructor.
  void Shutdown();

  static bool AllowsHost(std::string_view host, int port);
  static bool AllowsOrigin(std::string_view origin);

  // Connections being served now.
  int OpenConnections() const { return open_.load(); }

  // The routing of one request, once its head has been read. Exposed for tests.
  void Handle(HTTPConn& conn, const HTTPRequest& request);

 private:
  struct Connection {
    int fd = -1;  // cleared under connMu_ before the descriptor is closed
    std::jthread thread;
    bool done = false;
  };
  // Connections over the limit, told so and closed soon (listener.cpp).
  struct Refusals {
    struct Refused {
      Fd fd;
      std::chrono::steady_clock::time_point until;
    };
    std::vector<Refused> held;

    void Add(Fd fd);
    int TimeoutMs() const;  // until the next linger ends; -1 for none
    void Watch(std::vector<pollfd>& into) const;
    void ServePolled(std::span<const pollfd> polled);
  };

  std::expected<void, ListenError> listen();
  void serve();
  void serveConnection(Connection* slot, Fd fd);
  void reapConnections(bool all);
  bool admits(HTTPConn& conn, const HTTPRequest& request, const std::string& path);
  void preflight(HTTPConn& conn, const HTTPRequest& request, const std::string& path);
  nlohmann::ordered_json status();
  void listSessions(HTTPConn& conn, const std::string& origin);
  void serveDownload(HTTPConn& conn, const std::string& name, const std::string& origin);
  void replyFailure(HTTPConn& conn, const LoggerError& err, int deviceCode, const std::string& origin);

  Fd listener_;
  Fd wake_;  // eventfd that Shutdown signals to end the accept loop
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> looping_{false};  // the accept loop runs
  std::atomic<int> open_{0};
  std::jthread acceptThread_;

  std::mutex connMu_;  // guards conns_
  std::list<Connection> conns_;
};

}  // namespace vero
