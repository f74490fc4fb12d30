// What the simulated logger holds: generated session files, files loaded
// from a folder, and the CSV session list that describes them.
//
// Generated sessions come in two kinds. Telemetry: records of slowly
// changing channels, deflated at zlib's default level like a logger's own
// files, and made to an exact size by flushing deflate to a byte boundary
// near the end and closing the stream with one stored block of the records
// that follow. Stored: zlib streams of stored (uncompressed) deflate blocks
// of pseudo-random bytes, so that a file of any exact size down to 16 bytes
// costs only a fill and an Adler-32 pass, even at 64 MiB.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "sim.h"

namespace sim {
namespace {

constexpr std::int64_t minSessionSize = 16;
constexpr std::int64_t storedBlockMax = 65535;
constexpr std::string_view contentMagic = "<hCNF";

// Fills out with bytes from a xorshift generator: cheap and never the same
// for two seeds.
void fillPseudoRandom(std::uint8_t* out, std::size_t n, std::uint32_t seed) {
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ (std::uint64_t(seed) * 0xBF58476D1CE4E5B9ull);
  if (x == 0) x = 1;
  std::size_t i = 0;
  while (i < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (int b = 0; b < 8 && i < n; ++b, ++i) out[i] = std::uint8_t(x >> (8 * b));
  }
}

// A CSV field as the list parser reads it back: a text holding a comma or a
// quote is enclosed in quotes, with each inner quote doubled so that quoting
// stays on across it (the parser has no escape, so a literal quote is lost).
std::string csvField(std::string_view text) {
  if (text.find_first_of(",\"") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The content of a telemetry session: "<hCNF" and a short configuration
// text, then 40-byte records every 10 ms (a marker, the time, sixteen 16-bit
// channels that change slowly or not at all, a sum) with a position record
// every second, from a seeded generator so that every run makes the same.
class TelemetrySource {
 public:
  explicit TelemetrySource(std::uint32_t seed)
      : x_(0x9E3779B97F4A7C15ull ^ (std::uint64_t(seed) * 0xBF58476D1CE4E5B9ull)) {
    if (x_ == 0) x_ = 1;
    const std::string head = fmt::format(
        "<hCNF\x01 logger=MyChron5S serial={} channels=RPM,SPEED,WATER,EXHAUST,"
        "LATG,LONG,VBAT,LAP,CH8,CH9,CH10,CH11,CH12,CH13,CH14,CH15 rate=100\n",
        10000 + seed % 90000);
    pending_.assign(head.begin(), head.end());
    ch_ = {6000, 400, 520, 4800, 0, 0, 1280, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  }

  void Fill(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (at_ == pending_.size()) nextRecord();
      const std::size_t k = std::min(n, pending_.size() - at_);
      std::memcpy(out, pending_.data() + at_, k);
      at_ += k;
      out += k;
      n -= k;
    }
  }

 private:
  std::uint32_t rnd() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return std::uint32_t(x_ >> 11);
  }
  // A step of -span..span.
  int step(int span) { return int(rnd() % std::uint32_t(2 * span + 1)) - span; }

  void nextRecord() {
    pending_.clear();
    at_ = 0;
    ++n_;
    if (n_ % 100 == 0) {
      // Position: latitude and longitude creeping along, heading, satellites.
      lat_ += 3 + step(1);
      lon_ += 5 + step(1);
      const std::uint8_t gps[24] = {'<',
                                    'h',
                                    'G',
                                    'P',
                                    'S',
                                    0,
                                    std::uint8_t(lat_),
                                    std::uint8_t(lat_ >> 8),
                                    std::uint8_t(lat_ >> 16),
                                    std::uint8_t(lat_ >> 24),
                                    std::uint8_t(lon_),
                                    std::uint8_t(lon_ >> 8),
                                    std::uint8_t(lon_ >> 16),
                                    std::uint8_t(lon_ >> 24),
                                    std::uint8_t(n_ / 100),
                                    0,
                                    9,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    '>'};
      pending_.insert(pending_.end(), std::begin(gps), std::end(gps));
    }
    auto clamp = [](int v, int lo, int hi) { return std::max(lo, std::min(hi, v)); };
    ch_[0] = clamp(ch_[0] + step(40), 2500, 14500);                      // RPM
    ch_[1] = clamp(ch_[1] + step(2), 50, 1300);                          // speed, 0.1 km/h
    if (rnd() % 64 == 0) ch_[2] = clamp(ch_[2] + step(1), 400, 700);     // water
    if (rnd() % 16 == 0) ch_[3] = clamp(ch_[3] + step(3), 3000, 7000);   // exhaust
    ch_[4] = clamp(ch_[4] + step(6), -250, 250);                         // lateral g
    ch_[5] = clamp(ch_[5] + step(4), -150, 150);                         // longitudinal g
    if (rnd() % 512 == 0) ch_[6] = clamp(ch_[6] + step(1), 1150, 1300);  // battery
    if (n_ % 4700 == 0) ++ch_[7];                                        // lap
    std::uint8_t rec[40] = {'<', 'S'};
    putLe32(rec + 2, n_ * 10);
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < ch_.size(); ++i) {
      putLe16(rec + 6 + 2 * i, std::uint16_t(ch_[i]));
      sum = std::uint16_t(sum + ch_[i]);
    }
    putLe16(rec + 38, sum);
    pending_.insert(pending_.end(), std::begin(rec), std::end(rec));
  }

  static void putLe32(std::uint8_t* p, std::uint32_t v) { vero::putLe32(p, v); }
  static void putLe16(std::uint8_t* p, std::uint16_t v) { vero::putLe16(p, v); }

  std::uint64_t x_;
  std::array<int, 16> ch_{};
  std::int32_t lat_ = 455000000, lon_ = 104000000;
  std::uint32_t n_ = 0;
  vero::Bytes pending_;
  std::size_t at_ = 0;
};

std::string csvRow(const SessionFile& s) {
  const std::string size = s.listedSize ? *s.listedSize : std::to_string(s.data.size());
  const std::string_view fields[] = {s.name,          size,      s.date,   s.time,  s.laps,
                                     s.bestLapNumber, s.bestLap, s.driver, s.track, s.vehicle,
                                     s.championship,  "",        "",       ""};
  std::string row;
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (i > 0) row += ',';
    row += csvField(fields[i]);
  }
  return row;
}

}  // namespace

