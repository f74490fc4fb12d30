// The tray's own settings, kept in a small file in the program's
// configuration folder (ConfigDir()/settings): whether new sessions are
// saved by themselves each time the MyChron appears, and whether the
// MyChron's Wi-Fi is joined by itself.
//
// The file is lines of "name=value" (blank lines and "#" comments allowed),
// written whole under a ".part" name and moved over the old one, so a crash
// never leaves half a file. A missing, empty or unreadable file (a folder in
// its place, say) means every setting is off. A file that cannot be
// understood is moved aside under a ".broken" name with a warning in the
// log, never silently lost, and the settings start afresh. Lines of names
// this version does not know are kept as they are when the file is written.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/result.h"

namespace desktop {

struct Settings {
  bool SaveAutomatically = false;
  bool JoinByItself = false;  // join the MyChron's Wi-Fi by itself
  // Lines of settings this version does not know, kept for the next write.
  std::vector<std::string> others;
};

std::string SettingsPath();
Settings LoadSettings();
// Error: why the settings could not be kept (the file is then as it was).
std::expected<void, vero::SystemError> SaveSettings(const Settings& settings);

// The same for a given file, for tests.
Settings loadSettingsFrom(const std::string& path);
std::expected<void, vero::SystemError> saveSettingsTo(const std::string& path, const Settings& settings);

}  // namespace desktop
