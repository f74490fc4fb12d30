// The logger simulator (being filled in).
#include "sim.h"

namespace sim {

std::vector<SessionFile> generateSessions(int, std::int64_t) { return {}; }
vero::Bytes generateSessionData(std::int64_t, std::uint32_t) { return {}; }
std::expected<std::vector<SessionFile>, std::string> loadSessions(const std::filesystem::path&) {
  return std::unexpected("not yet");
}
std::expected<void, std::string> applyFault(Faults&, std::string_view) {
  return std::unexpected("not yet");
}
std::string faultUsage() { return {}; }
std::string sessionList(const Options&) { return {}; }

struct Simulator::Impl {};

std::expected<std::unique_ptr<Simulator>, std::string> Simulator::start(Options) {
  return std::unexpected("not yet");
}
Simulator::Simulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Simulator::~Simulator() = default;
std::string Simulator::device() const { return "127.0.0.1:" + std::to_string(tcpPort_); }
void Simulator::stop() {}
Record Simulator::record() const { return {}; }
bool Simulator::waitUntil(const std::function<bool(const Record&)>&, std::chrono::milliseconds) const {
  return false;
}
void Simulator::setFaults(const Faults&) {}
void Simulator::setKeepaliveAnswering(bool) {}

}  // namespace sim
