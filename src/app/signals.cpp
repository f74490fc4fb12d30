// The signal waits of a run without a desktop, on sigwait with the signals blocked.
#include "app/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "base/thread.h"

namespace app {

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

void BlockSignals(Signals taken) {
  sigset_t set = taken == Signals::QuitAndStop ? setOf({SIGUSR1, SIGINT, SIGTERM}) : setOf({SIGINT, SIGTERM});
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void OnStopSignal(std::function<void()> action) {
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

void WaitForQuit() { waitFor(setOf({SIGINT, SIGTERM})); }

}  // namespace app
