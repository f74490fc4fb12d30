// The tray's own settings, kept in a small file in the program's
// configuration folder (ConfigDir()/settings): whether new sessions are
// saved by themselves each time the MyChron appears, and whether the
// MyChron's Wi-Fi is joined by itself.
//
// The file is lines of "name=value" (blank lines and "#" comments allowed),
// written whole under a fresh ".part" name beside it and moved over the old
// one, so a crash never leaves half a file; when the file is a symbolic link
// (a dotfile manager's), the link's target is written and the link stays. A
// missing or empty file means every setting is off, and so does one that
// cannot be read or is not a regular file (a folder or a FIFO in its place),
// which is never waited on. A file that cannot be understood or is over the
// size limit is moved aside under a ".broken" name, never silently lost, and
// the settings start afresh. Either way the user is told once, by a
// notification naming the file. Lines of names this version does not know
// are kept as they are when the file is written.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace desktop {

struct Settings {
  bool SaveAutomatically = false;
  bool JoinByItself = false;  // join the MyChron's Wi-Fi by itself
  // Lines of settings this version does not know, kept for the next write.
  std::vector<std::string> others;
};

// What reading the settings file found.
struct SettingsRead {
  Settings settings;
  // Why every setting is off, for the user (the file kept aside and its new
  // name, or why it could not be read); empty when the file was fine or
  // missing.
  std::string Problem;
};

std::string SettingsPath();
// Reads SettingsPath(); a problem is told once per process by a notification.
Settings LoadSettings();
// Error: why the settings could not be kept (the file is then as it was).
std::expected<void, vero::SystemError> SaveSettings(const Settings& settings);

// The same for a given file, told nobody (a warning in the log), for tests.
SettingsRead ReadSettings(const std::string& path);
Settings loadSettingsFrom(const std::string& path);
// The settings a file's text holds, or nothing when it is not a settings
// file; and the text written for settings.
std::optional<Settings> ParseSettings(std::string_view text);
std::string RenderSettings(const Settings& settings);
std::expected<void, vero::SystemError> saveSettingsTo(const std::string& path, const Settings& settings);

}  // namespace desktop
