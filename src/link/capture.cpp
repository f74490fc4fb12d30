// The pcap file and the flows written into it. The file is the classic pcap
// format: a 24-byte file header, then per packet a 16-byte record header and
// the packet, every field little-endian. Packets are raw IPv4 (no link
// layer); the headers are built here with their checksums, and a payload
// larger than one IPv4 packet can hold is cut into several segments.
#include "link/capture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "link/socket.h"

namespace vero {
namespace {

constexpr std::size_t ipHeader = 20;
constexpr std::size_t tcpHeader = 20;
constexpr std::size_t udpHeader = 8;
// An IPv4 packet is at most 65,535 bytes long, headers included.
constexpr std::size_t maxSegment = 65535 - ipHeader - tcpHeader;

constexpr std::uint8_t finFlag = 0x01, synFlag = 0x02, pshFlag = 0x08, ackFlag = 0x10;

constexpr std::size_t fileHeader = 24;
constexpr std::size_t recordHeader = 16;
// The largest packet a record holds whole, and the link type of raw IPv4.
constexpr std::uint32_t snapLength = 65535;
constexpr std::uint32_t linkTypeRaw = 101;

// The file header: the magic of microsecond times, version 2.4, no time
// zone offset.
std::array<std::uint8_t, fileHeader> pcapFileHeader() {
  std::array<std::uint8_t, fileHeader> h{};
  putLe32(&h[0], 0xA1B2C3D4);
  putLe16(&h[4], 2);
  putLe16(&h[6], 4);
  putLe32(&h[16], snapLength);
  putLe32(&h[20], linkTypeRaw);
  return h;
}

// Writes all of what iov holds, continuing after a short write; false with
// errno set when a write fails.
bool writeAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    auto left = std::size_t(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

std::atomic<std::size_t> stoppedCaptures{0};

void putBe16(std::uint8_t* out, std::uint16_t v) {
  out[0] = std::uint8_t(v >> 8);
  out[1] = std::uint8_t(v);
}

void putBe32(std::uint8_t* out, std::uint32_t v) {
  putBe16(out, std::uint16_t(v >> 16));
  putBe16(out + 2, std::uint16_t(v));
}

// The one's-complement sum of RFC 1071 over little-endian words; the sum
// of a byte string does not depend on the order of its words, so the folded
// result is the network-order checksum with its two bytes swapped. Only the
// last piece of a checksummed run may have an odd length.
std::uint64_t sumWords(const std::uint8_t* p, std::size_t n) {
  std::uint64_t sum = 0;
  for (; n >= 8; p += 8, n -= 8) {
    const ByteView w(p, 8);
    sum += std::uint64_t(le32(w, 0)) + le32(w, 4);
  }
  if (n >= 4) {
    sum += le32(ByteView(p, 4), 0);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    sum += std::uint32_t(p[0] | p[1] << 8);
    p += 2;
    n -= 2;
  }
  if (n) sum += p[0];
  return sum;
}

// Stores the checksum of a sum at out, in network order.
void putChecksum(std::uint8_t* out, std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  putLe16(out, std::uint16_t(~sum));
}

// The address this computer uses to reach peer: a UDP socket connected to
// it asks the routing table and sends nothing.
std::uint32_t localAddressFor(std::uint32_t peer, std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(peer);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&from), &len) != 0) {
    return 0;
  }
  return ntohl(from.sin_addr.s_addr);
}

std::filesystem::path withSuffix(const std::filesystem::path& path, int n) {
  if (n < 2) return path;
  std::filesystem::path out = path;
  out.replace_filename(fmt::format("{}-{}{}", path.stem().string(), n, path.extension().string()));
  return out;
}

// Every capture of the process, for CloseAll.
std::mutex everyMu;
std::vector<std::weak_ptr<PacketCapture>> every;

}  // namespace

PacketCapture::PacketCapture(std::filesystem::path path, Fd fd, std::uint64_t size)
    : path_(std::move(path)), fd_(std::move(fd)), size_(size) {}

PacketCapture::~PacketCapture() = default;

std::expected<std::shared_ptr<PacketCapture>, SystemError> PacketCapture::CreateExactly(
    const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(SystemError::FromErrno());
  // The file header at once, so that even an empty capture reads.
  auto header = pcapFileHeader();
  iovec iov{header.data(), header.size()};
  if (!writeAll(fd.get(), &iov, 1)) {
    SystemError err = SystemError::FromErrno();
    ::unlink(path.c_str());  // ours, made just now, and of no use
    return std::unexpected(err);
  }
  std::shared_ptr<PacketCapture> made(new PacketCapture(path, std::move(fd), header.size()));
  std::lock_guard lock(everyMu);
  std::erase_if(every, [](const auto& w) { return w.expired(); });
  every.push_back(made);
  return made;
}

