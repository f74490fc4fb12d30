// The whole-file check of a session: whole streams pass, whatever their
// blocks; streams cut short, with one byte changed or with bytes after their
// end are caught; and DownloadWhole fetches a damaged copy once more and
// keeps a second damaged one with its fault.
#include "link/whole_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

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

TEST(WholeFile, DamagedStreamsAreCaught) {
  const Bytes stored = sim::generateSessionData(200'000, 5);
  const Bytes deflated = compressed(400'000, 2);
  std::mt19937 rng(12345);
  for (const Bytes* original : {&stored, &deflated}) {
    const std::size_t n = original->size();
    struct row {
      std::string what;
      Bytes bytes;
      std::optional<StreamFault> want;  // none: any fault will do
    };
    std::vector<row> rows;
    for (std::size_t cut : {std::size_t(2), std::size_t(7), n / 2, n - 4, n - 1}) {
      rows.push_back({fmt::format("cut at {}", cut), Bytes(original->begin(), original->begin() + std::ptrdiff_t(cut)),
                      StreamFault::Truncated});
    }
    for (int i = 0; i < 20; ++i) {
      std::size_t cut = 2 + rng() % (n - 2);
      rows.push_back({fmt::format("cut at random {}", cut),
                      Bytes(original->begin(), original->begin() + std::ptrdiff_t(cut)), StreamFault::Truncated});
    }
    for (std::size_t at : {std::size_t(1), std::size_t(2), std::size_t(5), n / 3, n - 5, n - 1}) {
      Bytes b = *original;
      b[at] ^= 0x01;
      rows.push_back({fmt::format("byte {} flipped", at), b, std::nullopt});
    }
    for (int i = 0; i < 40; ++i) {
      Bytes b = *original;
      std::size_t at = rng() % n;
      b[at] ^= std::uint8_t(1 + rng() % 255);
      rows.push_back({fmt::format("byte {} changed at random", at), b, std::nullopt});
    }
    for (std::size_t extra : {1, 4, 1000}) {
      Bytes b = *original;
      b.insert(b.end(), extra, 0x5A);
      rows.push_back({fmt::format("{} bytes appended", extra), b, StreamFault::Trailing});
    }
    Bytes checksum = *original;
    checksum[n - 2] ^= 0x40;
    rows.push_back({"Adler-32 changed", checksum, StreamFault::BadChecksum});
    for (const auto& r : rows) {
      auto check = CheckZlibStream(r.bytes);
      EXPECT_FALSE(check.Whole()) << r.what << " of " << n;
      if (r.want) {
        EXPECT_EQ(check.Fault, *r.want) << r.what << ": " << check.Text();
      }
    }
  }
}

TEST(WholeFile, TextsNameTheFaultAndWhere) {
  const Bytes good = sim::generateSessionData(1000, 1);
  EXPECT_EQ(CheckZlibStream(ByteView(good).first(500)).Text(), "its zlib stream ends early, at byte 500");
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_EQ(CheckZlibStream(longer).Text(), "bytes follow the end of its zlib stream, from byte 1000");
}

// download hands out the copies in turn and counts the calls.
struct copies {
  std::vector<Bytes> each;
  int calls = 0;
  DeviceResult<Bytes> operator()() { return each[std::size_t(std::min<int>(calls++, int(each.size()) - 1))]; }
};

TEST(WholeFile, ADamagedCopyIsFetchedOnceMore) {
  const Bytes good = sim::generateSessionData(5000, 9);
  const Bytes cut(good.begin(), good.begin() + 4000);
  const SessionInfo session{.Name = "a_0001.xrz"};
  {
    copies c{{good}};
    auto w = DownloadWhole(session, std::ref(c));
    ASSERT_TRUE(w);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(w->bytes, good);
    EXPECT_EQ(w->fault, "");
  }
  {
    copies c{{cut, good}};
    auto w = DownloadWhole(session, std::ref(c));
    ASSERT_TRUE(w);
    EXPECT_EQ(c.calls, 2);
    EXPECT_EQ(w->bytes, good);
    EXPECT_EQ(w->fault, "");
  }
  {
    copies c{{cut, cut}};
    auto w = DownloadWhole(session, std::ref(c));
    ASSERT_TRUE(w);
    EXPECT_EQ(c.calls, 2);
    EXPECT_EQ(w->bytes, cut);
    EXPECT_EQ(w->fault, "a_0001.xrz arrived damaged twice: its zlib stream ends early, at byte 4000.");
  }
  // Not zlib at all, or not a .xrz: kept as it came, for the callers' own warning.
  for (auto [name, bytes] : {std::pair{"a_0001.xrz", Bytes{'P', 'K', 3, 4}}, std::pair{"a_0001.xrk", cut}}) {
    copies c{{bytes}};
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

}  // namespace
}  // namespace vero
