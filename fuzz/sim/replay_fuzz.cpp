// Fuzzes the simulator's capture reader with arbitrary pcap bytes (seeded
// with the captures of tests/replay). Besides the sanitizers it checks what
// the replaying simulator relies on: a capture that loads holds whole
// frames as its requests, each no longer than the frame's own length says.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "link/frame.h"
#include "sim_replay.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto replay = sim::ParseReplay(vero::ByteView(data, size), "fuzz.pcap");
  if (!replay) {
    check(!replay.error().empty(), "a refused capture says why");
    return 0;
  }
  for (const auto& c : replay->connections) {
    for (const auto& e : c.exchanges) {
      check(e.request.size() >= 20, "a request is a whole frame");
      check(e.request[0] == '<' && e.request[1] == 'h' && e.request[11] == '>', "a request starts as a frame");
      check(vero::le32(e.request, 6) + 20u == e.request.size(), "a request is as long as its length says");
    }
  }
  return 0;
}
