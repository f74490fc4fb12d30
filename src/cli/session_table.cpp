// The session table and progress line of the list and get commands.
#include "cli/session_table.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"

namespace cli {

namespace {

// The length of the valid UTF-8 sequence at the start of s, or 0 when the
// first byte does not start one.
std::size_t sequenceLength(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Code points in text; a byte that starts no valid sequence counts as one,
// as it shows as one replacement character.
std::size_t codePoints(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(std::max<std::size_t>(1, sequenceLength(text)));
    ++n;
  }
  return n;
}

}  // namespace

bool isTerminal(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t n = codePoints(text);
  out.append(n < width ? width - n : 1, ' ');
  return out;
}

std::string orDash(const std::optional<std::string>& value) { return value ? *value : "-"; }

std::string orDash(const std::optional<std::int64_t>& value) {
  return value ? fmt::format("{}", *value) : "-";
}

std::string sessionLine(const vero::SessionInfo& s) {
  return pad(s.Name, 14) + pad(orDash(s.Date), 12) + pad(orDash(s.Time), 10) + pad(orDash(s.Laps), 6) +
         pad(orDash(s.BestLap), 11) + (s.Bytes ? vero::HumanBytes(*s.Bytes) : "-");
}

std::optional<std::string> progressLine::update(std::int64_t received, std::int64_t total) {
  if (!shown_ || total <= 0) return std::nullopt;
  // Wide enough that received * 100 cannot overflow for any file the wire can announce.
  std::int64_t percent = static_cast<std::int64_t>(static_cast<__int128>(received) * 100 / total);
  if (percent == last_) return std::nullopt;
  last_ = percent;
  return fmt::format("\r{}: {}% of {}   ", name_, percent, vero::HumanBytes(total));
}

}  // namespace cli
