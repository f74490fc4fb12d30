// Reading and writing the settings file with the system's own calls (a
// stream opens a folder without complaint and then reads nothing), moving a
// broken file aside without ever replacing another file, and writing the
// new one atomically.
#include "desktop/settings.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "desktop/desktop.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view saveAutomaticallyName = "save-new-sessions-automatically";
constexpr std::string_view joinByItselfName = "join-mychron-wifi-by-itself";

// The whole file, or nothing when it cannot be read (missing, a folder, no permission).
std::optional<std::string> readAll(const std::string& path) {
  vero::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 64 * 1024) return text;  // far beyond any settings file: broken
  }
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool plainName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool printable(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 && c != '\t') return false;
  }
  return true;
}

// The settings the text holds, or nothing when it is not a settings file.
std::optional<Settings> parse(std::string_view text) {
  Settings out;
  if (text.size() > 64 * 1024) return std::nullopt;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::string_view line = trimmed(raw);
    if (line.empty() || line.front() == '#') continue;
    if (!printable(line)) return std::nullopt;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = trimmed(line.substr(0, eq));
    std::string_view value = trimmed(line.substr(eq + 1));
    if (!plainName(name)) return std::nullopt;
    if (name == saveAutomaticallyName) {
      if (value != "on" && value != "off") return std::nullopt;
      out.SaveAutomatically = value == "on";
    } else if (name == joinByItselfName) {
      if (value != "on" && value != "off") return std::nullopt;
      out.JoinByItself = value == "on";
    } else {
      out.others.emplace_back(line);
    }
  }
  return out;
}

// Moves the broken file to the first free "NAME.broken", "NAME.broken-2", ...
// without replacing anything; the name used, or nothing.
std::optional<std::string> moveAside(const std::string& path) {
  for (int n = 1; n <= 100; ++n) {
    std::string aside = n == 1 ? path + ".broken" : fmt::format("{}.broken-{}", path, n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::string render(const Settings& settings) {
  std::string text = "# Tarvel Vero's settings, written by its menu.\n";
  text += fmt::format("{}={}\n", saveAutomaticallyName, settings.SaveAutomatically ? "on" : "off");
  text += fmt::format("{}={}\n", joinByItselfName, settings.JoinByItself ? "on" : "off");
  for (const auto& line : settings.others) text += line + "\n";
  return text;
}

}  // namespace

std::string SettingsPath() { return (fs::path(ConfigDir()) / "settings").string(); }

Settings LoadSettings() { return loadSettingsFrom(SettingsPath()); }

std::expected<void, vero::SystemError> SaveSettings(const Settings& settings) {
  return saveSettingsTo(SettingsPath(), settings);
}

Settings loadSettingsFrom(const std::string& path) {
  auto text = readAll(path);
  if (!text) return {};
  if (auto settings = parse(*text)) return *settings;
  if (auto aside = moveAside(path)) {
    vero::Warnf("app", "the settings file {} could not be understood; it was kept as {}, and every setting is off",
                path, *aside);
  } else {
    vero::Warnf("app", "the settings file {} could not be understood, nor moved aside ({}); every setting is off", path,
                vero::SystemError::FromErrno().text);
  }
  return {};
}

std::expected<void, vero::SystemError> saveSettingsTo(const std::string& path, const Settings& settings) {
  fs::path target(path);
  TRYV(vero::makeDirs(target.parent_path()));
  // A folder in the file's place would take the new file inside it.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return std::unexpected(vero::SystemError::FromErrno(EISDIR));
  std::string part = path + ".part";
  vero::Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(vero::SystemError::FromErrno());
  std::string_view text;
  std::string all = render(settings);
  text = all;
  auto fail = [&](int err) {
    ::unlink(part.c_str());
    return std::unexpected(vero::SystemError::FromErrno(err));
  };
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  fd.reset();
  if (::rename(part.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace desktop
