// The bridge server: the loopback HTTP service that the Tarvel web page calls
// to reach the MyChron. It listens on 127.0.0.1 only, checks every request's
// Host and Origin before anything else, answers preflights, the plain-text
// greeting and the JSON status, and serves the session list and session
// files. It also keeps the shared state the tray and the headless mode show
// (busy, the file moving, stopping, the last outcome) and announces every
// change of it through OnChange.
//
// Threads: one accept loop (the caller's in Run, a thread of its own after
// Start), one thread per connection (at most 32 open), a hang-up watcher per
// download. The server lock `mu_` guards the state, the client in use and the
// two sighting caches; it is never held while the logger is used, a reply is
// written or OnChange runs. The logger token lets one user at a time (a page
// request, a controller job, a greeting) talk to the logger.
//
// The product never stops a server; Shutdown exists so that tests (and the
// destructor) can end every thread the server started before it goes away.
//
// Files: server.cpp holds the state, records and token; listener.cpp the
// listener, accept loop and connection bookkeeping; policy.cpp the request
// policy and routing; session_routes.cpp the two session routes and
// WithLogger; sighting.cpp the device sighting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/config.h"
#include "base/result.h"
#include "bridge/http.h"
#include "link/device.h"
#include "link/netaddr.h"
#include "link/sessions.h"

namespace vero {

class MyChron;

// The file being moved now. Never changed once published: every change of
// the bridge state puts in a new record.
struct TransferProgress {
  std::string Name;
  std::int64_t Received = 0;
  std::int64_t Total = 0;  // 0 when unknown
};

nlohmann::ordered_json toJSON(const TransferProgress& transfer);

// An outcome worth showing (never sent as JSON). Never changed once published.
struct Outcome {
  std::string Text;
  bool Failed = false;
  std::chrono::system_clock::time_point At;
};

// The bridge's shared state; a copy taken under the server lock. The records
// it points to are shared read-only with the server.
struct BridgeSnapshot {
  bool Busy = false;
  std::shared_ptr<const TransferProgress> Transfer;
  bool Stopping = false;
  std::shared_ptr<const Outcome> Last;

  bool Equal(const BridgeSnapshot& other) const;
};

struct ListenError {
  bool InUse = false;
  std::string Message;

  const std::string& Error() const { return Message; }
};

// The platform's address-in-use error.
bool IsAddrInUse(int errnum);

// Whether a logger can be seen, as the status route and the controller read it.
struct DeviceSighting {
  std::string Address;
  bool Found = false;
  std::optional<bool> Greeted;  // only when the keepalive was silent and a greeting was tried
  std::string Keepalive;        // "in-use", "answering", "silent" or "not-checked"
  bool OnDeviceNetwork = false;
  std::optional<std::string> ThisMac;  // exactly when OnDeviceNetwork

  bool Equal(const DeviceSighting& other) const;
};

// Found is derived: the keepalive word "answering" or "in-use", or a greeting
// that was answered.
DeviceSighting NewSighting(std::string address, std::string keepalive, std::optional<bool> greeted,
                           bool onDeviceNetwork, std::optional<std::string> thisMac);

nlohmann::ordered_json toJSON(const DeviceSighting& sighting);

// What a use of the logger can end with besides success: a DeviceError from
// the link, or another failure (a file that could not be saved) by its text.
using LoggerError = std::variant<DeviceError, SystemError>;
const std::string& errorText(const LoggerError& err);

using LoggerUse = std::function<std::expected<void, LoggerError>(MyChron&)>;

// The result of WithLogger: whether the use ran (false when the logger stayed
// busy for the whole wait), and what it returned.
struct LoggerRun {
  bool ran = false;
  std::expected<void, LoggerError> result;
};

// The logger token: a queue with room for one token. Whoever puts it in owns
// the logger until taking it out again.
class loggerToken {
 public:
  // Puts the token in when the slot is free now.
  bool tryAcquire();
  // Waits at most wait for the slot; false on time-out or once closed.
  bool acquire(Duration wait);
  void release();
  // Wakes every waiter for good; later acquires fail.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  bool held_ = false;
  bool closed_ = false;
};

// How long each kind of user waits for the logger.
inline constexpr Duration PageWait = std::chrono::seconds(120);
inline constexpr Duration JobWait = std::chrono::seconds(5);

// The JSON body of the status route.
nlohmann::ordered_json statusBody(const BridgeSnapshot& snapshot, const DeviceSighting& device,
                                  std::string_view kind);

class BridgeServer {
 public:
  // NewBridgeServer: kind "cli", the token free, the state idle, no callback.
  // A port of 0 asks the system for a free one (tests); Port then holds it
  // once listening.
  BridgeServer(int port, Config config);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  int Port;
  vero::Config Config;
  std::string Kind = "cli";
  // Runs on the changing thread after every change of the state, outside the
  // lock. Set before Start or Run.
  std::function<void()> OnChange;

