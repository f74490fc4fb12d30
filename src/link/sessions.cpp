// Parsing the MyChron's CSV session list. The list is a few kilobytes, so the
// parser works on the whole text in memory and never fails: rows it cannot
// use are counted and skipped, unreadable numbers leave their fields absent.
#include "link/sessions.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/config.h"
#include "base/log.h"
#include "base/text.h"

namespace vero {
namespace {

// The columns of a MyChron 5S list without a header row; the last three are
// not mapped to any field.
const std::vector<std::string>& defaultColumns() {
  static const std::vector<std::string> cols = {
      "name",   "size",       "date",    "hour",       "nlap",       "nbest", "best",
      "pilota", "track_name", "veicolo", "campionato", "venue_type", "mode",  "trk",
  };
  return cols;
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
      out += AsciiLower(c);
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

bool isNulLine(std::string_view line) { return line.find_first_not_of('\0') == std::string_view::npos; }

// The lines of the text with CR LF, lone CR and LF as line ends, trimmed of
// spaces and tabs, without empty lines or lines of only NULs.
std::vector<std::string_view> meaningfulLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  auto keep = [&](std::size_t end) {
    auto line = Trim(text.substr(start, end - start), " \t");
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

class RowReader {
 public:
  RowReader(const std::vector<std::string>& columns, const std::vector<std::string>& fields)
      : columns_(columns), fields_(fields) {}

  // The trimmed field under the first column of that name; none when the
  // column is missing, the row is too short, or the field is empty.
  std::optional<std::string> Text(std::string_view column) const {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i] != column) continue;
      if (i >= fields_.size()) return std::nullopt;
      auto v = Trim(fields_[i], " \t");
      if (v.empty()) return std::nullopt;
      return std::string(v);
    }
    return std::nullopt;
  }

  std::optional<std::int64_t> Number(std::string_view column) const {
    auto v = Text(column);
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
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

const std::vector<std::string>& fiveSColumns() { return defaultColumns(); }

std::string toValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inInvalid = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = Utf8SequenceLength(text.substr(i));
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
  for (auto& f : fields) f = std::string(Trim(f, std::string_view(" \0", 2)));
  return fields;
}

bool IsSessionFileName(std::string_view name) {
  auto dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 64) return false;
  for (char c : name.substr(0, dot)) {
    if (!isNameChar(c)) return false;
  }
  auto ext = name.substr(dot + 1);
  return EqualsIgnoringAsciiCase(ext, "xrz") || EqualsIgnoringAsciiCase(ext, "xrk") ||
         EqualsIgnoringAsciiCase(ext, "drk");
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

ParsedList parseSessionList(ByteView list) {
  ParsedList result;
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
    RowReader row(columns, fields);
    std::string name = row.Text("name").value_or(fields[0]);
    if (!IsSessionFileName(name)) {
      ++result.skipped;
      Debugf("list", "skipped a row that does not name a session file: {}", lines[i].substr(0, 40));
      continue;
    }
    result.sessions.push_back(SessionInfo{
        .BestLap = row.Text("best"),
        .BestLapNumber = row.Number("nbest"),
        .Bytes = row.Number("size"),
        .Championship = row.Text("campionato"),
        .Date = row.Text("date"),
        .Driver = row.Text("pilota"),
        .Laps = row.Number("nlap"),
        .Name = std::move(name),
        .Time = row.Text("hour"),
        .Track = row.Text("track_name"),
        .Vehicle = row.Text("veicolo"),
    });
  }
  return result;
}

}  // namespace vero
