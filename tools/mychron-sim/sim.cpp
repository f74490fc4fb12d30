// The simulated logger's two services: the framed TCP protocol (one
// connection at a time) and the UDP keepalive, each on its own thread, both
// ended through one eventfd that stop() signals. Every socket is
// non-blocking and every wait is a poll() that also watches that eventfd, so
// stop() never waits on a peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "sim.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/result.h"
#include "link/frame.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

// Above the 512 MiB a client accepts, by the smallest step.
constexpr std::uint32_t hugeAnnounced = 536'870'913;
constexpr std::size_t headerBytes = 12;
constexpr std::size_t keepaliveReplyBytes = 236;

// A data frame as three pieces: header and offset, the file's own bytes (not
// copied: large chunks at loopback speed are what the download benchmark
// measures the client by), and the trailer with the checksum.
struct dataFrame {
  dataFrame(std::uint32_t offset, vero::ByteView bytes) : data(bytes) {
    const std::uint32_t len = std::uint32_t(4 + bytes.size());
    std::memcpy(head, "<hSTCP", 6);
    vero::putLe32(head + 6, len);
    head[10] = 0;
    head[11] = '>';
    vero::putLe32(head + 12, offset);
    // The checksum covers the offset too.
    const std::uint16_t sum = std::uint16_t(vero::Checksum(vero::ByteView(head + 12, 4)) + vero::Checksum(bytes));
    std::memcpy(tail, "<STCP", 5);
    vero::putLe16(tail + 5, sum);
    tail[7] = '>';
  }
  std::size_t size() const { return sizeof head + data.size() + sizeof tail; }

  std::uint8_t head[16];
  vero::ByteView data;
  std::uint8_t tail[8];
};

using vero::Fd;

std::string errnoText(int err = errno) { return std::strerror(err); }

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

std::expected<Fd, std::string> boundSocket(int type, int port) {
  Fd fd(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected("cannot make a socket: " + errnoText());
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    return std::unexpected(fmt::format("cannot bind 127.0.0.1:{}: {}", port, errnoText()));
  return fd;
}

// The listener must keep its port while it is out of the listening state,
// which Linux guarantees only for a port bound by number. For a free port,
// a first socket finds one and holds it while the listener binds it by number.
std::expected<Fd, std::string> tcpListener(int port) {
  Fd finder;
  if (port == 0) {
    finder = TRY(boundSocket(SOCK_STREAM, 0));
    port = boundPort(finder.get());
  }
  Fd fd = TRY(boundSocket(SOCK_STREAM, port));
  if (::listen(fd.get(), 8) != 0)
    return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, errnoText()));
  return fd;
}

enum class Wait { ready, woken, timedOut };

// Waits for events on fd (or only for the wake-up when fd < 0) until the
// deadline (none: forever).
Wait waitFor(int fd, short events, int wake, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
    int ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      ms = int(std::max<std::int64_t>(0, left.count()));
    }
    const int r = ::poll(p, fd >= 0 ? 2 : 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (p[0].revents) return Wait::woken;
    if (r > 0) return Wait::ready;
    if (deadline && Clock::now() >= *deadline) return Wait::timedOut;
    if (r < 0) return Wait::woken;  // poll itself failed: treat as the end
  }
}

vero::Bytes headerFrame(std::uint32_t size) {
  vero::Bytes payload(64, 0);
  vero::putLe32(&payload[16], size);
  return vero::EncodeFrame("STNC", payload, 0);
}

// Which "once" faults have fired.
struct OnceFaults {
  bool drop = false;
  bool stall = false;
  bool badChecksum = false;
  bool wrongOffset = false;
};

}  // namespace

struct Simulator::Impl {
  Options opt;
  vero::Bytes list;
  Fd listener;
  Fd udp;
  Fd wake;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  Record rec;                     // guarded by mu
  Faults faults;                  // guarded by mu
  OnceFaults once;                // guarded by mu
  bool keepaliveAnswering = true; // guarded by mu

  std::mutex stopMu;
  bool stopped = false;           // guarded by stopMu
  std::jthread tcpThread;
  std::jthread udpThread;

  template <typename F>
  void update(F&& f) {
    {
      std::lock_guard lock(mu);
      f(rec);
    }
    changed.notify_all();
  }

  template <typename... Args>
  void log(fmt::format_string<Args...> format, Args&&... args) const {
    if (opt.log) opt.log(fmt::format(format, std::forward<Args>(args)...));
  }

