// Helpers that the commands share: ending the run on a failure with its words
// for people, home-folder expansion of paths typed by the user, and the folder
// a command saves into.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/options.h"
#include "link/device.h"

namespace cli {

// Ends the process with code 1 after describing err on standard error: a
// device error's message, a blank line and its advice; any other error's text.
[[noreturn]] void reportFailure(const vero::DeviceError& err);
[[noreturn]] void reportFailure(std::string_view errorText);

template <vero::ErrorType E>
[[noreturn]] void reportFailure(const E& err) {
  reportFailure(std::string_view(err.Error()));
}

// The user's home folder from HOME, or none when it is unset or empty.
std::optional<std::string> homeFolder();

// "~", "~/..." and "~\..." become paths in the home folder (when there is
// one); the result is then made absolute against the current folder.
std::string expandHome(std::string_view path);

// Where a command saves files: the -o folder with the home expanded, else
// Downloads > MyChron.
std::string folder(const Options& opts);

}  // namespace cli
