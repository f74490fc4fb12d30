// The UDP keepalive: "aim-ka" to the logger's keepalive port every interval,
// on a thread of its own, collecting the replies. A MyChron 5S answers each
// datagram; a MyChron 5 never does, so a keepalive that has never had a
// reply is never stalled.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "base/config.h"
#include "link/socket.h"

namespace vero {

class PacketCapture;
class CaptureFlow;

class Keepalive {
 public:
  // Not running. With a capture, every datagram both ways is written to it.
  Keepalive(std::string host, int port, Duration interval, std::shared_ptr<PacketCapture> capture = nullptr);
  ~Keepalive();  // stops and joins the loop thread
  Keepalive(const Keepalive&) = delete;
  Keepalive& operator=(const Keepalive&) = delete;

  // Does nothing while running; after Stop() it first joins the stopped
  // loop (which ends within one receive step), then starts a new one. Returns
  // once the first datagram has been sent (the loop thread sends the rest),
  // so the keepalive is under way before a TCP connect that follows.
  void Start();
  void Stop();  // returns at once; wakes a waiting receive by closing the socket
  bool IsRunning() const;
  // True when a reply has arrived and the last one is older than stall.
  bool IsStalled(Duration stall) const;

  int Replies() const;
  int Sent() const;  // datagrams sent so far
  Bytes FirstReply() const;

 private:
  void loop(const std::shared_ptr<UDPSocket>& sock, std::unique_ptr<CaptureFlow>& capture);
  void sendOne(UDPSocket& sock, CaptureFlow* capture);
  void noteReply(const Bytes& reply);

  const std::string host_;
  const int port_;
  const Duration interval_;
  const std::shared_ptr<PacketCapture> capture_;

  mutable std::mutex mu_;
  bool running_ = false;
  // The loop's socket, once opened; shared so that Stop() can close it from
  // another thread while the loop may be finishing with it.
  std::shared_ptr<UDPSocket> socket_;
  std::optional<std::chrono::steady_clock::time_point> lastReply_;
  Bytes firstReply_;
  int replies_ = 0;
  int sent_ = 0;
  bool sendFailed_ = false;

  std::mutex threadMu_;  // serialises Start() and the destructor around thread_
  std::jthread thread_;
};

struct KeepaliveProbe {
  Bytes reply;
  Duration roundTrip{};
  bool ok = false;
};

// Sends up to tries datagrams, waiting up to wait after each, and reports the
// first reply; writes them into the capture when one is given. The last try
// ends early when its datagram is refused.
KeepaliveProbe probeKeepalive(std::string_view host, int port, int tries, Duration wait,
                              const std::shared_ptr<PacketCapture>& capture = nullptr);

}  // namespace vero
