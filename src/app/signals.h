// The signals of a run without a desktop (the headless mode, and the tray
// mode when there is no tray). SIGINT and SIGTERM, and SIGUSR1 where it stops
// a transfer, are blocked in every thread (BlockSignals runs before the first
// thread starts, and threads inherit the mask) and taken by sigwait instead,
// so that they never interrupt a thread or end the process by their default
// action. The kernel keeps at most one pending instance of each, which is the
// one-slot queue a burst of SIGUSR1 collapses into.
#pragma once

#include <functional>

namespace app {

// Which signals a run takes: the two that end it, or also SIGUSR1.
enum class Signals { Quit, QuitAndStop };

// Blocks the signals for this thread and every thread it starts afterwards.
// Call before any other thread exists.
void BlockSignals(Signals taken);

// Calls action once for every SIGUSR1 taken, one at a time, on a thread of
// its own that lives as long as the process; a signal arriving while one is
// pending is dropped. Needs Signals::QuitAndStop blocked.
void OnStopSignal(std::function<void()> action);

// Blocks until SIGINT or SIGTERM arrives.
void WaitForQuit();

}  // namespace app
