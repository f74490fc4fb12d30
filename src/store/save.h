// Saving sessions from the logger into a folder: the one loop behind both
// `get` and the "save new sessions" job. It skips what the folder already
// holds, downloads each other session whole (a damaged copy is fetched once
// more), keeps a copy that stays damaged with a warning of its caller's, moves
// on past a fault that belongs to one file, and stops at anything else. What
// happens to each session is told to a SaveObserver, so that the command line
// prints it and the job notes it, while this loop alone decides what
// "save new sessions" means.
//
// Runs on the caller's thread; the observer is called there too.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "link/device.h"
#include "link/sessions.h"
#include "link/whole_file.h"
#include "store/folder.h"

namespace vero {

// What a save tells as it goes; every method has a do-nothing default.
class SaveObserver {
 public:
  virtual ~SaveObserver() = default;
  // The folder holds the session already; it is not downloaded.
  virtual void Skipped(const SessionInfo& session, const std::string& path);
  // The session's download is about to start.
  virtual void Downloading(const SessionInfo& session);
  // The download has ended (well or not).
  virtual void Downloaded(const SessionInfo& session);
  // The session's bytes are in, before any of the calls below.
  virtual void Arrived(const SessionInfo& session, ByteView data);
  // A fault of this one file that no retry can change (the logger does not
  // have it, sends it empty, or it cannot be asked for); the loop goes on.
  virtual void FileFault(const SessionInfo& session, const DeviceError& err);
  // The copy failed the whole-file check twice and is saved all the same.
  virtual void Damaged(const SessionInfo& session, const std::string& fault);
  // The session is in the folder at path.
  virtual void Saved(const SessionInfo& session, const std::string& path, ByteView data);
};

// The whole of one session, as DownloadWhole gives it (a damaged copy
// fetched once more). The caller decides how the logger is reached.
using SessionFetch = std::function<DeviceResult<WholeFile>(const SessionInfo& session)>;

// Why a save stopped before its last session: the logger failed (a
// DeviceError), or a session could not be written (a SystemError; Session
// names it).
struct SaveStop {
  LoggerError Error;
  std::string Session;  // the session that could not be written; empty for a logger failure
};

// Saves every session of sessions, in their order, that folder does not hold.
std::expected<void, SaveStop> SaveSessions(const SessionFolder& folder, const std::vector<SessionInfo>& sessions,
                                           const SessionFetch& fetch, SaveObserver& observer);

}  // namespace vero
