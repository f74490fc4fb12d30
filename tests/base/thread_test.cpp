// Thread names: what the kernel shows for a named thread, long names cut to
// the 15 bytes it keeps.
// ctest-labels: threads
#include "base/thread.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

std::string nameOf(std::string_view given) {
  std::string seen;
  std::thread([&] {
    vero::NameThread(given);
    char buf[64] = {};
    if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) == 0) seen = buf;
  }).join();
  return seen;
}

TEST(NameThread, KeepsShortNamesAndCutsLongOnesTo15Bytes) {
  EXPECT_EQ(nameOf("keepalive"), "keepalive");
  EXPECT_EQ(nameOf("exactly-15-byte"), "exactly-15-byte");
  EXPECT_EQ(nameOf("a-name-longer-than-fifteen"), "a-name-longer-t");
}

}  // namespace
