// The fault injection of one simulated connection: whether the data faults
// apply to the file being read, and at which chunk, frame or byte each one
// fires. The connection's protocol asks it at each step and does what it
// says; "once" faults are marked fired here, in the connection's own record
// or in the simulator's shared one. Used on the TCP thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "sim_internal.h"

namespace sim {

class FaultInjector {
 public:
  FaultInjector(Simulator::Impl& sim, int number, Faults faults, bool ownFaults);

  const Faults& InjectedFaults() const { return f_; }

  // A read request: the data faults apply to session files, and to the list
  // only with faultsOnList.
  void StartFile(bool isList) { faulty_ = !isList || f_.faultsOnList; }
  bool Applies() const { return faulty_; }

  // The size the read's header announces for a file of size bytes.
  std::uint32_t Announced(std::uint32_t size) const;
  // Counts a chunk request; true when the connection stops answering from it on.
  bool StallNow();
  // The offset to answer a chunk request for offset with; first: the first
  // chunk request since the read.
  std::uint32_t AnswerOffset(std::uint32_t offset, bool first);
  // Waits the chunk delay; false when the simulator stops meanwhile.
  bool Delay();
  // The file byte among the n from offset from that must go out inverted, if any.
  std::optional<std::size_t> FlipAt(std::size_t from, std::size_t n);
  // Counts a data frame; true when this one must carry a wrong checksum.
  bool CorruptNextFrame();
  // How many of the next n data bytes go out before a drop fault closes the
  // connection, when one does (logged).
  std::optional<std::size_t> DropPoint(std::size_t n);
  // Counts n bytes of file data sent.
  void Sent(std::size_t n);
  void LogDrop() const;

 private:
  bool fired(bool OnceFaults::*flag);
  // Marks a "once" fault as fired; false when it already had.
  bool fire(bool OnceFaults::*flag);

  Simulator::Impl& sim_;
  const int n_;
  const Faults f_;
  std::optional<OnceFaults> local_;  // set when this connection has faults of its own
  bool faulty_ = false;
  bool dropOnce_ = false;
  int faultyChunks_ = 0;
  int dataFrames_ = 0;
  std::int64_t faultBytes_ = 0;
};

}  // namespace sim
