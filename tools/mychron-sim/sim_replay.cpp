// Reading a capture into a Replay: the packets are taken apart down to their
// TCP and UDP payloads, each TCP connection's two byte streams are rebuilt in
// sequence order (a retransmitted byte counts once), and the client's stream
// is cut into frames. The logger is the side that received the SYN; without
// one, the side on port 2000, else the side that did not speak first. A SYN
// on the ends of a connection already used starts a new one.
#include "sim_replay.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "base/fd.h"
#include "link/frame.h"

namespace sim {
namespace {

using std::chrono::microseconds;

constexpr std::uint8_t finFlag = 0x01, synFlag = 0x02, rstFlag = 0x04, ackFlag = 0x10;

struct Packet {
  microseconds when;
  std::uint32_t src, dst;
  std::uint16_t sport, dport;
  std::uint8_t proto;
  std::uint8_t flags = 0;
  std::uint32_t seq = 0;
  vero::ByteView payload;
};

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t(be16(p)) << 16 | be16(p + 2); }

// Why a record is refused; the caller adds the record's number.
using Malformed = std::string;

// The IPv4 packet inside one record; nothing for traffic that is not TCP or
// UDP over IPv4 (ARP, IPv6, fragments after the first), which is no part of
// a logger's exchange.
std::expected<std::optional<Packet>, Malformed> parse(int linktype, const pcap_pkthdr& h, const std::uint8_t* data) {
  std::size_t n = h.caplen;
  if (linktype == DLT_EN10MB) {
    if (n < 14) return std::unexpected(fmt::format("an Ethernet record of {} bytes is shorter than its header", n));
    if (be16(data + 12) != 0x0800) return std::nullopt;
    data += 14;
    n -= 14;
  } else if (linktype == DLT_LINUX_SLL) {
    if (n < 16) return std::unexpected(fmt::format("a Linux cooked record of {} bytes is shorter than its header", n));
    if (be16(data + 14) != 0x0800) return std::nullopt;
    data += 16;
    n -= 16;
  }
  if (n == 0) return std::unexpected(Malformed("the record holds no packet"));
  if (data[0] >> 4 != 4) return std::nullopt;
  if (n < 20) return std::unexpected(fmt::format("an IPv4 header cut short at {} bytes", n));
  const std::size_t ihl = std::size_t(data[0] & 15) * 4;
  const std::size_t total = be16(data + 2);
  if (ihl < 20) return std::unexpected(fmt::format("an IPv4 header length of {} bytes, below 20", ihl));
  if (total < ihl)
    return std::unexpected(fmt::format("an IPv4 total length of {} bytes, below its header's {}", total, ihl));
  if (total > n)
    return std::unexpected(
        fmt::format("an IPv4 total length of {} bytes runs past the {} bytes the record holds", total, n));
  if ((be16(data + 6) & 0x1fff) != 0) return std::nullopt;  // a later fragment
  Packet p{.when = microseconds(std::int64_t(h.ts.tv_sec) * 1000000 + h.ts.tv_usec),
           .src = be32(data + 12),
           .dst = be32(data + 16),
           .sport = 0,
           .dport = 0,
           .proto = data[9]};
  const std::uint8_t* l4 = data + ihl;
  const std::size_t l4len = total - ihl;
  if (p.proto == 6) {
    if (l4len < 20) return std::unexpected(fmt::format("a TCP header cut short at {} bytes", l4len));
    const std::size_t off = std::size_t(l4[12] >> 4) * 4;
    if (off < 20) return std::unexpected(fmt::format("a TCP data offset of {} bytes, below 20", off));
    if (off > l4len)
      return std::unexpected(fmt::format("a TCP data offset of {} bytes runs past the segment's {}", off, l4len));
    p.sport = be16(l4);
    p.dport = be16(l4 + 2);
    p.seq = be32(l4 + 4);
    p.flags = l4[13];
    p.payload = vero::ByteView(l4 + off, l4len - off);
    return p;
  }
  if (p.proto == 17) {
    if (l4len < 8) return std::unexpected(fmt::format("a UDP header cut short at {} bytes", l4len));
    const std::size_t length = be16(l4 + 4);
    if (length < 8) return std::unexpected(fmt::format("a UDP length of {} bytes, below its 8-byte header", length));
    if (length > l4len)
      return std::unexpected(
          fmt::format("a UDP length of {} bytes runs past the {} bytes of the datagram", length, l4len));
    p.sport = be16(l4);
    p.dport = be16(l4 + 2);
    p.payload = vero::ByteView(l4 + 8, length - 8);
    return p;
  }
  return std::nullopt;
}

using Endpoint = std::pair<std::uint32_t, std::uint16_t>;

// One side's bytes of a connection, in sequence order.
struct Direction {
  std::optional<std::uint32_t> next;  // the sequence number of the next new byte
  // Takes the new bytes of a segment; a resent byte counts once.
  vero::ByteView Fresh(const Packet& p) {
    if (!next) next = p.seq;
    const std::int32_t skip = std::int32_t(*next - p.seq);
    if (skip < 0) next = p.seq;  // a gap: take it as it comes
    const std::size_t from = skip > 0 ? std::size_t(skip) : 0;
    if (from >= p.payload.size()) return {};
    *next = p.seq + std::uint32_t(p.payload.size());
    return p.payload.subspan(from);
  }
};

struct Connection {
  Endpoint client, logger;
  Direction fromClient, fromLogger;
  vero::Bytes clientBytes;  // not yet cut into frames
  bool outOfStep = false;   // the client's bytes are not frames: nothing more is matched
  std::size_t number = 0;   // in Replay::connections
  // The answer being filled: none for the one before any request.
  std::optional<std::size_t> exchange;
  microseconds last{0};
  bool clientClosed = false;
  bool ended = false;  // either side sent FIN or RST
  bool used = false;   // any byte was seen
};

class Reader {
 public:
  explicit Reader(Replay& out) : out_(out) {}

