// The round trip's own cost: from a logger's network appearing in
// NetworkManager to its new sessions saved and the old connection active
// again, measured against a reference in the same run, the same save on a
// network the test joins itself (from the address appearing to the save's
// line). The difference is the program's share beyond the save (and the
// mock's, which answers at once, and the ip commands that add and remove the
// address). Goal: under 0.5 s.
//
// It runs tarvel-link --headless in one of two private network namespaces
// joined by a veth pair (192.0.2.0/24, routed nowhere), the simulator in the
// other, and python-dbusmock's NetworkManager on a private system bus. Needs
// root for the namespaces.
//
// usage: build/bench/wifi_roundtrip [ROUNDS] [SESSIONS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sim.h"
#include "support/netns.h"
#include "support/nm_mock.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NetnsPair;
using testsupport::NetworkManagerMock;
using testsupport::Process;
using Clock = std::chrono::steady_clock;
using Side = NetnsPair::Side;

bool lineStarting(Process& p, std::string_view prefix, std::chrono::seconds limit = 60s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto line = p.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!line) return false;
    if (line->starts_with(prefix)) return true;
  }
  return false;
}

struct Round {
  double trip = 0, reference = 0;  // seconds
};

std::optional<Round> oneRound(int sessions) {
  auto net = NetnsPair::Create();
  if (!net) {
    std::fprintf(stderr, "no namespaces here: %s\n", net.error().c_str());
    return std::nullopt;
  }
  auto nm = NetworkManagerMock::Start({.net = net->get()});
  if (!nm) {
    std::fprintf(stderr, "no mock NetworkManager: %s\n", nm.error().c_str());
    return std::nullopt;
  }
  sim::Options o{.sessions = sim::generateSessions(sessions, 200000), .address = NetnsPair::loggerAddress};
  auto logger = (*net)->In(Side::Logger, [&] { return sim::Simulator::Start(std::move(o)); });
  if (!logger) return std::nullopt;
  testsupport::TempDir home;
  std::string device = fmt::format("{}:{}", NetnsPair::loggerAddress, (*logger)->TCPPort());
  auto start = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"--headless", "--device", device, "--port", "47815"};
    args.insert(args.end(), extra.begin(), extra.end());
    return (*net)->In(Side::Host, [&] {
      return Process::Start(TARVEL_LINK_BIN, args,
                            {.env = {{"HOME", home.Path().string()},
                                     {"XDG_CONFIG_HOME", (home.Path() / ".config").string()},
                                     {"XDG_RUNTIME_DIR", home.Path().string()},
                                     {"DBUS_SYSTEM_BUS_ADDRESS", (*nm)->Address()},
                                     {"DUZIROR_EVED_DEVICE", device},
                                     {"DUZIROR_EVED_KEEPALIVE_PORT", std::to_string((*logger)->UDPPort())},
                                     {"DUZIROR_EVED_RETRY_DELAY_MS", "20"}},
                             .unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}});
    });
  };
  Round r;
  {
    // The reference: the same save, on a network joined by the test.
    auto p = start({"--save-new-to", (home.Path() / "reference").string(), "--save-each-time"});
    if (!p || !lineStarting(*p, "state: waiting")) return std::nullopt;
    auto t0 = Clock::now();
    if (!(*net)->Join()) return std::nullopt;
    if (!lineStarting(*p, "save: saved")) return std::nullopt;
    r.reference = std::chrono::duration<double>(Clock::now() - t0).count();
    (void)(*net)->Leave();
  }
  {
    auto p = start({"--save-new-to", (home.Path() / "trip").string(), "--join-wifi"});
    if (!p || !lineStarting(*p, "state: waiting")) return std::nullopt;
    auto t0 = Clock::now();
    (*nm)->AddAccessPoint("logger", "AiM-MYC5-12345");
    if (!lineStarting(*p, "wifi: back on Home-WiFi")) {
      std::fprintf(stderr, "no way back: %s\n", p->Output(testsupport::Stream::Err).c_str());
      return std::nullopt;
    }
    r.trip = std::chrono::duration<double>(Clock::now() - t0).count();
    if (std::getenv("WIFI_ROUNDTRIP_LOG")) std::fprintf(stderr, "%s\n", p->Output(testsupport::Stream::Err).c_str());
  }
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  int sessions = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<double> trips, refs, shares;
  for (int i = 0; i < rounds; ++i) {
    auto r = oneRound(sessions);
    if (!r) return 1;
    trips.push_back(r->trip);
    refs.push_back(r->reference);
    shares.push_back(r->trip - r->reference);
    std::printf("round %d: round trip %.3f s, the save alone %.3f s, the difference %.3f s\n", i + 1, r->trip,
                r->reference, r->trip - r->reference);
  }
  double share = median(shares);
  std::printf(
      "median of %d rounds (%d sessions of 200 KB): round trip %.3f s, the save alone %.3f s, "
      "the program's share beyond the save %.3f s (goal: under 0.5 s): %s\n",
      rounds, sessions, median(trips), median(refs), share, share < 0.5 ? "met" : "NOT met");
  return share < 0.5 ? 0 : 1;
}
