// The whole-file check in pieces: a small inflater that can start at any bit
// and keeps bytes copied from an unknown window as marks, a search for
// dynamic block headers, and the join of the pieces' results.
#include "link/pieces_check.h"

#include <zlib.h>

#if TARVEL_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/thread.h"

namespace vero {

namespace {

constexpr std::uint32_t adlerBase = 65521;
constexpr std::size_t windowSize = 32768;

std::uint32_t adler(std::uint32_t sum, const std::uint8_t* bytes, std::size_t n) {
#if TARVEL_HAVE_ISAL
  return isal_adler32(sum, bytes, n);
#else
  return std::uint32_t(adler32_z(sum, bytes, n));
#endif
}

// Reads a byte string a bit at a time, least significant bit first, from
// any bit. Past the end it reads zeros; Over() tells.
class BitReader {
 public:
  BitReader(ByteView bytes, std::uint64_t bit) : bytes_(bytes.data()), size_(bytes.size()) { Seek(bit); }

  void Seek(std::uint64_t bit) {
    next_ = std::size_t(bit / 8);
    buf_ = 0;
    have_ = 0;
    Fill();
    Drop(int(bit % 8));
  }
  std::uint64_t Pos() const { return std::uint64_t(next_) * 8 - std::uint64_t(have_); }
  bool Over() const { return Pos() > std::uint64_t(size_) * 8; }

  // At least 56 bits in the buffer afterwards.
  void Fill() {
    if (have_ > 56) return;
    if (next_ + 8 <= size_) {
      std::uint64_t v;
      std::memcpy(&v, bytes_ + next_, 8);
      buf_ |= v << have_;
      next_ += std::size_t(63 - have_) >> 3;
      have_ |= 56;
      return;
    }
    while (have_ <= 56) {
      const std::uint64_t b = next_ < size_ ? bytes_[next_] : 0;
      buf_ |= b << have_;
      ++next_;
      have_ += 8;
    }
  }
  std::uint64_t Peek() const { return buf_; }
  void Drop(int n) {
    buf_ >>= n;
    have_ -= n;
  }
  // n at most 32; needs n bits in the buffer (Fill).
  std::uint32_t Take(int n) {
    const auto v = std::uint32_t(buf_ & ((std::uint64_t(1) << n) - 1));
    Drop(n);
    return v;
  }
  std::uint32_t FillTake(int n) {
    Fill();
    return Take(n);
  }
  void ToByte() { Drop(have_ % 8); }
  // After ToByte: n bytes from here on, straight from the input, or null when
  // they run past its end.
  const std::uint8_t* Bytes(std::size_t n) {
    const std::size_t at = std::size_t(Pos() / 8);
    if (at > size_ || size_ - at < n) return nullptr;
    Seek(std::uint64_t(at + n) * 8);
    return bytes_ + at;
  }

 private:
  const std::uint8_t* bytes_;
  std::size_t size_;
  std::size_t next_ = 0;  // the next byte to load
  std::uint64_t buf_ = 0;
  int have_ = 0;
};

// A canonical Huffman code: a table for codes of up to fastBits bits, and
// the counts and sorted symbols for the longer ones.
class Code {
 public:
  static constexpr int fastBits = 12;