  // Time limits that tests shorten; set before Start or Run.
  Duration pageWait = PageWait;                       // page requests waiting for the logger
  Duration greetRetry = std::chrono::seconds(20);     // a failed greeting is trusted this long
  Duration greetLimit = std::chrono::seconds(3);      // cap on a greeting's connect and frame limits
  Duration probeWait = std::chrono::milliseconds(600);  // the sighting's keepalive probe
  httpLimits limits;
  // This computer's IPv4 addresses; localIPv4Addresses unless a test steers it.
  std::function<std::vector<localAddress>()> localAddresses;

  // Listens, then runs the accept loop on a thread of its own.
  std::expected<void, ListenError> Start();
  // Listens, then runs the accept loop here until Shutdown.
  std::expected<void, ListenError> Run();
  // Closes the listener, stops the client in use, wakes every waiter and
  // joins every thread the server started. For tests and the destructor.
  void Shutdown();

  BridgeSnapshot Snapshot() const;
  void Note(std::string text, bool failed);
  void StopCurrent();
  void update(const std::function<void(BridgeSnapshot&)>& change);

  static bool AllowsHost(std::string_view host, int port);
  static bool AllowsOrigin(std::string_view origin);

  // Waits up to wait for the logger, then runs use with a fresh client while
  // the bridge shows busy.
  LoggerRun WithLogger(Duration wait, const LoggerUse& use);
  // Downloads one session through client, publishing progress in the state
  // and showing the bytes to watch as they arrive (see MyChron::Download).
  DeviceResult<Bytes> Download(MyChron& client, const SessionInfo& session, HeldBytesWatch* watch = nullptr);
  // Whether a logger can be seen; a cached keepalive probe younger than
  // maxAge is used instead of a new one.
  DeviceSighting Sighting(Duration maxAge);

  // Connections being served now.
  int openConnections() const { return open_.load(); }

  // Exposed for tests: the routing of one request, and the greeting.
  void handle(httpConn& conn, const httpRequest& request);
  bool greet(const std::string& network);

 private:
  struct probeResult {
    std::chrono::steady_clock::time_point at;
    bool answered = false;
  };
  struct greetResult {
    std::string network;
    bool ok = false;
    std::chrono::steady_clock::time_point at;
  };
  struct connection {
    int fd = -1;  // cleared under connMu_ before the descriptor is closed
    std::jthread thread;
    bool done = false;
  };

  std::expected<void, ListenError> listen();
  void serve();
  void serveConnection(connection* slot, int fd);
  void reapConnections(bool all);
  nlohmann::ordered_json status();
  void listSessions(httpConn& conn, const std::string& origin, const std::string& originText);
  void download(httpConn& conn, const std::string& name, const std::string& origin,
                const std::string& originText);
  void deviceFailure(httpConn& conn, int code, const DeviceError& err, const std::string& origin);

  loggerToken device_;

  mutable std::mutex mu_;  // guards the four fields below
  BridgeSnapshot state_;
  std::shared_ptr<MyChron> current_;
  std::optional<probeResult> probe_;
  std::optional<greetResult> greeting_;

  int listener_ = -1;
  int wake_ = -1;  // eventfd that Shutdown signals to end the accept loop
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> looping_{false};  // the accept loop runs
  std::atomic<int> open_{0};
  std::jthread acceptThread_;

  std::mutex connMu_;  // guards conns_
  std::list<connection> conns_;
};

}  // namespace vero
