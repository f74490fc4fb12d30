// A MyChron 5 / 5S logger on loopback (or, inside a test's private network
// namespace, on the address given), for tests and the demo: the framed TCP
// protocol (greeting, session list, session files in chunks) and the UDP
// keepalive, with faults to inject on demand and a record of what it was asked.
//
// Design: two threads, one serving TCP (the listener, then the one open
// connection) and one answering keepalive datagrams, each waiting in poll()
// on its socket and on a wake-up descriptor that Stop() signals. Like the
// logger, it takes one TCP connection at a time: while a connection is open
// the listener is taken out of the listening state (its port stays bound), so
// a second connect is refused by the kernel; it listens again once that
// connection has closed.
//
// Requests: HELLO (STCP, 8 bytes) gets one STCP frame; a read request (STNC,
// 64 bytes) gets a 64-byte header with the size at offset 16; a chunk request
// (STCP, 4-byte offset) gets one data frame of the offset and up to `chunk`
// bytes from there. An empty file, and a path the logger does not have, get
// two headers of size 0. A path is looked up as the request carries it, cut
// to 31 bytes, so a longer session name is found by its start (the first
// session that shares it); such names are warned about when the simulator
// starts. Every close sends a clean end of stream first.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "sim_replay.h"

namespace sim {

// One file the logger holds, with what its session list says about it.
// The listed texts go into the CSV as they are (quoted when they hold a comma
// or a quote); an empty text leaves its column empty.
struct SessionFile {
  std::string name;
  vero::Bytes data;
  std::optional<std::string> listedSize;  // the size column; the data's length when unset
  std::string date;
  std::string time;
  std::string laps;
  std::string bestLapNumber;
  std::string bestLap;
  std::string driver;
  std::string track;
  std::string vehicle;
  std::string championship;
};

// What generated sessions hold: deflated telemetry like a logger's (slowly
// changing channels, repeated records; about 4x smaller than its content),
// or stored blocks of pseudo-random bytes, which cost nothing to inflate.
enum class SessionKind { Telemetry, Stored };

// n sessions a_0001.xrz, a_0002.xrz, ... of exactly size bytes each (at least
// 16): zlib streams whose content begins "<hCNF", different for every
// session, with plausible list fields.
std::vector<SessionFile> generateSessions(int n, std::int64_t size, SessionKind kind = SessionKind::Stored);
// A zlib stream (stored blocks) of exactly size bytes (at least 16) whose
// content begins "<hCNF", the rest pseudo-random from seed.
vero::Bytes generateSessionData(std::int64_t size, std::uint32_t seed);
// A zlib stream of exactly size bytes of deflated telemetry whose content
// begins "<hCNF", the same for the same seed. Below 4 KiB, where deflate's
// own framing would not leave room, it is generateSessionData's kind.
vero::Bytes generateTelemetryData(std::int64_t size, std::uint32_t seed);
// Every regular, non-hidden file in dir, sorted by name.
std::expected<std::vector<SessionFile>, std::string> loadSessions(const std::filesystem::path& dir);

enum class Model { MyChron5, MyChron5S };

// Faults to inject. Byte and frame counts are of session-file data (the
// session list is always served straight unless faultsOnList is set) and are
// counted per connection. "Once" faults fire on the first connection that gets
// that far and never again.
struct Faults {
  bool closeOnAccept = false;    // every connection is closed as soon as it is accepted
  bool silent = false;           // accept, read, never answer
  bool helloUnfamiliar = false;  // HELLO answered with 06 08 at payload bytes 4, 5
  // Once: after this many bytes of file data on a connection, close it; the
  // data frame that crosses the count is cut off at that byte.
  std::optional<std::int64_t> dropAfter;
  // The same on every connection.
  std::optional<std::int64_t> dropEvery;
  // On a connection whose first chunk request asks for a non-zero offset,
  // answer it with offset 0 and the file from its start.
  bool restartAtZero = false;
  // Once: the k-th chunk request of a connection (1 = the first) is answered
  // with an offset one byte past the one asked for.
  std::optional<int> wrongOffset;
  // Once: after this many bytes of file data, stop answering (the connection
  // stays open until the other side closes it).
  std::optional<std::int64_t> stallAfter;
  // Once: the k-th data frame of a connection (1 = the first) carries a wrong checksum.
  std::optional<int> badChecksum;
  // Once: the file byte at this offset goes out inverted, in a data frame
  // whose checksum matches what is sent (damage the frames cannot show).
  std::optional<std::int64_t> flipByte;
  bool sizeZeroHeader = false;              // every read, the list too: a header of size 0, then one with the size
  bool hugeSize = false;                    // session files are announced at 536,870,913 bytes
  std::chrono::milliseconds chunkDelay{0};  // wait before each data frame of a session file
  bool faultsOnList = false;                // the data faults above also apply to the session list

