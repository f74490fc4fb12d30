// The modes and commands the dispatch hands over to. Each takes the whole
// parsed command line; all but serve and runHeadless end the process.
#pragma once

#include "cli/options.h"

namespace cli {

[[noreturn]] void list(const options& opts);
[[noreturn]] void get(const options& opts);
// Runs the bridge in the foreground; returns when it stops without an error.
void serve(const options& opts);
[[noreturn]] void diagnose(const options& opts);
// The tray application; ends the process with the code it returns.
[[noreturn]] void runTray(const options& opts);
// The hidden headless mode; returns the exit code.
int runHeadless(const options& opts);

}  // namespace cli
