// The two namespaces of NetnsPair: made with unshare on the calling thread
// (which then returns to its own namespace), held by descriptors, wired with
// ip. Nothing of the machine's own network is touched: the veth pair is made
// inside this computer's private namespace with its peer placed straight
// into the logger's.
#include "netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "process.h"

namespace testsupport {
namespace {

vero::Fd currentNamespace() { return vero::Fd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)); }

// A new namespace, left by the calling thread at once.
std::expected<vero::Fd, std::string> freshNamespace(int back) {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::unexpected(
        fmt::format("cannot make a private network namespace here ({}); these tests need root (CAP_SYS_ADMIN)",
                    std::strerror(errno)));
  }
  vero::Fd made = currentNamespace();
  int err = errno;
  if (::setns(back, CLONE_NEWNET) != 0) std::abort();  // a thread stranded in the test's namespace
  if (!made) return std::unexpected(fmt::format("cannot open the new namespace: {}", std::strerror(err)));
  return made;
}

}  // namespace

std::string ipProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

NetnsPair::Enter::Enter(int ns) : back_(currentNamespace()) {
  if (!back_ || ::setns(ns, CLONE_NEWNET) != 0) std::abort();
}

NetnsPair::Enter::~Enter() {
  if (::setns(back_.get(), CLONE_NEWNET) != 0) std::abort();
}

std::expected<std::unique_ptr<NetnsPair>, std::string> NetnsPair::Create() {
  if (ipProgram().empty()) return std::unexpected("ip (iproute2) is not installed");
  vero::Fd back = currentNamespace();
  if (!back) return std::unexpected(fmt::format("cannot open this thread's namespace: {}", std::strerror(errno)));
  std::unique_ptr<NetnsPair> pair(new NetnsPair());
  auto host = freshNamespace(back.get());
  if (!host) return std::unexpected(host.error());
  pair->host_ = std::move(*host);
  auto logger = freshNamespace(back.get());
  if (!logger) return std::unexpected(logger.error());
  pair->logger_ = std::move(*logger);
  if (auto set = pair->setUp(); !set) return std::unexpected(set.error());
  return pair;
}

NetnsPair::~NetnsPair() = default;  // the namespaces go with their last descriptor and thread

std::expected<void, std::string> NetnsPair::setUp() {
  // The peer is named by a path to the logger's namespace descriptor, which
  // the ip process reaches through this process's descriptor table.
  const std::string peerNs = fmt::format("/proc/{}/fd/{}", ::getpid(), logger_.get());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "set", "lo", "up"},
           {"link", "add", hostLink, "type", "veth", "peer", "name", loggerLink, "netns", peerNs},
           {"link", "set", hostLink, "up"}}) {
    if (auto done = IP(Side::Host, args); !done) return done;
  }
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"link", "set", "lo", "up"},
                                             {"address", "add", std::string(loggerAddress) + "/24", "dev", loggerLink},
                                             {"link", "set", loggerLink, "up"}}) {
    if (auto done = IP(Side::Logger, args); !done) return done;
  }
  // Nothing but loopback and the pair: no way out to a real network.
  for (auto [side, link] : {std::pair{Side::Host, hostLink}, std::pair{Side::Logger, loggerLink}}) {
    auto names = Links(side);
    if (names != std::vector<std::string>{"lo", link})
      return std::unexpected(fmt::format("unexpected links in a private namespace: {}", fmt::join(names, " ")));
  }
  return {};
}

std::expected<void, std::string> NetnsPair::IP(Side side, const std::vector<std::string>& args) {
  auto ran = In(side, [&] { return run(ipProgram(), args, RunOptions{.timeout = 20s}); });
  if (!ran) return std::unexpected(ran.error());
  if (ran->exitCode != 0) return std::unexpected(fmt::format("ip {} failed: {}", fmt::join(args, " "), ran->err));
  return {};
}

std::expected<void, std::string> NetnsPair::Join() {
  return IP(Side::Host, {"address", "add", std::string(hostAddress) + "/24", "dev", hostLink});
}

std::expected<void, std::string> NetnsPair::Leave() {
  return IP(Side::Host, {"address", "del", std::string(hostAddress) + "/24", "dev", hostLink});
}

std::vector<std::string> NetnsPair::Links(Side side) {
  return In(side, [] {
    std::vector<std::string> names;
    if (struct if_nameindex* list = ::if_nameindex()) {
      for (struct if_nameindex* it = list; it->if_index != 0; ++it) names.emplace_back(it->if_name);
      ::if_freenameindex(list);
    }
    return names;
  });
}

}  // namespace testsupport