vero::Bytes generateSessionData(std::int64_t size, std::uint32_t seed) {
  size = std::max(size, minSessionSize);
  // 2 header bytes, 5 per stored block, the content, 4 bytes of Adler-32.
  const std::int64_t blocks = std::max<std::int64_t>(1, (size - 6 + 65539) / 65540);
  const std::int64_t contentLen = size - 6 - 5 * blocks;
  vero::Bytes out(static_cast<std::size_t>(size));
  out[0] = 0x78;  // deflate, 32 KiB window; 0x7801 is a multiple of 31
  out[1] = 0x01;
  std::size_t at = 2;
  std::int64_t left = contentLen;
  uLong adler = adler32(0, nullptr, 0);
  for (std::int64_t b = 0; b < blocks; ++b) {
    // Fill blocks greedily; contentLen never exceeds blocks * 65535.
    const std::size_t n = std::size_t(std::min(storedBlockMax, left));
    out[at++] = b + 1 == blocks ? 1 : 0;  // BFINAL on the last block, BTYPE 00 (stored)
    vero::putLe16(&out[at], std::uint16_t(n));
    vero::putLe16(&out[at + 2], std::uint16_t(~n));
    at += 4;
    std::uint8_t* data = &out[at];
    const std::size_t magic = b == 0 ? contentMagic.size() : 0;  // the first block holds >= 5 bytes
    std::copy_n(contentMagic.data(), magic, data);
    fillPseudoRandom(data + magic, n - magic, seed * 2654435761u + std::uint32_t(b));
    adler = adler32(adler, data, uInt(n));
    at += n;
    left -= std::int64_t(n);
  }
  out[at++] = std::uint8_t(adler >> 24);
  out[at++] = std::uint8_t(adler >> 16);
  out[at++] = std::uint8_t(adler >> 8);
  out[at++] = std::uint8_t(adler);
  return out;
}

