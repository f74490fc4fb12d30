// The keepalive loop and the one-shot probe.
//
// Threads: Start() opens the socket and sends the first datagram on the
// caller's thread; the loop then runs on thread_ and owns the socket; Stop() may come from
// any thread and closes that socket, which only signals it (see UDPSocket), so
// a waiting receive returns at once and the loop ends within one pass. mu_
// guards the shared fields and is never held during a socket operation.
// threadMu_ orders Start() and the destructor around thread_: Start() joins
// a previous, already stopped loop before it begins a new one, so two loops
// never run at once.
#include "link/keepalive.h"

#include "base/log.h"
#include "base/thread.h"
#include "link/capture.h"

namespace vero {
namespace {

using Clock = std::chrono::steady_clock;

ByteView datagram() { return asBytes("aim-ka"); }

}  // namespace

Keepalive::Keepalive(std::string host, int port, Duration interval, std::shared_ptr<PacketCapture> capture)
    : host_(std::move(host)), port_(port), interval_(interval), capture_(std::move(capture)) {}

Keepalive::~Keepalive() {
  Stop();
  std::lock_guard guard(threadMu_);
  if (thread_.joinable()) thread_.join();
}

void Keepalive::Start() {
  std::lock_guard guard(threadMu_);
  {
    std::lock_guard lock(mu_);
    if (running_) return;
  }
  // A previous loop has been told to stop and ends within one receive step;
  // it must be gone before running_ turns true again or it would carry on.
  if (thread_.joinable()) thread_.join();
  auto opened = dialUDP(host_, port_);
  {
    std::lock_guard lock(mu_);
    running_ = true;  // also when the socket cannot be opened: Start then does nothing until Stop
  }
  if (!opened) {
    Warnf("keepalive", "could not open a UDP socket to {}:{}", host_, port_);
    return;
  }
  auto sock = std::make_shared<UDPSocket>(std::move(*opened));
  {
    std::lock_guard lock(mu_);
    socket_ = sock;
  }
  Debugf("keepalive", "started, aim-ka to {}:{} every {:.1f}s", host_, port_,
         std::chrono::duration<double>(interval_).count());
  std::unique_ptr<CaptureFlow> capture;
  if (capture_) capture = std::make_unique<CaptureFlow>(capture_, CaptureFlow::Kind::Udp, host_, port_);
  // The first datagram goes out here, on the caller's thread, so that the
  // keepalive is under way before the caller's TCP connect that follows.
  sendOne(*sock, capture.get());
  thread_ = std::jthread([this, sock, capture = std::move(capture)]() mutable {
    NameThread("keepalive");
    loop(sock, capture);
  });
}

void Keepalive::Stop() {
  std::shared_ptr<UDPSocket> sock;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    sock = socket_;
  }
  if (sock) sock->Close();
}

bool Keepalive::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool Keepalive::IsStalled(Duration stall) const {
  std::lock_guard lock(mu_);
  return lastReply_ && Clock::now() - *lastReply_ > stall;
}

int Keepalive::Replies() const {
  std::lock_guard lock(mu_);
  return replies_;
}

int Keepalive::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

Bytes Keepalive::FirstReply() const {
  std::lock_guard lock(mu_);
  return firstReply_;
}

void Keepalive::noteReply(const Bytes& reply) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    lastReply_ = Clock::now();
    ++replies_;
    if (firstReply_.empty()) {
      firstReply_ = reply;
      first = true;
    }
  }
  if (first) Debugf("keepalive", "first reply: {} B, {}", reply.size(), Hex(reply, 8));
}

void Keepalive::sendOne(UDPSocket& sock, CaptureFlow* capture) {
  auto sent = sock.Send(datagram());
  bool firstFailure = false;
  {
    std::lock_guard lock(mu_);
    if (sent) {
      ++sent_;
    } else {
      firstFailure = !sendFailed_;
      sendFailed_ = true;
    }
  }
  if (capture && sent) capture->Sent(datagram());
  if (firstFailure) Debugf("keepalive", "send failed: {}", errText(sent.error().Error()));
}

void Keepalive::loop(const std::shared_ptr<UDPSocket>& sock, std::unique_ptr<CaptureFlow>& capture) {
  // Start sent the first datagram; each pass waits out an interval for
  // replies, then sends the next.
  while (IsRunning()) {
    auto deadline = Clock::now() + interval_;
    for (auto now = Clock::now(); now < deadline && IsRunning(); now = Clock::now()) {
      if (auto reply = sock->Receive(deadline - now)) {
        if (capture) capture->Received(*reply);
        noteReply(*reply);
      }
    }
    if (IsRunning()) sendOne(*sock, capture.get());
  }

  Debugf("keepalive", "stopped");
  {
    std::lock_guard lock(mu_);
    socket_.reset();
  }
  sock->Close();
  capture.reset();
}

KeepaliveProbe probeKeepalive(std::string_view host, int port, int tries, Duration wait,
                              const std::shared_ptr<PacketCapture>& capture) {
  auto sock = dialUDP(host, port);
  if (!sock) return {};
  std::optional<CaptureFlow> flow;
  if (capture) flow.emplace(capture, CaptureFlow::Kind::Udp, host, port);
  for (int i = 0; i < tries; ++i) {
    auto sent = Clock::now();
    if (sock->Send(datagram()) && flow) flow->Sent(datagram());
    // After the last try a refused datagram means that nothing will answer.
    auto reply = i + 1 == tries ? sock->ReceiveAnswer(wait) : sock->Receive(wait);
    if (reply) {
      if (flow) flow->Received(*reply);
      return {.reply = std::move(*reply), .roundTrip = Clock::now() - sent, .ok = true};
    }
  }
  return {};
}

}  // namespace vero
