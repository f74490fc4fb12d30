// Fuzzes the session-list parser with arbitrary bytes from the logger. Besides
// crashes it checks what callers rely on: every row is either a session or
// counted as skipped, only valid session file names come out, and every text
// is valid UTF-8 that the JSON encoder takes as it is.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "link/sessions.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = vero::parseSessionList(vero::ByteView(data, size));
  check(list.rows == std::int64_t(list.sessions.size()) + list.skipped, "rows = sessions + skipped");
  for (const auto& s : list.sessions) {
    check(vero::IsSessionFileName(s.Name), "session name passes the file-name rule");
    try {
      (void)vero::toJSON(s).dump();
    } catch (const nlohmann::json::exception&) {
      check(false, "session texts are valid UTF-8");
    }
  }
  if (list.header) {
    try {
      (void)nlohmann::json(*list.header).dump();
    } catch (const nlohmann::json::exception&) {
      check(false, "header texts are valid UTF-8");
    }
  }
  return 0;
}
