// mkdir -p and whole-file writes on POSIX calls, so that modes and errors are exact.
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "base/fd.h"

namespace vero {

std::expected<void, SystemError> makeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SystemError::FromErrno(ENOTDIR));
  }
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) TRYV(makeDirs(parent));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(SystemError::FromErrno());
  return {};
}

namespace {

// All of bytes into fd, then its close, checked.
std::expected<void, SystemError> writeOpened(Fd fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SystemError::FromErrno());
    bytes.remove_prefix(std::size_t(n));
  }
  // The close is where a full disk or a quota may show first, so it is checked.
  if (::close(fd.release()) != 0) return std::unexpected(SystemError::FromErrno());
  return {};
}

}  // namespace

std::expected<void, SystemError> writeFile(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(SystemError::FromErrno());
  return writeOpened(std::move(fd), bytes);
}

std::expected<void, SystemError> writeNewFile(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(SystemError::FromErrno());
  auto written = writeOpened(std::move(fd), bytes);
  // Made just now, so a file left half written is ours to remove.
  if (!written) ::unlink(path.c_str());
  return written;
}

std::expected<std::string, SystemError> ReadRegularFile(const std::filesystem::path& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(SystemError::FromErrno());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SystemError::FromErrno());
  if (S_ISDIR(st.st_mode)) return std::unexpected(SystemError::FromErrno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(SystemError{EINVAL, "not a regular file"});
  if (std::uint64_t(st.st_size) > limit) return std::unexpected(SystemError::FromErrno(EFBIG));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SystemError::FromErrno());
    if (n == 0) return text;
    text.append(buffer, std::size_t(n));
    if (text.size() > limit) return std::unexpected(SystemError::FromErrno(EFBIG));  // it grew while read
  }
}

namespace {

// The guarded paths, read by the signal handler: only lock-free atomics and
// fixed buffers, so that reading them there is safe.
struct PartSlot {
  std::atomic<bool> taken{false};
  std::atomic<bool> armed{false};
  char path[PATH_MAX] = {};
};
PartSlot partSlots[8];

extern "C" void removePartsAndEnd(int sig) {
  for (auto& slot : partSlots) {
    if (slot.armed.load()) ::unlink(slot.path);
  }
  // SA_RESETHAND put the default action back; the signal is blocked until
  // the handler returns, and then ends the process.
  ::raise(sig);
}

}  // namespace

PartFileGuard::PartFileGuard(const std::filesystem::path& part) {
  const std::string& text = part.native();
  if (text.size() >= PATH_MAX) return;
  for (int i = 0; i < int(std::size(partSlots)); ++i) {
    if (partSlots[i].taken.exchange(true)) continue;
    std::memcpy(partSlots[i].path, text.c_str(), text.size() + 1);
    partSlots[i].armed = true;
    slot_ = i;
    return;
  }
}

PartFileGuard::~PartFileGuard() {
  if (slot_ < 0) return;
  partSlots[slot_].armed = false;
  partSlots[slot_].taken = false;
}

void RemovePartsOnStopSignals() {
  struct sigaction action {};
  action.sa_handler = removePartsAndEnd;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void writeFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(std::size_t(n));
  }
}

}  // namespace vero
