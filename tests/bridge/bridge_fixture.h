// What the bridge tests share: a simulator on loopback, a bridge server on a
// free port that reaches it, and a way to hold the logger token from a test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "bridge/server.h"
#include "link/mychron.h"
#include "sim.h"
#include "support/raw_http.h"

namespace vero {

using namespace std::chrono_literals;

inline std::unique_ptr<sim::Simulator> startSim(sim::Options options = {}) {
  auto started = sim::Simulator::Start(std::move(options));
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
  return started ? std::move(*started) : nullptr;
}

// The simulator's address, overridden as --device would, with short limits.
inline Config simConfig(const sim::Simulator& s) {
  Config c;
  c.SetDevice(s.Device());
  c.KeepalivePort = s.UDPPort();
  c.Overridden = true;
  c.FrameTimeout = 2s;
  c.ConnectTimeout = 1s;
  c.RetryDelay = 20ms;
  c.Attempts = 2;
  return c;
}

// Polls cond until it holds or the time limit passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Holds the logger token (through WithLogger, so the gate shows busy) until
// destroyed or released.
class TokenHolder {
 public:
  explicit TokenHolder(BridgeServer& server) : TokenHolder(server.Gate) {}
  explicit TokenHolder(LoggerGate& gate) {
    auto released = release_.get_future().share();
    thread_ = std::jthread([&gate, this, released] {
      gate.WithLogger(5s, [&](MyChron&) -> std::expected<void, LoggerError> {
        holding_ = true;
        released.wait();
        return {};
      });
    });
    EXPECT_TRUE(eventually([&] { return holding_.load(); }));
  }
  ~TokenHolder() { release(); }
  void release() {
    if (!done_.exchange(true)) release_.set_value();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::promise<void> release_;
  std::atomic<bool> holding_{false};
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

// A bridge server started on a free port; the sighting sees no local
// addresses unless a test says otherwise.
inline std::unique_ptr<BridgeServer> startBridge(Config config, const std::function<void(BridgeServer&)>& setup = {}) {
  auto server = std::make_unique<BridgeServer>(0, std::move(config));
  server->Gate.localAddresses = [] { return std::vector<LocalAddress>{}; };
  if (setup) setup(*server);
  auto started = server->Start();
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().Message);
  return server;
}

inline std::string allowedOrigin() { return "Origin: http://localhost"; }

}  // namespace vero
