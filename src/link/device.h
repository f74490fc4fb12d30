// One TCP conversation with the MyChron and the errors the device link hands
// upward. A DeviceConnection connects, greets the logger with HELLO, sends
// frames and waits for the next one, turning every failure of the socket and
// frame layers into a DeviceError with a sentence for the user. It also moves
// whole files over the connection (transfer, in transfer.cpp): a read
// request, one or two header frames with the size, then one chunk request per
// data frame, resumable from the bytes an earlier attempt left behind.
//
// A connection runs over a DeviceTransport: the TCP socket normally, a
// scripted fake in tests and in the fuzz target. One thread uses a
// connection; the stop flag is written by other threads and only loaded here.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/config.h"
#include "base/result.h"
#include "link/frame.h"
#include "link/neterr.h"

namespace vero {

class Keepalive;

enum class DeviceErrorKind : int {
  Unreachable = 0,
  Stalled = 1,
  Dropped = 2,
  UnexpectedReply = 3,
  NotFound = 4,
  Cancelled = 5,
};

// The one error that leaves the device link: a kind (code word, retry rule,
// advice) and a complete sentence for the user.
struct DeviceError {
  DeviceErrorKind Kind = DeviceErrorKind::Cancelled;
  std::string Message;

  const std::string& Error() const { return Message; }
  // "unreachable", "stalled", ...; any value outside the table is "cancelled".
  std::string_view Code() const;
  bool Retryable() const;
  // What the user can do about it, in the advice words in force now.
  std::string Advice() const;
};

template <typename... Args>
DeviceError deviceErr(DeviceErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return DeviceError{kind, fmt::format(format, std::forward<Args>(args)...)};
}

// The error of work stopped from the menu, or by a signal, while it ran.
DeviceError stoppedError();

static_assert(AdvisedError<DeviceError>);

template <typename T>
using DeviceResult = std::expected<T, DeviceError>;

// What a use of the logger can end with besides success: a DeviceError from
// the link, or another failure (a file that could not be saved) by its text.
using LoggerError = std::variant<DeviceError, SystemError>;
const std::string& errorText(const LoggerError& err);

// What a device connection talks over: a byte source that can also send.
class DeviceTransport : public ByteSource {
 public:
  virtual std::expected<void, SockError> SendAll(ByteView bytes, Duration limit) = 0;
  // An exchange with the logger has ended: what the transport still holds
  // back (the capture's last received bytes) is written now.
  virtual void Settle() {}
};

// What a transfer leaves for its caller (the connection check shows it).
struct TransferTrace {
  std::vector<std::string> Headers;  // one describeHeader line per header frame
  std::int64_t Chunks = 0;           // data frames taken
  std::int64_t Bytes = 0;            // the file's length, set on success
};

// Called after each data frame with (bytes held, bytes announced).
using ProgressFunc = std::function<void(std::int64_t received, std::int64_t total)>;

// Lets work that runs beside a download (the whole-file check) read the
// bytes already received straight from the transfer's buffer, without a
// copy. Both calls come on the transfer's thread. Grew: after every data
// frame, with all the bytes held (the file from byte 0); the storage stays
// where it is and the bytes shown never change until Dropping. Dropping:
// before the held bytes are thrown away (a logger that starts again from
// byte 0) or their storage is freed or moved; it returns only once nothing
// reads them any more, and the next Grew starts from byte 0 again.
class HeldBytesWatch {
 public:
  virtual void Grew(ByteView held) = 0;
  virtual void Dropping() = 0;

 protected:
  ~HeldBytesWatch() = default;
};

class DeviceConnection {
 public:
  // Nothing open yet. The keepalive and the stop flag
  // may be null; the keepalive must outlive the connection.
  DeviceConnection(Config config, Keepalive* ka, std::shared_ptr<const std::atomic<bool>> stop);
  // A connection over a transport that is already open (fakes); HELLO is
  // not exchanged.
  DeviceConnection(Config config, std::unique_ptr<DeviceTransport> opened, Keepalive* ka,
                   std::shared_ptr<const std::atomic<bool>> stop);
  ~DeviceConnection();
  DeviceConnection(const DeviceConnection&) = delete;
  DeviceConnection& operator=(const DeviceConnection&) = delete;

  // Connects and greets with HELLO. A failed open leaves a half-open
  // connection that the owner closes.
  DeviceResult<void> Open();
  // Safe at any time and more than once.
  void Close();
  DeviceResult<void> Send(ByteView bytes);
  // Tells the transport an exchange has ended (Open and Transfer do).
  void Settle();
  // what names what is awaited, for the messages ("the reply to HELLO").
  DeviceResult<Frame> NextFrame(std::string_view what);
  // The same, as a view into the reader's buffer that lasts until the next
  // read: for the transfer's data frames, copied straight to the file.
  DeviceResult<FrameView> NextFrameView(std::string_view what);
  // The cancelled error when the stop flag is set.
  DeviceResult<void> CheckStop() const;
  // Moves one file; on success the bytes are the buffer's, which is left
  // empty. On failure the buffer keeps everything received so far. A watch,
  // when given, is shown the buffer as it grows (see HeldBytesWatch).
  DeviceResult<Bytes> Transfer(const ReadRequest& request, TransferTrace& trace, Bytes& buffer,
                               const ProgressFunc& progress, HeldBytesWatch* watch = nullptr);

  // The payload of the logger's answer to HELLO.
  const Bytes& HelloReply() const { return helloReply_; }
  bool IsOpen() const { return transport_ != nullptr; }

  // How often a transfer logs its info progress line; tests shorten it.
  Duration progressEvery = std::chrono::seconds(15);

 private:
  void attach(std::unique_ptr<DeviceTransport> transport);
  const FixedError* stopCheck() const;
  static DeviceError readError(const ReadError& err, std::string_view what);
  // The transfer's steps (transfer.cpp): the size its header frames announce,
  // and one chunk asked for at the buffer's end and appended to it (what:
  // the wait's words, reused from chunk to chunk).
  DeviceResult<std::uint32_t> announcedSize(const std::string& label, TransferTrace& trace);
  DeviceResult<void> receiveChunk(const std::string& label, std::uint32_t size, Bytes& buffer, HeldBytesWatch* watch,
                                  std::string& what);

  Config config_;
  Keepalive* keepalive_;
  std::shared_ptr<const std::atomic<bool>> stop_;
  std::unique_ptr<DeviceTransport> transport_;
  std::unique_ptr<FrameReader> reader_;
  std::chrono::steady_clock::time_point lastBytes_;
  Bytes helloReply_;
  StopCheck check_;
};

// The sentence for a failed connect to host:port.
std::string explainConnect(const ConnectError& err, std::string_view host, int port);
// ... and for a failure that is not a ConnectError, given its text.
std::string explainConnect(std::string_view errorText, std::string_view host, int port);

// True for the two known HELLO answers: bytes 4 and 5 are 06 09 (5S) or 06 19 (5).
bool familiarHello(ByteView reply);

// True when the logger accepts a connection and answers HELLO within limit.
bool Greets(const Config& config, Duration limit);

// "TAG N B[ size@16=S]: hex" for the trace.
std::string describeHeader(const Frame& frame);

}  // namespace vero