  bool operator==(const Faults&) const = default;
};

// Applies one fault as the command line names it ("silent", "drop-after=4096",
// "chunk-delay=50", "hello=unfamiliar", ...). Error: a sentence naming the problem.
std::expected<void, std::string> applyFault(Faults& faults, std::string_view text);
// The fault names with their values, for the usage text.
std::string faultUsage();

struct Options {
  Model model = Model::MyChron5S;
  std::vector<SessionFile> sessions;
  bool header = true;                         // the session list starts with its header row
  std::vector<std::string> extraRows;         // raw lines appended to the list (rows naming no session)
  std::optional<std::string> rawList;         // the whole session list, replacing the generated one
  std::size_t chunk = 8192;                   // bytes of file data per data frame (at least 1)
  std::optional<vero::Bytes> helloReply;      // HELLO reply payload, replacing the model's
  std::optional<vero::Bytes> keepaliveReply;  // answer every keepalive with this, whatever the model
  Faults faults;
  // Faults for particular connections (1 = the first accepted), used instead
  // of `faults` on those connections; their "once" faults fire on that
  // connection regardless of the others.
  std::map<int, Faults> connectionFaults;
  // The IPv4 address both services listen on. Anything but loopback belongs
  // only inside a test's private network namespace.
  std::string address = "127.0.0.1";
  int tcpPort = 0;  // 0: a free port chosen by the kernel
  int udpPort = 0;
  bool keepFrames = true;  // record the raw bytes of every frame received
  // Answer as a captured logger did instead (sessions, faults and model
  // then play no part): each connection plays the next captured one, and
  // each request gets the captured answer to the same request on it; one
  // the capture has no answer for is logged and left unanswered.
  std::shared_ptr<const Replay> replay;
  // Receives one line per connection, request and fault, on the
  // simulator's threads (the executable writes them to standard error);
  // unset: silent.
  std::function<void(std::string_view)> log;
};

// What one TCP connection asked for.
struct ConnectionRecord {
  std::vector<vero::Bytes> frames;     // every frame received, raw (when keepFrames)
  std::vector<std::string> requests;   // read request paths; empty for the session list
  std::vector<std::uint32_t> offsets;  // chunk offsets asked for, in order
  std::int64_t dataBytes = 0;          // bytes of file data sent
  bool open = true;
};

// Everything the simulator was asked, as one consistent snapshot.
struct Record {
  int accepted = 0;                           // TCP connections accepted
  std::vector<ConnectionRecord> connections;  // in the order accepted
  std::vector<vero::Bytes> keepalives;        // datagrams received, raw
  int keepaliveReplies = 0;
  std::int64_t chunkRequests = 0;  // over all connections
  bool connectionOpen = false;
};

// The session list CSV that these options serve.
std::string sessionList(const Options& options);

class Simulator {
 public:
  static std::expected<std::unique_ptr<Simulator>, std::string> Start(Options options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  int TCPPort() const { return tcpPort_; }
  int UDPPort() const { return udpPort_; }
  // "ADDRESS:PORT" for --device.
  std::string Device() const;

  // Ends both threads and closes every socket; safe to call more than once.
  void Stop();

  Record Recorded() const;
  // Waits until pred holds for the record (evaluated under the record's lock,
  // so pred must not call back into the simulator); false on timeout.
  bool WaitUntil(const std::function<bool(const Record&)>& pred, std::chrono::milliseconds timeout) const;

  // Changes the faults for connections accepted from now on, and arms the
  // "once" faults again.
  void SetFaults(const Faults& faults);
  // Starts or stops answering keepalive datagrams (they are still recorded).
  void SetKeepaliveAnswering(bool on);

  struct Impl;

 private:
  // Lets Start() use std::make_unique while nobody else can construct one.
  class Passkey {
    friend class Simulator;
    explicit Passkey() = default;
  };

 public:
  Simulator(Passkey, std::unique_ptr<Impl> impl, int tcpPort, int udpPort);

 private:
  std::unique_ptr<Impl> impl_;
  int tcpPort_ = 0;
  int udpPort_ = 0;
};

}  // namespace sim
