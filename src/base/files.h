// Small file-system helpers shared by the log, the session folder and the report.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vero {

// Creates the folder and every missing parent with permissions 0755 (like
// mkdir -p); an existing folder is no error.
std::expected<void, SystemError> makeDirs(const std::filesystem::path& dir);

// Writes all bytes to path, creating it with permissions 0644 or truncating it.
std::expected<void, SystemError> writeFile(const std::filesystem::path& path, std::string_view bytes);
// The same into a file that must not exist yet: EEXIST when anything is at
// path, a link included (nothing is ever written through one). A file left
// half written by a failed write is removed again.
std::expected<void, SystemError> writeNewFile(const std::filesystem::path& path, std::string_view bytes);

// The whole of a file a user may have replaced with anything, read without
// ever waiting on it: it is opened without blocking and must be a regular
// file (a folder is EISDIR; a FIFO, socket or device is refused with the
// text "not a regular file"); one larger than limit is EFBIG.
std::expected<std::string, SystemError> ReadRegularFile(const std::filesystem::path& path, std::size_t limit);

// A temporary file being written (a ".part" before its move into place) that
// is removed when SIGINT or SIGTERM ends the process meanwhile, once
// RemovePartsOnStopSignals has been called: an interrupted save leaves
// nothing behind. A few may be held at once; more are not removed.
class PartFileGuard {
 public:
  explicit PartFileGuard(const std::filesystem::path& part);
  ~PartFileGuard();
  PartFileGuard(const PartFileGuard&) = delete;
  PartFileGuard& operator=(const PartFileGuard&) = delete;

 private:
  int slot_ = -1;
};

// Installs handlers for SIGINT and SIGTERM that remove the files held by
// PartFileGuards and then end the process by the signal's default action,
// as it would have ended without them.
void RemovePartsOnStopSignals();

// Writes all of text to an open descriptor, retrying after signals; a failed
// write drops the rest (the callers have nowhere to report it).
void writeFd(int fd, std::string_view text);

}  // namespace vero
