// The MyChron client the rest of the program uses: list the sessions, look
// one up, download it. It owns at most one device connection and the
// keepalive beside it, and wraps every operation in a retry loop: the
// logger's Wi-Fi drops out often, so a failed attempt closes the connection,
// waits a little longer each time and tries again on a fresh one, resuming a
// download from the bytes already received.
//
// Threads: one thread runs a client's operations (and its progress
// callback); Cancel may come from any other thread and only sets the shared
// atomic stop flag, which every wait notices within about 200 ms.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/config.h"
#include "link/device.h"
#include "link/keepalive.h"
#include "link/sessions.h"

namespace vero {

class MyChron {
 public:
  // A client with its own copy of config and nothing open.
  explicit MyChron(Config config);
  ~MyChron();
  MyChron(const MyChron&) = delete;
  MyChron& operator=(const MyChron&) = delete;

  DeviceResult<std::vector<SessionInfo>> ListSessions();
  // The session of that name, matched without regard to case; from the last
  // list when it is there, else after listing again.
  DeviceResult<SessionInfo> Session(std::string_view name);
  // The file's bytes exactly as the logger sent them. progress is called on
  // this thread after every data frame with (received, total). A watch is
  // shown the bytes held as they grow, across resumed attempts; it is told
  // Dropping before they go, whatever ends the download, except for the
  // bytes handed back on success, which are the ones it was shown.
  DeviceResult<Bytes> Download(const SessionInfo& session, const ProgressFunc& progress = {},
                               HeldBytesWatch* watch = nullptr);
  // Closes the connection and stops the keepalive; the client can be used
  // again afterwards.
  void Finish();
  // Sets the stop flag for good; safe from any thread, any number of times.
  void Cancel();

  const Config& Configuration() const { return config_; }
  // The sessions of the last successful ListSessions.
  const std::vector<SessionInfo>& LastList() const { return lastList_; }
  // The trace of the last transfer that completed.
  const TransferTrace& LastTrace() const { return lastTrace_; }

 private:
  using Action = std::function<DeviceResult<void>(DeviceConnection&)>;
  DeviceResult<DeviceConnection*> open();
  DeviceResult<void> withDevice(std::string_view what, const Action& act);
  void stopKeepalive();
  // Waits span in steps of at most 200 ms, ending early on Cancel.
  void pause(Duration span) const;

  Config config_;
  std::shared_ptr<std::atomic<bool>> stop_;
  // Declared before conn_: the connection holds a plain pointer to it.
  std::unique_ptr<Keepalive> keepalive_;
  std::unique_ptr<DeviceConnection> conn_;
  std::vector<SessionInfo> lastList_;
  TransferTrace lastTrace_;
};

// The logger's path of a session file, "1:/mem/" and the name.
std::string SessionPath(std::string_view name);
// Whether a read request can carry the session's whole path. One that does
// not would be cut, and could name another session that shares its start.
bool Requestable(std::string_view name);
// A failure that belongs to one file and would be the same on a retry: the
// logger does not have it, cannot be asked for it, or sends it empty. A run
// over many files reports it for that file and goes on with the next.
bool IsFileFault(const DeviceError& err, const SessionInfo& session);

// True when the first two bytes form a zlib header (RFC 1950): deflate
// method, and a big-endian value that is a multiple of 31.
bool LooksLikeZlib(ByteView bytes);
// The whole inflated output of a zlib stream of more than 6 bytes; nothing
// on a bad header, corrupt data, a wrong checksum or truncation.
std::optional<Bytes> inflateZlib(ByteView bytes);
// "s" unless count is 1.
std::string_view plural(std::int64_t count);

}  // namespace vero