  void tcpLoop();
  void udpLoop();
};

namespace {

// One accepted TCP connection, served on the TCP thread until either side
// ends it.
class Connection {
 public:
  Connection(Simulator::Impl& sim, Fd fd, int number, Faults faults, bool ownFaults)
      : sim_(sim), fd_(std::move(fd)), n_(number), f_(std::move(faults)) {
    if (ownFaults) local_.emplace();
  }
  // The end of the stream goes out before the close, so that the other side
  // reads a clean end even when a request of its own is still unread here
  // (closing with unread data would send a reset instead).
  ~Connection() { ::shutdown(fd_.get(), SHUT_WR); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void serve() {
    if (f_.closeOnAccept) {
      sim_.log("connection {}: closed at once (close-on-accept)", n_);
      return;
    }
    if (f_.silent) sim_.log("connection {}: staying silent (silent)", n_);
    vero::Bytes chunk(65536);
    for (;;) {
      if (waitFor(fd_.get(), POLLIN, sim_.wake.get(), std::nullopt) == Wait::woken) return;
      const ssize_t got = ::recv(fd_.get(), chunk.data(), chunk.size(), 0);
      if (got == 0) {
        sim_.log("connection {}: closed by the other side after {} chunk request{}", n_, chunks_,
                 chunks_ == 1 ? "" : "s");
        return;
      }
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        sim_.log("connection {}: receive failed: {}", n_, errnoText());
        return;
      }
      in_.insert(in_.end(), chunk.begin(), chunk.begin() + got);
      if (!takeFrames()) return;
    }
  }

 private:
  // Cuts every complete frame out of in_ and handles it; false ends the connection.
  bool takeFrames() {
    std::size_t pos = 0;
    bool go = true;
    while (go && in_.size() - pos >= headerBytes) {
      const vero::ByteView head(in_.data() + pos, headerBytes);
      if (head[0] != '<' || head[1] != 'h' || head[11] != '>') {
        sim_.log("connection {}: out of step ({}); closing", n_, vero::Hex(head, 32));
        return false;
      }
      const std::uint32_t len = vero::le32(head, 6);
      if (len > vero::maxFramePayload) {
        sim_.log("connection {}: a frame of {} bytes; closing", n_, len);
        return false;
      }
      if (in_.size() - pos < len + 20u) break;
      const vero::ByteView raw(in_.data() + pos, len + 20u);
      pos += raw.size();
      if (sim_.opt.keepFrames)
        sim_.update([&](Record& r) { r.connections[n_ - 1].frames.emplace_back(raw.begin(), raw.end()); });
      go = handle(raw);
    }
    in_.erase(in_.begin(), in_.begin() + std::ptrdiff_t(pos));
    return go;
  }

  bool handle(vero::ByteView raw) {
    const std::string tag = vero::asText(raw.subspan(2, 4));
    const vero::ByteView payload = raw.subspan(headerBytes, raw.size() - 20);
    const vero::ByteView trailer = raw.subspan(raw.size() - 8);
    if (trailer[0] != '<' || trailer[7] != '>' || vero::asText(trailer.subspan(1, 4)) != tag) {
      sim_.log("connection {}: a {} frame with a bad trailer; closing", n_, tag);
      return false;
    }
    if (vero::le16(trailer, 5) != vero::Checksum(payload)) {
      sim_.log("connection {}: a {} frame failed its checksum; ignored", n_, tag);
      return true;
    }
    if (f_.silent || stalled_) return true;
    if (tag == "STCP" && payload.size() == 8) return hello();
    if (tag == "STNC" && payload.size() == 64) return read(payload);
    if (tag == "STCP" && payload.size() == 4) return chunk(vero::le32(payload, 0));
    sim_.log("connection {}: ignored a {} frame of {} bytes", n_, tag, payload.size());
    return true;
  }

  bool hello() {
    vero::Bytes reply = {0, 0, 0, 0, 6, 9, 0, 0};
    if (sim_.opt.model == Model::MyChron5) reply[5] = 0x19;
    if (f_.helloUnfamiliar) reply[5] = 8;
    if (sim_.opt.helloReply) reply = *sim_.opt.helloReply;
    sim_.log("connection {}: HELLO, answered {}{}", n_, vero::Hex(reply, 8),
             f_.helloUnfamiliar && !sim_.opt.helloReply ? " (hello=unfamiliar)" : "");
    return send(vero::EncodeFrame("STCP", reply, 0));
  }