  // The code of n symbols of the given lengths, or false for a set zlib
  // refuses: over-subscribed, or incomplete but for a single one-bit code
  // (never for the code lengths' own code). No codes at all is a code that
  // decodes nothing.
  bool Build(const std::uint8_t* lengths, int n, bool lengthsCode) {
    count_.fill(0);
    for (int i = 0; i < n; ++i) ++count_[lengths[i]];
    count_[0] = 0;
    int max = 15;
    while (max > 0 && count_[std::size_t(max)] == 0) --max;
    if (max == 0) {
      fast_.fill(0);
      return !lengthsCode;
    }
    int left = 1;
    for (int len = 1; len <= 15; ++len) {
      left = (left << 1) - count_[std::size_t(len)];
      if (left < 0) return false;
    }
    if (left > 0 && (lengthsCode || max != 1)) return false;
    fast_.fill(0);
    std::array<std::uint16_t, 17> offset{};
    for (int len = 1; len <= 15; ++len)
      offset[std::size_t(len + 1)] = offset[std::size_t(len)] + count_[std::size_t(len)];
    for (int i = 0; i < n; ++i) {
      if (lengths[i] != 0) symbol_[offset[lengths[i]]++] = std::uint16_t(i);
    }
    // The codes of each length are consecutive, in symbol order; the table is
    // indexed by the bits as they arrive, the code's first bit lowest.
    std::uint32_t code = 0;
    std::size_t index = 0;
    for (int len = 1; len <= fastBits; ++len) {
      for (int k = 0; k < count_[std::size_t(len)]; ++k, ++code, ++index) {
        std::uint32_t reversed = 0;
        for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
        const auto entry = std::uint16_t(symbol_[index] << 4 | len);
        for (std::uint32_t at = reversed; at < fast_.size(); at += 1u << len) fast_[at] = entry;
      }
      code <<= 1;
    }
    return true;
  }

  // The next symbol, or -1 for bits that are no code. Needs 15 bits in the
  // reader's buffer.
  int Decode(BitReader& in) const {
    const std::uint64_t bits = in.Peek();
    if (const std::uint16_t e = fast_[bits & (fast_.size() - 1)]; e != 0) {
      in.Drop(e & 15);
      return e >> 4;
    }
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 15; ++len) {
      code |= int(bits >> (len - 1)) & 1;
      const int count = count_[std::size_t(len)];
      if (code - count < first) {
        in.Drop(len);
        return symbol_[std::size_t(index + code - first)];
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return -1;
  }

 private:
  // Left as they are until Build: a search for headers makes many codes
  // that are never used.
  std::array<std::uint16_t, 1 << fastBits> fast_;  // symbol << 4 | length; 0: a longer code or none
  std::array<std::uint16_t, 16> count_;
  std::array<std::uint16_t, 288> symbol_;
};

constexpr std::array<std::uint16_t, 29> lengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> lengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> distBase = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> distExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<std::uint8_t, 19> lengthsOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

// A dynamic block's header: its two codes, or false for one zlib refuses.
bool readDynamicHeader(BitReader& in, Code& lit, Code& dist) {
  in.Fill();
  const int nlit = int(in.Take(5)) + 257;
  const int ndist = int(in.Take(5)) + 1;
  const int nlengths = int(in.Take(4)) + 4;
  if (nlit > 286 || ndist > 30) return false;
  std::array<std::uint8_t, 19> codeLengths{};
  for (int i = 0; i < nlengths; ++i) codeLengths[lengthsOrder[std::size_t(i)]] = std::uint8_t(in.FillTake(3));
  Code lengthsCode;
  if (!lengthsCode.Build(codeLengths.data(), 19, true)) return false;
  std::array<std::uint8_t, 286 + 30> lengths{};
  int have = 0;
  while (have < nlit + ndist) {
    in.Fill();
    const int sym = lengthsCode.Decode(in);
    if (sym < 0) return false;
    if (sym < 16) {
      lengths[std::size_t(have++)] = std::uint8_t(sym);
      continue;
    }
    std::uint8_t repeated = 0;
    int times = 0;
    if (sym == 16) {
      if (have == 0) return false;
      repeated = lengths[std::size_t(have - 1)];
      times = 3 + int(in.Take(2));
    } else if (sym == 17) {
      times = 3 + int(in.Take(3));
    } else {
      times = 11 + int(in.Take(7));
    }
    if (have + times > nlit + ndist) return false;
    std::fill_n(lengths.begin() + have, times, repeated);
    have += times;
  }
  if (lengths[256] == 0) return false;
  return !in.Over() && lit.Build(lengths.data(), nlit, false) && dist.Build(lengths.data() + nlit, ndist, false);
}

const std::pair<Code, Code>& fixedCodes() {
  static const std::pair<Code, Code> codes = [] {
    std::pair<Code, Code> c;
    std::array<std::uint8_t, 288> lengths{};
    std::fill_n(lengths.begin(), 144, 8);
    std::fill_n(lengths.begin() + 144, 112, 9);
    std::fill_n(lengths.begin() + 256, 24, 7);
    std::fill_n(lengths.begin() + 280, 8, 8);
    c.first.Build(lengths.data(), 288, false);
    // 32 codes, of which 30 and 31 never occur in a valid stream.
    std::fill_n(lengths.begin(), 32, 5);
    c.second.Build(lengths.data(), 32, false);
    return c;
  }();
  return codes;
}

// Whether a dynamic block's header, with codes zlib takes, begins at bit.
bool dynamicHeaderAt(ByteView stream, std::uint64_t bit) {
  // The cheap tests first, on the bits as they lie: the block type, then the
  // two counts.
  const std::size_t at = std::size_t(bit / 8);
  if (at + 3 > stream.size()) return false;
  std::uint32_t w = std::uint32_t(stream[at]) | std::uint32_t(stream[at + 1]) << 8 |
                    std::uint32_t(stream[at + 2]) << 16;
  w >>= bit % 8;
  if (((w >> 1) & 3) != 2 || ((w >> 3) & 31) > 29 || ((w >> 8) & 31) > 29) return false;
  BitReader in(stream, bit + 3);
  Code lit, dist;
  return readDynamicHeader(in, lit, dist);
}

// Inflates blocks from a given bit. Bytes copied from before its first bit
// come out as marks, 256 + their place in the 32 KiB window that ends there;
// the first piece has no window, and a copy from before the stream's start
// is a fault. Output goes through a buffer that keeps the window's worth
// behind it, and on to sums for the Adler-32: the bytes' own Adler-32 with
// marks counted as zero, and for each place in the window, how many output
// bytes came from it and the sum of their positions.
class PieceInflater {
 public:
  explicit PieceInflater(ByteView stream) : in_(stream, 0), out_(bufferSize), flat_(chunk) {}

