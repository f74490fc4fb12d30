// ctest-labels: threads
// ctest-timeout: 300
// The whole-file check in pieces inflated side by side: whole streams of
// every kind of deflate block are settled whole at the size the one-piece
// check inflates, however many the pieces and however small; a stream it
// cannot cut, or whose window reaches back across several short pieces,
// is settled right or left to the one-piece check; and no damaged stream
// is ever settled whole, wherever the damage lies against the cuts.
#include "link/pieces_check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/whole_file.h"
#include "sim.h"

namespace vero {
namespace {

// Text of a logger's words, compressible about seven times at level 6.
Bytes text(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::string_view words[] = {"<hCNF", "lap ", "12.345 ", "rpm ", "water ", "gps ", "\n"};
  std::string out;
  while (out.size() < size) out += words[rng() % std::size(words)];
  return Bytes(out.begin(), out.end());
}

Bytes randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = std::uint8_t(rng());
  return out;
}

// A block of random bytes repeated, each copy the one before with a few
// bytes changed: nearly every byte copies from 20 KiB back, across any cut.
Bytes repeated(std::size_t copies, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes block = randomBytes(20 * 1024, seed);
  Bytes out;
  for (std::size_t i = 0; i < copies; ++i) {
    for (int c = 0; c < 200; ++c) block[rng() % block.size()] = std::uint8_t(rng());
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// How zlib's deflate is asked to compress: flush, when set, after every
// `every` bytes of input.
struct Deflate {
  int level = Z_DEFAULT_COMPRESSION;
  int strategy = Z_DEFAULT_STRATEGY;
  int memLevel = 8;  // a block holds 1 << (memLevel + 6) symbols
  int flush = Z_NO_FLUSH;
  std::size_t every = 0;
  ByteView dictionary = {};
};

Bytes deflated(ByteView data, const Deflate& how) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, how.level, Z_DEFLATED, 15, how.memLevel, how.strategy), Z_OK);
  if (!how.dictionary.empty()) {
    EXPECT_EQ(deflateSetDictionary(&z, how.dictionary.data(), uInt(how.dictionary.size())), Z_OK);
  }
  const std::size_t step = how.every ? how.every : data.size();
  Bytes out(deflateBound(&z, uLong(data.size())) + 64 + 16 * (data.size() / std::max<std::size_t>(step, 1)));
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(step, data.size() - at);
    z.next_in = const_cast<Bytef*>(data.data() + at);
    z.avail_in = uInt(n);
    at += n;
    const int flush = at == data.size() ? Z_FINISH : how.flush;
    EXPECT_EQ(deflate(&z, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
  } while (at < data.size());
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Where each deflate block of a whole stream begins, in bits from its first
// byte, and its type: 0 stored, 1 fixed, 2 dynamic.
struct Block {
  std::int64_t bit;
  int type;
};

std::vector<Block> blocksOf(ByteView stream) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = uInt(stream.size());
  std::vector<Block> blocks;
  Bytes out(1 << 16);
  for (int rc = Z_OK; rc == Z_OK;) {
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    rc = inflate(&z, Z_BLOCK);
    if (rc == Z_OK && (z.data_type & 128)) {
      const std::int64_t bit = std::int64_t(z.total_in) * 8 - (z.data_type & 7);
      const auto at = std::size_t(bit >> 3);
      const unsigned bits = (stream[at] | unsigned(at + 1 < stream.size() ? stream[at + 1] : 0) << 8) >> (bit & 7);
      blocks.push_back({bit, int(bits >> 1 & 3)});
    }
  }
  inflateEnd(&z);
  return blocks;
}

// The longest run of a stream's bytes without the start of a dynamic block
// (to its end, too): a cut finds one at most that far on.
std::size_t longestWithoutDynamicBlock(ByteView stream) {
  std::int64_t last = 0, longest = 0;
  for (const Block& b : blocksOf(stream)) {
    if (b.type != 2) continue;
    longest = std::max(longest, b.bit / 8 - last);
    last = b.bit / 8;
  }
  return std::size_t(std::max(longest, std::int64_t(stream.size()) - last));
}

// What the pieces must agree with: the one-piece check and its size.
struct OnePiece {
  bool whole;
  std::int64_t inflated;
};

OnePiece onePiece(ByteView stream) {
  ZlibChecker checker;
  checker.Feed(stream);
  return {checker.Result().Whole(), checker.Inflated()};
}

std::string nameOf(const PiecesCheckLimits& limits) {
  return fmt::format("{} pieces of at least {} bytes", limits.pieces, limits.minPiece);
}

// A value only for a stream the one-piece check calls whole, and then the
// size it inflated.
void expectAgrees(const std::optional<std::int64_t>& got, const OnePiece& one, const std::string& where) {
  if (!got) return;
  EXPECT_TRUE(one.whole) << where << ": settled whole at " << *got
                         << " bytes, but the one-piece check finds it damaged";
  if (one.whole) {
    EXPECT_EQ(*got, one.inflated) << where;
  }
}

constexpr std::size_t kib = 1024;

const PiecesCheckLimits everyCut[] = {
    {.pieces = 2, .minPiece = 4096},     {.pieces = 3, .minPiece = 4096},     {.pieces = 4, .minPiece = 4096},
    {.pieces = 8, .minPiece = 4096},     {.pieces = 2, .minPiece = 64 * kib}, {.pieces = 3, .minPiece = 64 * kib},
    {.pieces = 4, .minPiece = 64 * kib}, {.pieces = 8, .minPiece = 64 * kib},
};

struct Stream {
  std::string what;
  Bytes bytes;
};

// Whole streams with a dynamic block in reach of every cut: each is
// settled whole by the pieces, at the one-piece check's size.
TEST(PiecesCheck, WholeStreamsAreSettledWhole) {
  const Bytes words = text(4'000'000, 1);
  const Bytes fewerWords = text(1'000'000, 2);
  const Stream streams[] = {
      {"telemetry", sim::generateTelemetryData(4 * kib * kib, 7)},
      {"text at level 1", deflated(words, {.level = 1})},
      {"text at level 6", deflated(words, {.level = 6})},
      {"text at level 9", deflated(words, {.level = 9})},
      // Each flush ends a block and adds an empty stored one; a full flush
      // also forgets the window, a sync flush keeps it.
      {"text, full flush every 50000 bytes", deflated(fewerWords, {.flush = Z_FULL_FLUSH, .every = 50'000})},
      {"text, sync flush every 50000 bytes", deflated(fewerWords, {.flush = Z_SYNC_FLUSH, .every = 50'000})},
      {"text, sync flush every 3000 bytes", deflated(fewerWords, {.flush = Z_SYNC_FLUSH, .every = 3000})},
      {"text, Huffman codes only", deflated(fewerWords, {.strategy = Z_HUFFMAN_ONLY})},
      {"text, runs only", deflated(fewerWords, {.strategy = Z_RLE})},
      // Small blocks, so that every piece has one to start at.
      {"random block repeated with changes", deflated(repeated(200, 3), {.memLevel = 5})},
  };
  for (const auto& s : streams) {
    const OnePiece one = onePiece(s.bytes);
    ASSERT_TRUE(one.whole) << s.what;
    ASSERT_LT(longestWithoutDynamicBlock(s.bytes), s.bytes.size() / 8) << s.what;
    for (const auto& limits : everyCut) {
      const std::string where = fmt::format("{} ({} bytes), {}", s.what, s.bytes.size(), nameOf(limits));
      const auto got = WholeInPieces(s.bytes, limits);
      EXPECT_EQ(got, std::optional(one.inflated)) << where;
    }
  }
}

// Streams with too few dynamic blocks to cut, or none: settled right, or
// left to the one-piece check.
TEST(PiecesCheck, StreamsItMayNotCutKeepToTheOnePieceCheck) {
  const Bytes words = text(1'000'000, 4);
  const Stream streams[] = {
      {"nothing compressed", deflated({}, {})},
      {"five bytes", deflated(asBytes("<hCNF"), {})},
      {"short telemetry", sim::generateTelemetryData(3000, 1)},
      {"stored blocks", sim::generateSessionData(300'000, 5)},
      {"level 0", deflated(words, {.level = 0})},
      {"fixed codes only", deflated(words, {.strategy = Z_FIXED})},
      {"one dynamic block", deflated(text(100'000, 5), {})},
      {"text, random bytes, text",
       deflated(concat({words, randomBytes(300'000, 6), text(1'000'000, 7)}), {.memLevel = 6})},
  };
  for (const auto& s : streams) {
    const OnePiece one = onePiece(s.bytes);
    ASSERT_TRUE(one.whole) << s.what;
    for (const auto& limits : everyCut) {
      expectAgrees(WholeInPieces(s.bytes, limits), one, fmt::format("{}, {}", s.what, nameOf(limits)));
    }
  }
}

// A copy of a whole stream damaged once, and the number of pieces whose
// cuts the damage was put beside (0: any number).
struct Damaged {
  std::string what;
  Bytes bytes;
  int pieces = 0;
};

// Damage where a cut is likeliest to notice it or miss it: at and just
// after each cut k * size / pieces and at the first dynamic block after it
// (its header, and just before it the previous block's end), at the last
// block's header, in the zlib header and in the Adler-32; and at random.
std::vector<Damaged> damagedCopies(const Bytes& original, std::mt19937& rng) {
  const std::size_t n = original.size();
  const auto blocks = blocksOf(original);
  std::vector<Damaged> rows;
  const auto changed = [&](const std::string& what, std::size_t at, std::uint8_t mask, int pieces = 0) {
    if (at >= n) return;
    Bytes b = original;
    b[at] ^= mask;
    rows.push_back({fmt::format("{}: byte {} ^ {:#04x}", what, at, mask), std::move(b), pieces});
  };
  const auto cut = [&](std::size_t at, int pieces = 0) {
    if (at >= n) return;
    rows.push_back(
        {fmt::format("cut at {}", at), Bytes(original.begin(), original.begin() + std::ptrdiff_t(at)), pieces});
  };
  const auto around = [&](const std::string& what, std::size_t at, int pieces) {
    for (std::ptrdiff_t d : {-1, 0, 1, 2, 5, 40}) {
      if (std::ptrdiff_t(at) + d >= 0)
        changed(what, std::size_t(std::ptrdiff_t(at) + d), std::uint8_t(1 + rng() % 255), pieces);
    }
    for (std::ptrdiff_t d : {-1, 0, 1, 3}) {
      if (std::ptrdiff_t(at) + d >= 0)
        changed(what, std::size_t(std::ptrdiff_t(at) + d), std::uint8_t(1u << rng() % 8), pieces);
    }
  };
  for (int pieces : {3, 8}) {
    for (int k = 1; k < pieces; ++k) {
      const std::size_t start = std::size_t(k) * n / std::size_t(pieces);
      around(fmt::format("cut {} of {}", k, pieces), start, pieces);
      cut(start, pieces);
      cut(start + 1, pieces);
      const auto next = std::find_if(blocks.begin(), blocks.end(),
                                     [&](const Block& b) { return b.type == 2 && b.bit >= std::int64_t(start) * 8; });
      if (next != blocks.end()) {
        around(fmt::format("dynamic block after cut {} of {}", k, pieces), std::size_t(next->bit >> 3), pieces);
      }
    }
  }
  // The last block not the last any more, and one in the middle made the last.
  for (const Block& b : {blocks.back(), blocks[blocks.size() / 2]}) {
    changed("a block's last flag", std::size_t(b.bit >> 3), std::uint8_t(1u << (b.bit & 7)));
  }
  for (int i = 0; i < 20; ++i) changed("at random", rng() % n, std::uint8_t(1 + rng() % 255));
  for (int i = 0; i < 12; ++i) changed("a bit at random", rng() % n, std::uint8_t(1u << rng() % 8));
  for (std::size_t at : {std::size_t(0), std::size_t(2), std::size_t(7), n / 2, n - 5, n - 4, n - 1}) cut(at);
  for (int i = 0; i < 6; ++i) cut(rng() % n);
  for (std::size_t i = 0; i < 4; ++i) changed("Adler-32", n - 4 + i, 0x10);
  for (std::size_t extra : {1, 4, 1000}) {
    Bytes b = original;
    b.insert(b.end(), extra, 0x5A);
    rows.push_back({fmt::format("{} bytes appended", extra), std::move(b)});
  }
  rows.push_back({"a second copy appended", concat({original, original})});
  // Zlib headers asking for what zlib refuses, with the same blocks after
  // them; one that asks for a dictionary, once with its id before the
  // blocks and once without.
  const ByteView body = ByteView(original).subspan(2);
  for (auto [what, head] : std::initializer_list<std::pair<const char*, Bytes>>{
           {"header check", {0x78, 0x9D}},
           {"method", {0x77, 0x85}},
           {"window size", {0x88, 0x98}},
           {"a small window", {0x08, 0x1D}},
           {"a dictionary, no id", {0x78, 0xBB}},
           {"a dictionary", {0x78, 0xBB, 0x12, 0x34, 0x56, 0x78}},
       }) {
    rows.push_back({fmt::format("header: {}", what), concat({head, body})});
  }
  return rows;
}

// Copies of a stream made with sync flushes, its blocks between two sync
// points (the byte after an empty stored block) taken out, repeated or
// swapped: they still inflate, to other bytes than the Adler-32 was made of.
std::vector<Damaged> splicedCopies(const Bytes& original) {
  std::vector<std::size_t> syncs;
  for (const Block& b : blocksOf(original)) {
    const auto at = std::size_t(b.bit >> 3);
    if (b.type == 0 && at + 5 <= original.size() && original[at + 1] == 0 && original[at + 2] == 0 &&
        original[at + 3] == 0xFF && original[at + 4] == 0xFF) {
      syncs.push_back(at + 5);
    }
  }
  EXPECT_GE(syncs.size(), 6u);
  if (syncs.size() < 6) return {};
  const std::size_t a = syncs[1], b = syncs[syncs.size() / 2], c = syncs[syncs.size() - 2];
  const ByteView o(original);
  const auto part = [&](std::size_t from, std::size_t to) { return o.subspan(from, to - from); };
  return {
      {"blocks taken out", concat({part(0, a), part(b, o.size())})},
      {"blocks repeated", concat({part(0, b), part(a, b), part(b, o.size())})},
      {"blocks swapped", concat({part(0, a), part(b, c), part(a, b), part(c, o.size())})},
      {"one flush's blocks taken out", concat({part(0, syncs[2]), part(syncs[3], o.size())})},
  };
}

// No damaged copy of original is settled whole: cut in 3 and in 8 pieces,
// with the damage beside those cuts or anywhere.
void expectNoDamagedCopySettled(const Bytes& original, std::uint32_t seed) {
  const OnePiece whole = onePiece(original);
  ASSERT_TRUE(whole.whole);
  const PiecesCheckLimits cuts[] = {{.pieces = 3, .minPiece = 4096}, {.pieces = 8, .minPiece = 4096}};
  for (const auto& limits : cuts) {
    ASSERT_EQ(WholeInPieces(original, limits), std::optional(whole.inflated)) << "undamaged, " << nameOf(limits);
  }
  std::mt19937 rng(seed);
  auto rows = damagedCopies(original, rng);
  for (auto& s : splicedCopies(original)) rows.push_back(std::move(s));
  for (const auto& r : rows) {
    const OnePiece one = onePiece(r.bytes);
    for (const auto& limits : cuts) {
      if (r.pieces == 0 || r.pieces == limits.pieces) {
        expectAgrees(WholeInPieces(r.bytes, limits), one, fmt::format("{}, {}", r.what, nameOf(limits)));
      }
    }
  }
}

TEST(PiecesCheck, DamagedTelemetryIsNeverSettled) {
  expectNoDamagedCopySettled(sim::generateTelemetryData(256 * kib, 11), 2024);
}

TEST(PiecesCheck, DamagedTextIsNeverSettled) {
  expectNoDamagedCopySettled(deflated(text(500'000, 12), {.flush = Z_SYNC_FLUSH, .every = 40'000}), 2025);
}

// Pieces whose output is shorter than the 32 KiB window, so that a piece's
// window is made of several pieces before it, or reaches back to before
// the first byte of the stream.
TEST(PiecesCheck, WindowsAcrossShortPieces) {
  const PiecesCheckLimits cuts[] = {{.pieces = 2, .minPiece = 64},
                                    {.pieces = 3, .minPiece = 64},
                                    {.pieces = 4, .minPiece = 64},
                                    {.pieces = 8, .minPiece = 64}};
  // Blocks of 128 symbols of text: a few hundred bytes in, a dynamic one
  // in every eighth of the stream.
  const Bytes words = text(50'000, 8);
  const Bytes small = deflated(words, {.level = 9, .memLevel = 1});
  ASSERT_LT(longestWithoutDynamicBlock(small), small.size() / 8);
  ZlibChecker firstHalf;
  firstHalf.Feed(ByteView(small).first(small.size() / 2));
  ASSERT_LT(firstHalf.Inflated(), std::int64_t(32 * kib)) << "the first of two pieces inflates to less than the window";
  const OnePiece one = onePiece(small);
  ASSERT_TRUE(one.whole);
  for (const auto& limits : cuts) {
    EXPECT_EQ(WholeInPieces(small, limits), std::optional(one.inflated)) << "text, " << nameOf(limits);
  }

  // The same text with a run of zeros, deflated against a dictionary of
  // zeros: the run copies from before the first byte. Without its
  // dictionary the stream reaches back to nothing, and a window made up for
  // it (zeros, say) would give the very bytes the Adler-32 was made of.
  Bytes withZeros = words;
  withZeros.insert(withZeros.begin() + 20'000, 258, 0);
  const Bytes zeros(32 * kib, 0);
  const Bytes needsDictionary = deflated(withZeros, {.level = 9, .memLevel = 1, .dictionary = zeros});
  ASSERT_EQ(needsDictionary[1] & 0x20, 0x20);
  const Bytes reachesBack = concat({Bytes{0x78, 0xDA}, ByteView(needsDictionary).subspan(6)});
  const Stream rows[] = {
      {"all zeros", deflated(Bytes(4 * kib * kib, 0), {})},
      {"all zeros, small blocks", deflated(Bytes(4 * kib * kib, 0), {.memLevel = 1})},
      {"a dictionary of zeros", needsDictionary},
      {"copies from before the first byte", reachesBack},
  };
  for (const auto& r : rows) {
    const OnePiece check = onePiece(r.bytes);
    for (const auto& limits : cuts) {
      expectAgrees(WholeInPieces(r.bytes, limits), check, fmt::format("{}, {}", r.what, nameOf(limits)));
    }
  }
  EXPECT_FALSE(onePiece(reachesBack).whole);
}

// One piece is the whole stream on the caller's thread; limits that make no
// sense (no pieces, pieces of no size, far more pieces than bytes) still
// keep to the one-piece check.
TEST(PiecesCheck, OnePieceAndOddLimits) {
  const Stream streams[] = {
      {"telemetry", sim::generateTelemetryData(512 * kib, 21)},
      {"text at level 6", deflated(text(1'000'000, 22), {})},
      {"stored blocks", sim::generateSessionData(100'000, 23)},
  };
  for (const auto& s : streams) {
    const OnePiece one = onePiece(s.bytes);
    ASSERT_TRUE(one.whole) << s.what;
    for (std::size_t minPiece : {std::size_t(64), std::size_t(1) << 20, std::size_t(1) << 30}) {
      EXPECT_EQ(WholeInPieces(s.bytes, {.pieces = 1, .minPiece = minPiece}), std::optional(one.inflated))
          << s.what << ", one piece of at least " << minPiece;
    }
    for (const PiecesCheckLimits& odd :
         {PiecesCheckLimits{.pieces = 0, .minPiece = 4096}, PiecesCheckLimits{.pieces = -3, .minPiece = 4096},
          PiecesCheckLimits{.pieces = 4, .minPiece = 0}, PiecesCheckLimits{.pieces = 64, .minPiece = 1}}) {
      expectAgrees(WholeInPieces(s.bytes, odd), one, fmt::format("{}, {}", s.what, nameOf(odd)));
    }
  }
}

}  // namespace
}  // namespace vero
