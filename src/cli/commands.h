// The modes and commands the dispatch hands over to. Each takes the whole
// parsed command line; all but serve and runHeadless end the process.
#pragma once

#include <string>
#include <string_view>

#include "cli/options.h"

namespace cli {

[[noreturn]] void list(const Options& opts);
[[noreturn]] void get(const Options& opts);
// Runs the bridge in the foreground; returns when it stops without an error.
void serve(const Options& opts);
[[noreturn]] void diagnose(const Options& opts);
// The tray application; ends the process with the code it returns.
[[noreturn]] void runTray(const Options& opts);
// The hidden headless mode; returns the exit code.
int runHeadless(const Options& opts);
// The folder name of a logger's network under --save-new-to: its shown name
// with any "/" made "_", and never "." or "..".
std::string NetworkFolderName(std::string_view network);

}  // namespace cli