  void Reset(std::uint64_t bit, bool window) {
    in_.Seek(bit);
    window_ = window;
    final_ = false;
    total_ = 0;
    adler_ = 1;
    marked_ = false;
    tooLong_ = false;
    for (std::size_t i = 0; i < windowSize; ++i) out_[i] = window ? std::uint16_t(256 + i) : noByte;
    w_ = done_ = windowSize;
    if (window) {
      count_.assign(windowSize, 0);
      posSum_.assign(windowSize, 0);
    }
  }

  // One block, header and all.
  bool Block() {
    in_.Fill();
    final_ = in_.Take(1) != 0;
    switch (in_.Take(2)) {
      case 0: return stored();
      case 1: return coded(fixedCodes().first, fixedCodes().second);
      case 2: {
        Code lit, dist;
        return readDynamicHeader(in_, lit, dist) && coded(lit, dist);
      }
      default: return false;
    }
  }

  bool Final() const { return final_; }
  std::uint64_t Pos() const { return in_.Pos(); }

  // The sums, once the last block is in: the count of bytes, the Adler-32
  // of the bytes with marks as zeros, and the last 32 KiB of output.
  void Finish() { flush(); }
  std::int64_t Total() const { return total_; }
  std::uint32_t Adler() const { return adler_; }
  bool Marked() const { return marked_; }
  // By place in the window: how many output bytes came from it, and the sum
  // of their positions; moved out.
  std::pair<std::vector<std::uint32_t>, std::vector<std::uint64_t>> TakeMarks() {
    return {std::move(count_), std::move(posSum_)};
  }
  std::vector<std::uint16_t> Tail() const {
    return {out_.begin() + std::ptrdiff_t(w_ - windowSize), out_.begin() + std::ptrdiff_t(w_)};
  }

  static constexpr std::uint16_t noByte = 0xFFFF;  // before the stream's start

 private:
  static constexpr std::size_t chunk = 128 * 1024;
  static constexpr std::size_t bufferSize = windowSize + chunk;
  static constexpr std::size_t flushAt = bufferSize - 258 - 8;  // room for a copy, and what it writes past
  static constexpr std::int64_t maxTotal = std::int64_t(1) << 31;

