// Small file-system helpers shared by the log, the session folder and the report.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace vero {

// Creates the folder and every missing parent with permissions 0755 (like
// mkdir -p); an existing folder is no error.
std::expected<void, SystemError> makeDirs(const std::filesystem::path& dir);

// Writes all bytes to path, creating it with permissions 0644 or truncating it.
std::expected<void, SystemError> writeFile(const std::filesystem::path& path, std::string_view bytes);

// Writes all of text to an open descriptor, retrying after signals; a failed
// write drops the rest (the callers have nowhere to report it).
void writeFd(int fd, std::string_view text);

}  // namespace vero
