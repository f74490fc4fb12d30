// When each of a connection's faults fires; see sim_inject.h.
#include "sim_inject.h"

#include <algorithm>
#include <utility>

namespace sim {
namespace {

// Above the 512 MiB a client accepts, by the smallest step.
constexpr std::uint32_t hugeAnnounced = 536'870'913;

}  // namespace

// With ownFaults the connection gets a fresh record of fired faults; otherwise it shares the
// simulator's, where a "once" fault fires for one connection only.
FaultInjector::FaultInjector(Simulator::Impl& sim, int number, Faults faults, bool ownFaults)
    : sim_(sim), n_(number), f_(std::move(faults)) {
  if (ownFaults) local_.emplace();
}

std::uint32_t FaultInjector::Announced(std::uint32_t size) const {
  return faulty_ && f_.hugeSize ? hugeAnnounced : size;
}

// Must run before AnswerOffset for each request, which compares the count raised here with K. fire
// comes last in the condition, so the fault is used up only when it really hits.
bool FaultInjector::StallNow() {
  if (!faulty_) return false;
  ++faultyChunks_;
  if (!f_.stallAfter || faultBytes_ < *f_.stallAfter || !fire(&OnceFaults::stall)) return false;
  sim_.Log("connection {}: no more answers after {} bytes of file data (stall-after)", n_, faultBytes_);
  return true;
}

std::uint32_t FaultInjector::AnswerOffset(std::uint32_t offset, bool first) {
  if (!faulty_) return offset;
  std::uint32_t answer = offset;
  if (f_.restartAtZero && first && offset != 0) {
    sim_.Log("connection {}: asked for byte {}, starting again from 0 (restart-at-zero)", n_, offset);
    answer = 0;
  }
  // Works from the requested offset, so it overrides restart-at-zero: a request for 4096 that
  // meets both is answered from 4097.
  if (f_.wrongOffset && faultyChunks_ == *f_.wrongOffset && fire(&OnceFaults::wrongOffset)) {
    answer = offset + 1;
    sim_.Log("connection {}: asked for byte {}, answered for byte {} (wrong-offset)", n_, offset, answer);
  }
  return answer;
}

bool FaultInjector::Delay() {
  if (!faulty_ || f_.chunkDelay.count() <= 0) return true;
  return waitFor(-1, 0, sim_.wake.get(), Clock::now() + f_.chunkDelay) != Wait::Woken;
}

std::optional<std::size_t> FaultInjector::FlipAt(std::size_t from, std::size_t n) {
  // The range is half open: from 1000 with n 500 covers bytes 1000 to 1499.
  if (!faulty_ || !f_.flipByte || std::size_t(*f_.flipByte) < from || std::size_t(*f_.flipByte) >= from + n ||
      !fire(&OnceFaults::flip))
    return std::nullopt;
  sim_.Log("connection {}: file byte {} sent inverted (flip-byte)", n_, *f_.flipByte);
  return std::size_t(*f_.flipByte);
}

bool FaultInjector::CorruptNextFrame() {
  // Frames are counted only while the fault is set and applies to the file.
  if (!faulty_ || !f_.badChecksum || ++dataFrames_ != *f_.badChecksum || !fire(&OnceFaults::badChecksum)) return false;
  sim_.Log("connection {}: data frame {} sent with a wrong checksum (bad-checksum)", n_, dataFrames_);
  return true;
}

std::optional<std::size_t> FaultInjector::DropPoint(std::size_t n) {
  if (!faulty_) return std::nullopt;
  std::optional<std::int64_t> limit = f_.dropEvery;
  dropOnce_ = false;
  // The smaller limit wins, and a tie goes to drop-after. With 3000 once and 5000 on every
  // connection, the first drop comes at 3000, later ones at 5000.
  if (f_.dropAfter && !fired(&OnceFaults::drop) && (!limit || *f_.dropAfter <= *limit)) {
    limit = f_.dropAfter;
    dropOnce_ = true;
  }
  // Reaching the limit exactly also drops. With 2800 bytes sent, n 400 and limit 3000, 200 more go
  // out.
  if (!limit || faultBytes_ + std::int64_t(n) < *limit) return std::nullopt;
  if (dropOnce_) fire(&OnceFaults::drop);
  return std::size_t(std::max<std::int64_t>(0, *limit - faultBytes_));
}

void FaultInjector::Sent(std::size_t n) {
  if (faulty_) faultBytes_ += std::int64_t(n);
}

// Names the fault chosen by the latest DropPoint call, so it must run before another one.
void FaultInjector::LogDrop() const {
  sim_.Log("connection {}: dropped after {} bytes of file data ({})", n_, faultBytes_,
           dropOnce_ ? "drop-after" : "drop-every");
}

bool FaultInjector::fired(bool OnceFaults::*flag) {
  if (local_) return (*local_).*flag;
  std::lock_guard lock(sim_.mu);
  return sim_.once.*flag;
}

// Test and set happen under one lock, so only a single caller gets true for a shared flag.
bool FaultInjector::fire(bool OnceFaults::*flag) {
  if (local_) return !std::exchange((*local_).*flag, true);
  std::lock_guard lock(sim_.mu);
  return !std::exchange(sim_.once.*flag, true);
}

}  // namespace sim
