// Reading and writing the settings file with the system's own calls (a
// stream opens a folder without complaint and then reads nothing, and waits
// on a FIFO for ever), moving a broken file aside without ever replacing
// another file, and writing the new one atomically through a temporary
// file that nothing else can have put in its place.
#include "desktop/settings.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/language.h"
#include "base/log.h"
#include "desktop/desktop.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view saveAutomaticallyName = "save-new-sessions-automatically";
constexpr std::string_view joinByItselfName = "join-mychron-wifi-by-itself";

constexpr std::size_t sizeLimit = 64 * 1024;  // far beyond any settings file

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

}  // namespace

std::optional<Settings> ParseSettings(std::string_view text) {
  Settings out;
  if (text.size() > sizeLimit) return std::nullopt;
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

namespace {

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

}  // namespace

std::string RenderSettings(const Settings& settings) {
  std::string text = "# Tarvel Vero's settings, written by its menu.\n";
  text += fmt::format("{}={}\n", saveAutomaticallyName, settings.SaveAutomatically ? "on" : "off");
  text += fmt::format("{}={}\n", joinByItselfName, settings.JoinByItself ? "on" : "off");
  for (const auto& line : settings.others) text += line + "\n";
  return text;
}

namespace {

// Where a write lands: the final target of the links at path (a relative
// link counts from its own folder), or path itself.
std::string linkTarget(const std::string& path) {
  fs::path at(path);
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::error_code ec;
    fs::path to = fs::read_symlink(at, ec);
    if (ec) break;
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  return at.string();
}

// A new temporary file beside target, created so that nothing already there
// is written through or reused (a link, or a file left by a crash): the
// first free "NAME.part", "NAME.part-2", ...
std::expected<std::pair<vero::Fd, std::string>, vero::SystemError> freshPart(const std::string& target) {
  for (int n = 1; n <= 100; ++n) {
    std::string part = n == 1 ? target + ".part" : fmt::format("{}.part-{}", target, n);
    vero::Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd) return std::pair{std::move(fd), std::move(part)};
    if (errno != EEXIST) return std::unexpected(vero::SystemError::FromErrno());
  }
  return std::unexpected(vero::SystemError::FromErrno(EEXIST));
}

std::mutex toldMu;
std::set<std::string> told;  // the problems already told, guarded by toldMu

}  // namespace

std::string SettingsPath() { return (fs::path(ConfigDir()) / "settings").string(); }

Settings LoadSettings() {
  auto read = ReadSettings(SettingsPath());
  if (!read.Problem.empty()) {
    bool first = false;
    {
      std::lock_guard lock(toldMu);
      first = told.insert(read.Problem).second;
    }
    if (first) Tell(_("Settings were reset"), read.Problem);
  }
  return read.settings;
}

std::expected<void, vero::SystemError> SaveSettings(const Settings& settings) {
  return saveSettingsTo(SettingsPath(), settings);
}

SettingsRead ReadSettings(const std::string& path) {
  auto text = vero::ReadRegularFile(path, sizeLimit);
  if (!text && text.error().code == ENOENT) return {};  // none yet (or a link to nothing)
  std::optional<Settings> settings;
  if (text) settings = ParseSettings(*text);
  if (settings) return {.settings = *settings};
  if (!text && text.error().code != EFBIG) {
    // Left where it is: it may be a folder of the user's, or a FIFO.
    vero::Warnf("app", "the settings file {} could not be read ({}); every setting is off", path, text.error().text);
    return {.Problem = vero::Tr("The settings file {} could not be read ({}), so every setting is off. "
                                "Replace it with a plain file, or remove it, to keep settings again.",
                                path, text.error().text)};
  }
  if (auto aside = moveAside(path)) {
    vero::Warnf("app", "the settings file {} could not be understood; it was kept as {}, and every setting is off",
                path, *aside);
    return {.Problem = vero::Tr("The settings file could not be understood, so it was kept as {} and every "
                                "setting is off. Turn on again what you use from the menu.",
                                *aside)};
  }
  const std::string why = vero::SystemError::FromErrno().text;
  vero::Warnf("app", "the settings file {} could not be understood, nor moved aside ({}); every setting is off", path,
              why);
  return {.Problem = vero::Tr("The settings file {} could not be understood, nor moved aside ({}), so every "
                              "setting is off.",
                              path, why)};
}

Settings loadSettingsFrom(const std::string& path) { return ReadSettings(path).settings; }

std::expected<void, vero::SystemError> saveSettingsTo(const std::string& path, const Settings& settings) {
  // Through a link to its target, so that the link stays.
  const std::string target = linkTarget(path);
  if (target == path) TRYV(vero::makeDirs(fs::path(target).parent_path()));
  // A folder in the file's place would take the new file inside it; a FIFO
  // or a device there is the user's, and left alone too.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return std::unexpected(vero::SystemError::FromErrno(EISDIR));
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return std::unexpected(vero::SystemError{EINVAL, "not a regular file"});
  auto [fd, part] = TRY(freshPart(target));
  const std::string all = RenderSettings(settings);
  std::string_view text = all;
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
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(part.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace desktop
