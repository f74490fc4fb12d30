// Fuzzes the reader of the tray's settings file with arbitrary bytes. Besides
// the sanitizers it checks what the menu relies on: a file that reads as
// settings is written back as a file that reads as the same settings, and
// writing those again gives the very same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "desktop/settings.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto settings = desktop::ParseSettings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!settings) return 0;
  const std::string written = desktop::RenderSettings(*settings);
  auto back = desktop::ParseSettings(written);
  check(back.has_value(), "what is written reads back");
  check(back->SaveAutomatically == settings->SaveAutomatically, "the setting survives a write");
  check(back->others == settings->others, "unknown lines survive a write");
  check(desktop::RenderSettings(*back) == written, "a second write gives the same text");
  return 0;
}