vero::Bytes generateTelemetryData(std::int64_t size, std::uint32_t seed) {
  if (size < 4096) return generateSessionData(size, seed);
  vero::Bytes out(static_cast<std::size_t>(size));
  TelemetrySource source(seed);
  z_stream z{};
  deflateInit(&z, Z_DEFAULT_COMPRESSION);
  uLong adler = adler32(0, nullptr, 0);
  vero::Bytes in(64 * 1024);
  // Room kept at the end: the last stored block's 5-byte header and the
  // Adler-32; and what a flush may add beyond deflateBound.
  const std::size_t tail = 9, slack = 16;
  for (std::size_t stepIn : {std::size_t(64 * 1024), std::size_t(1024)}) {
    for (;;) {
      const std::size_t left = out.size() - z.total_out - tail;
      if (deflateBound(&z, uLong(stepIn)) + slack > left) break;
      source.Fill(in.data(), stepIn);
      adler = adler32(adler, in.data(), uInt(stepIn));
      z.next_in = in.data();
      z.avail_in = uInt(stepIn);
      z.next_out = out.data() + z.total_out;
      z.avail_out = uInt(left);
      deflate(&z, Z_SYNC_FLUSH);  // byte-aligned, everything out
    }
  }
  std::size_t at = z.total_out;
  deflateEnd(&z);
  // The rest of the file: one final stored block, then the checksum.
  const std::size_t n = out.size() - at - tail;
  out[at++] = 1;  // BFINAL, stored
  vero::putLe16(&out[at], std::uint16_t(n));
  vero::putLe16(&out[at + 2], std::uint16_t(~n));
  at += 4;
  source.Fill(&out[at], n);
  adler = adler32(adler, &out[at], uInt(n));
  at += n;
  out[at++] = std::uint8_t(adler >> 24);
  out[at++] = std::uint8_t(adler >> 16);
  out[at++] = std::uint8_t(adler >> 8);
  out[at++] = std::uint8_t(adler);
  return out;
}

std::vector<SessionFile> generateSessions(int n, std::int64_t size, SessionKind kind) {
  static const char* const drivers[] = {"Alex Rossi", "Sam Berg", "Kim Laine"};
  static const char* const tracks[] = {"Lonato", "Genk", "Kristianstad"};
  std::vector<SessionFile> out;
  for (int i = 1; i <= n; ++i) {
    SessionFile s;
    s.name = fmt::format("a_{:04}.xrz", i);
    s.data = kind == SessionKind::Telemetry ? generateTelemetryData(size, std::uint32_t(i))
                                            : generateSessionData(size, std::uint32_t(i));
    s.date = fmt::format("{:02}/05/2025", 1 + (i - 1) % 28);
    s.time = fmt::format("{:02}:{:02}:{:02}", 9 + i / 60 % 10, i % 60, (i * 7) % 60);
    s.laps = std::to_string(10 + i % 9);
    s.bestLapNumber = std::to_string(1 + i % 7);
    s.bestLap = fmt::format("0:4{}.{:03}", i % 10, (i * 137) % 1000);
    s.driver = drivers[i % 3];
    s.track = tracks[i % 3];
    s.vehicle = "Rotax Max";
    s.championship = "Club";
    out.push_back(std::move(s));
  }
  return out;
}

std::expected<std::vector<SessionFile>, std::string> loadSessions(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot read {}: {}", dir.string(), ec.message()));
  std::vector<SessionFile> out;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with('.') || !entry.is_regular_file(ec)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    vero::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(fmt::format("cannot read {}", entry.path().string()));
    out.push_back({.name = name, .data = std::move(data)});
  }
  std::ranges::sort(out, {}, &SessionFile::name);
  return out;
}

std::string sessionList(const Options& options) {
  if (options.rawList) return *options.rawList;
  std::string list;
  if (options.header)
    list += "name,size,date,hour,nlap,nbest,best,pilota,track_name,veicolo,campionato,venue_type,mode,trk\r\n";
  for (const auto& s : options.sessions) list += csvRow(s) + "\r\n";
  for (const auto& row : options.extraRows) list += row + "\r\n";
  return list;
}

}  // namespace sim