  bool stored() {
    in_.ToByte();
    const std::uint8_t* head = in_.Bytes(4);
    if (!head) return false;
    const unsigned len = unsigned(head[0]) | unsigned(head[1]) << 8;
    const unsigned nlen = unsigned(head[2]) | unsigned(head[3]) << 8;
    if (len != (~nlen & 0xFFFF)) return false;
    const std::uint8_t* bytes = in_.Bytes(len);
    if (!bytes) return false;
    for (std::size_t left = len; left > 0;) {
      const std::size_t n = std::min(left, bufferSize - w_);
      std::copy_n(bytes, n, out_.begin() + std::ptrdiff_t(w_));
      bytes += n;
      left -= n;
      w_ += n;
      if (w_ >= flushAt) flush();
    }
    return !tooLong_;
  }

  bool coded(const Code& lit, const Code& dist) {
    std::uint16_t* out = out_.data();
    for (;;) {
      // 56 bits: a length's code and extra bits and a distance's, 48 at most.
      in_.Fill();
      const int sym = lit.Decode(in_);
      if (sym < 256) {
        if (sym < 0) return false;
        out[w_++] = std::uint16_t(sym);
      } else if (sym == 256) {
        return !in_.Over();
      } else {
        const auto l = std::size_t(sym - 257);
        if (l >= lengthBase.size()) return false;
        const std::size_t len = lengthBase[l] + in_.Take(lengthExtra[l]);
        const int d = dist.Decode(in_);
        if (d < 0 || std::size_t(d) >= distBase.size()) return false;
        const std::size_t distance = distBase[std::size_t(d)] + in_.Take(distExtra[std::size_t(d)]);
        const std::uint64_t behind = std::uint64_t(total_) + (w_ - done_) + (window_ ? windowSize : 0);
        if (distance > behind) return false;
        const std::uint16_t* from = out + (w_ - distance);
        std::uint16_t* to = out + w_;
        if (distance >= 8) {
          // Eight at a time, each eight read before it is written over; up
          // to seven past the end are written and then overwritten.
          for (std::size_t i = 0; i < len; i += 8) std::memcpy(to + i, from + i, 8 * sizeof *to);
        } else {
          for (std::size_t i = 0; i < len; ++i) to[i] = from[i];
        }
        w_ += len;
      }
      if (w_ >= flushAt) {
        flush();
        if (tooLong_) return false;
      }
      if (in_.Over()) return false;
    }
  }

  // The output since the last flush into the sums; then the window's worth
  // is moved to the front.
  void flush() {
    const std::size_t n = w_ - done_;
    const std::uint16_t* from = out_.data() + done_;
    // In runs of 16 through local arrays, which the compiler turns into
    // vector instructions (the bytes written could alias the input else).
    std::uint8_t* flat = flat_.data();
    std::uint16_t marks = 0;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      std::array<std::uint16_t, 16> in;
      std::array<std::uint8_t, 16> bytes;
      std::memcpy(in.data(), from + i, sizeof in);
      std::uint16_t high = 0;
      for (std::size_t k = 0; k < 16; ++k) {
        high |= in[k];
        bytes[k] = std::uint8_t(in[k] < 256 ? in[k] : 0);
      }
      marks |= std::uint16_t(high >> 8);
      std::memcpy(flat + i, bytes.data(), sizeof bytes);
    }
    for (; i < n; ++i) {
      marks |= std::uint16_t(from[i] >> 8);
      flat[i] = std::uint8_t(from[i] < 256 ? from[i] : 0);
    }
    adler_ = adler(adler_, flat, n);
    if (marks != 0) {
      marked_ = true;
      const auto at = std::uint64_t(total_);
      for (std::size_t i = 0; i < n; ++i) {
        if (from[i] < 256) continue;
        const std::size_t place = from[i] - 256u;
        ++count_[place];
        posSum_[place] += at + i;
      }
    }
    total_ += std::int64_t(n);
    // The counts stay within 32 bits, and the sums of positions within 64.
    if (total_ > maxTotal) tooLong_ = true;
    if (w_ > windowSize) {
      std::memmove(out_.data(), out_.data() + (w_ - windowSize), windowSize * sizeof(std::uint16_t));
      w_ = windowSize;
    }
    done_ = w_;
  }