  bool read(vero::ByteView payload) {
    const std::uint16_t opcode = vero::le16(payload, 8);
    std::string path;
    if (opcode == 2) {
      const auto field = payload.subspan(32, 32);
      path = vero::asText(field.first(std::size_t(std::ranges::find(field, 0) - field.begin())));
    } else if (opcode != 36) {
      sim_.log("connection {}: a read request with opcode {}; ignored", n_, opcode);
      return true;
    }
    sim_.update([&](Record& r) { r.connections[n_ - 1].requests.push_back(path); });
    isList_ = opcode == 36;
    faulty_ = !isList_ || f_.faultsOnList;
    firstChunk_ = true;
    file_ = isList_ ? &sim_.list : nullptr;
    for (const auto& s : sim_.opt.sessions)
      if (!isList_ && "1:/mem/" + s.name == path) file_ = &s.data;
    const std::string label = isList_ ? "the session list" : path;
    if (!file_) {
      // An empty file, as far as the client can tell: two headers of size 0.
      sim_.log("connection {}: read {}: no such file, announced as empty", n_, label);
      file_ = &empty_;
      return send(headerFrame(0)) && send(headerFrame(0));
    }
    std::uint32_t announced = std::uint32_t(file_->size());
    if (faulty_ && f_.hugeSize) announced = hugeAnnounced;
    sim_.log("connection {}: read {}, {} bytes{}{}", n_, label, file_->size(),
             announced != file_->size() ? fmt::format(", announced as {} (huge-size)", announced) : "",
             f_.sizeZeroHeader ? " after a header of size 0 (size-zero-header)" : "");
    if (f_.sizeZeroHeader && !send(headerFrame(0))) return false;
    return send(headerFrame(announced));
  }

  bool chunk(std::uint32_t offset) {
    ++chunks_;
    sim_.update([&](Record& r) {
      r.connections[n_ - 1].offsets.push_back(offset);
      ++r.chunkRequests;
    });
    if (!file_) {
      sim_.log("connection {}: a chunk request for byte {} before any read request; ignored", n_, offset);
      return true;
    }
    const bool first = std::exchange(firstChunk_, false);
    if (faulty_) ++faultyChunks_;
    if (faulty_ && f_.stallAfter && faultBytes_ >= *f_.stallAfter && fire(&OnceFaults::stall)) {
      sim_.log("connection {}: no more answers after {} bytes of file data (stall-after)", n_, faultBytes_);
      stalled_ = true;
      return true;
    }
    std::uint32_t answer = offset;
    if (faulty_ && f_.restartAtZero && first && offset != 0) {
      sim_.log("connection {}: asked for byte {}, starting again from 0 (restart-at-zero)", n_, offset);
      answer = 0;
    }
    if (faulty_ && f_.wrongOffset && faultyChunks_ == *f_.wrongOffset && fire(&OnceFaults::wrongOffset)) {
      answer = offset + 1;
      sim_.log("connection {}: asked for byte {}, answered for byte {} (wrong-offset)", n_, offset, answer);
    }
    if (faulty_ && f_.chunkDelay.count() > 0 &&
        waitFor(-1, 0, sim_.wake.get(), Clock::now() + f_.chunkDelay) == Wait::woken)
      return false;

    const std::size_t from = std::min<std::size_t>(answer, file_->size());
    const std::size_t n = std::min(sim_.opt.chunk, file_->size() - from);
    dataFrame frame(answer, vero::ByteView(*file_).subspan(from, n));
    if (faulty_ && f_.badChecksum && ++dataFrames_ == *f_.badChecksum && fire(&OnceFaults::badChecksum)) {
      frame.tail[5] ^= 0x01;
      sim_.log("connection {}: data frame {} sent with a wrong checksum (bad-checksum)", n_, dataFrames_);
    }
    if (faulty_) {
      if (auto cut = dropPoint(n)) {
        // The frame that reaches the count goes out only up to that byte of data.
        const std::size_t wire = *cut == n ? frame.size() : *cut == 0 ? 0 : headerBytes + 4 + *cut;
        send(frame, wire);
        addData(*cut);
        sim_.log("connection {}: dropped after {} bytes of file data ({})", n_, faultBytes_,
                 dropOnce_ ? "drop-after" : "drop-every");
        return false;
      }
    }
    if (!send(frame, frame.size())) return false;
    addData(n);
    return true;
  }

