// Reading a capture into a Replay: the packets are taken apart down to their
// TCP and UDP payloads, each TCP connection's two byte streams are rebuilt in
// sequence order (a retransmitted byte counts once), and the client's stream
// is cut into frames. The logger is the side that received the SYN; without
// one, the side on port 2000, else the side that did not speak first.
#include "sim_replay.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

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

// The IPv4 packet inside one record, or nothing for anything else.
std::optional<Packet> parse(int linktype, const pcap_pkthdr& h, const std::uint8_t* data) {
  std::size_t n = h.caplen;
  if (linktype == DLT_EN10MB) {
    if (n < 14 || be16(data + 12) != 0x0800) return std::nullopt;
    data += 14;
    n -= 14;
  } else if (linktype == DLT_LINUX_SLL) {
    if (n < 16 || be16(data + 14) != 0x0800) return std::nullopt;
    data += 16;
    n -= 16;
  }
  if (n < 20 || data[0] >> 4 != 4) return std::nullopt;
  const std::size_t ihl = std::size_t(data[0] & 15) * 4;
  const std::size_t total = std::min<std::size_t>(be16(data + 2), n);
  if (ihl < 20 || total < ihl) return std::nullopt;
  Packet p{.when = microseconds(std::int64_t(h.ts.tv_sec) * 1000000 + h.ts.tv_usec),
           .src = be32(data + 12),
           .dst = be32(data + 16),
           .sport = 0,
           .dport = 0,
           .proto = data[9]};
  const std::uint8_t* l4 = data + ihl;
  const std::size_t l4len = total - ihl;
  if (p.proto == 6 && l4len >= 20) {
    const std::size_t off = std::size_t(l4[12] >> 4) * 4;
    if (off < 20 || off > l4len) return std::nullopt;
    p.sport = be16(l4);
    p.dport = be16(l4 + 2);
    p.seq = be32(l4 + 4);
    p.flags = l4[13];
    p.payload = vero::ByteView(l4 + off, l4len - off);
    return p;
  }
  if (p.proto == 17 && l4len >= 8) {
    p.sport = be16(l4);
    p.dport = be16(l4 + 2);
    p.payload = vero::ByteView(l4 + 8, std::min<std::size_t>(be16(l4 + 4), l4len) - 8);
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
  bool loggerKnown = false;
  Direction fromClient, fromLogger;
  vero::Bytes clientBytes;  // not yet cut into frames
  // The answer being filled: its list (a node of the map, or onAccept,
  // neither of which moves) and its place in it.
  std::vector<ReplayAnswer>* list = nullptr;
  std::size_t index = 0;
  ReplayAnswer* Current() { return list ? &(*list)[index] : nullptr; }
  microseconds last{0};
  bool clientClosed = false;
};

class Reader {
 public:
  explicit Reader(Replay& out) : out_(out) {}

  void Take(const Packet& p) {
    if (p.proto == 17) return udp(p);
    const Endpoint a{p.src, p.sport}, b{p.dst, p.dport};
    auto key = std::minmax(a, b);
    Connection& c = conns_[key];
    if (!c.loggerKnown) {
      if ((p.flags & (synFlag | ackFlag)) == synFlag) {
        c.client = a, c.logger = b;
      } else if (p.flags & synFlag) {
        c.client = b, c.logger = a;
      } else if (p.dport == 2000 || p.sport == 2000) {
        c.client = p.dport == 2000 ? a : b, c.logger = p.dport == 2000 ? b : a;
      } else {
        c.client = a, c.logger = b;  // the client speaks first
      }
      c.loggerKnown = true;
      out_.onAccept.emplace_back();
      c.list = &out_.onAccept;
      c.index = out_.onAccept.size() - 1;
      c.last = p.when;
    }
    const bool fromClient = a == c.client;
    if (fromClient) {
      vero::ByteView bytes = c.fromClient.Fresh(p);
      c.clientBytes.insert(c.clientBytes.end(), bytes.begin(), bytes.end());
      cutRequests(c, p.when);
      if (p.flags & (finFlag | rstFlag)) c.clientClosed = true;
      return;
    }
    vero::ByteView bytes = c.fromLogger.Fresh(p);
    ReplayAnswer* answer = c.Current();
    if (!bytes.empty() && answer) {
      answer->pieces.push_back({p.when - c.last, vero::Bytes(bytes.begin(), bytes.end())});
      c.last = p.when;
    }
    if ((p.flags & (finFlag | rstFlag)) && !c.clientClosed && answer) answer->close = true;
  }

 private:
  void cutRequests(Connection& c, microseconds when) {
    std::size_t at = 0;
    while (c.clientBytes.size() - at >= 12) {
      const std::uint32_t len = vero::le32(c.clientBytes, at + 6);
      if (len > vero::maxFramePayload) {
        at = c.clientBytes.size();  // out of step: nothing more can be matched
        break;
      }
      if (c.clientBytes.size() - at < len + 20u) break;
      vero::Bytes raw(c.clientBytes.begin() + std::ptrdiff_t(at),
                      c.clientBytes.begin() + std::ptrdiff_t(at + len + 20));
      auto& list = out_.answers[raw];
      list.emplace_back();
      c.list = &list;
      c.index = list.size() - 1;
      c.last = when;
      at += len + 20;
    }
    c.clientBytes.erase(c.clientBytes.begin(), c.clientBytes.begin() + std::ptrdiff_t(at));
  }

  void udp(const Packet& p) {
    if (p.payload.size() == 6 && vero::asText(p.payload) == "aim-ka") {
      kaLogger_ = Endpoint{p.dst, p.dport};
    } else if (kaLogger_ && Endpoint{p.src, p.sport} == *kaLogger_ && !out_.keepaliveReply) {
      out_.keepaliveReply = vero::Bytes(p.payload.begin(), p.payload.end());
    }
  }

  Replay& out_;
  std::map<std::pair<Endpoint, Endpoint>, Connection> conns_;
  std::optional<Endpoint> kaLogger_;
};

}  // namespace

std::expected<Replay, std::string> loadReplay(const std::filesystem::path& pcapFile) {
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* in = pcap_open_offline(pcapFile.c_str(), err);
  if (!in) return std::unexpected(fmt::format("cannot read the capture {}: {}", pcapFile.string(), err));
  const int linktype = pcap_datalink(in);
  if (linktype != DLT_RAW && linktype != DLT_EN10MB && linktype != DLT_LINUX_SLL && linktype != DLT_IPV4) {
    pcap_close(in);
    return std::unexpected(fmt::format("{}: link type {} is not raw IPv4 or Ethernet", pcapFile.string(), linktype));
  }
  // Every record is read first, so that the payload views stay valid.
  std::vector<std::pair<pcap_pkthdr, vero::Bytes>> records;
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(in, &h, &data) == 1) records.emplace_back(*h, vero::Bytes(data, data + h->caplen));
  pcap_close(in);
  Replay out;
  Reader r(out);
  for (const auto& [hdr, bytes] : records) {
    if (auto p = parse(linktype, hdr, bytes.data())) r.Take(*p);
  }
  return out;
}

}  // namespace sim