  void Take(const Packet& p) {
    if (p.proto == 17) return udp(p);
    const Endpoint a{p.src, p.sport}, b{p.dst, p.dport};
    const auto key = std::minmax(a, b);
    auto found = byEnds_.find(key);
    // A SYN on ends whose connection has been used or ended is a new one.
    const bool opening = (p.flags & (synFlag | ackFlag)) == synFlag;
    if (found == byEnds_.end() || (opening && (conns_[found->second].used || conns_[found->second].ended))) {
      Connection c;
      if (opening) {
        c.client = a, c.logger = b;
      } else if (p.flags & synFlag) {
        c.client = b, c.logger = a;
      } else if (p.dport == 2000 || p.sport == 2000) {
        c.client = p.dport == 2000 ? a : b, c.logger = p.dport == 2000 ? b : a;
      } else {
        c.client = a, c.logger = b;  // the client speaks first
      }
      c.number = out_.connections.size();
      c.last = p.when;
      out_.connections.emplace_back();
      conns_.push_back(std::move(c));
      found = byEnds_.insert_or_assign(key, conns_.size() - 1).first;
    }
    Connection& c = conns_[found->second];
    if (p.flags & (finFlag | rstFlag)) c.ended = true;
    if (a == c.client) {
      vero::ByteView bytes = c.fromClient.Fresh(p);
      c.used |= !bytes.empty();
      c.clientBytes.insert(c.clientBytes.end(), bytes.begin(), bytes.end());
      cutRequests(c, p.when);
      if (p.flags & (finFlag | rstFlag)) c.clientClosed = true;
      return;
    }
    vero::ByteView bytes = c.fromLogger.Fresh(p);
    c.used |= !bytes.empty();
    ReplayAnswer& answer = current(c);
    if (!bytes.empty()) {
      answer.pieces.push_back({p.when - c.last, vero::Bytes(bytes.begin(), bytes.end())});
      c.last = p.when;
    }
    if ((p.flags & (finFlag | rstFlag)) && !c.clientClosed) answer.close = true;
  }

  // The connections that belong to the logger: when any client sent a
  // frame, those to the ends that such a connection reached (a capture of a
  // whole computer holds other traffic too).
  void Finish() {
    std::set<Endpoint> loggers;
    for (const auto& c : conns_)
      if (!out_.connections[c.number].exchanges.empty()) loggers.insert(c.logger);
    if (loggers.empty()) return;
    std::vector<ReplayConnection> kept;
    for (const auto& c : conns_)
      if (loggers.contains(c.logger)) kept.push_back(std::move(out_.connections[c.number]));
    out_.connections = std::move(kept);
  }

  bool SawLogger() const { return sawKeepalive_ || frames_ > 0; }

 private:
  ReplayAnswer& current(Connection& c) {
    ReplayConnection& rc = out_.connections[c.number];
    return c.exchange ? rc.exchanges[*c.exchange].answer : rc.onAccept;
  }

