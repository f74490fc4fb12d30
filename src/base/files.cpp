// mkdir -p and whole-file writes on POSIX calls, so that modes and errors are exact.
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::expected<void, SystemError> writeFile(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(SystemError::FromErrno());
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

void writeFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(std::size_t(n));
  }
}

}  // namespace vero
