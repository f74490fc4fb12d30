// The network watcher against the real kernel: this computer's side of a
// private namespace pair joins and leaves 192.0.2.0/24, and the watcher must
// report each change with the new list already cached, serve readers from
// the cache between changes, and read the list again after the kernel
// dropped messages. Without a socket it must read the list on every call.
// ctest-labels: threads
#include "link/netwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "support/netns.h"
#include "support/process.h"

namespace vero {
namespace {

using namespace std::chrono_literals;
using testsupport::NetnsPair;
using Side = NetnsPair::Side;

bool holds(const std::vector<LocalAddress>& list, const std::string& address) {
  for (const auto& a : list) {
    if (a.Address == address) return a.Interface == NetnsPair::hostLink;
  }
  return false;
}

// What the listener saw: how often it was told, and the list as it stood then.
struct Listener {
  std::mutex mu;
  std::condition_variable told;
  int calls = 0;
  std::vector<LocalAddress> last;

  bool WaitFor(int n, std::chrono::milliseconds within = 5s) {
    std::unique_lock lock(mu);
    return told.wait_for(lock, within, [&] { return calls >= n; });
  }
  int Count() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class NetworkWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NetnsPair::Create();
    if (!made) GTEST_SKIP() << made.error();
    net = std::move(*made);
  }

  // A watcher in this computer's namespace whose reads are counted.
  void startWatcher(int receiveBuffer = 0) {
    watcher = std::make_unique<NetworkWatcher>([this] {
      ++reads;
      return localIPv4Addresses();
    });
    watcher->receiveBuffer = receiveBuffer;
    watcher->OnChange = [this] {
      auto now = watcher->Addresses();
      std::lock_guard lock(seen.mu);
      ++seen.calls;
      seen.last = now;
      seen.told.notify_all();
    };
    net->In(Side::Host, [&] { watcher->Start(); });
    ASSERT_TRUE(watcher->Watching());
  }

  std::vector<LocalAddress> addresses() {
    return net->In(Side::Host, [&] { return watcher->Addresses(); });
  }

  std::unique_ptr<NetnsPair> net;
  std::atomic<int> reads{0};
  Listener seen;
  std::unique_ptr<NetworkWatcher> watcher;
};

TEST_F(NetworkWatcherTest, JoiningAndLeavingAreToldWithTheNewListCached) {
  startWatcher();
  EXPECT_TRUE(addresses().empty()) << "the pair starts without an address on this computer's side";

  ASSERT_TRUE(net->Join());
  ASSERT_TRUE(seen.WaitFor(1)) << "joining was never told";
  {
    std::lock_guard lock(seen.mu);
    EXPECT_TRUE(holds(seen.last, NetnsPair::hostAddress)) << "told before the list was read again";
  }
  EXPECT_TRUE(holds(addresses(), NetnsPair::hostAddress));

  // Between changes nobody reads the interfaces again.
  int before = reads;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(holds(addresses(), NetnsPair::hostAddress));
  EXPECT_EQ(reads, before);

  int calls = seen.Count();
  ASSERT_TRUE(net->Leave());
  ASSERT_TRUE(seen.WaitFor(calls + 1)) << "leaving was never told";
  EXPECT_TRUE(addresses().empty());
}

TEST_F(NetworkWatcherTest, LinkDownDropsItsAddressesAndUpBringsThemBack) {
  startWatcher();
  ASSERT_TRUE(net->Join());
  ASSERT_TRUE(seen.WaitFor(1));
  // The join may be told as more than one change (the address, then its
  // route), so the link going down is waited for by what it does.
  const int before = seen.Count();
  ASSERT_TRUE(net->IP(Side::Host, {"link", "set", NetnsPair::hostLink, "down"}));
  ASSERT_TRUE(seen.WaitFor(before + 1));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!addresses().empty() && std::chrono::steady_clock::now() < deadline) {
    seen.WaitFor(seen.Count() + 1, 50ms);
  }
  EXPECT_TRUE(addresses().empty()) << "an interface that is down has no usable address";
  const int down = seen.Count();
  ASSERT_TRUE(net->IP(Side::Host, {"link", "set", NetnsPair::hostLink, "up"}));
  ASSERT_TRUE(seen.WaitFor(down + 1));
  // The link may come up before its carrier does, each a change of its own:
  // the address is back once the one that makes it usable has been told.
  deadline = std::chrono::steady_clock::now() + 5s;
  while (!holds(addresses(), NetnsPair::hostAddress) && std::chrono::steady_clock::now() < deadline) {
    seen.WaitFor(seen.Count() + 1, 50ms);
  }
  EXPECT_TRUE(holds(addresses(), NetnsPair::hostAddress));
}