  // How many of the next n data bytes go out before a drop fault closes the
  // connection, when one does.
  std::optional<std::size_t> dropPoint(std::size_t n) {
    std::optional<std::int64_t> limit = f_.dropEvery;
    dropOnce_ = false;
    if (f_.dropAfter && !fired(&OnceFaults::drop) && (!limit || *f_.dropAfter <= *limit)) {
      limit = f_.dropAfter;
      dropOnce_ = true;
    }
    if (!limit || faultBytes_ + std::int64_t(n) < *limit) return std::nullopt;
    if (dropOnce_) fire(&OnceFaults::drop);
    return std::size_t(std::max<std::int64_t>(0, *limit - faultBytes_));
  }

  void addData(std::size_t n) {
    if (faulty_) faultBytes_ += std::int64_t(n);
    sim_.update([&](Record& r) { r.connections[n_ - 1].dataBytes += std::int64_t(n); });
  }

  bool fired(bool OnceFaults::*flag) {
    if (local_) return (*local_).*flag;
    std::lock_guard lock(sim_.mu);
    return sim_.once.*flag;
  }

  // Marks a "once" fault as fired; false when it already had.
  bool fire(bool OnceFaults::*flag) {
    if (local_) return !std::exchange((*local_).*flag, true);
    std::lock_guard lock(sim_.mu);
    return !std::exchange(sim_.once.*flag, true);
  }

  // Sends the first wire bytes of a data frame, straight from the file's
  // own bytes between the frame's header and trailer.
  bool send(const dataFrame& frame, std::size_t wire) {
    iovec parts[3] = {{const_cast<std::uint8_t*>(frame.head), sizeof frame.head},
                      {const_cast<std::uint8_t*>(frame.data.data()), frame.data.size()},
                      {const_cast<std::uint8_t*>(frame.tail), sizeof frame.tail}};
    std::size_t first = 0;
    for (std::size_t i = 0, left = wire; i < 3; ++i) {
      parts[i].iov_len = std::min(parts[i].iov_len, left);
      left -= parts[i].iov_len;
    }
    while (first < 3) {
      if (parts[first].iov_len == 0) {
        ++first;
        continue;
      }
      msghdr msg{};
      msg.msg_iov = parts + first;
      msg.msg_iovlen = 3 - first;
      ssize_t sent = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          sim_.log("connection {}: send failed: {}", n_, errnoText());
          return false;
        }
        if (waitFor(fd_.get(), POLLOUT, sim_.wake.get(), std::nullopt) == Wait::woken) return false;
        continue;
      }
      for (auto done = std::size_t(sent); first < 3 && done > 0; ) {
        const std::size_t step = std::min(done, parts[first].iov_len);
        parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + step;
        parts[first].iov_len -= step;
        done -= step;
        if (parts[first].iov_len == 0) ++first;
      }
    }
    return true;
  }

  // Sends all of bytes; false when the peer is gone or the simulator stops.
  bool send(vero::ByteView bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent >= 0) {
        bytes = bytes.subspan(std::size_t(sent));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        sim_.log("connection {}: send failed: {}", n_, errnoText());
        return false;
      }
      if (waitFor(fd_.get(), POLLOUT, sim_.wake.get(), std::nullopt) == Wait::woken) return false;
    }
    return true;
  }

  Simulator::Impl& sim_;
  Fd fd_;
  const int n_;
  const Faults f_;
  std::optional<OnceFaults> local_;  // set when this connection has faults of its own
  vero::Bytes in_;
  const vero::Bytes empty_;

  // The file being read and what has happened on this connection.
  const vero::Bytes* file_ = nullptr;
  bool isList_ = false;
  bool faulty_ = false;   // the data faults apply to file_
  bool firstChunk_ = false;
  bool stalled_ = false;
  bool dropOnce_ = false;
  std::int64_t chunks_ = 0;
  int faultyChunks_ = 0;
  int dataFrames_ = 0;
  std::int64_t faultBytes_ = 0;
};

}  // namespace