void PacketCapture::CloseAll() {
  std::vector<std::shared_ptr<PacketCapture>> live;
  {
    std::lock_guard lock(everyMu);
    for (const auto& w : every) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (const auto& c : live) {
    std::vector<CaptureFlow*> flows;
    {
      std::lock_guard lock(c->mu_);
      flows = c->open_;
    }
    for (CaptureFlow* f : flows) f->close();
    std::lock_guard lock(c->mu_);
    c->closed_ = true;
  }
}

std::expected<std::shared_ptr<PacketCapture>, SystemError> PacketCapture::Create(const std::filesystem::path& path) {
  for (int n = 1;; ++n) {
    auto made = CreateExactly(withSuffix(path, n));
    if (made || made.error().code != EEXIST) return made;
  }
}

std::uint16_t PacketCapture::NextPort() {
  std::lock_guard lock(mu_);
  return port_++;
}

std::uint64_t PacketCapture::Packets() {
  std::lock_guard lock(mu_);
  return packets_;
}

std::optional<SystemError> PacketCapture::StoppedBy() {
  std::lock_guard lock(mu_);
  return stoppedBy_;
}

std::size_t PacketCapture::StoppedCaptures() { return stoppedCaptures.load(); }

// Under mu_. The part of a packet that made it to the disk is cut off, so
// that the file reads to its end.
void PacketCapture::stopAfter(int err) {
  closed_ = true;
  stoppedBy_ = SystemError::FromErrno(err);
  (void)::ftruncate(fd_.get(), off_t(size_));
  ++stoppedCaptures;
  Warnf("device", "The capture {} stopped after {} packet{}: {}.", path_.string(), packets_, packets_ == 1 ? "" : "s",
        stoppedBy_->Error());
}

void PacketCapture::Write(Proto p, const Endpoints& ends, bool outgoing, const TcpState& tcp, ByteView payload,
                          const timeval* at) {
  const std::size_t head = ipHeader + (p == Proto::Tcp ? tcpHeader : udpHeader);
  const std::size_t length = head + payload.size();
  timeval now{};
  if (at) {
    now = *at;
  } else {
    ::gettimeofday(&now, nullptr);
  }
  // The record header and the packet's headers, in one piece before the
  // payload; built before the lock is taken.
  std::array<std::uint8_t, recordHeader + ipHeader + tcpHeader> front{};
  putLe32(&front[0], std::uint32_t(now.tv_sec));
  putLe32(&front[4], std::uint32_t(now.tv_usec));
  putLe32(&front[8], std::uint32_t(length));
  putLe32(&front[12], std::uint32_t(length));

  std::uint8_t* ip = front.data() + recordHeader;
  const std::uint32_t src = outgoing ? ends.local : ends.peer;
  const std::uint32_t dst = outgoing ? ends.peer : ends.local;
  const std::uint16_t sport = outgoing ? ends.localPort : ends.peerPort;
  const std::uint16_t dport = outgoing ? ends.peerPort : ends.localPort;
  ip[0] = 0x45;
  putBe16(ip + 2, std::uint16_t(length));
  putBe16(ip + 6, 0x4000);  // don't fragment
  ip[8] = 64;
  ip[9] = std::uint8_t(p);
  putBe32(ip + 12, src);
  putBe32(ip + 16, dst);
  putChecksum(ip + 10, sumWords(ip, ipHeader));

  std::uint8_t* l4 = ip + ipHeader;
  const std::size_t l4len = length - ipHeader;
  putBe16(l4, sport);
  putBe16(l4 + 2, dport);
  std::uint8_t* sumAt;
  if (p == Proto::Tcp) {
    putBe32(l4 + 4, tcp.seq);
    putBe32(l4 + 8, tcp.ack);
    l4[12] = 5 << 4;
    l4[13] = tcp.flags;
    putBe16(l4 + 14, 65535);
    sumAt = l4 + 16;
  } else {
    putBe16(l4 + 4, std::uint16_t(l4len));
    sumAt = l4 + 6;
  }
  std::uint8_t pseudo[12];
  std::memcpy(pseudo, ip + 12, 8);
  pseudo[8] = 0;
  pseudo[9] = std::uint8_t(p);
  putBe16(pseudo + 10, std::uint16_t(l4len));
  putChecksum(sumAt, sumWords(pseudo, sizeof pseudo) + sumWords(l4, head - ipHeader) +
                         sumWords(payload.data(), payload.size()));
  if (p == Proto::Udp && sumAt[0] == 0 && sumAt[1] == 0) sumAt[0] = sumAt[1] = 0xFF;

  iovec iov[2] = {{front.data(), recordHeader + head}, {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (!writeAll(fd_.get(), iov, payload.empty() ? 1 : 2)) {
    stopAfter(errno);
    return;
  }
  size_ += recordHeader + length;
  ++packets_;
}

CaptureFlow::CaptureFlow(std::shared_ptr<PacketCapture> file, Kind k, std::string_view host, int port)
    : file_(std::move(file)), kind_(k) {
  auto addr = ipv4(host);
  if (addr) ends_.peer = std::uint32_t((*addr)[0]) << 24 | (*addr)[1] << 16 | (*addr)[2] << 8 | (*addr)[3];
  ends_.peerPort = std::uint16_t(port);
  ends_.local = localAddressFor(ends_.peer, ends_.peerPort);
  ends_.localPort = file_->NextPort();
  if (kind_ != Kind::Tcp) return;
  {
    std::lock_guard lock(file_->mu_);
    file_->open_.push_back(this);
  }
  // Sequence numbers that differ per stream, so that no two look alike.
  localSeq_ = std::uint32_t(ends_.localPort) << 16 | 0x1000;
  peerSeq_ = ~localSeq_;
  // The opening SYN acknowledges nothing: its acknowledgement number is 0.
  file_->Write(PacketCapture::Proto::Tcp, ends_, true, {localSeq_, 0, synFlag}, {});
  ++localSeq_;
  file_->Write(PacketCapture::Proto::Tcp, ends_, false, {peerSeq_, localSeq_, synFlag | ackFlag}, {});
  ++peerSeq_;
  segment(true, ackFlag, {});
}

CaptureFlow::~CaptureFlow() {
  if (kind_ != Kind::Tcp) return;
  close();
  std::lock_guard lock(file_->mu_);
  std::erase(file_->open_, this);
}

// Runs on the flow's own thread, or in CloseAll at the very end, when that
// thread writes no more: the process is ending.
void CaptureFlow::close() {
  std::lock_guard lock(mu_);
  writeHeld();
  if (std::exchange(closed_, true)) return;
  segment(true, finFlag | ackFlag, {});
  ++localSeq_;
  if (peerFin_) {
    file_->Write(PacketCapture::Proto::Tcp, ends_, false, {peerSeq_, localSeq_, ackFlag}, {});
    return;
  }
  file_->Write(PacketCapture::Proto::Tcp, ends_, false, {peerSeq_, localSeq_, finFlag | ackFlag}, {});
  ++peerSeq_;
  segment(true, ackFlag, {});
}

void CaptureFlow::segment(bool outgoing, std::uint8_t flags, ByteView payload, const timeval* at) {
  std::uint32_t& seq = outgoing ? localSeq_ : peerSeq_;
  const std::uint32_t ack = outgoing ? peerSeq_ : localSeq_;
  file_->Write(PacketCapture::Proto::Tcp, ends_, outgoing, {seq, ack, flags}, payload, at);
  seq += std::uint32_t(payload.size());
}

void CaptureFlow::Sent(ByteView bytes) {
  std::lock_guard lock(mu_);
  writeHeld();
  if (closed_) return;
  if (kind_ == Kind::Udp) {
    file_->Write(PacketCapture::Proto::Udp, ends_, true, {}, bytes);
    return;
  }
  for (std::size_t at = 0; at < bytes.size(); at += maxSegment) {
    segment(true, pshFlag | ackFlag, bytes.subspan(at, std::min(maxSegment, bytes.size() - at)));
  }
}

void CaptureFlow::Received(ByteView bytes) {
  std::lock_guard lock(mu_);
  writeHeld();
  received(bytes, nullptr);
}

// Under mu_.
void CaptureFlow::received(ByteView bytes, const timeval* when) {
  if (closed_) return;
  if (kind_ == Kind::Udp) {
    file_->Write(PacketCapture::Proto::Udp, ends_, false, {}, bytes, when);
    return;
  }
  for (std::size_t at = 0; at < bytes.size(); at += maxSegment) {
    segment(false, pshFlag | ackFlag, bytes.subspan(at, std::min(maxSegment, bytes.size() - at)), when);
  }
}

void CaptureFlow::Hold(const std::expected<std::size_t, SockError>& got, ByteView buffer) {
  if (!got) {
    Received(got, buffer);
    return;
  }
  if (*got == 0) return;
  std::lock_guard lock(mu_);
  if (closed_) return;
  HeldPiece piece{.size = *got, .at = {}};
  ::gettimeofday(&piece.at, nullptr);
  held_.insert(held_.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(*got));
  heldPieces_.push_back(piece);
}

void CaptureFlow::WriteHeld() {
  std::lock_guard lock(mu_);
  writeHeld();
}

// Under mu_.
void CaptureFlow::writeHeld() {
  std::size_t at = 0;
  for (const auto& piece : heldPieces_) {
    received(ByteView(held_).subspan(at, piece.size), &piece.at);
    at += piece.size;
  }
  held_.clear();
  heldPieces_.clear();
}

void CaptureFlow::Received(const std::expected<std::size_t, SockError>& got, ByteView buffer) {
  if (got) {
    Received(buffer.first(*got));
  } else if (got.error().Is(errPeerClosed)) {
    PeerClosed();
  }
}

void CaptureFlow::PeerClosed() {
  std::lock_guard lock(mu_);
  writeHeld();
  if (kind_ != Kind::Tcp || peerFin_ || closed_) return;
  peerFin_ = true;
  segment(false, finFlag | ackFlag, {});
  ++peerSeq_;
}

}  // namespace vero
