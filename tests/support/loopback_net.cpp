// Entering a private network namespace with only loopback (see loopback_net.h).
#include "support/loopback_net.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.h"

namespace testsupport {
namespace {

// Moves the caller into a network namespace of its own and brings up its loopback interface. A
// user other than root first enters a user namespace, which grants the capability needed for the
// network one. Errors come back as text built from errno, so sysError must run before another call
// can overwrite it.
std::string sysError(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

std::expected<void, std::string> writeFile(const char* path, const std::string& text) {
  vero::Fd fd(::open(path, O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(sysError(path));
  if (::write(fd.get(), text.data(), text.size()) != ssize_t(text.size())) return std::unexpected(sysError(path));
  return {};
}

// A user namespace in which this user is itself and holds the capabilities
// that a network namespace needs.
std::expected<void, std::string> enterOwnUserNamespace() {
  // Read before unshare, because the new namespace shows the overflow ids until the maps are
  // written.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) return std::unexpected(sysError("unshare(CLONE_NEWUSER)"));
  // The kernel lets an unprivileged process write gid_map only after setgroups is denied.
  if (auto ok = writeFile("/proc/self/setgroups", "deny"); !ok) return ok;
  // Maps one id to itself: user 1000 writes 1000 1000 1.
  if (auto ok = writeFile("/proc/self/uid_map", fmt::format("{} {} 1\n", uid, uid)); !ok) return ok;
  return writeFile("/proc/self/gid_map", fmt::format("{} {} 1\n", gid, gid));
}

std::expected<void, std::string> loopbackUp() {
  vero::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::unexpected(sysError("socket"));
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &req) != 0) return std::unexpected(sysError("SIOCGIFFLAGS lo"));
  // Adds IFF_UP to the flags just read, so the others are kept.
  req.ifr_flags = short(req.ifr_flags | IFF_UP);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &req) != 0) return std::unexpected(sysError("SIOCSIFFLAGS lo"));
  return {};
}

}  // namespace

std::expected<void, std::string> enterPrivateNetwork() {
  if (::geteuid() != 0) {
    if (auto ok = enterOwnUserNamespace(); !ok) return ok;
  }
  // Affects the calling thread and threads it starts later, so this belongs before other threads
  // exist.
  if (::unshare(CLONE_NEWNET) != 0) return std::unexpected(sysError("unshare(CLONE_NEWNET)"));
  return loopbackUp();
}

}  // namespace testsupport
