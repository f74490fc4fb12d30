// This process's threads as /proc lists them, and the wait for them to come
// back to a baseline: a joined thread may still be listed for a moment (under
// qemu-user for longer), one that was left running stays. Tests compare with
// a baseline taken before the work, never with an exact number of threads.
#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

namespace testsupport {

inline int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Waits until at most baseline + extra threads are listed; true when they are
// before the limit.
inline bool ThreadsBackTo(int baseline, int extra = 0,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (ThreadCount() > baseline + extra) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testsupport
