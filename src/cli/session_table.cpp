// The session table and progress line of the list and get commands.
#include "cli/session_table.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"

namespace cli {

bool isTerminal(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t n = vero::CountCodePoints(text);
  out.append(n < width ? width - n : 1, ' ');
  return out;
}

std::string orDash(const std::optional<std::string>& value) { return value ? *value : "-"; }

std::string orDash(const std::optional<std::int64_t>& value) { return value ? fmt::format("{}", *value) : "-"; }

std::string sessionLine(const vero::SessionInfo& s) {
  return pad(s.Name, 14) + pad(orDash(s.Date), 12) + pad(orDash(s.Time), 10) + pad(orDash(s.Laps), 6) +
         pad(orDash(s.BestLap), 11) + (s.Bytes ? vero::HumanBytes(*s.Bytes) : "-");
}

std::optional<std::string> ProgressLine::Update(std::int64_t received, std::int64_t total) {
  if (!shown_ || total <= 0) return std::nullopt;
  // Wide enough that received * 100 cannot overflow for any file the wire can announce.
  std::int64_t percent = static_cast<std::int64_t>(static_cast<__int128>(received) * 100 / total);
  if (percent == last_) return std::nullopt;
  last_ = percent;
  return fmt::format("\r{}: {}% of {}   ", name_, percent, vero::HumanBytes(total));
}

}  // namespace cli
