// The whole-file check of a zlib stream that is all there, cut into pieces
// inflated side by side. One deflate stream inflates on one core, and on
// loopback a download outruns it about three to one; the pieces let the
// rest of the check after the last byte use the machine's other cores.
//
// Each piece after the first starts at a dynamic block found by its header
// and inflates with its window unknown: a byte copied from before the piece
// is kept as a mark of where in the window it came from. The pieces are then
// joined in order: the first one's last 32 KiB name the second one's window,
// and so on, and the Adler-32 of the whole output comes from each piece's
// sums, the marked bytes' share filled in from the window. A piece counts
// only when the piece before it ended its last block exactly where this one
// began, so a header found by chance in the middle of a block never counts.
//
// The answer is only ever "whole": the stream ends in its last piece with
// a final block, its Adler-32 matches, and nothing follows it. Anything else
// (a fault, a stream with too few dynamic blocks to cut, a piece that did
// not join) leaves the verdict to the one-piece check, which names the fault
// and where it shows; a stream this check calls whole is one that check
// calls whole too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace vero {

struct PiecesCheckLimits {
  int pieces = 4;                   // pieces inflated side by side, one thread each
  std::size_t minPiece = 1u << 20;  // fewer pieces for a shorter stream
};

// The inflated size of a whole zlib stream, or nothing when the pieces did
// not settle it whole (see above). It runs pieces - 1 threads beside the
// caller's, and nothing beside it when threads cannot be had.
std::optional<std::int64_t> WholeInPieces(ByteView stream, PiecesCheckLimits limits = {});

}  // namespace vero
