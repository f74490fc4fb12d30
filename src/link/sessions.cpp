// Parsing the MyChron's CSV session list. The list is a few kilobytes, so the
// parser works on the whole text in memory and never fails: rows it cannot
// use are counted and skipped, unreadable numbers leave their fields absent.
#include "link/sessions.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/config.h"
#include "base/log.h"

namespace vero {
namespace {

// The columns of a MyChron 5S list without a header row; the last three are
// not mapped to any field.
const std::vector<std::string>& defaultColumns() {
  static const std::vector<std::string> cols = {
      "name",    "size",       "date",       "hour",       "nlap", "nbest", "best",
      "pilota",  "track_name", "veicolo",    "campionato", "venue_type", "mode", "trk",
  };
  return cols;
}

// Length of the valid UTF-8 sequence at the start of s, or 0 when the bytes
// there do not begin one (the same acceptance as Go's decoder: no overlongs,
// no surrogates, nothing above U+10FFFF).
std::size_t validSequence(std::string_view s) {
  auto c = std::uint8_t(s[0]);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  auto second = std::uint8_t(s[1]);
  if (second < lo || second > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    auto b = std::uint8_t(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Lower-cases a column name for comparison with the wanted ASCII names.
// Besides ASCII only two characters lower-case to ASCII letters: U+0130
// (capital I with dot) to "i" and U+212A (Kelvin sign) to "k", so these are
// all a full Unicode lower-casing could add to a match.
std::string lowerColumn(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += char(c - 'A' + 'a');
    } else if (s.substr(i, 2) == "\xC4\xB0") {
      out += 'i';
      i += 1;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool isNulLine(std::string_view line) {
  return line.find_first_not_of('\0') == std::string_view::npos;
}

// The lines of the text with CR LF, lone CR and LF as line ends, trimmed of
// spaces and tabs, without empty lines or lines of only NULs.
std::vector<std::string_view> meaningfulLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  auto keep = [&](std::size_t end) {
    auto line = trimBlanks(text.substr(start, end - start));
    if (!line.empty() && !isNulLine(line)) lines.push_back(line);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    keep(i);
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  keep(text.size());
  return lines;
}

class rowReader {
 public:
  rowReader(const std::vector<std::string>& columns, const std::vector<std::string>& fields)
      : columns_(columns), fields_(fields) {}

  // The trimmed field under the first column of that name; none when the
  // column is missing, the row is too short, or the field is empty.
  std::optional<std::string> text(std::string_view column) const {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i] != column) continue;
      if (i >= fields_.size()) return std::nullopt;
      auto v = trimBlanks(fields_[i]);
      if (v.empty()) return std::nullopt;
      return std::string(v);
    }
    return std::nullopt;
  }

  std::optional<std::int64_t> number(std::string_view column) const {
    auto v = text(column);
    if (!v) return std::nullopt;
    auto n = wholeNumber(*v);
    if (!n) return std::nullopt;
    return std::int64_t(*n);
  }

 private:
  const std::vector<std::string>& columns_;
  const std::vector<std::string>& fields_;
};

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool equalsFolded(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != lowerB[i]) return false;
  }
  return true;
}

}  // namespace

const std::vector<std::string>& fiveSColumns() { return defaultColumns(); }

std::string toValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inInvalid = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = validSequence(text.substr(i));
    if (n == 0) {
      if (!inInvalid) out += "\xEF\xBF\xBD";
      inInvalid = true;
      ++i;
      continue;
    }
    inInvalid = false;
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::vector<std::string> csvFields(std::string_view line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  for (auto& f : fields) {
    auto first = f.find_first_not_of(std::string_view(" \0", 2));
    if (first == std::string::npos) {
      f.clear();
      continue;
    }
    auto last = f.find_last_not_of(std::string_view(" \0", 2));
    f = f.substr(first, last - first + 1);
  }
  return fields;
}

bool IsSessionFileName(std::string_view name) {
  auto dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 64) return false;
  for (char c : name.substr(0, dot)) {
    if (!isNameChar(c)) return false;
  }
  auto ext = name.substr(dot + 1);
  return equalsFolded(ext, "xrz") || equalsFolded(ext, "xrk") || equalsFolded(ext, "drk");
}

std::int64_t Sequence(const SessionInfo& session) {
  std::string_view stem = session.Name;
  stem = stem.substr(0, stem.find('.'));
  std::string digits;
  for (char c : stem) {
    if (c >= '0' && c <= '9') digits += c;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return -1;
  return v;
}

std::vector<SessionInfo> BySequence(std::vector<SessionInfo> sessions) {
  std::ranges::stable_sort(sessions, {}, [](const SessionInfo& s) { return Sequence(s); });
  return sessions;
}

nlohmann::ordered_json toJSON(const SessionInfo& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&j](const char* key, const auto& field) {
    if (field) j[key] = *field;
  };
  put("bestLap", s.BestLap);
  put("bestLapNumber", s.BestLapNumber);
  put("bytes", s.Bytes);
  put("championship", s.Championship);
  put("date", s.Date);
  put("driver", s.Driver);
  put("laps", s.Laps);
  j["name"] = s.Name;
  put("time", s.Time);
  put("track", s.Track);
  put("vehicle", s.Vehicle);
  return j;
}

parsedList parseSessionList(ByteView list) {
  parsedList result;
  std::string text = toValidUTF8(std::string_view(reinterpret_cast<const char*>(list.data()), list.size()));
  auto lines = meaningfulLines(text);
  if (lines.empty()) return result;

  std::vector<std::string> columns = defaultColumns();
  std::size_t firstRow = 0;
  auto first = csvFields(lines[0]);
  if (lowerColumn(first[0]) == "name") {
    columns.clear();
    for (const auto& f : first) columns.push_back(lowerColumn(f));
    result.header = std::move(first);
    firstRow = 1;
  }
  result.rows = std::int64_t(lines.size() - firstRow);

  for (std::size_t i = firstRow; i < lines.size(); ++i) {
    auto fields = csvFields(lines[i]);
    rowReader row(columns, fields);
    std::string name = row.text("name").value_or(fields[0]);
    if (!IsSessionFileName(name)) {
      ++result.skipped;
      Debugf("list", "skipped a row that does not name a session file: {}", lines[i].substr(0, 40));
      continue;
    }
    result.sessions.push_back(SessionInfo{
        .BestLap = row.text("best"),
        .BestLapNumber = row.number("nbest"),
        .Bytes = row.number("size"),
        .Championship = row.text("campionato"),
        .Date = row.text("date"),
        .Driver = row.text("pilota"),
        .Laps = row.number("nlap"),
        .Name = std::move(name),
        .Time = row.text("hour"),
        .Track = row.text("track_name"),
        .Vehicle = row.text("veicolo"),
    });
  }
  return result;
}

}  // namespace vero
