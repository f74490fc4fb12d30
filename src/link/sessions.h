// The MyChron's session list: the CSV text it serves as a file, turned into
// one SessionInfo per session file, plus the file-name rule that keeps odd
// names away from paths and the sequence number sessions are sorted by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"

namespace vero {

// One session as the logger lists it. Every field but Name is absent when the
// list does not give it; texts are the logger's own, uninterpreted.
struct SessionInfo {
  std::optional<std::string> BestLap;         // column "best"
  std::optional<std::int64_t> BestLapNumber;  // column "nbest"
  std::optional<std::int64_t> Bytes;          // column "size"
  std::optional<std::string> Championship;    // column "campionato"
  std::optional<std::string> Date;            // column "date"
  std::optional<std::string> Driver;          // column "pilota"
  std::optional<std::int64_t> Laps;           // column "nlap"
  std::string Name;                           // column "name"
  std::optional<std::string> Time;            // column "hour"
  std::optional<std::string> Track;           // column "track_name"
  std::optional<std::string> Vehicle;         // column "veicolo"

  bool operator==(const SessionInfo&) const = default;
};

// The JSON object of a session: keys in the order of the fields above
// (bestLap, bestLapNumber, bytes, championship, date, driver, laps, name,
// time, track, vehicle), absent fields left out.
nlohmann::ordered_json toJSON(const SessionInfo& session);

struct ParsedList {
  std::vector<SessionInfo> sessions;  // in the order of the rows
  // The header row's fields as read (before lower-casing); none without one.
  std::optional<std::vector<std::string>> header;
  std::int64_t rows = 0;     // data rows, skipped ones included
  std::int64_t skipped = 0;  // data rows that named no session file
};

// Parses the list; never fails, the worst outcome is an empty list. Rows
// that name no session file are counted and logged at debug level.
ParsedList parseSessionList(ByteView list);

// The fields of one CSV line: double quotes toggle quoting and are dropped,
// commas outside quotes separate; every field is trimmed of spaces and NULs.
std::vector<std::string> csvFields(std::string_view line);

// Whether name is 1 to 64 ASCII letters, digits, '_' or '-', a full stop and
// xrz, xrk or drk, letters in any case. Only such names are joined to paths.
bool IsSessionFileName(std::string_view name);

// The decimal digits of the name before its first full stop, as a number;
// -1 when there are none or they do not fit.
std::int64_t Sequence(const SessionInfo& session);

// The sessions sorted by Sequence, lowest first; equal numbers keep the
// logger's order.
std::vector<SessionInfo> BySequence(std::vector<SessionInfo> sessions);

// The columns a MyChron 5S list has, in order, when it has no header row.
const std::vector<std::string>& fiveSColumns();

// The text with every run of invalid UTF-8 bytes replaced by one U+FFFD.
std::string toValidUTF8(std::string_view text);

}  // namespace vero
