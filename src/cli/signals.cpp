// The signal waits of the headless mode, on sigwait with the signals blocked.
#include "cli/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "base/thread.h"

namespace cli {

namespace {

sigset_t setOf(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

int waitFor(const sigset_t& set) {
  int got = 0;
  while (sigwait(&set, &got) != 0) {
  }
  return got;
}

}  // namespace

void blockSignals() {
  sigset_t set = setOf({SIGUSR1, SIGINT, SIGTERM});
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void onStopSignal(std::function<void()> action) {
  // The listener ends with the process, which ends by _Exit: there is
  // nothing to join it with.
  std::thread([action = std::move(action)] {
    vero::NameThread("stop-signal");
    const sigset_t set = setOf({SIGUSR1});
    for (;;) {
      waitFor(set);
      action();
    }
  }).detach();
}

void waitForQuit() { waitFor(setOf({SIGINT, SIGTERM})); }

}  // namespace cli
