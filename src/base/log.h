// The program's one diagnostic channel: one-line entries under an area word,
// always to standard error and, once the tray opens it, to a log file.
// Each entry is formatted before the log lock is taken and written whole to
// each sink under it, so lines from different threads never interleave.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace vero {

// Set once by option parsing (-v, --verbose) before any other thread starts.
inline bool Verbose = false;

// Writes one entry "HH:MM:SS.mmm [area] message\n" to every sink.
void logEntry(std::string_view area, std::string_view message);

template <typename... Args>
void Infof(std::string_view area, fmt::format_string<Args...> format, Args&&... args) {
  logEntry(area, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void Warnf(std::string_view area, fmt::format_string<Args...> format, Args&&... args) {
  logEntry(area, "WARNING: " + fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void Debugf(std::string_view area, fmt::format_string<Args...> format, Args&&... args) {
  if (!Verbose) return;
  logEntry(area, fmt::format(format, std::forward<Args>(args)...));
}

// A status line at the bottom of a terminal's standard error, such as the
// get command's progress. text (which starts with a carriage return) is
// written as it is and remembered; an entry written while it shows first
// blanks it and then draws it again below itself, so the two never run into
// each other. Only standard error sees it, never the log file.
void ShowStatusLine(std::string_view text);
// Ends the status line where it stands with a line feed; later entries start
// on the next line.
void EndStatusLine();

// Copies every later entry to the file at path (appending), after deleting a
// file larger than limit bytes.
std::expected<void, SystemError> LogToFile(const std::filesystem::path& path, std::int64_t limit);

// A writer whose every write becomes one entry under Area, with line ends
// trimmed from its end; it always takes the whole input.
struct LogWriter {
  std::string Area;
  std::size_t Write(std::string_view bytes) const;
};

// "de ad be ef ..." of at most limit bytes.
std::string Hex(ByteView bytes, std::size_t limit);
// "512 B", "2 KB", "1.5 MB" with binary units.
std::string HumanBytes(std::int64_t count);

// The local wall-clock time as HH:MM:SS.mmm, milliseconds cut.
std::string logTimestamp(std::chrono::system_clock::time_point when);

}  // namespace vero
