// The log's sinks, its lock and the two formatting helpers.
#include "base/log.h"

#include "base/fd.h"
#include "base/files.h"
#include "base/gcc_bugs.h"
#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>

namespace vero {
namespace {

std::mutex logLock;
Fd fileSink;             // guarded by logLock
std::string statusLine;  // guarded by logLock; empty when none shows

// Carriage return, spaces over the status line's characters, carriage
// return: the terminal line is empty again and the cursor at its start.
std::string blankStatusLine() {
  std::size_t width = CountCodePoints(statusLine) - std::size_t(std::ranges::count(statusLine, '\r'));
  VERO_GCC_RESTRICT_OFF  // GCC bug 105651
      return "\r" +
      std::string(width, ' ') + "\r";
  VERO_GCC_RESTRICT_ON
}

}  // namespace

std::string logTimestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto since = when.time_since_epoch();
  std::time_t secs = std::time_t(floor<seconds>(since).count());
  auto ms = floor<milliseconds>(since).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm local{};
  localtime_r(&secs, &local);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, ms);
}

void logEntry(std::string_view area, std::string_view message) {
  std::string line = fmt::format("{} [{}] {}\n", logTimestamp(std::chrono::system_clock::now()), area, message);
  std::lock_guard lock(logLock);
  // One write, so that nothing from elsewhere lands between the blanking
  // and the redrawn status line.
  writeFd(STDERR_FILENO, statusLine.empty() ? line : blankStatusLine() + line + statusLine);
  if (fileSink) writeFd(fileSink.get(), line);
}

void ShowStatusLine(std::string_view text) {
  std::lock_guard lock(logLock);
  statusLine = text;
  writeFd(STDERR_FILENO, text);
}

void EndStatusLine() {
  std::lock_guard lock(logLock);
  statusLine.clear();
  writeFd(STDERR_FILENO, "\n");
}

std::expected<void, SystemError> LogToFile(const std::filesystem::path& path, std::int64_t limit) {
  if (path.has_parent_path()) TRYV(makeDirs(path.parent_path()));
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && std::int64_t(size) > limit) std::filesystem::remove(path, ec);
  // Without waiting: a FIFO in the log's place would block the open until
  // something read it. Only a regular file is taken.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644));
  if (!fd) return std::unexpected(SystemError::FromErrno());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SystemError::FromErrno());
  if (!S_ISREG(st.st_mode)) return std::unexpected(SystemError{EINVAL, "not a regular file"});
  std::lock_guard lock(logLock);
  // Started once by the tray; a later start replaces the sink rather than
  // leaking the earlier descriptor.
  fileSink = std::move(fd);
  return {};
}

std::size_t LogWriter::Write(std::string_view bytes) const {
  std::string_view text = bytes;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  logEntry(Area, text);
  return bytes.size();
}

std::string Hex(ByteView bytes, std::size_t limit) {
  static constexpr char digits[] = "0123456789abcdef";
  std::size_t n = std::min(limit, bytes.size());
  std::string out;
  out.reserve(n * 3 + 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  if (bytes.size() > limit) out += " ...";
  return out;
}

std::string HumanBytes(std::int64_t count) {
  // fmt rounds half to even on the binary value, as printf does.
  if (count < 1024) return fmt::format("{} B", count);
  if (count < 1024 * 1024) return fmt::format("{:.0f} KB", double(count) / 1024);
  return fmt::format("{:.1f} MB", double(count) / (1024.0 * 1024.0));
}

}  // namespace vero
