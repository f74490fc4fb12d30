// ctest-labels: threads
// The whole-file check of a session: whole streams pass, whatever their
// blocks; streams cut short, with one byte changed or with bytes after their
// end are caught, at the same byte however the bytes are cut into pieces;
// and DownloadWhole fetches a damaged copy once more and keeps a second
// damaged one with its fault.
#include "link/whole_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "sim.h"

namespace vero {
namespace {

// A zlib stream of compressed (not stored) blocks, of some text-like data.
Bytes compressed(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string words[] = {"<hCNF", "lap ", "12.345 ", "rpm ", "water ", "gps ", "\n"};
  std::string text;
  while (text.size() < size) text += words[rng() % std::size(words)];
  uLongf len = compressBound(uLong(text.size()));
  Bytes out(len);
  EXPECT_EQ(compress2(out.data(), &len, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()), 6), Z_OK);
  out.resize(len);
  return out;
}

TEST(WholeFile, WholeStreamsPass) {
  for (auto size : {16, 1000, 65535 + 16, 3 * 65535 + 7})
    EXPECT_TRUE(CheckZlibStream(sim::generateSessionData(size, 3)).Whole()) << size;
  EXPECT_TRUE(CheckZlibStream(compressed(300'000, 1)).Whole());
}

// Streams cut short, with bytes changed and with bytes appended, of a whole
// original, and the fault each must show (none: any fault will do).
struct DamagedStream {
  std::string what;
  Bytes bytes;
  std::optional<StreamFault> want;
};

std::vector<DamagedStream> damagedStreams(const Bytes& original, std::mt19937& rng) {
  const std::size_t n = original.size();
  std::vector<DamagedStream> rows;
  for (std::size_t cut : {std::size_t(2), std::size_t(7), n / 2, n - 4, n - 1}) {
    rows.push_back({fmt::format("cut at {}", cut), Bytes(original.begin(), original.begin() + std::ptrdiff_t(cut)),
                    StreamFault::Truncated});
  }
  for (int i = 0; i < 20; ++i) {
    std::size_t cut = 2 + rng() % (n - 2);
    rows.push_back({fmt::format("cut at random {}", cut),
                    Bytes(original.begin(), original.begin() + std::ptrdiff_t(cut)), StreamFault::Truncated});
  }
  for (std::size_t at : {std::size_t(1), std::size_t(2), std::size_t(5), n / 3, n - 5, n - 1}) {
    Bytes b = original;
    b[at] ^= 0x01;
    rows.push_back({fmt::format("byte {} flipped", at), b, std::nullopt});
  }
  for (int i = 0; i < 40; ++i) {
    Bytes b = original;
    std::size_t at = rng() % n;
    b[at] ^= std::uint8_t(1 + rng() % 255);
    rows.push_back({fmt::format("byte {} changed at random", at), b, std::nullopt});
  }
  for (std::size_t extra : {1, 4, 1000}) {
    Bytes b = original;
    b.insert(b.end(), extra, 0x5A);
    rows.push_back({fmt::format("{} bytes appended", extra), b, StreamFault::Trailing});
  }
  Bytes checksum = original;
  checksum[n - 2] ^= 0x40;
  rows.push_back({"Adler-32 changed", checksum, StreamFault::BadChecksum});
  return rows;
}

TEST(WholeFile, DamagedStreamsAreCaught) {
  const Bytes stored = sim::generateSessionData(200'000, 5);
  const Bytes deflated = compressed(400'000, 2);
  std::mt19937 rng(12345);
  for (const Bytes* original : {&stored, &deflated}) {
    const std::size_t n = original->size();
    for (const auto& r : damagedStreams(*original, rng)) {
      auto check = CheckZlibStream(r.bytes);
      EXPECT_FALSE(check.Whole()) << r.what << " of " << n;
      if (r.want) {
        EXPECT_EQ(check.Fault, *r.want) << r.what << ": " << check.Text();
      }
    }
  }
}

// The inflaters this build has: zlib always, ISA-L where it is built in.
std::vector<Inflater> inflaters() {
  std::vector<Inflater> all{Inflater::Zlib};
  if (HaveInflater(Inflater::IsaL)) all.push_back(Inflater::IsaL);
  return all;
}

std::string nameOf(Inflater with) { return with == Inflater::Zlib ? "zlib" : "ISA-L"; }

// ISA-L and zlib find the same fault in every stream, and inflate a whole
// one to the same size; where the fault is an early end, trailing bytes or a wrong
// checksum they name the same byte. A corrupt stream may be noticed a few
// bytes apart and named in other words.
TEST(WholeFile, BothInflatersGiveTheSameVerdict) {
  if (!HaveInflater(Inflater::IsaL)) GTEST_SKIP() << "this build inflates with zlib only";
  EXPECT_EQ(FastestInflater(), Inflater::IsaL);
  const Bytes stored = sim::generateSessionData(200'000, 5);
  const Bytes deflated = compressed(400'000, 2);
  const Bytes big = compressed(3'000'000, 7);
  std::mt19937 rng(777);
  std::vector<DamagedStream> rows;
  for (const Bytes* original : {&stored, &deflated}) {
    auto damaged = damagedStreams(*original, rng);
    rows.insert(rows.end(), damaged.begin(), damaged.end());
    rows.push_back({"whole", *original, StreamFault::None});
  }
  rows.push_back({"whole, 3 MB", big, StreamFault::None});
  // Headers zlib refuses, each for its own reason, and a preset dictionary.
  for (auto [what, head] : std::initializer_list<std::pair<const char*, Bytes>>{
           {"header check", {0x78, 0x9D, 1, 2, 3}},
           {"method", {0x77, 0x85, 0, 0, 0}},
           {"window size", {0x88, 0x98, 0, 0, 0}},
           {"dictionary", {0x78, 0xBB, 0, 0, 0, 1, 3, 0}},
           {"dictionary cut short", {0x78, 0xBB, 0, 0}},
           {"small window", {0x18, 0x95, 0x63, 0x60, 0, 0, 0, 0x03, 0, 1}},
           {"one byte", {0x78}},
       }) {
    rows.push_back({what, head, std::nullopt});
  }
  for (const auto& r : rows) {
    // Single bytes only for the short ones: they cost ISA-L the most.
    for (std::size_t piece : {std::size_t(1), std::size_t(61), std::size_t(4096), r.bytes.size()}) {
      if (piece == 1 && r.bytes.size() > 1000) continue;
      ZlibChecker zlib(Inflater::Zlib), isal(Inflater::IsaL);
      ASSERT_EQ(isal.Uses(), Inflater::IsaL);
      for (std::size_t at = 0; at < r.bytes.size(); at += piece) {
        const ByteView next = ByteView(r.bytes).subspan(at, std::min(piece, r.bytes.size() - at));
        zlib.Feed(next);
        isal.Feed(next);
      }
      const StreamCheck z = zlib.Result(), i = isal.Result();
      const std::string where = fmt::format("{} of {} bytes, pieces of {}", r.what, r.bytes.size(), piece);
      EXPECT_EQ(i.Fault, z.Fault) << where << ": zlib: " << z.Text() << "; ISA-L: " << i.Text();
      if (z.Fault != StreamFault::Corrupt) {
        EXPECT_EQ(i.At, z.At) << where;
      }
      // A stream that is not whole inflates to what each had decoded when
      // the bytes ran out or the fault showed, which may differ by a symbol.
      if (z.Fault == StreamFault::None) {
        EXPECT_EQ(isal.Inflated(), zlib.Inflated()) << where;
      }
    }
  }
}

// The checker fed the bytes a piece at a time, as a download brings them,
// finds what the one-pass check finds, at the same byte, whatever the pieces
// (ISA-L: a corrupt stream within 8 bytes of it).
TEST(WholeFile, PiecesGiveTheOnePassResult) {
  const Bytes stored = sim::generateSessionData(200'000, 5);
  const Bytes deflated = compressed(400'000, 2);
  // Short ones for ISA-L's smallest pieces, which cost it ten times zlib's.
  const Bytes shortStored = sim::generateSessionData(20'000, 6);
  const Bytes shortDeflated = compressed(60'000, 3);
  std::mt19937 rng(12345);
  for (const Bytes* original : {&stored, &deflated, &shortStored, &shortDeflated}) {
    auto rows = damagedStreams(*original, rng);
    rows.push_back({"whole", *original, StreamFault::None});
    for (const auto& r : rows) {
      for (Inflater with : inflaters()) {
        const StreamCheck once = CheckZlibStream(r.bytes, with);
        // 0: pieces of random sizes from 1 to 9000 bytes.
        for (std::size_t piece : {1, 3, 7, 61, 1021, 4093, 65537, 0}) {
          if (with == Inflater::IsaL && piece != 0 && piece < 61 && r.bytes.size() > 30'000) continue;
          ZlibChecker checker(with);
          std::mt19937 sizes(std::uint32_t(piece + r.bytes.size()));
          for (std::size_t at = 0; at < r.bytes.size();) {
            const std::size_t n = std::min(piece ? piece : 1 + sizes() % 9000, r.bytes.size() - at);
            checker.Feed(ByteView(r.bytes).subspan(at, n));
            at += n;
          }
          const StreamCheck pieces = checker.Result();
          const std::string where = fmt::format("{}, {}, pieces of {}", r.what, nameOf(with), piece);
          EXPECT_EQ(pieces.Fault, once.Fault) << where << ": " << pieces.Text();
          if (with == Inflater::IsaL && once.Fault == StreamFault::Corrupt) {
            // ISA-L reads ahead up to 8 bytes when it has them.
            EXPECT_LE(std::abs(pieces.At - once.At), 8) << where;
          } else {
            EXPECT_EQ(pieces.At, once.At) << where;
          }
          EXPECT_EQ(pieces.Detail, once.Detail) << where;
          if (!checker.Settled()) {
            EXPECT_EQ(checker.Fed(), std::int64_t(r.bytes.size()));
          }
        }
      }
    }
  }
}

// A checker started over forgets what it was fed: a damaged start does not
// taint the whole stream fed after it.
TEST(WholeFile, ARestartedCheckerForgetsWhatItWasFed) {
  const Bytes good = sim::generateSessionData(100'000, 4);
  Bytes bad = good;
  bad[3] ^= 0xFF;  // the first stored block's length
  ZlibChecker checker;
  checker.Feed(ByteView(bad).first(50'000));
  EXPECT_TRUE(checker.Settled());
  EXPECT_EQ(checker.Result().Fault, StreamFault::Corrupt);
  checker.Restart();
  EXPECT_EQ(checker.Fed(), 0);
  checker.Feed(ByteView(good).first(60'000));
  EXPECT_EQ(checker.Result().Text(), "its zlib stream ends early, at byte 60000");
  checker.Feed(ByteView(good).subspan(60'000));
  EXPECT_TRUE(checker.Result().Whole());
  checker.Feed(ByteView(good).first(1));
  EXPECT_EQ(checker.Result().Text(), "bytes follow the end of its zlib stream, from byte 100000");
}

TEST(WholeFile, TextsNameTheFaultAndWhere) {
  const Bytes good = sim::generateSessionData(1000, 1);
  EXPECT_EQ(CheckZlibStream(ByteView(good).first(500)).Text(), "its zlib stream ends early, at byte 500");
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_EQ(CheckZlibStream(longer).Text(), "bytes follow the end of its zlib stream, from byte 1000");
}

// download hands out the copies in turn and counts the calls.
struct Copies {
  std::vector<Bytes> each;
  int calls = 0;
  DeviceResult<Bytes> operator()() { return each[std::size_t(std::min<int>(calls++, int(each.size()) - 1))]; }
};

TEST(WholeFile, ADamagedCopyIsFetchedOnceMore) {
  const Bytes good = sim::generateSessionData(5000, 9);
  const Bytes cut(good.begin(), good.begin() + 4000);
  const SessionInfo session{.Name = "a_0001.xrz"};
  struct Case {
    const char* what;
    std::vector<Bytes> downloads;  // what each download gives, in turn
    int calls;
    Bytes kept;
    std::string fault;
  };
  const Case cases[] = {
      {"whole at once", {good}, 1, good, ""},
      {"damaged, then whole", {cut, good}, 2, good, ""},
      {"damaged twice",
       {cut, cut},
       2,
       cut,
       "a_0001.xrz arrived damaged twice: its zlib stream ends early, at byte 4000."},
  };
  for (const auto& k : cases) {
    Copies c{k.downloads};
    auto w = DownloadWhole(session, std::ref(c));
    ASSERT_TRUE(w) << k.what;
    EXPECT_EQ(c.calls, k.calls) << k.what;
    EXPECT_EQ(w->bytes, k.kept) << k.what;
    EXPECT_EQ(w->fault, k.fault) << k.what;
  }
  // Not zlib at all, or not a .xrz: kept as it came, for the callers' own warning.
  for (auto [name, bytes] : {std::pair{"a_0001.xrz", Bytes{'P', 'K', 3, 4}}, std::pair{"a_0001.xrk", cut}}) {
    Copies c{{bytes}};
    auto w = DownloadWhole(SessionInfo{.Name = name}, std::ref(c));
    ASSERT_TRUE(w);
    EXPECT_EQ(c.calls, 1) << name;
    EXPECT_EQ(w->fault, "") << name;
  }
  // A failure of the second download passes up.
  int calls = 0;
  auto failing = DownloadWhole(session, [&]() -> DeviceResult<Bytes> {
    if (calls++ == 0) return cut;
    return std::unexpected(deviceErr(DeviceErrorKind::Dropped, "Gone."));
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message, "Gone.");
}

// A large file handed back all at once leaves everything to check after
// the last byte, which goes to the pieces: a whole copy is settled by them
// and kept at once, and a damaged one gets the one-pass checker's words for
// its fault.
TEST(WholeFile, ALargeFileArrivingAllAtOnceGetsTheOnePassVerdicts) {
  const Bytes good = sim::generateTelemetryData(5 << 20, 5);  // past the 4 MiB that goes to pieces
  Bytes changed = good;
  changed[good.size() * 5 / 8] ^= 0x10;
  const Bytes cut(good.begin(), good.end() - 3);
  const SessionInfo session{.Name = "a_0007.xrz"};
  const bool cores = std::thread::hardware_concurrency() > 1;
  for (const Bytes* bad : std::initializer_list<const Bytes*>{&changed, &cut}) {
    const StreamCheck fault = CheckZlibStream(*bad);
    ASSERT_FALSE(fault.Whole());
    const std::string words = fmt::format("a_0007.xrz arrived damaged twice: {}.", fault.Text());
    struct Case {
      std::vector<Bytes> downloads;
      int calls;
      const Bytes& kept;
      std::string fault;
    };
    for (const Case& k :
         {Case{{good}, 1, good, ""}, Case{{*bad, good}, 2, good, ""}, Case{{*bad, *bad}, 2, *bad, words}}) {
      Copies c{k.downloads};
      BesideCheckStats stats;
      auto w = DownloadWhole(session, WatchedDownload([&](HeldBytesWatch*) { return c(); }), &stats);
      ASSERT_TRUE(w);
      EXPECT_EQ(c.calls, k.calls) << k.fault;
      EXPECT_TRUE(w->bytes == k.kept) << k.fault;
      EXPECT_EQ(w->fault, k.fault);
      // The last copy's check: the pieces settle a whole one.
      if (cores) {
        EXPECT_EQ(stats.afterPieces > 0, k.fault.empty()) << k.fault;
      }
    }
  }
}

}  // namespace
}  // namespace vero
