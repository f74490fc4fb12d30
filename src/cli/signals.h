// The signals of the headless mode. SIGUSR1, SIGINT and SIGTERM are blocked
// in every thread (blockSignals runs before the first thread starts, and
// threads inherit the mask) and taken by sigwait instead, so that they never
// interrupt a thread or end the process by their default action. The kernel
// keeps at most one pending instance of each, which is the one-slot queue a
// burst of SIGUSR1 collapses into.
#pragma once

#include <functional>

namespace cli {

// Blocks SIGUSR1, SIGINT and SIGTERM for this thread and every thread it
// starts afterwards. Call before any other thread exists.
void blockSignals();

// Calls action once for every SIGUSR1 taken, one at a time, on a thread of
// its own that lives as long as the process; a signal arriving while one is
// pending is dropped.
void onStopSignal(std::function<void()> action);

// Blocks until SIGINT or SIGTERM arrives.
void waitForQuit();

}  // namespace cli
