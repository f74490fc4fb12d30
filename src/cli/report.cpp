// The commands' shared endings and path helpers.
#include "cli/report.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "store/folder.h"

namespace cli {

namespace fs = std::filesystem;

namespace {

// The lexical clean-up that path joining and making absolute imply: repeated
// separators, "." and ".." resolved, no trailing separator.
std::string cleanPath(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? std::string(".") : s;
}

}  // namespace

void reportFailure(const vero::DeviceError& err) { failText(1, fmt::format("{}\n\n{}", err.Message, err.Advice())); }

void reportFailure(std::string_view errorText) { failText(1, errorText); }

std::optional<std::string> homeFolder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

std::string expandHome(std::string_view path) {
  std::string p(path);
  bool tilde = p == "~" || p.starts_with("~/") || p.starts_with("~\\");
  if (tilde) {
    if (auto home = homeFolder()) p = cleanPath(fs::path(*home) / fs::path(p.substr(1)).relative_path());
  }
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  return cleanPath(abs);
}

std::string folder(const Options& opts) {
  return opts.outputDir.empty() ? vero::StandardFolder() : expandHome(opts.outputDir);
}

}  // namespace cli
