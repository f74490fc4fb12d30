// The parts of the list and get commands that do not touch the logger: the
// session table, the sort order, and the progress line that get draws on a
// terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/sessions.h"

namespace cli {

// True when the descriptor's status can be read and it is a character device.
bool isTerminal(int fd);

// text padded with spaces to width code points, or followed by one space when
// it is already that long or longer.
std::string pad(std::string_view text, std::size_t width);

// The value's text, or "-" when it is missing.
std::string orDash(const std::optional<std::string>& value);
std::string orDash(const std::optional<std::int64_t>& value);

// The table's header line and one session's line, both without a newline.
inline constexpr std::string_view tableHeader = "Name          Date        Time      Laps  Best       Size";
std::string sessionLine(const vero::SessionInfo& session);

// The progress of one download as get shows it: an update only when the
// whole percentage changes, and none when progress is off or the total is
// not known.
class ProgressLine {
 public:
  ProgressLine(std::string name, bool shown) : name_(std::move(name)), shown_(shown) {}
  // The text to write to standard error for this update, if any.
  std::optional<std::string> Update(std::int64_t received, std::int64_t total);

 private:
  std::string name_;
  bool shown_;
  std::int64_t last_ = -1;
};

}  // namespace cli
