// What the bridge tests share besides the gate's fixture: a bridge server on a
// free port that reaches the simulator.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "bridge/server.h"
#include "gate/gate_fixture.h"
#include "support/raw_http.h"

namespace vero {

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
