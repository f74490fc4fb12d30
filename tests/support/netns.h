// A logger's Wi-Fi in a box, for tests that meet real network changes: two
// private network namespaces joined by a veth pair, made by the test itself
// and holding nothing but loopback and one end of the pair each, so nothing
// in them can reach a real network. The logger's side holds 192.0.2.1/24
// (192.0.2.0/24 is the documentation range, routed nowhere); this computer's
// side "joins the Wi-Fi" when the test adds 192.0.2.2/24 to its end, and
// "leaves" when it removes it.
//
// Namespaces belong to threads: In() runs code with the calling thread moved
// into one of them and back. Sockets and threads made there stay there, and
// so do processes started there (a child inherits its parent thread's
// namespace). Making namespaces needs root (CAP_SYS_ADMIN) and ip from
// iproute2; where that is missing, Create() says why and the test skips.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"

namespace testsupport {

class NetnsPair {
 public:
  static constexpr const char* loggerAddress = "192.0.2.1";
  static constexpr const char* hostAddress = "192.0.2.2";
  static constexpr const char* hostLink = "veth-host";
  static constexpr const char* loggerLink = "veth-logger";

  // The pair, or the reason it cannot be made here (the caller skips).
  static std::expected<std::unique_ptr<NetnsPair>, std::string> Create();
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  enum class Side { Host, Logger };

  // Runs f with the calling thread inside that side's namespace, then moves
  // the thread back to where it was.
  template <class F>
  auto In(Side side, F&& f) {
    Enter guard(side == Side::Host ? host_.get() : logger_.get());
    return f();
  }

  // Adds or removes 192.0.2.2/24 on this computer's end of the pair.
  std::expected<void, std::string> Join();
  std::expected<void, std::string> Leave();
  // Runs ip (iproute2) with these arguments inside one side.
  std::expected<void, std::string> IP(Side side, const std::vector<std::string>& args);
  // The names of the links in one side, as the kernel lists them.
  std::vector<std::string> Links(Side side);

 private:
  class Enter {
   public:
    explicit Enter(int ns);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    vero::Fd back_;
  };

  NetnsPair() = default;
  std::expected<void, std::string> setUp();

  vero::Fd host_, logger_;
};

// The ip program's path, or empty when iproute2 is not installed.
std::string ipProgram();

}  // namespace testsupport
