// Helpers that the commands share: ending the run on a failure with its words
// for people, home-folder expansion of paths typed by the user, and the folder
// a command saves into.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cli {

// The user's home folder from HOME, or none when it is unset or empty.
std::optional<std::string> homeFolder();

// "~", "~/..." and "~\..." become paths in the home folder (when there is
// one); the result is then made absolute against the current folder.
std::string expandHome(std::string_view path);

}  // namespace cli