TEST_F(NetworkWatcherTest, DroppedMessagesMakeItReadTheListAgain) {
  // The smallest receive buffer, and a listener that holds the watcher's
  // thread while a burst of changes arrives: the kernel must drop some.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false, held = false;
  auto release = [&] {
    std::lock_guard lock(gateMu);
    open = true;
    gateCv.notify_all();
  };
  // However the test ends, the watcher's thread is let go and then stopped
  // here: its listener uses this function's locals, so it must not be told
  // of a late change once they are gone.
  std::unique_ptr<void, std::function<void(void*)>> releaseAtEnd(this, [&](void*) {
    release();
    watcher->Stop();
  });
  startWatcher(1);
  auto told = watcher->OnChange;
  watcher->Stop();
  watcher->OnChange = [&, told] {
    told();
    std::unique_lock lock(gateMu);
    held = true;
    gateCv.notify_all();
    gateCv.wait(lock, [&] { return open; });
  };
  net->In(Side::Host, [&] { watcher->Start(); });
  ASSERT_TRUE(watcher->Watching());

  ASSERT_TRUE(net->Join());
  {
    std::unique_lock lock(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lock, 5s, [&] { return held; }));
  }
  std::string batch;
  for (int i = 10; i < 110; ++i) batch += fmt::format("address add 192.0.2.{}/24 dev {}\n", i, NetnsPair::hostLink);
  auto added = net->In(Side::Host, [&] {
    return testsupport::run(testsupport::ipProgram(), {"-batch", "-"}, testsupport::RunOptions{.input = batch});
  });
  ASSERT_TRUE(added && added->exitCode == 0) << (added ? added->err : added.error());
  release();

  ASSERT_TRUE(seen.WaitFor(2));
  // However many messages were lost, the cached list is the whole one.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (addresses().size() != 101 && std::chrono::steady_clock::now() < deadline) seen.WaitFor(seen.Count() + 1, 50ms);
  EXPECT_EQ(addresses().size(), 101u);
  EXPECT_GE(watcher->Overflows(), 1u);
  EXPECT_TRUE(holds(addresses(), "192.0.2.109"));
}

TEST(NetworkWatcher, WithoutASocketEveryReaderReadsTheList) {
  int reads = 0;
  NetworkWatcher watcher(
      [&] {
        ++reads;
        return std::vector<LocalAddress>{{"wlan0", "10.0.0.5"}};
      },
      [](int) {
        errno = EMFILE;
        return -1;
      });
  watcher.Start();
  EXPECT_FALSE(watcher.Watching());
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(watcher.Addresses().size(), 1u);
    EXPECT_EQ(reads, i);
  }
}

TEST(NetworkWatcher, AfterStopEveryReaderReadsTheList) {
  int reads = 0;
  NetworkWatcher watcher([&] {
    ++reads;
    return std::vector<LocalAddress>{};
  });
  watcher.Start();
  if (!watcher.Watching()) GTEST_SKIP() << "no netlink socket here";
  int started = reads;
  (void)watcher.Addresses();
  EXPECT_EQ(reads, started);
  watcher.Stop();
  (void)watcher.Addresses();
  EXPECT_EQ(reads, started + 1);
}

}  // namespace
}  // namespace vero
