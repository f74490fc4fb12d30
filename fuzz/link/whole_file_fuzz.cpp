// Fuzzes the whole-file check with arbitrary bytes as a logger might send
// them. Besides crashes and reads out of bounds it checks that the verdict
// agrees with zlib's one-shot inflate: a stream the check calls whole
// inflates, and one that inflates without bytes after it is called whole;
// and that the checker fed the bytes in pieces, as a download brings them,
// finds the same fault at the same byte. Where the build has ISA-L, its
// check must agree with zlib's: whole or not alike, the same fault (at the
// same byte unless the stream is corrupt; an input that ends inside a
// block's header may end early to one and be corrupt to the other) and the
// same inflated size. The check in pieces inflated side by side, its pieces
// made small from the input's own bytes so that short inputs are cut too,
// may leave any input to the one-piece check, but settles whole only what
// that check calls whole, at the size it inflated.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "link/pieces_check.h"
#include "link/whole_file.h"

namespace {

// Whether the bytes are exactly one zlib stream of at most limit bytes of output.
// Deflate expands at most about 1032 times, so small inputs always fit.
constexpr std::size_t limit = 1 << 22;

bool inflatesExactly(const std::uint8_t* data, std::size_t size) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  static std::vector<Bytef> out(limit);  // reused: zeroing it per input would dominate
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = uInt(size);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool exact = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return exact;
}

// The check of the bytes at once by one inflater, and the size it inflated.
std::pair<vero::StreamCheck, std::int64_t> checkWith(vero::Inflater with, const std::uint8_t* data, std::size_t size) {
  vero::ZlibChecker checker(with);
  checker.Feed(vero::ByteView(data, size));
  return {checker.Result(), checker.Inflated()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto check = vero::CheckZlibStream(vero::ByteView(data, size));
  (void)check.Text();
  if (vero::HaveInflater(vero::Inflater::IsaL)) {
    const auto [z, zOut] = checkWith(vero::Inflater::Zlib, data, size);
    const auto [i, iOut] = checkWith(vero::Inflater::IsaL, data, size);
    // Where the input ends inside a block's header, one of them may wait for
    // more bits and the other refuse what it has: ends early against
    // corrupt, either way round, neither of them whole.
    const auto cutOrCorrupt = [](vero::StreamFault f) {
      return f == vero::StreamFault::Truncated || f == vero::StreamFault::Corrupt;
    };
    const bool headerCut = cutOrCorrupt(z.Fault) && cutOrCorrupt(i.Fault);
    // ISA-L takes some Huffman code sets that zlib refuses (incomplete or
    // over-subscribed ones): it inflates on, and the stream fails its
    // Adler-32 or ends early there instead, not whole either way.
    const bool setRefused = z.Fault == vero::StreamFault::Corrupt && z.Detail.ends_with(" set") && !i.Whole();
    if (z.Whole() != i.Whole() || (z.Fault != i.Fault && !headerCut && !setRefused) ||
        (z.Fault == i.Fault && z.Fault != vero::StreamFault::Corrupt && z.At != i.At) || (z.Whole() && zOut != iOut)) {
      std::fprintf(stderr, "broken: zlib finds %s (%lld bytes out), ISA-L %s (%lld bytes out)\n", z.Text().c_str(),
                   (long long)zOut, i.Text().c_str(), (long long)iOut);
      std::abort();
    }
  }
  if (size * 1032 < limit && check.Whole() != inflatesExactly(data, size)) {
    std::fprintf(stderr, "broken: the whole-file check and inflate disagree\n");
    std::abort();
  }
  // Pieces of 1 to 64 bytes, their sizes taken from the bytes themselves.
  vero::ZlibChecker pieces;
  for (std::size_t at = 0, i = 0; at < size; ++i) {
    const std::size_t n = std::min<std::size_t>(1 + data[(i * 7) % size] % 64, size - at);
    pieces.Feed(vero::ByteView(data + at, n));
    at += n;
  }
  const auto fed = pieces.Result();
  // ISA-L reads ahead up to 8 bytes when it has them, and names a bad
  // block header at its start or where it gave up on it, as the header came
  // in one piece or in several: a corrupt stream's fault may show as far
  // apart as that, and a dynamic header is at most 286 bytes long.
  const bool near = fed.At == check.At ||
                    (vero::FastestInflater() == vero::Inflater::IsaL && check.Fault == vero::StreamFault::Corrupt &&
                     std::abs(fed.At - check.At) <= 286 + 8);
  if (fed.Fault != check.Fault || !near || fed.Detail != check.Detail) {
    std::fprintf(stderr, "broken: fed in pieces, %s; at once, %s\n", fed.Text().c_str(), check.Text().c_str());
    std::abort();
  }
  if (size > 0) {
    const vero::PiecesCheckLimits limits{.pieces = 2 + data[0] % 3, .minPiece = std::size_t(16 + data[size / 2])};
    if (const auto whole = vero::WholeInPieces(vero::ByteView(data, size), limits)) {
      const std::int64_t inflated = checkWith(vero::FastestInflater(), data, size).second;
      if (!check.Whole() || *whole != inflated) {
        std::fprintf(
            stderr,
            "broken: in %d pieces of at least %zu bytes, whole at %lld bytes out; at once, %s (%lld bytes out)\n",
            limits.pieces, limits.minPiece, (long long)*whole, check.Whole() ? "whole" : check.Text().c_str(),
            (long long)inflated);
        std::abort();
      }
    }
  }
  return 0;
}
