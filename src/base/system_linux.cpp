// What this Linux system calls itself, from os-release, for the first line
// of the connection check's report.
#include <fstream>
#include <optional>
#include <string>

#include "base/text.h"
#include "base/wording.h"

namespace vero {
namespace {

// The PRETTY_NAME of one os-release file, or nothing when the file cannot be
// read or has no such line.
std::optional<std::string> prettyName(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  constexpr std::string_view key = "PRETTY_NAME=";
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with(key)) continue;
    return std::string(Trim(std::string_view(line).substr(key.size()), "\"'"));
  }
  return std::nullopt;
}

}  // namespace

std::string OSDescription(const std::vector<std::filesystem::path>& files) {
  for (const auto& file : files) {
    if (auto name = prettyName(file)) return "Linux, " + *name;
  }
  return "Linux";
}

std::string OSDescription() { return OSDescription({"/etc/os-release", "/usr/lib/os-release"}); }

}  // namespace vero
