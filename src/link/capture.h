// A wire capture of everything exchanged with the logger, in the pcap format
// that every network tool reads: the TCP frames and the UDP keepalive
// datagrams both ways, with their times.
//
// The program only ever sees payload bytes, so the IPv4, TCP and UDP headers
// around them are made here: each TCP connection is a stream of its own
// (its own local port) that opens with SYN, SYN-ACK, ACK, carries sequence
// and acknowledgement numbers that let a reader follow and reassemble it, and
// ends with FIN. A logger that closes its end shows as its FIN before ours.
// The addresses are the logger's real one and the local address this
// computer uses to reach it.
//
// The file is opened exclusively (an existing file is never replaced) and
// each packet goes to it in one writev, its record header with it, so that a
// crash or Ctrl-C leaves a readable file. A download's received bytes may be
// held back for the moment it takes to answer them (see Hold), never while
// it waits for the logger. A write that fails (a full disk)
// ends the capture at the last whole packet, once, with a warning. Flows on
// several threads (the keepalive beside a download) may write to one
// capture: each packet is written under the capture's lock.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/fd.h"
#include "base/result.h"
#include "link/neterr.h"

namespace vero {

class PacketCapture {
 public:
  // Creates path, or the next free name with "-2", "-3" ... before its
  // extension when path exists.
  static std::expected<std::shared_ptr<PacketCapture>, SystemError> Create(const std::filesystem::path& path);
  // Creates exactly path; fails with EEXIST when it exists.
  static std::expected<std::shared_ptr<PacketCapture>, SystemError> CreateExactly(const std::filesystem::path& path);
  ~PacketCapture();
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // The endpoints of one flow, in network order of the bytes.
  struct Endpoints {
    std::uint32_t local = 0;  // IPv4 address, host order
    std::uint32_t peer = 0;
    std::uint16_t localPort = 0;
    std::uint16_t peerPort = 0;
  };
  // One IPv4 packet: fixed headers of the flow's protocol around payload.
  enum class Proto : std::uint8_t { Tcp = 6, Udp = 17 };
  struct TcpState {
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
  };
  // The packet at the time given, or now.
  void Write(Proto p, const Endpoints& ends, bool outgoing, const TcpState& tcp, ByteView payload,
             const timeval* at = nullptr);

  // A local port for a new flow: each flow of the file has its own.
  std::uint16_t NextPort();

  // The packets the file holds whole.
  std::uint64_t Packets();
  // Whether a write failed and the capture stopped early, and why.
  std::optional<SystemError> StoppedBy();
  // How many captures of the process stopped early because a write failed:
  // the commands' exit code says so.
  static std::size_t StoppedCaptures();

  // Ends every TCP flow still open in every capture of the process with its
  // closing handshake, for a process that ends without unwinding (the
  // commands end through _Exit). Flows written to afterwards write nothing.
  static void CloseAll();

 private:
  PacketCapture(std::filesystem::path path, Fd fd, std::uint64_t size);
  // Ends the capture at the last whole packet after a failed write.
  void stopAfter(int err);

  const std::filesystem::path path_;
  std::mutex mu_;
  Fd fd_;
  std::uint64_t size_;  // bytes of the file header and the whole packets
  std::uint64_t packets_ = 0;
  std::uint16_t port_ = 40000;
  bool closed_ = false;  // CloseAll has run or a write failed: nothing more is written
  std::optional<SystemError> stoppedBy_;

  friend class CaptureFlow;
  std::vector<class CaptureFlow*> open_;  // TCP flows not closed yet, under mu_
};

// One flow with the logger as the capture writes it: a TCP connection or a
// UDP socket. A TCP flow writes the opening handshake when it is made and the
// closing one when it goes.
class CaptureFlow {
 public:
  enum class Kind { Tcp, Udp };
  // host is the logger's address as configured ("localhost" or IPv4).
  CaptureFlow(std::shared_ptr<PacketCapture> file, Kind k, std::string_view host, int port);
  ~CaptureFlow();
  CaptureFlow(const CaptureFlow&) = delete;
  CaptureFlow& operator=(const CaptureFlow&) = delete;

  // Bytes sent; what is held is written first.
  void Sent(ByteView bytes);
  void Received(ByteView bytes);
  // What a receive returned: bytes into the buffer, or the logger's end of
  // the connection (errPeerClosed); other outcomes carry nothing.
  void Received(const std::expected<std::size_t, SockError>& got, ByteView buffer);
  // The same, held with its time to be written by the next Sent, WriteHeld
  // or close. A download that answers each frame holds the frame while it
  // works out the answer and writes it once the answer is on its way, while
  // the logger makes the next frame: the capture then costs the download
  // next to nothing. A crash loses what is held: the bytes received since
  // the flow last sent or waited.
  void Hold(const std::expected<std::size_t, SockError>& got, ByteView buffer);
  // Writes what is held; before every wait for the logger, so that a
  // logger that goes quiet finds its last bytes in the file.
  void WriteHeld();
  // The logger closed its end.
  void PeerClosed();

 private:
  friend class PacketCapture;
  void segment(bool outgoing, std::uint8_t flags, ByteView payload, const timeval* at = nullptr);
  void received(ByteView bytes, const timeval* at);
  void writeHeld();
  // The closing handshake; called once, by the destructor or CloseAll.
  void close();

  std::shared_ptr<PacketCapture> file_;
  Kind kind_;
  PacketCapture::Endpoints ends_;
  std::uint32_t localSeq_ = 0;  // next sequence number of each side
  std::uint32_t peerSeq_ = 0;
  bool peerFin_ = false;
  bool closed_ = false;
  // Received bytes not written yet, each receive's piece with its time.
  struct HeldPiece {
    std::size_t size;
    timeval at;
  };
  Bytes held_;
  std::vector<HeldPiece> heldPieces_;
  // Its owner's thread writes the flow; CloseAll may close it from another
  // as the process ends.
  std::mutex mu_;
};

}  // namespace vero