void Simulator::Impl::tcpLoop() {
  for (;;) {
    if (waitFor(listener.get(), POLLIN, wake.get(), std::nullopt) == Wait::woken) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    Fd conn(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (conn.get() < 0) {
      // Out of descriptors, say: do not spin on a listener that stays readable.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED &&
          waitFor(-1, 0, wake.get(), Clock::now() + std::chrono::milliseconds(50)) == Wait::woken)
        return;
      continue;
    }
    // One connection at a time: out of the listening state the port stays
    // bound and the kernel refuses every other connect.
    ::shutdown(listener.get(), SHUT_RDWR);
    const int one = 1;
    ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    int n = 0;
    Faults f;
    bool own = false;
    update([&](Record& r) {
      n = ++r.accepted;
      r.connections.emplace_back();
      r.connectionOpen = true;
      auto it = opt.connectionFaults.find(n);
      own = it != opt.connectionFaults.end();
      f = own ? it->second : faults;
    });
    log("connection {} from 127.0.0.1:{}", n, ntohs(peer.sin_port));
    Connection(*this, std::move(conn), n, f, own).serve();

    const bool listening = ::listen(listener.get(), 8) == 0;
    if (!listening) log("cannot listen again: {}", errnoText());
    update([&](Record& r) {
      r.connections[n - 1].open = false;
      r.connectionOpen = false;
    });
    if (!listening) return;
  }
}

void Simulator::Impl::udpLoop() {
  std::uint8_t buf[2048];
  vero::Bytes reply(keepaliveReplyBytes, 0);
  reply[0] = std::uint8_t(keepaliveReplyBytes);
  if (opt.keepaliveReply) reply = *opt.keepaliveReply;
  const bool answers = opt.keepaliveReply || opt.model == Model::MyChron5S;
  bool first = true;
  for (;;) {
    if (waitFor(udp.get(), POLLIN, wake.get(), std::nullopt) == Wait::woken) return;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t got = ::recvfrom(udp.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (got < 0) continue;
    const vero::Bytes datagram(buf, buf + got);
    bool answer = false;
    update([&](Record& r) {
      r.keepalives.push_back(datagram);
      answer = answers && keepaliveAnswering && vero::asText(datagram) == "aim-ka";
    });
    if (std::exchange(first, false))
      log("keepalive from 127.0.0.1:{}, {}", ntohs(from.sin_port), answer ? "answering" : "not answering");
    if (answer &&
        ::sendto(udp.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len) >= 0)
      update([](Record& r) { ++r.keepaliveReplies; });
  }
}

std::expected<std::unique_ptr<Simulator>, std::string> Simulator::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->opt = std::move(options);
  impl->opt.chunk = std::max<std::size_t>(1, impl->opt.chunk);
  impl->faults = impl->opt.faults;
  const std::string list = sessionList(impl->opt);
  impl->list.assign(list.begin(), list.end());
  impl->wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (impl->wake.get() < 0) return std::unexpected("cannot make an eventfd: " + errnoText());
  impl->listener = TRY(tcpListener(impl->opt.tcpPort));
  impl->udp = TRY(boundSocket(SOCK_DGRAM, impl->opt.udpPort));
  const int tcp = boundPort(impl->listener.get());
  const int udp = boundPort(impl->udp.get());
  impl->tcpThread = std::jthread([p = impl.get()] { p->tcpLoop(); });
  impl->udpThread = std::jthread([p = impl.get()] { p->udpLoop(); });
  return std::make_unique<Simulator>(Passkey(), std::move(impl), tcp, udp);
}

Simulator::Simulator(Passkey, std::unique_ptr<Impl> impl, int tcpPort, int udpPort)
    : impl_(std::move(impl)), tcpPort_(tcpPort), udpPort_(udpPort) {}

Simulator::~Simulator() { stop(); }

std::string Simulator::device() const { return fmt::format("127.0.0.1:{}", tcpPort_); }

void Simulator::stop() {
  std::lock_guard lock(impl_->stopMu);
  if (std::exchange(impl_->stopped, true)) return;
  const std::uint64_t one = 1;
  (void)!::write(impl_->wake.get(), &one, sizeof one);
  if (impl_->tcpThread.joinable()) impl_->tcpThread.join();
  if (impl_->udpThread.joinable()) impl_->udpThread.join();
  impl_->listener.reset();
  impl_->udp.reset();
}

Record Simulator::record() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rec;
}

bool Simulator::waitUntil(const std::function<bool(const Record&)>& pred,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->rec); });
}

void Simulator::setFaults(const Faults& faults) {
  std::lock_guard lock(impl_->mu);
  impl_->faults = faults;
  impl_->once = {};
}

void Simulator::setKeepaliveAnswering(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->keepaliveAnswering = on;
}

}  // namespace sim
