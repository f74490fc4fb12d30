// This process's threads as /proc lists them: the wait for them to come back
// to a baseline (a joined thread may still be listed for a moment, under
// qemu-user for longer; one that was left running stays), compared with a
// baseline taken before the work, never with an exact number; and the wait
// for a thread to be asleep in the kernel, the sync point of a test that must
// act while a call waits (instead of a sleep that hopes the call got there).
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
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
inline bool ThreadsBackTo(int baseline, int extra = 0, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (ThreadCount() > baseline + extra) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The calling thread's id, as /proc/self/task names it.
inline pid_t ThreadId() { return ::gettid(); }

// Waits until the thread is asleep (state S in /proc: waiting in poll, a
// condition variable, a sleep); true when it is before the limit.
inline bool WaitUntilAsleep(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (;;) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) STATE ...: comm may hold spaces and parentheses.
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace testsupport
