// What the simulated logger holds: generated session files, files loaded
// from a folder, and the CSV session list that describes them.
//
// Generated sessions are zlib streams made of stored (uncompressed) deflate
// blocks, so that a file of any exact size down to 16 bytes costs only a
// pseudo-random fill and an Adler-32 pass, even at 64 MiB.
#include <zlib.h>

#include <algorithm>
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

std::string csvRow(const SessionFile& s) {
  const std::string size = s.listedSize ? *s.listedSize : std::to_string(s.data.size());
  const std::string_view fields[] = {s.name,   size,     s.date,    s.time,         s.laps,
                                     s.bestLapNumber, s.bestLap, s.driver, s.track, s.vehicle,
                                     s.championship, "", "", ""};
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

std::vector<SessionFile> generateSessions(int n, std::int64_t size) {
  static const char* const drivers[] = {"Alex Rossi", "Sam Berg", "Kim Laine"};
  static const char* const tracks[] = {"Lonato", "Genk", "Kristianstad"};
  std::vector<SessionFile> out;
  for (int i = 1; i <= n; ++i) {
    SessionFile s;
    s.name = fmt::format("a_{:04}.xrz", i);
    s.data = generateSessionData(size, std::uint32_t(i));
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