  void cutRequests(Connection& c, microseconds when) {
    std::size_t at = 0;
    while (!c.outOfStep && c.clientBytes.size() - at >= 12) {
      const std::uint8_t* head = c.clientBytes.data() + at;
      const std::uint32_t len = vero::le32(c.clientBytes, at + 6);
      if (head[0] != '<' || head[1] != 'h' || head[11] != '>' || len > vero::maxFramePayload) {
        c.outOfStep = true;
        break;
      }
      if (c.clientBytes.size() - at < len + 20u) break;
      auto& exchanges = out_.connections[c.number].exchanges;
      exchanges.push_back({vero::Bytes(head, head + len + 20), {}});
      c.exchange = exchanges.size() - 1;
      c.last = when;
      ++frames_;
      at += len + 20;
    }
    if (c.outOfStep) at = c.clientBytes.size();
    c.clientBytes.erase(c.clientBytes.begin(), c.clientBytes.begin() + std::ptrdiff_t(at));
  }

  void udp(const Packet& p) {
    if (p.payload.size() == 6 && vero::asText(p.payload) == "aim-ka") {
      kaLogger_ = Endpoint{p.dst, p.dport};
      sawKeepalive_ = true;
    } else if (kaLogger_ && Endpoint{p.src, p.sport} == *kaLogger_ && !out_.keepaliveReply) {
      out_.keepaliveReply = vero::Bytes(p.payload.begin(), p.payload.end());
    }
  }

  Replay& out_;
  std::vector<Connection> conns_;
  std::map<std::pair<Endpoint, Endpoint>, std::size_t> byEnds_;  // the latest connection on these ends
  std::optional<Endpoint> kaLogger_;
  bool sawKeepalive_ = false;
  std::size_t frames_ = 0;
};

// The replay of an open capture; takes the handle.
std::expected<Replay, std::string> readCapture(pcap_t* in, const std::string& name) {
  struct Closer {
    pcap_t* p;
    ~Closer() { pcap_close(p); }
  } closer{in};
  const int linktype = pcap_datalink(in);
  if (linktype != DLT_RAW && linktype != DLT_EN10MB && linktype != DLT_LINUX_SLL && linktype != DLT_IPV4)
    return std::unexpected(fmt::format("{}: link type {} is not raw IPv4 or Ethernet", name, linktype));
  // Every record is read first, so that the payload views stay valid.
  std::vector<std::pair<pcap_pkthdr, vero::Bytes>> records;
  for (;;) {
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    const int got = pcap_next_ex(in, &h, &data);
    if (got == PCAP_ERROR_BREAK) break;  // the end of the file
    if (got != 1) return std::unexpected(fmt::format("{}: record {}: {}", name, records.size() + 1, pcap_geterr(in)));
    records.emplace_back(*h, vero::Bytes(data, data + h->caplen));
  }
  Replay out;
  Reader r(out);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& [hdr, bytes] = records[i];
    auto p = parse(linktype, hdr, bytes.data());
    if (!p) return std::unexpected(fmt::format("{}: record {}: {}", name, i + 1, p.error()));
    if (*p) r.Take(**p);
  }
  if (!r.SawLogger())
    return std::unexpected(fmt::format("{}: no MyChron traffic in {} record{} (no request frame, no keepalive)", name,
                                       records.size(), records.size() == 1 ? "" : "s"));
  r.Finish();
  return out;
}

}  // namespace

std::expected<Replay, std::string> loadReplay(const std::filesystem::path& pcapFile) {
  const std::string name = pcapFile.string();
  // Opened without waiting, so that a FIFO in the file's place cannot block.
  vero::Fd fd(::open(pcapFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(fmt::format("cannot read the capture {}: {}", name, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(fmt::format("cannot read the capture {}: {}", name, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("the capture {} is not a regular file", name));
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  FILE* file = ::fdopen(fd.get(), "rb");
  if (!file) return std::unexpected(fmt::format("cannot read the capture {}: {}", name, std::strerror(errno)));
  (void)fd.release();  // the stream owns it now
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* in = pcap_fopen_offline(file, err);
  if (!in) {
    std::fclose(file);
    return std::unexpected(fmt::format("cannot read the capture {}: {}", name, err));
  }
  return readCapture(in, name);
}

std::expected<Replay, std::string> ParseReplay(vero::ByteView capture, const std::string& name) {
  if (capture.empty()) return std::unexpected(fmt::format("cannot read the capture {}: it is empty", name));
  FILE* file = ::fmemopen(const_cast<std::uint8_t*>(capture.data()), capture.size(), "rb");
  if (!file) return std::unexpected(fmt::format("cannot read the capture {}: {}", name, std::strerror(errno)));
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* in = pcap_fopen_offline(file, err);
  if (!in) {
    std::fclose(file);
    return std::unexpected(fmt::format("cannot read the capture {}: {}", name, err));
  }
  return readCapture(in, name);
}

}  // namespace sim