  BitReader in_;
  std::vector<std::uint16_t> out_;
  std::vector<std::uint8_t> flat_;
  std::size_t w_ = windowSize;     // where the next output goes
  std::size_t done_ = windowSize;  // the output before it is in the sums
  bool window_ = false;
  bool final_ = false;
  std::int64_t total_ = 0;  // output in the sums
  std::uint32_t adler_ = 1;
  bool marked_ = false;
  bool tooLong_ = false;
  std::vector<std::uint32_t> count_;
  std::vector<std::uint64_t> posSum_;
};

constexpr std::uint64_t unknown = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t none = unknown - 1;

// One piece of the stream and what its inflater made of it.
struct Piece {
  std::uint64_t from = 0;                     // the bit its search starts at
  std::atomic<std::uint64_t> start{unknown};  // its first block, none, or not known yet
  bool ok = false;
  bool final = false;
  std::size_t next = 0;  // the piece whose first block follows its last
  std::uint64_t endBit = 0;
  std::int64_t total = 0;
  std::uint32_t adler = 1;
  bool marked = false;
  std::vector<std::uint32_t> counts;
  std::vector<std::uint64_t> posSums;
  std::vector<std::uint16_t> tail;

  void Publish(std::uint64_t bit) {
    start.store(bit);
    start.notify_all();
  }
  std::uint64_t Start() const {
    std::uint64_t s = start.load();
    while (s == unknown) {
      start.wait(unknown);
      s = start.load();
    }
    return s;
  }
};

class PiecesRun {
 public:
  PiecesRun(ByteView stream, std::size_t n) : stream_(stream), pieces_(n) {
    const std::uint64_t body = stream.size() - 2;
    for (std::size_t k = 0; k < n; ++k) pieces_[k].from = (2 + body * k / n) * 8;
  }

  // Piece k: its search, then its blocks until the next piece's first.
  void Inflate(std::size_t k) {
    Piece& p = pieces_[k];
    PieceInflater inflater(stream_);
    if (k == 0) {
      // The first block follows the zlib header; nobody waits for this
      // piece's start.
      inflater.Reset(16, false);
      run(k, inflater);
      return;
    }
    const std::uint64_t limit = k + 1 < pieces_.size() ? pieces_[k + 1].from : std::uint64_t(stream_.size()) * 8;
    for (std::uint64_t bit = p.from; bit < limit && !failed_; ++bit) {
      if (!dynamicHeaderAt(stream_, bit)) continue;
      // A header found by chance in the middle of a block seldom has a
      // block after it that inflates: two are asked for before the others
      // are told where this piece starts.
      inflater.Reset(bit, true);
      bool good = true;
      for (int i = 0; i < 2 && good && !inflater.Final(); ++i) good = inflater.Block();
      if (!good) continue;
      p.Publish(bit);
      inflater.Reset(bit, true);
      run(k, inflater);
      return;
    }
    p.Publish(none);
  }

  // When pieces from the first one on get no thread: every piece's inflater
  // stops at its next block, and nothing waits for those pieces.
  void Abandon(std::size_t first) {
    failed_ = true;
    for (std::size_t k = first; k < pieces_.size(); ++k) pieces_[k].Publish(none);
  }

