// Recognising log entries in captured output: "HH:MM:SS.mmm [area] message".
// Hand-written rather than std::regex, which g++ 12 under the sanitizers
// warns about.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace testsupport {

// "HH:MM:SS.mmm " at the start of text, with hours 00-23 and minutes and
// seconds 00-59.
inline bool startsWithStamp(std::string_view text) {
  if (text.size() < 13) return false;
  for (int i : {0, 1, 3, 4, 6, 7, 9, 10, 11}) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  auto two = [&](int at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  return text[2] == ':' && text[5] == ':' && text[8] == '.' && text[12] == ' ' && two(0) < 24 && two(3) < 60 &&
         two(6) < 60;
}

// A whole entry line (without its line feed); area, when given, must match.
inline bool isLogEntry(std::string_view line, std::string_view area = {}) {
  if (!startsWithStamp(line)) return false;
  std::string_view rest = line.substr(13);
  auto close = rest.find("] ");
  if (!rest.starts_with('[') || close == std::string_view::npos || close < 2) return false;
  std::string_view got = rest.substr(1, close - 1);
  for (char c : got) {
    if (!std::islower(static_cast<unsigned char>(c))) return false;
  }
  return area.empty() || got == area;
}

// Whether log has a line holding prefix, then a number with one decimal
// (as {:.1f} writes it), then suffix at the end of the line.
inline bool hasTimedLine(const std::string& log, const std::string& prefix, const std::string& suffix) {
  auto digits = [&](std::size_t& at) {
    std::size_t from = at;
    while (at < log.size() && log[at] >= '0' && log[at] <= '9') ++at;
    return at > from;
  };
  for (auto at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    std::size_t p = at + prefix.size();
    if (!digits(p) || p >= log.size() || log[p] != '.') continue;
    ++p;
    if (digits(p) && log.compare(p, suffix.size() + 1, suffix + "\n") == 0) return true;
  }
  return false;
}

}  // namespace testsupport
