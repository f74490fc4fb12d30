// One simulated TCP connection: the logger's framed protocol as it serves a
// HELLO, a read request and the chunk requests that follow, asking the
// connection's FaultInjector at each step whether a fault changes the answer.
// Runs on the simulator's TCP thread.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "link/frame.h"
#include "link/mychron.h"
#include "sim_inject.h"
#include "sim_internal.h"

namespace sim {
namespace {

using vero::Fd;

constexpr std::size_t headerBytes = 12;

// A data frame as three pieces: header and offset, the file's own bytes (not
// copied: large chunks at loopback speed are what the download benchmark
// measures the client by), and the trailer with the checksum.
struct DataFrame {
  DataFrame(std::uint32_t offset, vero::ByteView bytes) : data(bytes) {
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

vero::Bytes headerFrame(std::uint32_t size) {
  vero::Bytes payload(64, 0);
  vero::putLe32(&payload[16], size);
  return vero::EncodeFrame("STNC", payload, 0);
}

// One accepted TCP connection, served on the TCP thread until either side
// ends it.
class Connection {
 public:
  Connection(Simulator::Impl& sim, Fd fd, int number, Faults faults, bool ownFaults)
      : sim_(sim),
        fd_(std::move(fd)),
        n_(number),
        inject_(sim, number, std::move(faults), ownFaults),
        f_(inject_.InjectedFaults()) {}
  // The end of the stream goes out before the close, so that the other side
  // reads a clean end even when a request of its own is still unread here
  // (closing with unread data would send a reset instead).
  ~Connection() { ::shutdown(fd_.get(), SHUT_WR); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void ServeClient() {
    if (f_.closeOnAccept) {
      sim_.Log("connection {}: closed at once (close-on-accept)", n_);
      return;
    }
    if (f_.silent) sim_.Log("connection {}: staying silent (silent)", n_);
    if (sim_.opt.replay && !replayAccept()) return;
    vero::Bytes chunk(65536);
    for (;;) {
      if (waitFor(fd_.get(), POLLIN, sim_.wake.get(), std::nullopt) == Wait::Woken) return;
      const ssize_t got = ::recv(fd_.get(), chunk.data(), chunk.size(), 0);
      if (got == 0) {
        sim_.Log("connection {}: closed by the other side after {} chunk request{}", n_, chunks_,
                 chunks_ == 1 ? "" : "s");
        return;
      }
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        sim_.Log("connection {}: receive failed: {}", n_, errnoText());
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
        sim_.Log("connection {}: out of step ({}); closing", n_, vero::Hex(head, 32));
        return false;
      }
      const std::uint32_t len = vero::le32(head, 6);
      if (len > vero::maxFramePayload) {
        sim_.Log("connection {}: a frame of {} bytes; closing", n_, len);
        return false;
      }
      if (in_.size() - pos < len + 20u) break;
      const vero::ByteView raw(in_.data() + pos, len + 20u);
      pos += raw.size();
      if (sim_.opt.keepFrames)
        sim_.Update([&](Record& r) { r.connections[n_ - 1].frames.emplace_back(raw.begin(), raw.end()); });
      go = handle(raw);
    }
    in_.erase(in_.begin(), in_.begin() + std::ptrdiff_t(pos));
    return go;
  }

  // Takes the next captured connection (the first again once all were
  // played) and does what its logger did before any request; false when it
  // closed the connection.
  bool replayAccept() {
    const auto& captured = sim_.opt.replay->connections;
    if (captured.empty()) return true;
    const std::size_t number = sim_.replayNext++ % captured.size();
    replay_ = &captured[number];
    sim_.Log("connection {}: replay: as captured connection {} of {}", n_, number + 1, captured.size());
    if (replay_->onAccept.close)
      sim_.Log("connection {}: replay: the captured logger closed this connection at once", n_);
    return play(replay_->onAccept);
  }

  // The captured answer to this request on this connection: the next one
  // made after the last request answered, else (asked more often than
  // captured) the latest one before it.
  bool replayed(vero::ByteView raw) {
    const std::string what = fmt::format("{} {} B", vero::asText(raw.subspan(2, 4)), raw.size() - 20);
    const auto same = [&](const ReplayExchange& e) { return std::ranges::equal(e.request, raw); };
    const ReplayExchange* found = nullptr;
    if (replay_) {
      const auto& all = replay_->exchanges;
      const auto ahead = std::find_if(all.begin() + std::ptrdiff_t(at_), all.end(), same);
      if (ahead != all.end()) {
        found = &*ahead;
        at_ = std::size_t(ahead - all.begin()) + 1;
      } else if (auto before = std::find_if(all.rbegin() + std::ptrdiff_t(all.size() - at_), all.rend(), same);
                 before != all.rend()) {
        found = &*before;
        sim_.Log("connection {}: replay: {} asked more often than captured; answering as the last time", n_, what);
      }
    }
    if (!found) {
      // The most likely answer of a real logger to what it does not know.
      sim_.Log("connection {}: replay: no captured answer to {}: {}; staying silent", n_, what, vero::Hex(raw, 96));
      return true;
    }
    std::size_t bytes = 0;
    for (const auto& p : found->answer.pieces) bytes += p.bytes.size();
    sim_.Log("connection {}: replay: {} answered with {} bytes{}", n_, what, bytes,
             found->answer.close ? ", then closed" : "");
    return play(found->answer);
  }

  bool play(const ReplayAnswer& a) {
    for (const auto& p : a.pieces) {
      if (sim_.opt.replay->timing && p.pause.count() > 0 &&
          waitFor(-1, 0, sim_.wake.get(), Clock::now() + p.pause) == Wait::Woken)
        return false;
      if (!send(p.bytes)) return false;
    }
    return !a.close;
  }

  bool handle(vero::ByteView raw) {
    if (sim_.opt.replay) return replayed(raw);
    const std::string tag = vero::asText(raw.subspan(2, 4));
    const vero::ByteView payload = raw.subspan(headerBytes, raw.size() - 20);
    const vero::ByteView trailer = raw.subspan(raw.size() - 8);
    if (trailer[0] != '<' || trailer[7] != '>' || vero::asText(trailer.subspan(1, 4)) != tag) {
      sim_.Log("connection {}: a {} frame with a bad trailer; closing", n_, tag);
      return false;
    }
    if (vero::le16(trailer, 5) != vero::Checksum(payload)) {
      sim_.Log("connection {}: a {} frame failed its checksum; ignored", n_, tag);
      return true;
    }
    if (f_.silent || stalled_) return true;
    if (tag == "STCP" && payload.size() == 8) return hello();
    if (tag == "STNC" && payload.size() == 64) return read(payload);
    if (tag == "STCP" && payload.size() == 4) return chunk(vero::le32(payload, 0));
    sim_.Log("connection {}: ignored a {} frame of {} bytes", n_, tag, payload.size());
    return true;
  }

  bool hello() {
    vero::Bytes reply = {0, 0, 0, 0, 6, 9, 0, 0};
    if (sim_.opt.model == Model::MyChron5) reply[5] = 0x19;
    if (f_.helloUnfamiliar) reply[5] = 8;
    if (sim_.opt.helloReply) reply = *sim_.opt.helloReply;
    sim_.Log("connection {}: HELLO, answered {}{}", n_, vero::Hex(reply, 8),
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
      sim_.Log("connection {}: a read request with opcode {}; ignored", n_, opcode);
      return true;
    }
    sim_.Update([&](Record& r) { r.connections[n_ - 1].requests.push_back(path); });
    isList_ = opcode == 36;
    inject_.StartFile(isList_);
    firstChunk_ = true;
    file_ = isList_ ? &sim_.list : nullptr;
    // The logger sees only the path the request carries, which is cut to
    // the request's field: a longer one is found by its start.
    for (const auto& s : sim_.opt.sessions) {
      if (!isList_ && vero::SessionPath(s.name).substr(0, vero::maxReadPath) == path) {
        file_ = &s.data;
        break;
      }
    }
    const std::string label = isList_ ? "the session list" : path;
    if (!file_) {
      // An empty file, as far as the client can tell: two headers of size 0.
      sim_.Log("connection {}: read {}: no such file, announced as empty", n_, label);
      file_ = &empty_;
      return send(headerFrame(0)) && send(headerFrame(0));
    }
    const std::uint32_t announced = inject_.Announced(std::uint32_t(file_->size()));
    sim_.Log("connection {}: read {}, {} bytes{}{}", n_, label, file_->size(),
             announced != file_->size() ? fmt::format(", announced as {} (huge-size)", announced) : "",
             f_.sizeZeroHeader ? " after a header of size 0 (size-zero-header)" : "");
    // A size of 0 in the first header means the size follows in a second
    // one, so an empty file gets two headers of size 0.
    if ((f_.sizeZeroHeader || announced == 0) && !send(headerFrame(0))) return false;
    return send(headerFrame(announced));
  }

  bool chunk(std::uint32_t offset) {
    ++chunks_;
    sim_.Update([&](Record& r) {
      r.connections[n_ - 1].offsets.push_back(offset);
      ++r.chunkRequests;
    });
    if (!file_) {
      sim_.Log("connection {}: a chunk request for byte {} before any read request; ignored", n_, offset);
      return true;
    }
    const bool first = std::exchange(firstChunk_, false);
    if (inject_.StallNow()) {
      stalled_ = true;
      return true;
    }
    const std::uint32_t answer = inject_.AnswerOffset(offset, first);
    if (!inject_.Delay()) return false;

    const std::size_t from = std::min<std::size_t>(answer, file_->size());
    const std::size_t n = std::min(sim_.opt.chunk, file_->size() - from);
    vero::ByteView data = vero::ByteView(*file_).subspan(from, n);
    vero::Bytes flipped;
    if (auto at = inject_.FlipAt(from, n)) {
      flipped.assign(data.begin(), data.end());
      flipped[*at - from] ^= 0xFF;
      data = flipped;
    }
    DataFrame frame(answer, data);
    if (inject_.CorruptNextFrame()) frame.tail[5] ^= 0x01;
    if (auto cut = inject_.DropPoint(n)) {
      // The frame that reaches the count goes out only up to that byte of data.
      const std::size_t wire = *cut == n ? frame.size() : *cut == 0 ? 0 : headerBytes + 4 + *cut;
      send(frame, wire);
      addData(*cut);
      inject_.LogDrop();
      return false;
    }
    if (!send(frame, frame.size())) return false;
    addData(n);
    return true;
  }

  void addData(std::size_t n) {
    inject_.Sent(n);
    sim_.Update([&](Record& r) { r.connections[n_ - 1].dataBytes += std::int64_t(n); });
  }

  // Sends the first wire bytes of a data frame, straight from the file's
  // own bytes between the frame's header and trailer.
  bool send(const DataFrame& frame, std::size_t wire) {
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
          sim_.Log("connection {}: send failed: {}", n_, errnoText());
          return false;
        }
        if (waitFor(fd_.get(), POLLOUT, sim_.wake.get(), std::nullopt) == Wait::Woken) return false;
        continue;
      }
      for (auto done = std::size_t(sent); first < 3 && done > 0;) {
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
        sim_.Log("connection {}: send failed: {}", n_, errnoText());
        return false;
      }
      if (waitFor(fd_.get(), POLLOUT, sim_.wake.get(), std::nullopt) == Wait::Woken) return false;
    }
    return true;
  }

  Simulator::Impl& sim_;
  Fd fd_;
  const int n_;
  FaultInjector inject_;
  const Faults& f_;
  vero::Bytes in_;
  const vero::Bytes empty_;

  // The file being read and what has happened on this connection.
  const vero::Bytes* file_ = nullptr;
  bool isList_ = false;
  bool firstChunk_ = false;
  bool stalled_ = false;
  std::int64_t chunks_ = 0;

  // With a replay: the captured connection this one plays, and how far.
  const ReplayConnection* replay_ = nullptr;
  std::size_t at_ = 0;  // the exchange after the last one answered
};

}  // namespace

void serveConnection(Simulator::Impl& sim, Fd fd, int number, Faults faults, bool ownFaults) {
  Connection(sim, std::move(fd), number, std::move(faults), ownFaults).ServeClient();
}

}  // namespace sim