  // The inflated size, when the pieces joined end to end make the whole
  // stream with its Adler-32.
  std::optional<std::int64_t> Join() const {
    std::array<std::uint16_t, windowSize> window;
    window.fill(PieceInflater::noByte);
    std::uint32_t sum = 1;
    std::int64_t total = 0;
    for (std::size_t k = 0;; k = pieces_[k].next) {
      const Piece& p = pieces_[k];
      if (!p.ok) return std::nullopt;
      std::uint32_t pieceSum = p.adler;
      if (p.marked) {
        // The marked bytes' share: each place of the window adds its byte
        // once for every copy of it to the first sum, and by the copies'
        // distances from the piece's end to the second.
        std::uint64_t a = pieceSum & 0xFFFF, b = pieceSum >> 16;
        const std::uint64_t n = std::uint64_t(p.total) % adlerBase;
        for (std::size_t j = 0; j < windowSize; ++j) {
          if (p.counts[j] == 0) continue;
          if (window[j] == PieceInflater::noByte) return std::nullopt;
          const std::uint64_t c = p.counts[j] % adlerBase;
          a = (a + c * window[j]) % adlerBase;
          b = (b + (n * c % adlerBase + adlerBase - p.posSums[j] % adlerBase) % adlerBase * window[j]) % adlerBase;
        }
        pieceSum = std::uint32_t(b << 16 | a);
      }
      sum = k == 0 ? pieceSum : std::uint32_t(adler32_combine64(sum, pieceSum, p.total));
      total += p.total;
      // The next piece's window: this one's last 32 KiB, marks read from its own.
      std::array<std::uint16_t, windowSize> next;
      for (std::size_t i = 0; i < windowSize; ++i) {
        const std::uint16_t v = p.tail[i];
        next[i] = v < 256 || v == PieceInflater::noByte ? v : window[v - 256u];
      }
      window = next;
      if (p.final) {
        // The Adler-32, most significant byte first, and nothing after it.
        const std::size_t at = std::size_t((p.endBit + 7) / 8);
        if (stream_.size() != at + 4) return std::nullopt;
        const std::uint32_t want = std::uint32_t(stream_[at]) << 24 | std::uint32_t(stream_[at + 1]) << 16 |
                                   std::uint32_t(stream_[at + 2]) << 8 | std::uint32_t(stream_[at + 3]);
        if (want != sum) return std::nullopt;
        return total;
      }
    }
  }

 private:
  // Blocks until the last or until the first block of a later piece; the
  // piece is good when its last block ended exactly there.
  void run(std::size_t k, PieceInflater& inflater) {
    Piece& p = pieces_[k];
    std::size_t next = k + 1;
    for (;;) {
      if (failed_ || !inflater.Block()) break;
      if (inflater.Final()) {
        finish(p, inflater, pieces_.size());
        return;
      }
      const std::uint64_t at = inflater.Pos();
      bool passed = false;
      while (next < pieces_.size() && at >= pieces_[next].from) {
        const std::uint64_t start = pieces_[next].Start();
        if (start == none) {
          ++next;
          continue;
        }
        if (at == start) {
          finish(p, inflater, next);
          return;
        }
        passed = at > start;
        break;
      }
      if (passed) break;
    }
    failed_ = true;
  }

  void finish(Piece& p, PieceInflater& inflater, std::size_t next) {
    inflater.Finish();
    p.ok = true;
    p.final = inflater.Final();
    p.next = next;
    p.endBit = inflater.Pos();
    p.total = inflater.Total();
    p.adler = inflater.Adler();
    p.marked = inflater.Marked();
    if (p.marked) std::tie(p.counts, p.posSums) = inflater.TakeMarks();
    p.tail = inflater.Tail();
  }

  ByteView stream_;
  std::vector<Piece> pieces_;
  std::atomic<bool> failed_{false};
};

}  // namespace

std::optional<std::int64_t> WholeInPieces(ByteView stream, PiecesCheckLimits limits) {
  // zlib's header: deflate, a window it takes, no preset dictionary.
  if (stream.size() < 6) return std::nullopt;
  const unsigned cmf = stream[0], flg = stream[1];
  if ((cmf << 8 | flg) % 31 != 0 || (cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (flg & 0x20) != 0) return std::nullopt;
  const std::size_t byMinimum = (stream.size() - 2) / std::max<std::size_t>(limits.minPiece, 1);
  const std::size_t n = std::max<std::size_t>(1, std::min(std::size_t(std::max(limits.pieces, 1)), byMinimum));
  PiecesRun run(stream, n);
  std::vector<std::jthread> threads;  // joined on every way out
  std::size_t started = 1;
  try {
    for (; started < n; ++started) {
      threads.emplace_back([&run, started] {
        NameThread("zlib-piece");
        run.Inflate(started);
      });
    }
  } catch (const std::system_error&) {
    // Without a thread for every piece, the ones that did start are stopped
    // and the caller checks in one piece.
    run.Abandon(started);
    for (auto& t : threads) t.join();
    return std::nullopt;
  }
  run.Inflate(0);
  for (auto& t : threads) t.join();
  return run.Join();
}

}  // namespace vero
